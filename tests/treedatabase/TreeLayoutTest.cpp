// Where tree records keep their links, what the checksum covers, and hierarchies as types.
#include <cstring>
#include <string>

#include "TreeFixture.h"
#include "jxdb/common/Heap.h"

namespace jxdb::test {
namespace {

// A link takes 12 bytes and the links start at 28, so the client data of an item type with n links
// begins at 28 + 12 * n: 28 for Plain, 40 for Note, 52 for Doc, 64 for Triple. A folder does not
// fit that formula: its 62 is 22 bytes past a single link.
TEST_F(TreeTest, ClientDataBeginsBehindTheLinks) {
  TTestTree& db = Db();
  const TDatabase& base = db;  // the store asks through the virtual table
  EXPECT_EQ(base.GetClientDataOffset(db.Plain), 28u);
  EXPECT_EQ(base.GetClientDataOffset(db.Note), 40u);
  EXPECT_EQ(base.GetClientDataOffset(db.Doc), 52u);
  EXPECT_EQ(base.GetClientDataOffset(db.Triple), 64u);
  EXPECT_EQ(base.GetClientDataOffset(db.Folders), 62u);
  EXPECT_EQ(base.GetClientDataOffset(TYPE_TYPE_TABLE), 28u);
  db.FolderLinkAnswer = 7;  // a folder's layout never depends on GetNumLinks
  EXPECT_EQ(base.GetClientDataOffset(db.Tags), 62u);
}

// The slot of a link follows from the item's type, not from the number of the hierarchy: Folders
// is type 0, yet its link is the second one in a Triple, at 28 + 12 = 40. Parent is the first
// field of a link, so reading at the link's own offset gives the parent.
TEST_F(TreeTest, LinksOfATripleItemLieAt28And40And52) {
  TTestTree& db = Db();
  const unsigned places = db.CreateFolder(L"p", 0, db.Places);
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  const unsigned item = db.AddItem(db.Triple, "x");
  db.SetParent(item, places, db.Places);
  db.SetParent(item, folder, db.Folders);
  db.SetParent(item, tag, db.Tags);
  EXPECT_EQ(static_cast<unsigned>(db.ReadInt32(item, 28)), places);
  EXPECT_EQ(static_cast<unsigned>(db.ReadInt32(item, 40)), folder);
  EXPECT_EQ(static_cast<unsigned>(db.ReadInt32(item, 52)), tag);
  ExpectSound();
}

TEST_F(TreeTest, LinksAndCountersAreOutsideTheChecksum) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  const unsigned item = db.AddItem(db.Triple, "x", 8);
  // Creating a subfolder changes the child slots and the folder counter of its parent, so the
  // parent's checksum is put to the test as well.
  const unsigned sub = db.CreateFolder(L"sub", folder, db.Folders);
  db.SetParent(item, folder, db.Folders);
  db.SetParent(item, tag, db.Tags);
  db.ChangeParent(item, sub, db.Folders);
  db.DetachFromParent(item, db.Tags);
  for (unsigned offset : {folder, tag, item, sub}) EXPECT_TRUE(db.IsChecksumOk(offset)) << offset;

  // The client data of a triple item begins at 64: a change there is seen.
  db.Write(item, 64, 'z');
  // Write does not refresh the checksum, which is why a single changed byte shows up here.
  EXPECT_FALSE(db.IsChecksumOk(item));
}

TEST_F(TreeTest, InPlaceUpdateKeepsTheStoredLinks) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  unsigned item = db.AddItem(db.Doc, "x", 4);
  db.SetParent(item, folder, db.Folders);
  const TTreeLink before = db.Link(item, db.Folders);

  // The copy lives on the heap and belongs to the caller, who frees it once UpdateRecord has taken
  // the bytes.
  TBaseRecord* image = db.GetRecordCopy(item);
  // A Doc has two links, 2 * 12 = 24 bytes from 28 up to its client data at 52. An update that
  // copied the image whole would overwrite the stored links with this garbage.
  std::memset(reinterpret_cast<char*>(image) + 28, 0x5A, 24);  // links of the image: garbage
  std::memcpy(reinterpret_cast<char*>(image) + 52, "abcd", 4);
  const unsigned old = item;
  db.UpdateRecord(&item, image);
  ZT_Heap::Free(image);

  // The image has the size of the stored record, so the record must stay where it is; otherwise
  // this would test a move and not the update in place.
  ASSERT_EQ(item, old);
  const TTreeLink after = db.Link(item, db.Folders);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(std::string(db.GetViewStart() + item + 52, 4), "abcd");
  ExpectSound();
}

TEST_F(TreeTest, IsInHierarchyOnlyInsideAFolder) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, 0, db.Folders);
  // A parent of 0 stands for the root level, so a root member gets the same answer here as a
  // detached record.
  EXPECT_FALSE(db.IsInHierarchy(item, db.Folders));  // root level
  db.ChangeParent(item, folder, db.Folders);
  EXPECT_TRUE(db.IsInHierarchy(item, db.Folders));
  EXPECT_FALSE(db.IsInHierarchy(item, db.Tags));
  EXPECT_FALSE(db.IsInHierarchy(item, db.Places));  // no link for it at all
  db.DetachFromParent(item, db.Folders);
  EXPECT_FALSE(db.IsInHierarchy(item, db.Folders));
}

TEST_F(TreeTest, HierarchiesPersistAndTheTableMovesWithoutTouchingLinks) {
  const std::string path = File("tree.jxdb");
  unsigned folder = 0;
  unsigned item = 0;
  {
    TTestTree& db = Db();
    // Registering a name that is already known gives back its existing type.
    EXPECT_EQ(db.RegisterHierarchy("Tags"), db.Tags);
    folder = db.CreateFolder(L"f", 0, db.Folders);
    item = db.AddItem(db.Doc, "x");
    db.SetParent(item, folder, db.Folders);
    db.SetParent(item, 0, db.Tags);
    const unsigned table =
        db.GetViewStart() ? reinterpret_cast<const TDatabaseHeader*>(db.GetViewStart())->TypeTable
                          : 0;
    // Past 20 entries the table grows and moves: OnMove sees TYPE_TYPE_TABLE and does nothing.
    for (int i = 0; i < 30; ++i) db.RegisterType(("Extra" + std::to_string(i)).c_str(), 0);
    // The new offset proves that the table really moved; without that the checks of the root slots
    // below would say nothing about OnMove.
    EXPECT_NE(reinterpret_cast<const TDatabaseHeader*>(db.GetViewStart())->TypeTable, table);
    EXPECT_EQ(db.RootFirst(db.Folders), folder);
    EXPECT_EQ(db.RootFirst(db.Tags), item);
    ExpectSound();
  }
  // The old object has to be gone before the file is opened again. Assigning the new one directly
  // would construct it while the old one still held the file.
  m_Db.reset();
  m_Db = std::make_unique<TTestTree>(path);
  TTestTree& db = Db();
  EXPECT_EQ(db.Folders, 0);
  EXPECT_EQ(db.Plain, 6);
  // The offsets kept from before are still valid, because records are addressed by their place in
  // the file.
  EXPECT_EQ(db.List(folder, db.Folders), std::vector<unsigned>{item});
  EXPECT_EQ(db.RootFirst(db.Tags), item);
  ExpectSound();
}

}  // namespace
}  // namespace jxdb::test
