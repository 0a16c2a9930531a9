// Damaged files through the tree calls: each link, slot and counter lying in turn (outside the
// file, into the header, into the middle of an item, onto itself, into a cycle). The calls that
// meet the damage raise MSG_DAMAGED before they change anything, the queries that never raise
// return what they return for "none", and no call crashes, hangs or trips a sanitizer.
#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

enum ELinkField { PARENT = 0, NEXT = 4, PREV = 8 };
constexpr unsigned FIRST_CHILD = 40, LAST_CHILD = 44, NUM_ITEMS = 54;
constexpr unsigned OUTSIDE = 0xFFFFFFF0u;  // past the end of any file, near 2^32
constexpr unsigned IN_HEADER = 100;

// Root level of Folders: folder A (holding folder B, which holds item b, and item a), item r.
struct TSmallTree {
  explicit TSmallTree(const std::string& file) : Db(file) {
    const short F = Db.Folders;
    A = Db.CreateFolder(L"A", 0, F);
    B = Db.CreateFolder(L"B", A, F);
    a = Db.AddItem(Db.Doc, "a");
    Db.SetParent(a, A, F);
    b = Db.AddItem(Db.Doc, "b");
    Db.SetParent(b, B, F);
    r = Db.AddItem(Db.Doc, "r");
    Db.SetParent(r, 0, F);
    Db.SetParent(a, 0, Db.Tags);  // a is in two hierarchies
  }
  void SetLink(unsigned record, ELinkField field, unsigned value) {
    Db.Write(record, 28 + 12 * Db.GetLinkIndex(Db.GetType(record), Db.Folders) + field,
             static_cast<int>(value));
  }
  void SetField(unsigned folder, unsigned at, unsigned value) {
    Db.Write(folder, at, static_cast<int>(value));
  }
  TTestTree Db;
  unsigned A = 0, B = 0, a = 0, b = 0, r = 0;
};

struct TCase {
  const char* name;
  std::function<void(TSmallTree&)> plant;
  std::set<std::string> damaged;  // the calls that must raise MSG_DAMAGED
  bool parentsBroken = false;     // b has no path: the queries on its parents answer "none"
};
void PrintTo(const TCase& c, std::ostream* out) { *out << c.name; }

const std::set<std::string> WALKS_FORWARD = {"ForEach", "ForEachFolder", "GetNumChildren",
                                             "DeleteTree"};

const TCase CASES[] = {
    {"NextOutsideTheFile", [](TSmallTree& t) { t.SetLink(t.B, NEXT, OUTSIDE); }, WALKS_FORWARD},
    {"NextIntoTheHeader", [](TSmallTree& t) { t.SetLink(t.B, NEXT, IN_HEADER); }, WALKS_FORWARD},
    {"NextIntoTheMiddleOfAnItem", [](TSmallTree& t) { t.SetLink(t.B, NEXT, t.a + 8); },
     WALKS_FORWARD},
    {"NextOntoItself", [](TSmallTree& t) { t.SetLink(t.a, NEXT, t.a); }, {"ForEach", "DeleteTree"}},
    {"NextIntoACycle", [](TSmallTree& t) { t.SetLink(t.a, NEXT, t.B); }, {"ForEach", "DeleteTree"}},
    {"FirstChildOntoItsFolder",
     [](TSmallTree& t) { t.SetField(t.A, FIRST_CHILD, t.A); },
     {"ForEach", "ForEachFolder", "GetNumChildren", "FindPath", "CreatePath", "DeleteTree"}},
    {"FirstChildOutsideTheFile",
     [](TSmallTree& t) { t.SetField(t.B, FIRST_CHILD, OUTSIDE); },
     {"ForEach", "ForEachFolder", "GetNumChildren", "CreatePath", "DeleteTree"}},
    {"LastChildIntoTheHeader",
     [](TSmallTree& t) { t.SetField(t.B, LAST_CHILD, IN_HEADER); },
     {"ForEachItem", "FindItem", "Move2", "DeleteTree"}},
    {"PrevOntoItself",
     [](TSmallTree& t) { t.SetLink(t.a, PREV, t.a); },
     {"ForEachItem", "DeleteTree"}},
    {"RootFirstOutsideTheFile",
     [](TSmallTree& t) { t.Db.GetItemInfo(t.Db.Folders)->RootFirst = OUTSIDE; },
     {"ForEach", "ForEachFolder", "GetNumChildren", "FindPath", "CreatePath", "DeleteTree"}},
    {"RootLastIntoTheMiddleOfAnItem",
     [](TSmallTree& t) { t.Db.GetItemInfo(t.Db.Folders)->RootLast = t.r + 8; },
     {"ForEachItem", "GetNumChildren", "DeleteTree"}},
    {"ParentsInACycle",
     [](TSmallTree& t) { t.SetLink(t.A, PARENT, t.B); },
     {"ForEach", "ForEachFolder", "ForEachItem", "GetNumChildren", "FindPath", "CreatePath",
      "DeleteTree"},
     true},
    {"CounterAtTheBottom",
     [](TSmallTree& t) { t.SetField(t.A, NUM_ITEMS, 0x80000000u); },
     {"GetNumChildren"}},
    {"CounterAtTheTop",
     [](TSmallTree& t) { t.SetField(t.B, NUM_ITEMS, INT_MAX); },
     {"GetNumChildren"}},
    // A hole list that no single free meets (an allocation that searches the larger classes does),
    // but the merges of a whole subtree may: DeleteTree refuses before it frees anything.
    {"HoleListHeadOnARecord",
     [](TSmallTree& t) {
       t.Db.Write(0, offsetof(TDatabaseHeader, HoleSlots) + 4 * (HOLE_CLASS_OTHER - 1),
                  static_cast<int>(t.r));
     },
     {"CreatePath", "DeleteTree"}},
    // A hole inside a list (not its head) whose Next names itself, beside members that the walk
    // of the root level reaches only after it has freed folder A's subtree.
    {"HoleBesideALaterMemberNamesItself",
     [](TSmallTree& t) {
       unsigned e[4];
       for (unsigned& item : e) {
         item = t.Db.AddItem(t.Db.Doc, "e");
         t.Db.SetParent(item, 0, t.Db.Folders);
       }
       t.Db.Erase(e[0]);
       t.Db.Erase(e[2]);  // the head of their list, e[0] behind it
       t.Db.Write(e[0], offsetof(TBaseRecord, Next), static_cast<int>(e[0]));
     },
     {"DeleteTree"}},
};

