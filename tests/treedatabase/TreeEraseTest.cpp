// Erase, DeleteTree and Move2 with the merge of folders of equal names.
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

using TList = std::vector<unsigned>;

// Copies the counter out of the mapped view, so a count taken before an operation keeps its old
// value for the comparison afterwards.
int CountOf(const TTestTree& db, short type) { return db.GetItemInfo(type)->Count; }

TEST_F(TreeTest, EraseRemovesAnItemFromAllItsHierarchies) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  const unsigned keep = db.AddItem(db.Doc, "keep");
  const unsigned item = db.AddItem(db.Doc, "gone");
  // The order of these four calls matters. SetParent appends items at the tail, so the item is the
  // head of the folder's list and the tail of the tag's, and one Erase has to repair both ends.
  db.SetParent(item, folder, db.Folders);
  db.SetParent(keep, folder, db.Folders);
  db.SetParent(keep, tag, db.Tags);
  db.SetParent(item, tag, db.Tags);

  db.Erase(item);
  EXPECT_EQ(db.GetType(item), TYPE_HOLE);
  EXPECT_EQ(CountOf(db, db.Doc), 1);
  EXPECT_EQ(db.List(folder, db.Folders), TList{keep});
  EXPECT_EQ(db.List(tag, db.Tags), TList{keep});
  // List follows NextBrother only, so a stale tail slot would go unnoticed without this check.
  EXPECT_EQ(db.Folder(tag).LastChild, keep);
  EXPECT_EQ(db.Folder(folder).NumNonFolderChildren, 1);
  EXPECT_EQ(db.Folder(tag).NumNonFolderChildren, 1);
  ExpectSound();

  // Offset 0 stands for no record, and erasing it must not change a single byte. The views are
  // compared inside EXPECT_TRUE so that a failure does not print the whole file.
  const std::string before = db.Bytes();
  db.Erase(0);
  EXPECT_TRUE(db.Bytes() == before);
}

TEST_F(TreeTest, DeleteTreeFreesASubtreeDepthFirst) {
  TTestTree& db = Db();
  const unsigned top = db.CreateFolder(L"top", 0, db.Folders);
  const unsigned left = db.CreateFolder(L"left", top, db.Folders);
  // CreatePath makes both levels and returns the innermost folder only. The offset of "doomed" is
  // fetched further down as the parent at level 0, the direct one.
  const unsigned inner = db.CreatePath(L"doomed\\inner", db.Folders, top);
  const unsigned right = db.CreateFolder(L"right", top, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, inner, db.Folders);
  db.SetParent(item, tag, db.Tags);
  const unsigned doomed = db.GetItemParent(inner, db.Folders, 0);
  // CreateFolder puts each new folder at the head, so the list runs from newest to oldest. That
  // places "doomed" in the middle, where its removal has to join two brothers.
  ASSERT_EQ(db.List(top, db.Folders), (TList{right, doomed, left}));

  db.DeleteTree(doomed, db.Folders);
  EXPECT_EQ(db.List(top, db.Folders), (TList{right, left}));
  // The backward link is checked by itself because List walks forward only.
  EXPECT_EQ(db.Link(left, db.Folders).PrevBrother, right);
  EXPECT_EQ(db.Folder(top).NumFolderChildren, 2);
  EXPECT_EQ(db.List(tag, db.Tags), TList{});  // the item left its other hierarchy too
  EXPECT_EQ(CountOf(db, db.Doc), 0);
  for (unsigned gone : {doomed, inner, item}) EXPECT_EQ(db.GetType(gone), TYPE_HOLE);
  ExpectSound();
}

TEST_F(TreeTest, DeleteTreeOfTheRootLevelLeavesUnattachedFolders) {
  TTestTree& db = Db();
  db.CreatePath(L"a\\b", db.Folders, 0);
  db.CreateFolder(L"c", 0, db.Folders);
  const unsigned item = db.AddItem(db.Note);
  db.SetParent(item, 0, db.Folders);
  // AddItem only stores the record and links it nowhere. A walk from the root level cannot reach
  // this folder, so DeleteTree must leave it alone.
  const unsigned loose = db.AddItem(db.Folders, "loose");
  const unsigned tagged = db.CreateFolder(L"t", 0, db.Tags);

  db.DeleteTree(0, db.Folders);
  EXPECT_EQ(db.RootFirst(db.Folders), 0u);
  EXPECT_EQ(db.RootLast(db.Folders), 0u);
  // Four folder records existed: a, b, c and "loose". Only "loose" remains.
  EXPECT_EQ(CountOf(db, db.Folders), 1);
  EXPECT_EQ(db.GetType(loose), db.Folders);
  EXPECT_EQ(db.RootFirst(db.Tags), tagged);
  ExpectSound();
}

