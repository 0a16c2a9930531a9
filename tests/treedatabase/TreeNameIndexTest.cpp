// The name index against the plain walk: long random tree workloads (folders and items created,
// renamed through the tree and through the store, grown until they move, relocated, moved with
// merges, re-parented, erased, deleted as trees, raw writes, equal names in other letter case
// and names that are not valid UTF-8), with the index dropped and built again at random
// moments, and every kind of lookup compared with a walk over the public list walks after every
// step.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jxdb/common/MbCompare.h"
#include "treedatabase/TreeFixture.h"

namespace jxdb::test {
namespace {

// The names the workload draws from: enough plain ones for lists past the index's threshold,
// and the hard ones: one name in several letter cases, Latin letters that fold and letters
// that only look alike, the Turkish i's, bytes that are no valid UTF-8, and the empty name.
std::vector<std::string> NamePool() {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
  const char* hard[] = {"Doc",
                        "doc",
                        "DOC",
                        "\xC3\xA9t\xC3\xA9",
                        "\xC3\x89T\xC3\x89",
                        "\xC3\xA0t\xC3\xA0",
                        "\xFF\xFE",
                        "x\xC3",
                        "\xC4\xB1",
                        "I",
                        "i",
                        "\xC4\xB0",
                        "",
                        "K",
                        "\xE2\x84\xAA"};  // Kelvin sign
  for (const char* h : hard) names.push_back(h);
  return names;
}

struct TSearch {
  const char* Name;
  unsigned Skip;
};

// The stored name as the tree reads it (up to its NUL, or the whole entry), or false for none.
bool StoredName(const TDatabase* db, unsigned offset, std::string& out) {
  unsigned length = 0;
  const char* data = static_cast<const char*>(db->GetVarData(offset, VAR_TAG_NAME, &length));
  if (data == nullptr) return false;
  const void* nul = std::memchr(data, 0, length);
  out.assign(data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length);
  return true;
}

bool Matches(unsigned offset, const TDatabase* db, void* user) {
  const TSearch* search = static_cast<const TSearch*>(user);
  std::string name;
  return offset != search->Skip && StoredName(db, offset, name) &&
         MbsICompare(name.c_str(), search->Name) == 0;
}

// The lookups by walking: the first folder head first, the first item tail first.
unsigned WalkFolder(TTestTree& db, const char* name, unsigned parent, short h, unsigned skip) {
  TSearch search{name, skip};
  return db.ForEachFolder(parent, h, false, Matches, &search);
}
unsigned WalkItem(TTestTree& db, const char* name, unsigned parent, short h) {
  TSearch search{name, 0};
  return db.ForEachItem(parent, h, false, Matches, &search);
}

bool Collect(unsigned offset, const TDatabase*, void* user) {
  static_cast<std::vector<unsigned>*>(user)->push_back(offset);
  return false;
}

class TNameIndexWorkload {
 public:
  TNameIndexWorkload(TTestTree& db, unsigned seed)
      : m_Db(db), m_Random(seed), m_Names(NamePool()) {}

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Refresh();
      const int op = Pick(100);
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
      try {
        Mutate(op);
      } catch (const TException& e) {
        // Cycles, and a folder renamed onto a sibling's name, are refused before anything
        // changes: the lookups below still compare.
        const unsigned id = e.GetMessageId();
        ASSERT_TRUE(id == MSG_TREE_CYCLE || id == MSG_BAD_ARGUMENT) << e.what();
      }
      Refresh();
      for (int i = 0; i < 6; ++i) CompareLookups();
      const size_t indexed = m_Db.GetNameIndexStats().Members;
      if (indexed > m_MostIndexed) m_MostIndexed = indexed;
      const size_t lists = m_Db.GetNameIndexStats().Lists;
      if (lists > m_MostLists) m_MostLists = lists;
      if (HasFailure()) return;
    }
  }

