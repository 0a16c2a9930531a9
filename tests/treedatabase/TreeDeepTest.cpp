// A tree as deep as the file allows: 10^6 folders nested one in the other, built with
// CreateFolder alone, through every call that descends the tree. None may run out of stack, and
// each keeps the order of a shallow tree.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TreeFixture.h"

namespace jxdb::test {
namespace {

constexpr unsigned DEPTH = 1000000;

// The chain of folders "a" from the root down, and item "leaf" in the innermost one.
class TreeDeepTest : public TTempDirTest {
 protected:
  void SetUp() override {
    m_Db = std::make_unique<TTestTree>(File("deep.jxdb"), OPEN_WRITE, 64u << 20);
    TTestTree& db = *m_Db;
    F = db.Folders;
    m_Chain.reserve(DEPTH);
    unsigned parent = 0;
    for (unsigned i = 0; i < DEPTH; ++i) {
      parent = db.CreateFolder(L"a", parent, F);
      m_Chain.push_back(parent);
    }
    m_Leaf = db.AddItem(db.Doc, "leaf");
    db.SetParent(m_Leaf, m_Chain.back(), F);
  }

  static bool Collect(unsigned offset, const TDatabase*, void* user) {
    static_cast<std::vector<unsigned>*>(user)->push_back(offset);
    return false;
  }

  std::unique_ptr<TTestTree> m_Db;
  short F = 0;
  std::vector<unsigned> m_Chain;
  unsigned m_Leaf = 0;
};

TEST_F(TreeDeepTest, WalksCountsPathsAndTheCheckerReachTheBottom) {
  TTestTree& db = *m_Db;
  // Post-order: the leaf, then each folder after everything below it.
  std::vector<unsigned> visited;
  EXPECT_EQ(db.ForEach(0, F, true, Collect, &visited), 0u);
  ASSERT_EQ(visited.size(), DEPTH + 1);
  EXPECT_EQ(visited.front(), m_Leaf);
  EXPECT_TRUE(std::equal(m_Chain.rbegin(), m_Chain.rend(), visited.begin() + 1));

  visited.clear();
  EXPECT_EQ(db.ForEachFolder(0, F, true, Collect, &visited), 0u);
  ASSERT_EQ(visited.size(), static_cast<size_t>(DEPTH));
  EXPECT_TRUE(std::equal(m_Chain.rbegin(), m_Chain.rend(), visited.begin()));

  visited.clear();
  EXPECT_EQ(db.ForEachItem(0, F, true, Collect, &visited), 0u);
  EXPECT_EQ(visited, std::vector<unsigned>{m_Leaf});
  EXPECT_EQ(db.FindItem(L"leaf", m_Chain.back(), F), m_Leaf);

  // Every folder but the root-level one is counted, and the leaf.
  EXPECT_EQ(db.GetNumChildren(0, F, true, TTreeDatabase::COUNT_FOLDERS), int(DEPTH - 1));
  EXPECT_EQ(db.GetNumChildren(0, F, true, TTreeDatabase::COUNT_ALL), int(DEPTH));
  EXPECT_EQ(db.GetNumParent(m_Leaf, F), int(DEPTH));
  EXPECT_EQ(db.GetItemParent(m_Leaf, F, DEPTH - 1), m_Chain.front());
  EXPECT_EQ(db.GetItemParent(m_Leaf, F, DEPTH), 0u);

  std::string expected = "a";
  for (unsigned i = 1; i < DEPTH; ++i) expected += "\\a";
  EXPECT_TRUE(db.GetPath(m_Leaf, F, false).c_str() == expected);
  EXPECT_EQ(db.FindPath(TString<wchar_t>(expected.c_str()), F, 0), m_Chain.back());

  EXPECT_EQ(CheckAll(db), "");
}

TEST_F(TreeDeepTest, DeleteTreeFreesEveryLevel) {
  TTestTree& db = *m_Db;
  EXPECT_EQ(+db.GetItemInfo(F)->Count, int(DEPTH));
  db.DeleteTree(m_Chain[1], F);
  EXPECT_EQ(+db.GetItemInfo(F)->Count, 1);
  EXPECT_EQ(+db.GetItemInfo(db.Doc)->Count, 0);
  EXPECT_EQ(db.Folder(m_Chain[0]).FirstChild, 0u);
  db.DeleteTree(0, F);
  EXPECT_EQ(db.RootFirst(F), 0u);
  EXPECT_EQ(CheckAll(db), "");
}

// A second chain of the same names, moved beside the first: it merges into it level by level
// down to the bottom, and only the first chain is left, holding both leaves.
TEST_F(TreeDeepTest, Move2MergesAChainOfNamesakesLevelByLevel) {
  TTestTree& db = *m_Db;
  const unsigned other = db.CreateFolder(L"other", 0, F);
  unsigned parent = other;
  for (unsigned i = 0; i < DEPTH; ++i) parent = db.CreateFolder(L"A", parent, F);
  const unsigned leaf = db.AddItem(db.Doc, "second leaf");
  db.SetParent(leaf, parent, F);

  db.Move2(db.GetFirstChild(other, F), 0, F);
  EXPECT_EQ(db.GetFirstChild(other, F), 0u);
  EXPECT_EQ(+db.GetItemInfo(F)->Count, int(DEPTH + 1));  // the first chain and "other"
  EXPECT_EQ(db.List(m_Chain.back(), F), (std::vector<unsigned>{m_Leaf, leaf}));
  EXPECT_EQ(db.GetNumParent(leaf, F), int(DEPTH));
  EXPECT_EQ(CheckAll(db), "");
}

}  // namespace
}  // namespace jxdb::test