TEST_F(TreeTest, Move2OfAnItemLeavesItInTheOneHierarchyOnly) {
  TTestTree& db = Db();
  const unsigned from = db.CreateFolder(L"from", 0, db.Folders);
  const unsigned to = db.CreateFolder(L"to", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  // Triple has a link for each of the three hierarchies, so a move within Folders has two other
  // links to clear.
  const unsigned first = db.AddItem(db.Triple);
  const unsigned item = db.AddItem(db.Triple);
  db.SetParent(first, to, db.Folders);
  db.SetParent(item, from, db.Folders);
  db.SetParent(item, tag, db.Tags);
  db.SetParent(item, 0, db.Places);

  db.Move2(item, to, db.Folders);
  EXPECT_EQ(db.List(to, db.Folders), (TList{first, item}));
  EXPECT_EQ(db.List(from, db.Folders), TList{});
  EXPECT_EQ(db.List(tag, db.Tags), TList{});
  // The item was alone at the root level of Places, where it has no parent or brothers to name.
  // Its link fields alone could not show that it left, so the root slot is checked as well.
  EXPECT_EQ(db.RootFirst(db.Places), 0u);
  for (short h : {db.Tags, db.Places}) {
    const TTreeLink link = db.Link(item, h);
    EXPECT_EQ(link.Parent | link.NextBrother | link.PrevBrother, 0u);
  }
  EXPECT_EQ(db.Folder(from).NumNonFolderChildren, 0);
  EXPECT_EQ(db.Folder(to).NumNonFolderChildren, 2);
  ExpectSound();
}

TEST_F(TreeTest, Move2OfAFolderWithoutANamesakeTakesItsContents) {
  TTestTree& db = Db();
  const unsigned from = db.CreateFolder(L"from", 0, db.Folders);
  const unsigned to = db.CreateFolder(L"to", 0, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, to, db.Folders);
  const unsigned moving = db.CreateFolder(L"moving", from, db.Folders);
  const unsigned inner = db.CreateFolder(L"inner", moving, db.Folders);

  db.Move2(moving, to, db.Folders);
  // A moved folder goes to the head of the new list, ahead of the item already there, whereas a
  // moved item goes to the tail.
  EXPECT_EQ(db.List(to, db.Folders), (TList{moving, item}));
  // The folder keeps its offset and its own child list. Only its place among its brothers changes,
  // and the paths below it follow from that.
  EXPECT_EQ(db.List(moving, db.Folders), TList{inner});
  EXPECT_EQ(db.Folder(from).NumFolderChildren, 0);
  EXPECT_EQ(db.Folder(to).NumFolderChildren, 1);
  EXPECT_EQ(db.GetPath(inner, db.Folders, true).Str(), "to\\moving\\inner");

  // To its present parent: back to the head of the same list.
  const unsigned newer = db.CreateFolder(L"newer", to, db.Folders);
  ASSERT_EQ(db.List(to, db.Folders).front(), newer);
  db.Move2(moving, to, db.Folders);
  // The list was newer, moving, item before the call. The folder must not be taken for its own
  // namesake here, or it would be merged into itself and freed.
  EXPECT_EQ(db.List(to, db.Folders), (TList{moving, newer, item}));
  ExpectSound();
}

TEST_F(TreeTest, Move2MergesIntoAFolderOfTheSameName) {
  TTestTree& db = Db();
  const unsigned src = db.CreateFolder(L"src", 0, db.Folders);
  const unsigned dst = db.CreateFolder(L"dst", 0, db.Folders);
  const unsigned docs = db.CreateFolder(L"Docs", src, db.Folders);
  const unsigned old = db.CreateFolder(L"Old", docs, db.Folders);
  const unsigned c = db.AddItem(db.Doc, "c");
  db.SetParent(c, old, db.Folders);
  const unsigned b = db.AddItem(db.Doc, "b");
  db.SetParent(b, docs, db.Folders);
  // The name differs from "Docs" in letter case only, which still makes the two folders namesakes.
  const unsigned target = db.CreateFolder(L"DOCS", dst, db.Folders);
  const unsigned a = db.AddItem(db.Doc, "a");
  db.SetParent(a, target, db.Folders);
  const int folders = CountOf(db, db.Folders);

  db.Move2(docs, dst, db.Folders);
  EXPECT_EQ(db.List(dst, db.Folders), TList{target});
  // The target held a. Folder "Old" goes in at the head and b at the tail, which gives old, a, b.
  // "Old" has no namesake in the target, so it moves whole and still holds c.
  EXPECT_EQ(db.List(target, db.Folders), (TList{old, a, b}));
  EXPECT_EQ(db.List(old, db.Folders), TList{c});
  EXPECT_EQ(db.List(src, db.Folders), TList{});
  EXPECT_EQ(db.GetType(docs), TYPE_HOLE);
  EXPECT_EQ(CountOf(db, db.Folders), folders - 1);
  EXPECT_EQ(db.Folder(target).NumFolderChildren, 1);
  EXPECT_EQ(db.Folder(target).NumNonFolderChildren, 2);
  ExpectSound();
}

// The moved folder's members go one by one: its items to the target's tail in their order, its
// folders to the target's head, so that they end up reversed.
TEST_F(TreeTest, Move2MergeKeepsTheItemsInOrderAndReversesTheFolders) {
  TTestTree& db = Db();
  const unsigned target = db.CreateFolder(L"DOCS", 0, db.Folders);
  const unsigned a = db.AddItem(db.Doc, "a");
  db.SetParent(a, target, db.Folders);
  const unsigned src = db.CreateFolder(L"src", 0, db.Folders);
  const unsigned docs = db.CreateFolder(L"Docs", src, db.Folders);
  const unsigned f1 = db.CreateFolder(L"f1", docs, db.Folders);
  const unsigned f2 = db.CreateFolder(L"f2", docs, db.Folders);
  const unsigned i1 = db.AddItem(db.Doc, "i1");
  const unsigned i2 = db.AddItem(db.Doc, "i2");
  db.SetParent(i1, docs, db.Folders);
  db.SetParent(i2, docs, db.Folders);
  ASSERT_EQ(db.List(docs, db.Folders), (TList{f2, f1, i1, i2}));

  db.Move2(docs, 0, db.Folders);
  // f2 is moved first and becomes the head, then f1 goes in ahead of it. Items i1 and i2 are
  // appended after a in turn.
  EXPECT_EQ(db.List(target, db.Folders), (TList{f1, f2, a, i1, i2}));
  ExpectSound();
}

TEST_F(TreeTest, Move2MergesAtEveryLevel) {
  TTestTree& db = Db();
  const unsigned inner = db.CreatePath(L"src\\Docs\\Old", db.Folders, 0);
  const unsigned x = db.AddItem(db.Doc, "x");
  db.SetParent(x, inner, db.Folders);
  const unsigned target = db.CreatePath(L"dst\\docs\\OLD", db.Folders, 0);
  const unsigned docs = db.FindPath(L"src\\Docs", db.Folders, 0);
  // "Docs" meets "docs" in dst, and while its members are moved over, "Old" meets "OLD" in the
  // same way. So x changes folder, and both source folders are freed.
  db.Move2(docs, db.FindPath(L"dst", db.Folders, 0), db.Folders);
  EXPECT_EQ(db.List(target, db.Folders), TList{x});
  EXPECT_EQ(db.GetType(inner), TYPE_HOLE);
  EXPECT_EQ(db.FindPath(L"src\\Docs", db.Folders, 0), 0u);
  ExpectSound();
}

TEST_F(TreeTest, Move2OfAnEmptyFolderIntoANamesakeFreesIt) {
  TTestTree& db = Db();
  const unsigned dst = db.CreateFolder(L"dst", 0, db.Folders);
  const unsigned target = db.CreateFolder(L"same", dst, db.Folders);
  const unsigned moving = db.CreateFolder(L"SAME", 0, db.Folders);
  // Folder returns the fields by value, so this is a snapshot that the merge cannot alter.
  const auto before = db.Folder(target);
  db.Move2(moving, dst, db.Folders);
  EXPECT_EQ(db.GetType(moving), TYPE_HOLE);
  EXPECT_EQ(db.List(0, db.Folders), TList{dst});
  EXPECT_EQ(db.List(dst, db.Folders), TList{target});
  EXPECT_EQ(db.Folder(target).FirstChild, before.FirstChild);
  EXPECT_EQ(db.Folder(dst).NumFolderChildren, 1);
  ExpectSound();
}

// The namesake is the moved folder's own parent, so the moved folder lies in the merge target and
// its child of the same name merges back into it: the walk of its members ends before the
// folders and items that this added, and the folder must still be emptied before it is freed.
TEST_F(TreeTest, Move2EmptiesAFolderThatItsOwnChildMergedInto) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"B", 0, db.Folders);
  const unsigned moving = db.CreateFolder(L"b", parent, db.Folders);
  const unsigned y = db.AddItem(db.Doc, "y");
  db.SetParent(y, parent, db.Folders);
  const unsigned child = db.CreateFolder(L"b", moving, db.Folders);
  const unsigned z = db.AddItem(db.Doc, "z");
  db.SetParent(z, moving, db.Folders);
  const unsigned d = db.CreateFolder(L"d", child, db.Folders);
  const unsigned x = db.AddItem(db.Doc, "x");
  db.SetParent(x, child, db.Folders);

  // The namesake at the root level is B. Moving child into B finds the folder b there, which is
  // the moved folder itself, so d and x land in the folder being emptied. They have to go on to B
  // before it is freed.
  db.Move2(moving, 0, db.Folders);
  for (unsigned gone : {moving, child}) EXPECT_EQ(db.GetType(gone), TYPE_HOLE);
  EXPECT_EQ(db.List(0, db.Folders), TList{parent});
  // Folder d goes to the head. Item y was there already, z follows from the moved folder, and x
  // comes last because it reached that folder after z.
  EXPECT_EQ(db.List(parent, db.Folders), (TList{d, y, z, x}));
  EXPECT_EQ(db.Folder(parent).NumFolderChildren, 1);
  EXPECT_EQ(db.Folder(parent).NumNonFolderChildren, 3);
  ExpectSound();
}

