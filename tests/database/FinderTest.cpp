// Enumeration: the finder with its read-ahead, ForEachRecord and DeleteAllRecords.
#include <gtest/gtest.h>

#include <vector>

#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::ChainOf;
using test::IsClean;
using test::SameBytes;
using test::TRecordImage;
using test::TypeListOf;
using test::ViewBytes;

class TFinderTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    Open(4096);
    ASSERT_EQ(Db().RegisterType("Walked", 0), 0);
    ASSERT_EQ(Db().RegisterType("Other", 0), 1);
  }
  // Three records listed A, B, C (added in reverse: new records enter at the head).
  std::vector<unsigned> AddThree() {
    const unsigned c = Add(0, 100, 3);
    const unsigned b = Add(0, 100, 2);
    const unsigned a = Add(0, 100, 1);
    return {a, b, c};
  }
};

struct TVisits {
  std::vector<unsigned> offsets;
  const TDatabase* database = nullptr;
  unsigned stopAt = 0;  // 1-based call that returns true; 0: never
};

bool Record(unsigned int offset, const TDatabase* database, void* user) {
  TVisits& visits = *static_cast<TVisits*>(user);
  visits.offsets.push_back(offset);
  visits.database = database;
  return visits.offsets.size() == visits.stopAt;
}

TEST_F(TFinderTest, EmptyTypeGivesNothing) {
  Add(1, 100);
  const std::string before = ViewBytes(Db());
  TDatabase::TFinder finder(Db(), 0);
  EXPECT_EQ(finder.GetFirst(), 0u);
  EXPECT_EQ(finder.GetNext(), 0u);
  TVisits visits;
  EXPECT_EQ(Db().ForEachRecord(0, Record, &visits), 0u);
  EXPECT_TRUE(visits.offsets.empty());
  Db().DeleteAllRecords(0);
  EXPECT_TRUE(SameBytes(before, ViewBytes(Db())));
}

TEST_F(TFinderTest, WalksTheListInOrderThenGivesZeroForever) {
  const std::vector<unsigned> abc = AddThree();
  TDatabase::TFinder finder(Db(), 0);
  EXPECT_EQ(finder.GetNext(), 0u);  // before GetFirst
  EXPECT_EQ(finder.GetFirst(), abc[0]);
  TDatabase::TFinder copy = finder;  // walks on by itself
  EXPECT_EQ(finder.GetNext(), abc[1]);
  EXPECT_EQ(finder.GetNext(), abc[2]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(finder.GetNext(), 0u);
  EXPECT_EQ(copy.GetNext(), abc[1]);
  EXPECT_EQ(finder.GetFirst(), abc[0]);  // starts over
  EXPECT_EQ(finder.GetNext(), abc[1]);
}

// The finder reads the successor before it hands a record out, and keeps offsets only: the
// record just returned may be erased or moved, and the file may grow, while the walk goes on.
TEST_F(TFinderTest, ReturnedRecordMayBeErasedOrMovedWhileTheWalkGoesOn) {
  for (const bool erase : {true, false}) {
    SCOPED_TRACE(erase ? "erased" : "moved");
    Db().DeleteAllRecords(0);
    std::vector<unsigned> list;
    for (int i = 0; i < 6; ++i) Add(0, 100, static_cast<unsigned char>(i));
    list = TypeListOf(Db(), 0);
    std::vector<unsigned> visited;
    TDatabase::TFinder finder(Db(), 0);
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) {
      visited.push_back(o);
      Add(1, 5000);  // the file grows: the view may move
      if (erase) {
        Db().EraseRecord(o);
      } else {
        TRecordImage larger(0, 3000);
        Db().UpdateRecord(&o, larger.Get());  // lands at the head, behind the walk
        ASSERT_NE(o, visited.back());
      }
      ASSERT_LE(visited.size(), list.size());
    }
    EXPECT_EQ(visited, list);
    EXPECT_EQ(TypeListOf(Db(), 0).size(), erase ? 0u : list.size());
    ASSERT_TRUE(IsClean(Db()));
  }
}

TEST_F(TFinderTest, ForEachRecordStopsWhereTheCallbackSaysSo) {
  const std::vector<unsigned> abc = AddThree();
  TVisits stopping;
  stopping.stopAt = 2;
  EXPECT_EQ(Db().ForEachRecord(0, Record, &stopping), abc[1]);
  EXPECT_EQ(stopping.offsets, (std::vector<unsigned>{abc[0], abc[1]}));
  EXPECT_EQ(stopping.database, &Db());

  TVisits all;
  EXPECT_EQ(Db().ForEachRecord(0, Record, &all), 0u);
  EXPECT_EQ(all.offsets, abc);
}

TEST_F(TFinderTest, DeleteAllRecordsFreesEveryRecordOfTheType) {
  for (int i = 0; i < 5; ++i) Add(0, 100 + 50 * i);
  const unsigned other = Add(1, 100);
  for (int i = 0; i < 5; ++i) Add(0, 300);
  const unsigned otherBytes = Head(other).RealSize;
  TDatabase::TFinder finder(Db(), 0);
  ASSERT_NE(finder.GetFirst(), 0u);

  Db().DeleteAllRecords(0);
  EXPECT_EQ(Info(0).Count, 0);
  EXPECT_EQ(Db().GetFirstRecord(0), 0u);
  EXPECT_EQ(TypeListOf(Db(), 1), std::vector<unsigned>{other});
  EXPECT_EQ(Head(other).RealSize, otherBytes);
  // What is left: the table, a hole, the other record, a hole up to the end of the file.
  const std::vector<test::TChainItem> chain = ChainOf(Db());
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1].Type, TYPE_HOLE);
  EXPECT_EQ(chain[2].Offset, other);
  EXPECT_EQ(chain[3].Type, TYPE_HOLE);
  ASSERT_TRUE(IsClean(Db()));

  // A finder restarted after everything was erased finds nothing.
  EXPECT_EQ(finder.GetFirst(), 0u);
  EXPECT_EQ(finder.GetNext(), 0u);
}

}  // namespace
}  // namespace jxdb
