// The walks, their order, stopping, callbacks that detach or erase, and counting.
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

using TList = std::vector<unsigned>;

bool Collect(unsigned offset, const TDatabase*, void* user) {
  static_cast<TList*>(user)->push_back(offset);
  return false;
}

// The root level holds folders A and B (B attached first) and items x then y; A holds folder A1
// and item a; B and A1 are empty.
class TreeWalkTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    TTestTree& db = Db();
    B = db.CreateFolder(L"B", 0, db.Folders);
    A = db.CreateFolder(L"A", 0, db.Folders);
    A1 = db.CreateFolder(L"A1", A, db.Folders);
    x = Item("x", 0);
    y = Item("y", 0);
    a = Item("a", A);
  }
  unsigned Item(const char* name, unsigned parent) {
    const unsigned item = Db().AddItem(Db().Doc, name);
    Db().SetParent(item, parent, Db().Folders);
    return item;
  }
  enum EWalk { WALK_ALL, WALK_FOLDERS, WALK_ITEMS };
  TList Walk(EWalk walk, unsigned start, bool recursive) {
    TList seen;
    TTestTree& db = Db();
    if (walk == WALK_ALL) db.ForEach(start, db.Folders, recursive, Collect, &seen);
    if (walk == WALK_FOLDERS) db.ForEachFolder(start, db.Folders, recursive, Collect, &seen);
    if (walk == WALK_ITEMS) db.ForEachItem(start, db.Folders, recursive, Collect, &seen);
    return seen;
  }
  unsigned A = 0, B = 0, A1 = 0, x = 0, y = 0, a = 0;
};

TEST_F(TreeWalkTest, OrdersOfTheThreeWalks) {
  EXPECT_EQ(Walk(WALK_ALL, 0, true), (TList{A1, a, A, B, x, y}));
  EXPECT_EQ(Walk(WALK_FOLDERS, 0, true), (TList{A1, A, B}));
  EXPECT_EQ(Walk(WALK_ITEMS, 0, true), (TList{y, x, a}));
  EXPECT_EQ(Walk(WALK_ALL, 0, false), (TList{A, B, x, y}));
  EXPECT_EQ(Walk(WALK_FOLDERS, 0, false), (TList{A, B}));
  EXPECT_EQ(Walk(WALK_ITEMS, 0, false), (TList{y, x}));
  EXPECT_EQ(Walk(WALK_ALL, A, true), (TList{A1, a}));
}

TEST_F(TreeWalkTest, EmptyListsAndListsWithoutTheWantedKind) {
  EXPECT_EQ(Walk(WALK_ALL, B, true), TList{});
  const unsigned onlyItems = Db().CreateFolder(L"items", 0, Db().Folders);
  Item("i", onlyItems);
  EXPECT_EQ(Walk(WALK_FOLDERS, onlyItems, true), TList{});
  const unsigned onlyFolders = Db().CreateFolder(L"folders", 0, Db().Folders);
  Db().CreateFolder(L"f", onlyFolders, Db().Folders);
  EXPECT_EQ(Walk(WALK_ITEMS, onlyFolders, false), TList{});
  EXPECT_EQ(Db().ForEach(B, Db().Folders, true, Collect, nullptr), 0u);
}

TEST_F(TreeWalkTest, ItemsAreVisitedFromTheTail) {
  const unsigned z = Item("z", 0);
  EXPECT_EQ(Walk(WALK_ITEMS, 0, false), (TList{z, y, x}));
}

struct TStopAt {
  unsigned Target;
  int Calls;
};
bool StopAt(unsigned offset, const TDatabase*, void* user) {
  TStopAt* stop = static_cast<TStopAt*>(user);
  ++stop->Calls;
  return offset == stop->Target;
}

