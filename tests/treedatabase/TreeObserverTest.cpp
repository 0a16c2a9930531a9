// Two indexes beside one file: the tree's name index and a host's tree observer in one list of
// observers. Each hears every change, the store's and the tree's, made through any sharer, and
// neither evicts the other.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jxdb/treedatabase/TreeObserver.h"
#include "treedatabase/TreeFixture.h"

namespace jxdb::test {
namespace {

// A host's index that records every event it hears, as text.
class TRecorder final : public TTreeObserver {
 public:
  explicit TRecorder(std::vector<std::string>* events) : m_Events(events) {}
  void OnChange(EChange change, unsigned int offset, unsigned int other) override {
    Add("change" + std::to_string(change), offset, other);
  }
  void OnAttach(const TTreeDatabase&, unsigned int offset, unsigned int parent,
                short hierarchy) noexcept override {
    Add("attach", offset, parent, hierarchy);
  }
  void OnDetach(const TTreeDatabase&, unsigned int offset, unsigned int parent,
                short hierarchy) noexcept override {
    Add("detach", offset, parent, hierarchy);
  }
  void OnMove(const TTreeDatabase&, unsigned int from, unsigned int to) noexcept override {
    Add("move", from, to);
  }
  void OnErase(const TTreeDatabase&, unsigned int offset) noexcept override {
    Add("erase", offset);
  }

 private:
  void Add(const std::string& what, unsigned a, unsigned b = 0, int c = 0) {
    m_Events->push_back(what + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                        std::to_string(c));
  }
  std::vector<std::string>* m_Events;
};

// A plain store observer that counts what it hears.
class TCounter final : public TStoreObserver {
 public:
  explicit TCounter(int* count) : m_Count(count) {}
  void OnChange(EChange, unsigned int, unsigned int) override { ++*m_Count; }

 private:
  int* m_Count;
};

TEST_F(TreeTest, TheNameIndexAndAHostsObserverEachHearEveryChange) {
  TTestTree& db = Db();
  std::vector<std::string> events;
  {
    // Added before the tree's index exists, through a plain copy: the list is the shared state's.
    TDatabase store(db);
    store.AddObserver(std::make_unique<TRecorder>(&events));
  }
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  std::vector<unsigned> f;
  for (int i = 0; i < 20; ++i)
    f.push_back(db.CreateFolder(("f" + std::to_string(i)).c_str(), parent, db.Folders));
  ASSERT_EQ(db.FindFolder("f3", parent, db.Folders, 0), f[3]);
  ASSERT_EQ(db.GetNameIndexStats().Members, 21u);  // P's list is indexed, and the root level
  // The slot's form, after the index: one more observer, evicting none.
  int counted = 0;
  db.SetLayerCache(std::make_unique<TCounter>(&counted));
  events.clear();

  // Every change through a copy reaches every observer, the tree's events in their order with
  // the store's. A deaf name index would answer a new name with 0, an old one still, or drop
  // its tables.
  auto take = [&events] { return std::exchange(events, {}); };
  const std::string inP = " " + std::to_string(parent) + " " + std::to_string(db.Folders);
  TTestTree copy(db);
  const unsigned added = copy.CreateFolder("new", parent, db.Folders);
  const std::string a = std::to_string(added);
  EXPECT_EQ(take(), (std::vector<std::string>{"change0 " + a + " 0 0", "attach " + a + inP}));
  EXPECT_EQ(db.FindFolder("new", parent, db.Folders, 0), added);

  unsigned renamed = f[3];
  copy.RenameFolder(&renamed, "g3");  // in place
  EXPECT_EQ(take(), (std::vector<std::string>{"change1 " + std::to_string(f[3]) + " 0 0"}));
  EXPECT_EQ(db.FindFolder("g3", parent, db.Folders, 0), f[3]);
  EXPECT_EQ(db.FindFolder("f3", parent, db.Folders, 0), 0u);

  unsigned moved = f[5];
  copy.Relocate(&moved, 0);
  const std::string fromTo = std::to_string(f[5]) + " " + std::to_string(moved) + " 0";
  EXPECT_EQ(take(), (std::vector<std::string>{"move " + fromTo, "change2 " + fromTo}));
  EXPECT_EQ(db.FindFolder("f5", parent, db.Folders, 0), moved);

  copy.Erase(f[7]);
  const std::string e = std::to_string(f[7]);
  EXPECT_EQ(take(), (std::vector<std::string>{"detach " + e + inP, "erase " + e + " 0 0",
                                              "change3 " + e + " 0 0"}));
  EXPECT_EQ(db.FindFolder("f7", parent, db.Folders, 0), 0u);
  EXPECT_EQ(db.FindFolder("f19", parent, db.Folders, 0), f[19]);
  EXPECT_EQ(db.GetNameIndexStats().Members, 21u);  // kept in step, never dropped
  EXPECT_EQ(counted, 4);

  // Dropping the tree's index leaves the host's observers alone.
  copy.DropNameIndex();
  EXPECT_EQ(db.GetNameIndexStats().Lists, 0u);
  ASSERT_NE(db.GetLayerCache(), nullptr);
  db.Erase(added);
  EXPECT_EQ(take().size(), 3u);
  EXPECT_EQ(counted, 5);
  ExpectSound();
}

}  // namespace
}  // namespace jxdb::test
