// Attaching, detaching, navigation, and links following records that move in the file.
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

using TList = std::vector<unsigned>;

// SetParent puts a record of a folder type at the head of the list and any other at the tail.
// Attaching A, B, X, Y gives A, then B A, then B A X, then B A X Y, so folders stay in front of
// items.
TEST_F(TreeTest, FoldersGoToTheHeadAndItemsToTheTail) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  // AddItem with a folder type makes a folder record that is not yet in a list; CreateFolder would
  // attach it at once.
  const unsigned a = db.AddItem(db.Folders, "A");
  const unsigned b = db.AddItem(db.Folders, "B");
  const unsigned x = db.AddItem(db.Doc, "X");
  const unsigned y = db.AddItem(db.Note, "Y");
  db.SetParent(a, parent, db.Folders);
  db.SetParent(b, parent, db.Folders);
  db.SetParent(x, parent, db.Folders);
  db.SetParent(y, parent, db.Folders);

  EXPECT_EQ(db.List(parent, db.Folders), (TList{b, a, x, y}));
  EXPECT_EQ(db.Folder(parent).LastChild, y);
  EXPECT_EQ(db.Folder(parent).NumFolderChildren, 2);
  EXPECT_EQ(db.Folder(parent).NumNonFolderChildren, 2);
  const TList order{b, a, x, y};
  for (size_t i = 0; i < order.size(); ++i) {
    const TTreeLink link = db.Link(order[i], db.Folders);
    EXPECT_EQ(link.Parent, parent);
    // The walk in List follows the forward links, so the backward ones are checked here one by
    // one; the head has 0.
    EXPECT_EQ(link.PrevBrother, i ? order[i - 1] : 0u);
  }
  EXPECT_EQ(db.GetNumParent(x, db.Folders), 1);
  ExpectSound();
}

// The root level has no record of its own, so its first and last member are kept in root slots per
// hierarchy, and parent 0 leads the queries to them.
TEST_F(TreeTest, RootLevelMembersUseTheRootSlotsAndNoCounter) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"F", 0, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, 0, db.Folders);
  EXPECT_EQ(db.RootFirst(db.Folders), folder);
  EXPECT_EQ(db.RootLast(db.Folders), item);
  EXPECT_EQ(db.GetItemParent(item, db.Folders, 0), 0u);
  EXPECT_EQ(db.GetFirstItemInHierarchy(db.Folders), folder);
  EXPECT_EQ(db.GetFirstChild(0, db.Folders), folder);
  // The item is a sibling of the folder, not its child, so the folder's counter stays at 0.
  EXPECT_EQ(db.Folder(folder).NumNonFolderChildren, 0);
  ExpectSound();
}

// Detaching member i of a list of three (and the only member of a list of one).
TEST_F(TreeTest, DetachingRepairsTheListAndItsSlots) {
  TTestTree& db = Db();
  for (int size : {1, 3}) {
    for (int i = 0; i < size; ++i) {
      // Every round needs a fresh parent, since the members that were not detached stay in the
      // list of the old one.
      const unsigned parent = db.CreateFolder(L"", 0, db.Folders);
      TList members;
      for (int k = 0; k < size; ++k) {
        members.push_back(db.AddItem(db.Doc));
        db.SetParent(members.back(), parent, db.Folders);
      }
      db.DetachFromParent(members[i], db.Folders);
      TList expected = members;
      expected.erase(expected.begin() + i);
      SCOPED_TRACE("member " + std::to_string(i) + " of " + std::to_string(size));
      EXPECT_EQ(db.List(parent, db.Folders), expected);
      EXPECT_EQ(db.Folder(parent).FirstChild, expected.empty() ? 0u : expected.front());
      EXPECT_EQ(db.Folder(parent).LastChild, expected.empty() ? 0u : expected.back());
      EXPECT_EQ(db.Folder(parent).NumNonFolderChildren, size - 1);
      const TTreeLink link = db.Link(members[i], db.Folders);
      // The OR of the three offsets is 0 only if each of them is 0.
      EXPECT_EQ(link.Parent | link.NextBrother | link.PrevBrother, 0u);
    }
  }
  // The only member of a root list has a zero link; both root slots are cleared.
  const unsigned item = db.AddItem(db.Triple);
  db.SetParent(item, 0, db.Places);
  const TTreeLink link = db.Link(item, db.Places);
  // The link of a sole root member looks just like that of an unattached record. DetachFromParent
  // can tell them apart only by the root slots, which still name the item.
  ASSERT_EQ(link.Parent | link.NextBrother | link.PrevBrother, 0u);
  db.DetachFromParent(item, db.Places);
  EXPECT_EQ(db.RootFirst(db.Places), 0u);
  EXPECT_EQ(db.RootLast(db.Places), 0u);
  ExpectSound();
}

