// Folder names, paths, item names and GetPath.
#include <cstring>
#include <string>
#include <vector>

#include "TreeFixture.h"
#include "support/Environment.h"

namespace jxdb::test {
namespace {

using TList = std::vector<unsigned>;

int CountOf(const TTestTree& db, short type) { return db.GetItemInfo(type)->Count; }

// Equal means equal without regard to case, within one parent and one hierarchy. The second call
// must hand back the offset of the existing folder and leave its stored spelling alone, so the
// name still reads "Docs" after a request for "DOCS".
TEST_F(TreeTest, CreateFolderNeverMakesASecondFolderOfAnEqualName) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  const unsigned docs = db.CreateFolder(L"Docs", parent, db.Folders);
  EXPECT_EQ(db.CreateFolder(L"DOCS", parent, db.Folders), docs);
  // P and Docs are the two records. A count of 3 here would mean the repeated call had added a
  // record before or instead of finding the old one.
  EXPECT_EQ(CountOf(db, db.Folders), 2);
  EXPECT_EQ(db.Folder(parent).NumFolderChildren, 1);
  EXPECT_STREQ(db.GetFolderName(docs), "Docs");
  // Another parent, another hierarchy: new folders.
  EXPECT_NE(db.CreateFolder(L"Docs", 0, db.Folders), docs);
  EXPECT_NE(db.CreateFolder(L"Docs", 0, db.Tags), 0u);
  ExpectSound();
}

TEST_F(TreeTest, AFolderWithAnEmptyNameHasNoNameAndMatchesNone) {
  TTestTree& db = Db();
  const unsigned first = db.CreateFolder(L"", 0, db.Folders);
  EXPECT_EQ(db.GetRecordPtr(first)->GetRealSize(), 64u);
  EXPECT_EQ(db.GetRecordPtr(first)->BaseSize, 62u);
  EXPECT_EQ(db.GetFolderName(first), nullptr);
  // An empty name is never matched, so asking twice gives two folders, unlike the "Docs" case
  // above.
  const unsigned second = db.CreateFolder(L"", 0, db.Folders);
  EXPECT_NE(second, first);
  const unsigned named = db.CreateFolder(L"abc", 0, db.Folders);
  // The sum is 74 bytes, ten more than the 64 of the unnamed folder, although the name has only
  // three characters.
  EXPECT_EQ(db.GetRecordPtr(named)->GetRealSize(), 62u + 6 + 4 + 2);
  ExpectSound();
}

TEST_F(TreeTest, FindFolderPassesOverItemsOtherNamesAndUnnamedFolders) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  const unsigned target = db.CreateFolder(L"Target", parent, db.Folders);
  db.CreateFolder(L"", parent, db.Folders);
  db.CreateFolder(L"Other", parent, db.Folders);
  // The item bears the wanted name and is attached after the folder, so it stands ahead of it in
  // the list. A search comparing names without checking the record's type would return the item.
  const unsigned item = db.AddItem(db.Doc, "Target");
  db.SetParent(item, parent, db.Folders);
  EXPECT_EQ(db.FindFolder(L"tARGET", parent, db.Folders), target);
  EXPECT_EQ(db.FindFolder(L"Missing", parent, db.Folders), 0u);
  // Two folders of one name (attached directly): the one attached last leads the list and wins.
  const unsigned dup1 = db.AddItem(db.Folders, "dup");
  const unsigned dup2 = db.AddItem(db.Folders, "DUP");
  db.SetParent(dup1, parent, db.Folders);
  db.SetParent(dup2, parent, db.Folders);
  EXPECT_EQ(db.FindFolder(L"Dup", parent, db.Folders), dup2);
  // The narrow-name form finds the same, and can pass over one folder.
  EXPECT_EQ(db.FindFolder("tARGET", parent, db.Folders, 0), target);
  // Only the direct members of the given parent are searched: Target lies below P, and the root
  // level holds P alone.
  EXPECT_EQ(db.FindFolder("Target", 0, db.Folders, 0), 0u);
  EXPECT_EQ(db.FindFolder("Dup", parent, db.Folders, 0), dup2);
  // With dup2 passed over, the search goes on down the list and reaches dup1, the next folder
  // whose name matches.
  EXPECT_EQ(db.FindFolder("Dup", parent, db.Folders, dup2), dup1);
}