bool Never(unsigned, const TDatabase*, void*) { return false; }

struct TCall {
  const char* name;
  std::function<void(TSmallTree&)> run;
  bool neverRaises;
};

const std::vector<TCall>& Calls() {
  static const std::vector<TCall> calls = {
      {"ForEach", [](TSmallTree& t) { t.Db.ForEach(0, t.Db.Folders, true, Never, nullptr); },
       false},
      {"ForEachFolder",
       [](TSmallTree& t) { t.Db.ForEachFolder(0, t.Db.Folders, true, Never, nullptr); }, false},
      {"ForEachItem",
       [](TSmallTree& t) { t.Db.ForEachItem(0, t.Db.Folders, true, Never, nullptr); }, false},
      {"GetNumChildren",
       [](TSmallTree& t) { t.Db.GetNumChildren(0, t.Db.Folders, true, TTreeDatabase::COUNT_ALL); },
       false},
      {"FindPath", [](TSmallTree& t) { EXPECT_EQ(t.Db.FindPath(L"A\\B", t.Db.Folders, 0), t.B); },
       false},
      {"FindItem", [](TSmallTree& t) { EXPECT_EQ(t.Db.FindItem(L"b", t.B, t.Db.Folders), t.b); },
       false},
      {"GetPath", [](TSmallTree& t) { t.Db.GetPath(t.b, t.Db.Folders, false); }, true},
      {"GetNumParent", [](TSmallTree& t) { t.Db.GetNumParent(t.b, t.Db.Folders); }, true},
      {"GetItemParent", [](TSmallTree& t) { t.Db.GetItemParent(t.b, t.Db.Folders, 5); }, true},
      {"GetFirstChild", [](TSmallTree& t) { t.Db.GetFirstChild(t.A, t.Db.Folders); }, true},
      {"HasChildren", [](TSmallTree& t) { t.Db.HasChildren(t.A); }, true},
      {"CreatePath", [](TSmallTree& t) { t.Db.CreatePath(L"A\\B\\C", t.Db.Folders, 0); }, false},
      {"Move2", [](TSmallTree& t) { t.Db.Move2(t.r, t.B, t.Db.Folders); }, false},
      {"Erase", [](TSmallTree& t) { t.Db.Erase(t.a); }, false},
      {"DeleteTree", [](TSmallTree& t) { t.Db.DeleteTree(0, t.Db.Folders); }, false},
  };
  return calls;
}

class TreeDamagedFileTest : public TTempDirTest, public testing::WithParamInterface<TCase> {};

TEST_P(TreeDamagedFileTest, CallsRaiseDamagedOrAnswerNone) {
  const TCase& damage = GetParam();
  int file = 0;
  for (const TCall& call : Calls()) {
    SCOPED_TRACE(call.name);
    // Each call on a file of its own: a call that succeeds may change what the next one meets.
    TSmallTree tree(File("t" + std::to_string(file++) + ".jxdb"));
    damage.plant(tree);
    // The damage is planted through pointers into the view, which the name index cannot see.
    tree.Db.DropNameIndex();
    const std::string before = tree.Db.Bytes();
    const bool mustRaise = damage.damaged.count(call.name) != 0;
    try {
      call.run(tree);
      EXPECT_FALSE(mustRaise) << "the damage was not reported";
    } catch (const TException& e) {
      EXPECT_FALSE(call.neverRaises) << e.what();
      EXPECT_TRUE(mustRaise) << "raised where the damage does not lie: " << e.what();
      EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_DAMAGED)) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("The database is damaged at offset ", 0), 0u)
          << e.what();
      EXPECT_TRUE(tree.Db.Bytes() == before) << "changed the file before raising: " << e.what();
    }
  }
}

TEST_P(TreeDamagedFileTest, QueriesOnParentsAnswerNoneForABrokenChain) {
  TSmallTree tree(File("t.jxdb"));
  GetParam().plant(tree);
  const short F = tree.Db.Folders;
  const bool broken = GetParam().parentsBroken;
  EXPECT_EQ(tree.Db.GetPath(tree.b, F, false).c_str(), std::string(broken ? "" : "A\\B"));
  EXPECT_EQ(tree.Db.GetNumParent(tree.b, F), broken ? 0 : 2);
  EXPECT_EQ(tree.Db.GetItemParent(tree.b, F, INT_MAX), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tree, TreeDamagedFileTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<TCase>& info) {
                           return std::string(info.param.name);
                         });

// The same file sound: no call raises, so the table above tells damage from a call's own
// refusals.
TEST_F(TTempDirTest, EveryCallOfTheTableWorksOnTheSoundFile) {
  int file = 0;
  for (const TCall& call : Calls()) {
    SCOPED_TRACE(call.name);
    TSmallTree tree(File("t" + std::to_string(file++) + ".jxdb"));
    EXPECT_NO_THROW(call.run(tree));
    EXPECT_EQ(CheckAll(tree.Db), "");
  }
}

}  // namespace
}  // namespace jxdb::test
