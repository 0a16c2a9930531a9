// The tree checker: each kind of damage found, none on a sound file, and no crash on any bytes.
#include <cstddef>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

enum ELinkField { PARENT = 0, NEXT = 4, PREV = 8 };

// Root: folder P holding folder G (with item z) and items x, y; x is also in tag T.
// Unattached: folder L holding folder C, and item u.
class TreeCheckerTest : public TreeTest {
 public:  // the damage table below reaches the records and the raw writers
  using TreeTest::Db;
  void SetUp() override {
    TreeTest::SetUp();
    TTestTree& db = Db();
    P = db.CreateFolder(L"P", 0, db.Folders);
    G = db.CreateFolder(L"G", P, db.Folders);
    T = db.CreateFolder(L"T", 0, db.Tags);
    x = Item(P);
    y = Item(P);
    z = Item(G);
    db.SetParent(x, T, db.Tags);
    L = db.AddItem(db.Folders, "L");
    C = db.AddItem(db.Folders, "C");
    db.SetParent(C, L, db.Folders);
    u = db.AddItem(db.Doc, "u");
  }
  unsigned Item(unsigned parent) {
    const unsigned item = Db().AddItem(Db().Doc, "i");
    Db().SetParent(item, parent, Db().Folders);
    return item;
  }
  void SetLink(unsigned record, ELinkField field, unsigned value) {
    const int index = Db().GetLinkIndex(Db().GetType(record), Db().Folders);
    Db().Write(record, 28 + 12 * index + field, static_cast<int>(value));
  }
  void SetFolderField(unsigned folder, unsigned at, unsigned value) {
    Db().Write(folder, at, static_cast<int>(value));
  }
  TTreeAnswers Answers() const { return m_Db->GetSchema().GetAnswers(); }
  unsigned P = 0, G = 0, T = 0, x = 0, y = 0, z = 0, L = 0, C = 0, u = 0;
};

TEST_F(TreeCheckerTest, ASoundTreeHasNoFindings) {
  EXPECT_EQ(FormatFindings(TTreeChecker(Db()).Run()), "");
  const std::string bytes = Db().Bytes();
  EXPECT_TRUE(TTreeChecker(bytes.data(), bytes.size(), Answers()).IsClean());
}

struct TDamage {
  const char* name;
  std::function<void(TreeCheckerTest&)> apply;
  ECheckKind kind;
  const char* words;  // part of the message
};
void PrintTo(const TDamage& damage, std::ostream* out) { *out << damage.name; }

class TreeDamageTest : public TreeCheckerTest, public testing::WithParamInterface<TDamage> {};

TEST_P(TreeDamageTest, IsFound) {
  GetParam().apply(*this);
  // Links, slots and counters lie outside the checksums: the store's checker sees nothing.
  EXPECT_EQ(FormatFindings(TDatabaseChecker(Db()).Run()), "");
  const std::vector<TCheckFinding> findings = TTreeChecker(Db()).Run();
  bool found = false;
  for (const TCheckFinding& f : findings)
    found = found ||
            (f.Kind == GetParam().kind && f.Message.find(GetParam().words) != std::string::npos);
  EXPECT_TRUE(found) << FormatFindings(findings);
}