// The unattached item has a zero link while the root list of Folders holds F. Taking a zero link
// for a sole root member would clear the root slots and lose F, so the whole file is compared byte
// for byte.
TEST_F(TreeTest, DetachingAnUnattachedRecordChangesNothing) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"F", 0, db.Folders);
  const unsigned other = db.AddItem(db.Doc);
  db.SetParent(other, folder, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  const std::string before = db.Bytes();
  db.DetachFromParent(item, db.Folders);
  db.DetachFromParent(item, db.Tags);
  EXPECT_TRUE(db.Bytes() == before);
}

// Moving to the same parent is not skipped: the record is detached and attached again by the rules
// of SetParent. From f2 f1 x y, moving x gives f2 f1 y x, and moving f1 then gives f1 f2 y x. The
// counters end where they began.
TEST_F(TreeTest, ChangeParentToTheSameParentPutsItemsLastAndFoldersFirst) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  const unsigned f1 = db.CreateFolder(L"f1", parent, db.Folders);
  const unsigned f2 = db.CreateFolder(L"f2", parent, db.Folders);
  const unsigned x = db.AddItem(db.Doc);
  const unsigned y = db.AddItem(db.Doc);
  db.SetParent(x, parent, db.Folders);
  db.SetParent(y, parent, db.Folders);
  ASSERT_EQ(db.List(parent, db.Folders), (TList{f2, f1, x, y}));
  db.ChangeParent(x, parent, db.Folders);
  db.ChangeParent(f1, parent, db.Folders);
  EXPECT_EQ(db.List(parent, db.Folders), (TList{f1, f2, y, x}));
  EXPECT_EQ(db.Folder(parent).NumFolderChildren, 2);
  EXPECT_EQ(db.Folder(parent).NumNonFolderChildren, 2);
  ExpectSound();
}

// An item has a separate link for each hierarchy of its type, so moving it from f1 to f2 in
// Folders must leave its place under the tag as it was.
TEST_F(TreeTest, ChangeParentLeavesOtherHierarchiesAlone) {
  TTestTree& db = Db();
  const unsigned f1 = db.CreateFolder(L"f1", 0, db.Folders);
  const unsigned f2 = db.CreateFolder(L"f2", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, f1, db.Folders);
  db.SetParent(item, tag, db.Tags);
  db.ChangeParent(item, f2, db.Folders);
  EXPECT_EQ(db.List(f1, db.Folders), TList{});
  EXPECT_EQ(db.List(f2, db.Folders), TList{item});
  EXPECT_EQ(db.List(tag, db.Tags), TList{item});
  EXPECT_EQ(db.Folder(f1).NumNonFolderChildren, 0);
  ExpectSound();
}

TEST_F(TreeTest, AncestorsAndDepth) {
  TTestTree& db = Db();
  const unsigned a = db.CreatePath(L"a", db.Folders, 0);
  // The existing folder a is reused as the first level of the path; the ancestor check below
  // relies on b lying under that same a.
  const unsigned b = db.CreatePath(L"a\\b", db.Folders, 0);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, b, db.Folders);
  // The level counts upward from the parent: -1 is the record itself, 0 its parent, 1 the parent
  // of that. Going past the root gives 0 however large the level is.
  EXPECT_EQ(db.GetItemParent(item, db.Folders, -1), item);
  EXPECT_EQ(db.GetItemParent(item, db.Folders, 0), b);
  EXPECT_EQ(db.GetItemParent(item, db.Folders, 1), a);
  EXPECT_EQ(db.GetItemParent(item, db.Folders, 2), 0u);
  EXPECT_EQ(db.GetItemParent(item, db.Folders, 50), 0u);
  // A depth of 0 does not prove membership, as a root member and an unattached record both give
  // it.
  EXPECT_EQ(db.GetNumParent(a, db.Folders), 0);
  EXPECT_EQ(db.GetNumParent(b, db.Folders), 1);
  EXPECT_EQ(db.GetNumParent(item, db.Folders), 2);
  EXPECT_EQ(db.GetNumParent(item, db.Tags), 0);  // not attached there
}

TEST_F(TreeTest, ChildrenQueries) {
  TTestTree& db = Db();
  const unsigned empty = db.CreateFolder(L"e", 0, db.Folders);
  const unsigned withFolder = db.CreateFolder(L"f", 0, db.Folders);
  db.CreateFolder(L"sub", withFolder, db.Folders);
  const unsigned withItem = db.CreateFolder(L"i", 0, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, withItem, db.Folders);

  EXPECT_FALSE(db.HasChildren(empty));
  // An item has no child slots, and the queries must answer false for it instead of reading its
  // other bytes as such.
  EXPECT_FALSE(db.HasChildren(item));
  EXPECT_FALSE(db.HasChildren(0));
  EXPECT_FALSE(db.HasFolderChildren(item));
  EXPECT_TRUE(db.HasChildren(withFolder));
  EXPECT_TRUE(db.HasFolderChildren(withFolder));
  EXPECT_FALSE(db.HasNonFolderChildren(withFolder));
  EXPECT_TRUE(db.HasChildren(withItem));
  EXPECT_FALSE(db.HasFolderChildren(withItem));
  EXPECT_TRUE(db.HasNonFolderChildren(withItem));
  EXPECT_EQ(db.GetFirstChild(withItem, db.Tags), item);  // the hierarchy counts only for 0
}