  // The most members the index held after a step.
  size_t MostIndexed() const { return m_MostIndexed; }
  size_t MostLists() const { return m_MostLists; }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }
  int Pick(int n) { return static_cast<int>(m_Random() % static_cast<unsigned>(n)); }
  const std::string& AnyName() { return m_Names[Pick(static_cast<int>(m_Names.size()))]; }
  // Biased to the folder with the most members, so that some lists grow past the index's
  // threshold while the others stay small.
  unsigned AnyFolder(bool orRoot = true) {
    if (m_Folders.empty() || (orRoot && Pick(6) == 0)) return 0;
    if (Pick(3) == 0) return m_Largest;
    return m_Folders[Pick(static_cast<int>(m_Folders.size()))];
  }
  unsigned* AnyRecord() {
    std::vector<unsigned>& from =
        (m_Items.empty() || (Pick(3) == 0 && !m_Folders.empty())) ? m_Folders : m_Items;
    if (from.empty()) return nullptr;
    return &from[Pick(static_cast<int>(from.size()))];
  }
  unsigned AnyTag() {
    return m_Tags.empty() || Pick(4) == 0 ? 0 : m_Tags[Pick(static_cast<int>(m_Tags.size()))];
  }

  // The live records, from the lists themselves.
  void Refresh() {
    std::vector<unsigned> all;
    m_Db.ForEach(0, m_Db.Folders, true, Collect, &all);
    m_Folders.clear();
    m_Items.clear();
    for (unsigned offset : all)
      (m_Db.GetType(offset) == m_Db.Folders ? m_Folders : m_Items).push_back(offset);
    m_Tags.clear();
    m_Db.ForEachFolder(0, m_Db.Tags, true, Collect, &m_Tags);
    m_Largest = 0;
    int most = -1;
    for (unsigned folder : m_Folders) {
      const TTestTree::TFolderFields fields = m_Db.Folder(folder);
      if (fields.NumFolderChildren + fields.NumNonFolderChildren > most) {
        most = fields.NumFolderChildren + fields.NumNonFolderChildren;
        m_Largest = folder;
      }
    }
  }

  void Mutate(int op) {
    TTestTree& db = m_Db;
    if (op < 14) {
      db.CreateFolder(TString<wchar_t>(AnyName().c_str()), AnyFolder(), db.Folders);
    } else if (op < 17) {
      const std::string path = AnyName() + "/" + AnyName();
      db.CreatePath(TString<wchar_t>(path.c_str()), db.Folders, AnyFolder());
    } else if (op < 19) {
      db.CreateFolder(TString<wchar_t>(AnyName().c_str()), AnyTag(), db.Tags);
    } else if (op < 36) {
      const bool doc = Pick(2) == 0;
      const std::string& name = AnyName();
      const unsigned item =
          db.AddItem(doc ? db.Doc : db.Note, name.empty() ? nullptr : name.c_str());
      db.SetParent(item, AnyFolder(), db.Folders);
      if (doc && Pick(2) == 0) db.SetParent(item, AnyTag(), db.Tags);
    } else if (op < 42) {
      if (m_Folders.empty()) return;
      unsigned folder = m_Folders[Pick(static_cast<int>(m_Folders.size()))];
      db.RenameFolder(&folder, TString<wchar_t>(AnyName().c_str()));
    } else if (op < 50) {
      // Through the store, past the tree's check for a sibling's name: equal names arise.
      if (unsigned* record = AnyRecord()) db.RenameItem(record, TString<char>(AnyName().c_str()));
    } else if (op < 57) {
      if (unsigned* record = AnyRecord()) {
        const std::string data(static_cast<size_t>(Pick(400)), 'd');
        db.UpdateVarData(record, 7, data.data(), static_cast<unsigned>(data.size()));
      }
    } else if (op < 60) {
      if (unsigned* record = AnyRecord()) db.Relocate(record, 0);
    } else if (op < 68) {
      if (unsigned* record = AnyRecord()) db.Move2(*record, AnyFolder(), db.Folders);
    } else if (op < 72) {
      if (!m_Items.empty())
        db.ChangeParent(m_Items[Pick(static_cast<int>(m_Items.size()))], AnyFolder(), db.Folders);
    } else if (op < 80) {
      if (!m_Items.empty()) db.Erase(m_Items[Pick(static_cast<int>(m_Items.size()))]);
    } else if (op < 82) {
      if (!m_Folders.empty() && Pick(3) == 0) db.DeleteTree(AnyFolder(false), db.Folders);
    } else if (op < 85) {
      // A raw write through another object of the store's class, of the byte that is there.
      TDatabase plain(db);
      if (unsigned* record = AnyRecord()) {
        const unsigned at = db.GetRecordPtr(*record)->RealSize - 1;
        plain.Write(*record, at, db.ReadChar(*record, at));
      }
    } else if (op < 88) {
      // Another object sharing the index renames and moves.
      TTestTree copy(db);
      if (unsigned* record = AnyRecord()) copy.RenameItem(record, TString<char>(AnyName().c_str()));
      if (unsigned* record = AnyRecord()) copy.Move2(*record, AnyFolder(), copy.Folders);
    } else if (op < 91) {
      db.DropNameIndex();
    } else {
      // A lookup alone builds the index of a list at a random moment.
      db.FindFolder(AnyName().c_str(), AnyFolder(), db.Folders, 0);
    }
  }

  void CompareLookups() {
    TTestTree& db = m_Db;
    const std::string& name = AnyName();
    const unsigned parent = AnyFolder();
    const short h = Pick(5) == 0 ? db.Tags : db.Folders;
    const unsigned list = h == db.Folders ? parent : AnyTag();
    const unsigned skip = Pick(3) == 0 ? WalkFolder(db, name.c_str(), list, h, 0) : 0;
    SCOPED_TRACE("name '" + name + "' in " + std::to_string(list));
    ASSERT_EQ(db.FindFolder(name.c_str(), list, h, skip),
              WalkFolder(db, name.c_str(), list, h, skip));
    ASSERT_EQ(db.FindFolder(TString<wchar_t>(name.c_str()), list, h),
              WalkFolder(db, name.c_str(), list, h, 0));
    ASSERT_EQ(db.FindItem(name.c_str(), list, h), WalkItem(db, name.c_str(), list, h));
    ASSERT_EQ(db.FindItem(TString<wchar_t>(name.c_str()).c_str(), list, h),
              WalkItem(db, name.c_str(), list, h));

    // The path of a folder, found level by level.
    if (m_Folders.empty()) return;
    const unsigned folder = m_Folders[Pick(static_cast<int>(m_Folders.size()))];
    const std::string path = db.GetPath(folder, db.Folders, true).c_str();
    unsigned expected = 0;
    bool any = false;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '\\') continue;
      if (i > start) {
        expected = WalkFolder(db, path.substr(start, i - start).c_str(), any ? expected : 0,
                              db.Folders, 0);
        any = true;
        if (expected == 0) break;
      }
      start = i + 1;
    }
    ASSERT_EQ(db.FindPath(TString<wchar_t>(path.c_str()), db.Folders, 0), any ? expected : 0u)
        << path;
  }

  TTestTree& m_Db;
  std::mt19937 m_Random;
  std::vector<std::string> m_Names;
  std::vector<unsigned> m_Folders, m_Items, m_Tags;
  unsigned m_Largest = 0;
  size_t m_MostIndexed = 0;
  size_t m_MostLists = 0;
};