TEST_F(TreeWalkTest, ATrueCallbackEndsTheWalkAtAnyDepth) {
  TTestTree& db = Db();
  TStopAt stop{a, 0};
  EXPECT_EQ(db.ForEach(0, db.Folders, true, StopAt, &stop), a);
  EXPECT_EQ(stop.Calls, 2);  // A1, a
  stop = {a, 0};
  EXPECT_EQ(db.ForEachItem(0, db.Folders, true, StopAt, &stop), a);
  EXPECT_EQ(stop.Calls, 3);  // y, x, a
  stop = {A1, 0};
  EXPECT_EQ(db.ForEachFolder(0, db.Folders, true, StopAt, &stop), A1);
  EXPECT_EQ(stop.Calls, 1);
  stop = {A1, 0};
  EXPECT_EQ(db.ForEach(0, db.Folders, false, StopAt, &stop), 0u);  // not descended into A
  EXPECT_EQ(stop.Calls, 4);
}

struct TDetaching {
  TTestTree* Db;
  TList Seen;
  bool Erase;
};
bool DetachIt(unsigned offset, const TDatabase*, void* user) {
  TDetaching* d = static_cast<TDetaching*>(user);
  d->Seen.push_back(offset);
  if (d->Erase)
    d->Db->Erase(offset);
  else
    d->Db->DetachFromParent(offset, d->Db->Folders);
  return false;
}

TEST_F(TreeWalkTest, ACallbackMayDetachOrEraseEverythingItIsGiven) {
  TTestTree& db = Db();
  TDetaching detaching{&db, {}, false};
  EXPECT_EQ(db.ForEach(0, db.Folders, true, DetachIt, &detaching), 0u);
  EXPECT_EQ(detaching.Seen, (TList{A1, a, A, B, x, y}));  // each folder after its contents
  EXPECT_EQ(db.List(0, db.Folders), TList{});
  EXPECT_EQ(db.RootLast(db.Folders), 0u);
  EXPECT_EQ(db.List(A, db.Folders), TList{});
  EXPECT_EQ(db.Folder(A).NumFolderChildren + db.Folder(A).NumNonFolderChildren, 0);
  ExpectSound();

  // Items of one list, erased from the tail.
  const unsigned folder = db.CreateFolder(L"f", 0, db.Folders);
  const TList items{Item("1", folder), Item("2", folder), Item("3", folder)};
  TDetaching erasing{&db, {}, true};
  db.ForEachItem(folder, db.Folders, false, DetachIt, &erasing);
  EXPECT_EQ(erasing.Seen, (TList{items[2], items[1], items[0]}));
  EXPECT_EQ(db.List(folder, db.Folders), TList{});
  for (unsigned item : items) EXPECT_EQ(db.GetType(item), TYPE_HOLE);
  ExpectSound();
}

// A deeper tree: A1 holds folder A11 (with item b) and item a1.
class TreeCountTest : public TreeWalkTest {
 protected:
  void SetUp() override {
    TreeWalkTest::SetUp();
    A11 = Db().CreateFolder(L"A11", A1, Db().Folders);
    Item("b", A11);
    Item("a1", A1);
  }
  unsigned A11 = 0;
};

TEST_F(TreeCountTest, CountsFollowTheFolderCounters) {
  TTestTree& db = Db();
  using C = TTreeDatabase;
  struct TCase {
    unsigned start;
    bool recursive;
    int items, folders, all;
  };
  const TCase cases[] = {
      {0, true, 5, 2, 7},   // every item; folders below the root level (A1, A11)
      {0, false, 3, 1, 4},  // root items x, y; the counters of A and B
      {A, true, 2, 1, 3},   // counters of A1 and A11: a1, b and A11, never A's own a and A1
      {A, false, 1, 1, 2},  // counters of A1 only
      {B, true, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " recursive " << c.recursive);
    EXPECT_EQ(db.GetNumChildren(c.start, db.Folders, c.recursive, C::COUNT_ITEMS), c.items);
    EXPECT_EQ(db.GetNumChildren(c.start, db.Folders, c.recursive, C::COUNT_FOLDERS), c.folders);
    EXPECT_EQ(db.GetNumChildren(c.start, db.Folders, c.recursive, C::COUNT_ALL), c.all);
    EXPECT_EQ(db.GetNumChildren(c.start, db.Folders, c.recursive, static_cast<C::ECountType>(7)),
              c.all);
  }
}

}  // namespace
}  // namespace jxdb::test
