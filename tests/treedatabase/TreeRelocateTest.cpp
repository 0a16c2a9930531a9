// Relocate on tree records: the tree's OnMove re-points every link, slot and child parent that
// named the old offset, so lists, counters, names and paths read as before.
#include <gtest/gtest.h>

#include <vector>

#include "treedatabase/TreeFixture.h"

namespace jxdb::test {
namespace {

class TreeRelocateTest : public TreeTest {};

// A folder with a subfolder and an item moves down into a hole; then the item, which sits in two
// hierarchies, moves to a new hole. Both checkers find the file sound after each move.
TEST_F(TreeRelocateTest, FoldersAndItemsMoveWithEveryLinkFollowing) {
  TTestTree& db = Db();
  const unsigned spacer = db.AddItem(db.Plain, nullptr, 200);
  const unsigned first = db.CreateFolder(L"first", 0, db.Folders);
  unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned sub = db.CreateFolder(L"g", folder, db.Folders);
  unsigned doc = db.AddItem(db.Doc, "doc");
  db.SetParent(doc, folder, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  db.SetParent(doc, tag, db.Tags);
  const unsigned note = db.AddItem(db.Note, "note");
  db.SetParent(note, folder, db.Folders);
  db.EraseRecord(spacer);
  ASSERT_EQ(CheckAll(db), "");
  const std::vector<unsigned> rootBefore = db.List(0, db.Folders);
  const TTestTree::TFolderFields fieldsBefore = db.Folder(folder);

  const unsigned old = folder;
  db.Relocate(&folder, spacer);
  EXPECT_EQ(folder, spacer);
  EXPECT_EQ(CheckAll(db), "");
  std::vector<unsigned> root = rootBefore;
  for (unsigned& member : root)
    if (member == old) member = folder;
  EXPECT_EQ(db.List(0, db.Folders), root);
  EXPECT_EQ(db.List(folder, db.Folders), (std::vector<unsigned>{sub, doc, note}));
  EXPECT_EQ(db.Link(sub, db.Folders).Parent, folder);
  EXPECT_EQ(db.Link(doc, db.Folders).Parent, folder);
  EXPECT_EQ(db.Link(note, db.Folders).Parent, folder);
  const TTestTree::TFolderFields fields = db.Folder(folder);
  EXPECT_EQ(fields.NumFolderChildren, fieldsBefore.NumFolderChildren);
  EXPECT_EQ(fields.NumNonFolderChildren, fieldsBefore.NumNonFolderChildren);
  EXPECT_EQ(db.FindPath(L"f\\g", db.Folders, 0), sub);
  EXPECT_EQ(db.FindFolder(L"F", 0, db.Folders), folder);
  EXPECT_EQ(db.GetPath(sub, db.Folders, true).Str(), "f\\g");
  EXPECT_EQ(db.FindItem(L"doc", folder, db.Folders), doc);
  EXPECT_NE(first, 0u);

  const unsigned oldDoc = doc;
  db.Relocate(&doc, 0);
  EXPECT_NE(doc, oldDoc);
  EXPECT_EQ(CheckAll(db), "");
  EXPECT_EQ(db.List(folder, db.Folders), (std::vector<unsigned>{sub, doc, note}));
  EXPECT_EQ(db.List(tag, db.Tags), std::vector<unsigned>{doc});
  EXPECT_EQ(db.Link(doc, db.Tags).Parent, tag);
  EXPECT_EQ(db.Folder(tag).FirstChild, doc);
  EXPECT_EQ(db.Folder(tag).LastChild, doc);
  EXPECT_EQ(db.FindItem(L"doc", folder, db.Folders), doc);
  EXPECT_EQ(db.GetVarString(doc, VAR_TAG_NAME).Str(), "doc");
}

}  // namespace
}  // namespace jxdb::test