// A folder in the middle of a root list, with children, outgrows its place when renamed.
TEST_F(TreeTest, AMovedFolderIsFollowedByItsParentSiblingsAndChildren) {
  TTestTree& db = Db();
  const unsigned top = db.CreateFolder(L"top", 0, db.Folders);
  // New folders go to the head, so creating after, f, before in this order leaves f in the middle
  // with a neighbour on both sides to be repaired.
  const unsigned after = db.CreateFolder(L"after", top, db.Folders);
  unsigned folder = db.CreateFolder(L"f", top, db.Folders);
  const unsigned before = db.CreateFolder(L"before", top, db.Folders);
  const unsigned child = db.CreateFolder(L"child", folder, db.Folders);
  const unsigned item = db.AddItem(db.Doc);
  db.SetParent(item, folder, db.Folders);
  db.AddItem(db.Plain);  // behind the folder: it cannot grow in place
  // This is a copy of the fields, taken now because the old place becomes a hole once the folder
  // moves.
  const auto old = db.Folder(folder);

  const unsigned oldOffset = folder;
  // The folder is passed by pointer so that the call can store its new offset there.
  db.RenameFolder(&folder, std::wstring(300, L'n').c_str());
  ASSERT_NE(folder, oldOffset);
  EXPECT_EQ(db.GetType(oldOffset), TYPE_HOLE);
  EXPECT_EQ(db.List(top, db.Folders), (TList{before, folder, after}));
  EXPECT_EQ(db.Link(after, db.Folders).PrevBrother, folder);
  EXPECT_EQ(db.Link(child, db.Folders).Parent, folder);
  EXPECT_EQ(db.Link(item, db.Folders).Parent, folder);
  const auto moved = db.Folder(folder);
  // The children did not move, so the folder keeps the same child offsets; what had to change is
  // the Parent field in each child.
  EXPECT_EQ(moved.FirstChild, old.FirstChild);
  EXPECT_EQ(moved.LastChild, old.LastChild);
  EXPECT_EQ(moved.NumFolderChildren, 1);
  EXPECT_EQ(moved.NumNonFolderChildren, 1);
  // With false the path stops at the item's parent and leaves out the item itself.
  EXPECT_EQ(db.GetPath(item, db.Folders, false).Str(), "top\\" + std::string(300, 'n'));
  ExpectSound();
}

// An item of three hierarchies moves: first of one list, last of another, only member of a
// root list. Another item attached in two of them only keeps its third link zero.
TEST_F(TreeTest, AMovedItemIsFollowedInEveryHierarchy) {
  TTestTree& db = Db();
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const unsigned tag = db.CreateFolder(L"t", 0, db.Tags);
  unsigned item = db.AddItem(db.Triple, "x");
  const unsigned partial = db.AddItem(db.Triple, "y");
  // The order of these calls sets the positions: the item comes before partial under the folder
  // and after it under the tag, so its move must repair a FirstChild in one list and a LastChild
  // in the other.
  db.SetParent(item, folder, db.Folders);
  db.SetParent(partial, folder, db.Folders);
  db.SetParent(partial, tag, db.Tags);
  db.SetParent(item, tag, db.Tags);
  db.SetParent(item, 0, db.Places);
  db.AddItem(db.Plain);

  const unsigned old = item;
  const std::string big(500, 'v');
  db.UpdateVarData(&item, 7, big.data(), static_cast<unsigned>(big.size()));
  ASSERT_NE(item, old);
  EXPECT_EQ(db.List(folder, db.Folders), (TList{item, partial}));
  EXPECT_EQ(db.Link(partial, db.Folders).PrevBrother, item);
  EXPECT_EQ(db.List(tag, db.Tags), (TList{partial, item}));
  EXPECT_EQ(db.Folder(tag).LastChild, item);
  // As sole member of the root list the item has a zero link there, so nothing in the link leads
  // to the root slots; both still have to be changed to the new offset.
  EXPECT_EQ(db.RootFirst(db.Places), item);
  EXPECT_EQ(db.RootLast(db.Places), item);
  // A zero link alone must not count as membership: partial has one in Places too, but is not in
  // that list.
  const TTreeLink none = db.Link(partial, db.Places);
  EXPECT_EQ(none.Parent | none.NextBrother | none.PrevBrother, 0u);
  EXPECT_TRUE(db.IsChecksumOk(item));
  ExpectSound();
}

}  // namespace
}  // namespace jxdb::test