TEST_F(TreeTest, CreatePathBuildsEachMissingLevelOnce) {
  TTestTree& db = Db();
  const unsigned c = db.CreatePath(L"a\\b\\c", db.Folders, 0);
  // The last argument counts levels upwards from the direct parent: 0 gives b, the parent of c,
  // and 1 gives a.
  const unsigned b = db.GetItemParent(c, db.Folders, 0);
  const unsigned a = db.GetItemParent(c, db.Folders, 1);
  EXPECT_EQ(db.List(0, db.Folders), TList{a});
  EXPECT_EQ(db.List(a, db.Folders), TList{b});
  EXPECT_EQ(db.List(b, db.Folders), TList{c});
  EXPECT_STREQ(db.GetFolderName(b), "b");
  EXPECT_EQ(db.CreatePath(L"A/B\\C\\", db.Folders, 0), c);  // separators and case
  // Still three folders, so the differently spelled path reused every level.
  EXPECT_EQ(CountOf(db, db.Folders), 3);
  // The leading separator does not restart at the root: the path is resolved from b, finds the
  // existing c there and adds only d.
  const unsigned d = db.CreatePath(L"\\c\\\\d", db.Folders, b);  // relative, empty parts dropped
  EXPECT_EQ(db.GetItemParent(d, db.Folders, 0), c);
  EXPECT_EQ(db.FindPath(L"a\\b\\c\\d", db.Folders, 0), d);
  ExpectSound();
}

TEST_F(TreeTest, FindPathGivesZeroForAMissingLevelOrNoComponent) {
  TTestTree& db = Db();
  const unsigned a = db.CreatePath(L"a", db.Folders, 0);
  // A folder named b does exist, but below x, so the lookup of a\b must fail at its second level
  // and not match b elsewhere.
  db.CreatePath(L"x\\b", db.Folders, 0);
  EXPECT_EQ(db.FindPath(L"a", db.Folders, 0), a);
  EXPECT_EQ(db.FindPath(L"a\\b", db.Folders, 0), 0u);
  EXPECT_EQ(db.FindPath(L"", db.Folders, 0), 0u);
  // With no component to look up, FindPath gives 0 even when it starts at an existing folder.
  // CreatePath differs: it returns the folder it started from, which is a in the next check and 0
  // for the root.
  EXPECT_EQ(db.FindPath(L"\\", db.Folders, a), 0u);
  EXPECT_EQ(db.CreatePath(L"", db.Folders, a), a);
  EXPECT_EQ(db.CreatePath(L"\\\\", db.Folders, 0), 0u);
}

TEST_F(TreeTest, RenameFolderRefusesASiblingsNameInAnyCase) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  unsigned abc = db.CreateFolder(L"abc", parent, db.Folders);
  const unsigned other = db.CreateFolder(L"Other", parent, db.Folders);
  const std::string before = db.Bytes();
  const unsigned offset = abc;
  // A refusal here is silent: no exception is thrown, and the caller sees only that the offset and
  // the bytes of the file are as before.
  db.RenameFolder(&abc, L"OTHER");
  // The comparison ignores case, so this counts as no change and the stored spelling stays "abc".
  db.RenameFolder(&abc, L"ABC");  // its own name in other case
  EXPECT_EQ(abc, offset);
  EXPECT_TRUE(db.Bytes() == before);

  // RenameFolder takes the offset by pointer because the record may move when its name changes.
  // Everything after this line must use the value in abc, not the copy in offset.
  db.RenameFolder(&abc, L"new");
  EXPECT_STREQ(db.GetFolderName(abc), "new");
  EXPECT_STREQ(db.GetFolderName(other), "Other");
  EXPECT_EQ(db.FindFolder(L"NEW", parent, db.Folders), abc);
  // Renaming to an empty name is allowed and takes the name away, leaving the folder as if created
  // without one.
  db.RenameFolder(&abc, L"");
  EXPECT_EQ(db.GetFolderName(abc), nullptr);
  ExpectSound();
}

TEST_F(TreeTest, FindItemFindsTheItemAttachedLastInTheListOnly) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  const unsigned sub = db.CreateFolder(L"x", parent, db.Folders);  // a folder named x
  TList items;
  for (const char* name : {"x", "y", "x"}) {
    items.push_back(db.AddItem(db.Doc, name));
    db.SetParent(items.back(), parent, db.Folders);
  }
  // This item sits one level further down, in sub, so a search of parent must not find it:
  // FindItem does not descend.
  const unsigned deep = db.AddItem(db.Doc, "deep");
  db.SetParent(deep, sub, db.Folders);
  // Both items[0] and items[2] are named x. The later one was attached last, leads the list and is
  // found first.
  EXPECT_EQ(db.FindItem(L"X", parent, db.Folders), items[2]);
  EXPECT_EQ(db.FindItem(L"y", parent, db.Folders), items[1]);
  EXPECT_EQ(db.FindItem(L"deep", parent, db.Folders), 0u);
  // The root level holds only the folder P, and the items named x lie below it.
  EXPECT_EQ(db.FindItem(L"x", 0, db.Folders), 0u);
  EXPECT_EQ(db.FindItem("X", parent, db.Folders), items[2]);
  EXPECT_EQ(db.FindItem("y", parent, db.Folders), items[1]);
  EXPECT_EQ(db.FindItem("deep", parent, db.Folders), 0u);
}