const TDamage DAMAGES[] = {
    {"PrevBrother", [](TreeCheckerTest& t) { t.SetLink(t.y, PREV, 0); }, CHECK_LIST, "PrevBrother"},
    {"Parent", [](TreeCheckerTest& t) { t.SetLink(t.z, PARENT, t.P); }, CHECK_LIST, "Parent"},
    {"Counter", [](TreeCheckerTest& t) { t.SetFolderField(t.P, 54, 5); }, CHECK_COUNT,
     "NumNonFolderChildren"},
    {"FolderAfterItem",
     [](TreeCheckerTest& t) {
       t.SetLink(t.L, PARENT, t.P);
       t.SetLink(t.L, PREV, t.y);
       t.SetLink(t.y, NEXT, t.L);
       t.SetFolderField(t.P, 44, t.L);
       t.SetFolderField(t.P, 50, 2);
     },
     CHECK_ORDER, "folder after an item"},
    {"ListCycle", [](TreeCheckerTest& t) { t.SetLink(t.y, NEXT, t.G); }, CHECK_LIST,
     "reached twice"},
    {"LinkToAFreedRecord",
     [](TreeCheckerTest& t) {
       t.Db().EraseRecord(t.u);
       t.SetLink(t.y, NEXT, t.u);
     },
     CHECK_LIST, "no live record"},
    {"StrayLink", [](TreeCheckerTest& t) { t.SetLink(t.u, PARENT, t.P); }, CHECK_LIST,
     "no list of the hierarchy holds"},
    {"FolderItsOwnAncestor",
     [](TreeCheckerTest& t) {
       t.SetLink(t.L, PARENT, t.C);
       t.SetFolderField(t.C, 40, t.L);
       t.SetFolderField(t.C, 44, t.L);
       t.SetFolderField(t.C, 50, 1);
     },
     CHECK_LIST, "own ancestor"},
    {"LastSlot", [](TreeCheckerTest& t) { t.Db().GetItemInfo(t.Db().Folders)->RootLast = t.x; },
     CHECK_LIST, "last slot"},
    // One bit of a folder's BaseSize: its chain is read from inside the name entry. BaseSize
    // lies outside the checksum.
    {"FolderBaseSizeOneBitUp",
     [](TreeCheckerTest& t) {
       t.Db().Write(t.G, offsetof(TBaseRecord, BaseSize), static_cast<short>(63));
     },
     CHECK_ITEM, "before any name"},
    // A name entry longer than its item, with the checksum made to match: only the tree
    // checker, which knows that tree records carry chains, sees it.
    {"ItemNameLengthPastTheRecord",
     [](TreeCheckerTest& t) {
       const unsigned base = t.Db().GetRecordPtr(t.z)->BaseSize;
       t.Db().Write(t.z, base + 2, 1000);
       t.Db().SetChecksum(*t.Db().GetRecordPtr(t.z));
     },
     CHECK_ITEM, "the name entry"},
};
INSTANTIATE_TEST_SUITE_P(Tree, TreeDamageTest, testing::ValuesIn(DAMAGES),
                         [](const testing::TestParamInfo<TDamage>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TreeCheckerTest, HostAnswersThatDisagreeAreFound) {
  TTreeAnswers answers = Answers();
  answers.GetLinkIndex = [](short, short) { return 0; };
  const std::string bytes = Db().Bytes();
  const std::vector<TCheckFinding> findings =
      TTreeChecker(bytes.data(), bytes.size(), answers).Run();
  bool found = false;
  for (const TCheckFinding& f : findings)
    found = found ||
            (f.Kind == CHECK_TYPE_TABLE && f.Message.find("GetLinkIndex") != std::string::npos);
  EXPECT_TRUE(found) << FormatFindings(findings);
}

TEST_F(TreeCheckerTest, TheBudgetLimitsTheFindings) {
  SetLink(y, PREV, 0);
  SetLink(z, PARENT, P);
  SetFolderField(P, 54, 9);
  EXPECT_GE(TTreeChecker(Db()).Run().size(), 3u);
  EXPECT_EQ(TTreeChecker(Db()).Run(1).size(), 1u);
  EXPECT_EQ(TTreeChecker(Db()).Run(0).size(), 1u);
  EXPECT_FALSE(TTreeChecker(Db()).IsClean());
}

// Random damage anywhere in the records and truncation at any length: the checker stays inside
// the bytes (the sanitizer builds watch that) and within its budget.
TEST_F(TreeCheckerTest, AnyBytesAreCheckedWithoutCrashing) {
  const std::string sound = Db().Bytes();
  const TTreeAnswers answers = Answers();
  const size_t span = std::min<size_t>(sound.size(), 4096);
  std::mt19937 random(12345);
  int withFindings = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = sound;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < changes; ++k) bytes[random() % span] = static_cast<char>(random());
    const std::vector<TCheckFinding> findings =
        TTreeChecker(bytes.data(), bytes.size(), answers).Run(20);
    ASSERT_LE(findings.size(), 20u);
    withFindings += findings.empty() ? 0 : 1;
  }
  EXPECT_GT(withFindings, 0);
  for (size_t length = 0; length < span; length += 37) {
    const std::vector<TCheckFinding> findings = TTreeChecker(sound.data(), length, answers).Run(20);
    ASSERT_LE(findings.size(), 20u);
    if (length < HEADER_SIZE) {
      ASSERT_FALSE(findings.empty());
      EXPECT_EQ(findings[0].Kind, CHECK_HEADER);
    }
  }
  EXPECT_FALSE(TTreeChecker(nullptr, 0, answers).IsClean());
}

}  // namespace
}  // namespace jxdb::test