// DeleteTree and Move2 free records through the virtual Erase.
class TErasingTree : public TTestTree {
 public:
  using TTestTree::TTestTree;
  void Erase(unsigned int offset) override {
    // Recorded before the base call, so the list shows the order in which the calls began.
    Erased.push_back(offset);
    TTestTree::Erase(offset);
  }
  // Erase frees through the store's own EraseRecord: this is never called by the tree.
  void EraseRecord(unsigned int offset) override {
    ErasedRecords.push_back(offset);
    TTestTree::EraseRecord(offset);
  }
  TList Erased;
  TList ErasedRecords;
};

TEST_F(TreeTest, DeleteTreeAndMove2EraseThroughTheVirtualErase) {
  m_Db.reset();
  auto erasing = std::make_unique<TErasingTree>(File("erasing.jxdb"));
  TErasingTree& db = *erasing;
  const unsigned inner = db.CreatePath(L"f\\g", db.Folders, 0);
  const unsigned f = db.GetItemParent(inner, db.Folders, 0);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, f, db.Folders);
  db.DeleteTree(f, db.Folders);
  // A folder is erased only after its contents, and members go in list order with folders ahead of
  // items: g, then the item, then f itself.
  EXPECT_EQ(db.Erased, (TList{inner, item, f}));

  db.Erased.clear();
  const unsigned moving = db.CreatePath(L"a\\x", db.Folders, 0);
  db.CreateFolder(L"X", 0, db.Folders);
  db.Move2(moving, 0, db.Folders);
  // Only the emptied source folder x is erased. Its namesake X survives, and its former parent a
  // is not touched.
  EXPECT_EQ(db.Erased, TList{moving});
  db.Erase(db.FindFolder(L"X", 0, db.Folders));
  EXPECT_EQ(db.ErasedRecords, TList{});
  EXPECT_EQ(CheckAll(db), "");
}

}  // namespace
}  // namespace jxdb::test
