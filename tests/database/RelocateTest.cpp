// Relocate: a record moved, bytes unchanged, to a hole given by offset or to a new one, with
// OnMove called while both copies exist and the old place freed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Errors.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::HeadOf;
using test::IsClean;
using test::ItemBytes;
using test::MessageOf;
using test::SameBytes;
using test::TRecordImage;
using test::TypeListOf;
using test::ViewBytes;

// Records each OnMove with what both copies held at that moment.
class TMoveLogDatabase : public TDatabase {
 public:
  using TDatabase::TDatabase;
  struct TMove {
    unsigned OldOffset, NewOffset;
    bool SameBytes;  // the new copy's bytes from 28 on equal the old copy's
    bool BothInList;
  };
  std::vector<TMove> Moves;

 protected:
  void OnMove(unsigned int oldOffset, unsigned int newOffset) override {
    const unsigned size = GetRecordPtr(oldOffset)->RealSize;
    const bool same = GetRecordPtr(newOffset)->RealSize == size &&
                      ItemBytes(*this, oldOffset, ITEM_HEADER_SIZE, size) ==
                          ItemBytes(*this, newOffset, ITEM_HEADER_SIZE, size);
    const std::vector<unsigned> list = test::TypeListOf(*this, GetType(oldOffset));
    bool oldIn = false, newIn = false;
    for (unsigned o : list) {
      oldIn = oldIn || o == oldOffset;
      newIn = newIn || o == newOffset;
    }
    Moves.push_back({oldOffset, newOffset, same, oldIn && newIn});
  }
};

class TRelocateTest : public test::TStoreTest {
 protected:
  TMoveLogDatabase& OpenLogged(unsigned growSize = 8192) {
    TMoveLogDatabase& db = Open<TMoveLogDatabase>(growSize);
    EXPECT_EQ(db.RegisterType("Record", 0), 0);
    EXPECT_EQ(db.RegisterType("Other", 0), 1);
    return db;
  }
  std::string Client(unsigned offset) const {
    return ItemBytes(Db(), offset, ITEM_HEADER_SIZE, Item(offset).RealSize);
  }
};

// Moved down into a hole that a record left: the record lands at the hole's offset with its
// bytes and checksum, the rest of the hole stays a hole, the old place merges with the free end.
TEST_F(TRelocateTest, IntoAGivenHoleKeepsTheBytesAndSplitsTheHole) {
  TMoveLogDatabase& db = OpenLogged();
  const unsigned keep = Add(0, 100, 1);
  const unsigned gap = Add(1, 600, 2);  // 640 bytes: room for the record and a rest of 448
  const unsigned after = Add(1, 64, 3);
  unsigned moving = Add(0, 150, 4);  // 192 bytes
  const std::string bytes = Client(moving);
  const unsigned checksum = Head(moving).Checksum;
  const int count = Info(0).Count;
  db.EraseRecord(gap);

  const unsigned old = moving;
  db.Relocate(&moving, gap);
  EXPECT_EQ(moving, gap);
  EXPECT_EQ(Client(moving), bytes);
  EXPECT_EQ(Head(moving).Checksum, checksum);
  EXPECT_TRUE(db.IsChecksumOk(moving));
  EXPECT_EQ(Head(moving).AllocatedSize, 192u);
  EXPECT_EQ(Head(gap + 192).Type, TYPE_HOLE);
  EXPECT_EQ(Head(gap + 192).AllocatedSize, 640u - 192u);
  EXPECT_EQ(Head(after).PrevInChain, gap + 192);
  EXPECT_EQ(Info(0).Count, count);
  const std::vector<unsigned> list = TypeListOf(db, 0);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_NE(std::find(list.begin(), list.end(), keep), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), moving), list.end());
  // The old place was the last record: it is now part of the hole that ends the file.
  EXPECT_EQ(Head(Header().LastItem).Type, TYPE_HOLE);
  EXPECT_LE(Header().LastItem, old);

  ASSERT_EQ(db.Moves.size(), 1u);
  EXPECT_EQ(db.Moves[0].OldOffset, old);
  EXPECT_EQ(db.Moves[0].NewOffset, gap);
  EXPECT_TRUE(db.Moves[0].SameBytes);
  EXPECT_TRUE(db.Moves[0].BothInList);
  EXPECT_TRUE(IsClean(db));
}

// Target 0 takes a hole as AddRecord would, growing the file when none fits.
TEST_F(TRelocateTest, ToANewHoleGrowsTheFileWhenItMust) {
  TMoveLogDatabase& db = OpenLogged(4096);
  unsigned record = Add(0, 2000, 7);
  FillTail(1);
  const std::string bytes = Client(record);
  const unsigned sizeBefore = Header().FileSize;

  const unsigned old = record;
  db.Relocate(&record, 0);
  EXPECT_NE(record, old);
  EXPECT_GT(Header().FileSize, sizeBefore);
  EXPECT_EQ(Client(record), bytes);
  EXPECT_EQ(Head(old).Type, TYPE_HOLE);
  EXPECT_EQ(TypeListOf(db, 0), std::vector<unsigned>{record});
  ASSERT_EQ(db.Moves.size(), 1u);
  EXPECT_TRUE(db.Moves[0].SameBytes);
  EXPECT_TRUE(db.Moves[0].BothInList);
  EXPECT_TRUE(IsClean(db));
}

// What Relocate refuses, each before anything changes.
TEST_F(TRelocateTest, RefusalsChangeNothing) {
  TMoveLogDatabase& db = OpenLogged();
  unsigned record = Add(0, 300, 1);
  const unsigned small = Add(1, 100, 2);  // 128 bytes: too small for the record's 320
  const unsigned other = Add(1, 100, 3);
  Add(1, 64, 4);
  db.EraseRecord(small);
  const std::string view = ViewBytes(db);

  const struct {
    const char* name;
    unsigned offset;
    unsigned target;
  } cases[] = {
      {"a hole too small", record, small},
      {"a target that is a record", record, other},
      {"a target inside an item", record, other + 64},
      {"a hole to move", small, 0},
      {"an offset past the file", Header().FileSize, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned offset = c.offset;
    EXPECT_EQ(MessageOf([&] { db.Relocate(&offset, c.target); }), MSG_BAD_ARGUMENT);
    EXPECT_EQ(offset, c.offset);
    EXPECT_TRUE(SameBytes(view, ViewBytes(db)));
  }
  EXPECT_TRUE(db.Moves.empty());

  db.Close();
  TDatabase readOnly(TFileName(Path().c_str()), "store", 0, 0);
  unsigned offset = record;
  EXPECT_EQ(MessageOf([&] { readOnly.Relocate(&offset, 0); }), MSG_READ_ONLY);
  EXPECT_EQ(offset, record);
}

}  // namespace
}  // namespace jxdb