class NameIndexTest : public TreeTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(NameIndexTest, EveryLookupGivesWhatTheWalkGives) {
  TNameIndexWorkload workload(Db(), GetParam());
  workload.Run(2500);
  ExpectSound();
  // The comparison means something only where lists were large enough to be indexed.
  EXPECT_GE(workload.MostIndexed(), 50u);
  EXPECT_GE(workload.MostLists(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NameIndexTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// A list past the threshold is indexed, every copy shares the index, and the file stays the
// bytes the walk would leave.
TEST_F(TreeTest, TheIndexIsSharedByCopiesAndLeavesTheFileAlone) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  for (int i = 0; i < 40; ++i)
    db.CreateFolder(TString<wchar_t>(("f" + std::to_string(i)).c_str()), parent, db.Folders);
  const std::string before = db.Bytes();
  EXPECT_NE(db.FindFolder("F7", parent, db.Folders, 0), 0u);
  const TTreeDatabase::TNameIndexStats stats = db.GetNameIndexStats();
  EXPECT_GE(stats.Members, 40u);
  EXPECT_LE(stats.Bytes, stats.Members * 64);  // a table of slots, not a map of strings
  TTestTree copy(db);
  EXPECT_EQ(copy.GetNameIndexStats().Members, stats.Members);
  EXPECT_TRUE(db.Bytes() == before);
  copy.DropNameIndex();
  EXPECT_EQ(db.GetNameIndexStats().Lists, 0u);
  EXPECT_NE(db.FindFolder("f39", parent, db.Folders, 0), 0u);
  ExpectSound();
}

// Writes that change a name without the tree: the store's raw Write is heard and drops the
// index; a write through a pointer into the view is not, and DropNameIndex is the host's remedy.
TEST_F(TreeTest, NamesChangedPastTheTreeAreFoundByTheirNewName) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  std::vector<unsigned> folders;
  for (int i = 0; i < 20; ++i)
    folders.push_back(
        db.CreateFolder(TString<wchar_t>(("f" + std::to_string(i)).c_str()), parent, db.Folders));
  ASSERT_EQ(db.FindFolder("f3", parent, db.Folders, 0), folders[3]);  // the list is indexed
  ASSERT_GT(db.GetNameIndexStats().Members, 0u);

  const char* name = db.GetFolderName(folders[3]);
  const unsigned at = static_cast<unsigned>(name - db.GetViewStart()) - folders[3];
  db.Write(folders[3], at, 'g');  // "f3" becomes "g3" through the store
  EXPECT_EQ(db.FindFolder("g3", parent, db.Folders, 0), folders[3]);
  EXPECT_EQ(db.FindFolder("f3", parent, db.Folders, 0), 0u);

  ASSERT_EQ(db.FindFolder("f4", parent, db.Folders, 0), folders[4]);
  db.GetFolderName(folders[4])[0] = 'h';  // past the store: the host drops the index
  db.DropNameIndex();
  EXPECT_EQ(db.FindFolder("h4", parent, db.Folders, 0), folders[4]);
  EXPECT_EQ(db.FindFolder("f4", parent, db.Folders, 0), 0u);
}

}  // namespace
}  // namespace jxdb::test