TEST_F(TreeTest, GetPathJoinsTheAncestorsNames) {
  TTestTree& db = Db();
  const unsigned b = db.CreatePath(L"A\\B", db.Folders, 0);
  const unsigned a = db.GetItemParent(b, db.Folders, 0);
  const unsigned x = db.AddItem(db.Doc, "x");
  db.SetParent(x, b, db.Folders);
  struct TCase {
    unsigned offset;
    bool withOwnName;
    const char* path;
  };
  // The flag matters for folders only. For item x both settings give A\B, as an item's own name is
  // never added; for folder b it decides between A\B and A, and for the root folder a between A
  // and an empty path.
  const TCase cases[] = {{x, false, "A\\B"}, {x, true, "A\\B"}, {b, true, "A\\B"},
                         {b, false, "A"},    {a, true, "A"},    {a, false, ""}};
  for (const TCase& c : cases)
    EXPECT_EQ(db.GetPath(c.offset, db.Folders, c.withOwnName).Str(), c.path)
        << c.offset << " " << c.withOwnName;
  EXPECT_EQ(db.GetPath(x, db.Tags, true).Str(), "");  // not attached there
}

// Each naming operation that grows the file runs right after the database is opened again, with
// the page behind the view taken, so that the growth moves the view: a pointer into the view held
// across the growth then names unmapped memory. The folders renamed have parents, siblings and
// children, so their moves are followed everywhere.
TEST_F(TreeTest, NamingOperationsThatGrowAndMoveTheViewKeepTheTreeWhole) {
  const std::string path = File("grow.jxdb");
  m_Db.reset();
  m_Db = std::make_unique<TTestTree>(path, OPEN_WRITE, 4096);
  unsigned middle = Db().CreatePath(L"top\\middle", Db().Folders, 0);
  const unsigned top = Db().GetItemParent(middle, Db().Folders, 0);
  const unsigned before = Db().CreateFolder(L"before", top, Db().Folders);
  const unsigned item = Db().AddItem(Db().Doc, "item");
  Db().SetParent(item, middle, Db().Folders);
  Db().SetParent(item, 0, Db().Tags);

  int grown = 0;
  // The thirty rounds take turns at three operations, ten of each. Name lengths run from 5000 to
  // 10800 characters and never repeat, so no round can be answered with an existing folder.
  for (int i = 0; i < 30; ++i) {
    // Reset comes first because the assignment alone would build the new database while the old
    // one still had the file open.
    m_Db.reset();
    m_Db = std::make_unique<TTestTree>(path, OPEN_WRITE, 4096);
    TTestTree& db = Db();
    // Kept for its address only. Once the view has moved this pointer must not be read through.
    const char* view = db.GetViewStart();
    const uint64_t size = db.GetMappedSize();
    const TViewBlocker blocker(view, size);
    const std::wstring name(5000 + 200 * i, static_cast<wchar_t>(L'a' + i % 26));
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      // Two folders are made in one call, so the second is attached after the first may already
      // have moved the view. The leaf's ancestors are the long-named folder, middle and top, hence
      // 3.
      const unsigned leaf = db.CreatePath((name + L"\\leaf").c_str(), db.Folders, middle);
      EXPECT_EQ(db.GetNumParent(leaf, db.Folders), 3);
    } else if (i % 3 == 1) {
      // The longer name can force the record to another place, so middle is updated through the
      // pointer and carried into the next rounds.
      db.RenameFolder(&middle, name.c_str());
      EXPECT_EQ(db.GetPath(item, db.Folders, false).Str(),
                "top\\" + std::string(name.size(), static_cast<char>(name[0])));
    } else {
      db.CreateFolder(name.c_str(), middle, db.Folders);
    }
    if (db.GetMappedSize() > size) {
      ++grown;
      // The address is compared only if the blocker really stood in the way of growth to the new
      // size; otherwise the view may have grown in place.
      if (blocker.ForcesMove(db.GetMappedSize())) {
        EXPECT_NE(db.GetViewStart(), view);
      }
    }
    ASSERT_EQ(CheckAll(db), "");
  }
  // Guards the test itself: if too few rounds grew the file, the checks above would pass without
  // having exercised a move.
  EXPECT_GE(grown, 20);
  TTestTree& db = Db();
  // Folder before was attached after middle and so leads the list. The order must survive all ten
  // renames of middle.
  EXPECT_EQ(db.List(top, db.Folders), (TList{before, middle}));
  EXPECT_EQ(db.Link(item, db.Folders).Parent, middle);
  EXPECT_EQ(db.RootFirst(db.Tags), item);
  EXPECT_EQ(db.GetNumChildren(middle, db.Folders, false, TTreeDatabase::COUNT_FOLDERS), 10);
  // Ten folders came from CreatePath and ten from CreateFolder. The leaves are one level deeper
  // and are not counted here.
  EXPECT_EQ(db.Folder(middle).NumFolderChildren, 20);
}

}  // namespace
}  // namespace jxdb::test
