// The type registry: creating the table, finding and registering names, growth by 20 entries,
// and the hash offered to subclasses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jxdb/common/Crc16.h"
#include "jxdb/common/Exception.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::HoleListOf;
using test::IsClean;
using test::ItemBytes;
using test::SameBytes;
using test::ViewBytes;

std::string Name(int i) { return "Type" + std::to_string(100 + i); }

class TTypeTableTest : public test::TStoreTest {
 protected:
  unsigned Table() const { return Header().TypeTable; }
  std::string Entries(int from, int to) const {
    return ItemBytes(Db(), Table(), ITEM_HEADER_SIZE + RECORD_INFO_SIZE * from,
                     ITEM_HEADER_SIZE + RECORD_INFO_SIZE * to);
  }
  void RegisterNames(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_EQ(Db().RegisterType(Name(i).c_str(), 0), i);
  }
};

TEST_F(TTypeTableTest, FirstRegistrationCreatesTheTableFromTheFirstHole) {
  Open(4096);
  // A hole's bytes behind its header mean nothing: the new entries must not inherit them.
  for (unsigned i = ITEM_HEADER_SIZE; i + 4 <= TYPE_TABLE_BASE_SIZE; i += 4)
    Db().Write(HEADER_SIZE, i, static_cast<int>(0xABABABAB));

  ASSERT_EQ(Db().RegisterType("First", 6), 0);
  EXPECT_EQ(Header().NumTypeSlots, 20);
  EXPECT_EQ(Table(), HEADER_SIZE);
  const test::TItemHead table = Head(HEADER_SIZE);
  EXPECT_EQ(table.Type, TYPE_TYPE_TABLE);
  EXPECT_EQ(table.AllocatedSize, 1152u);
  EXPECT_EQ(table.RealSize, 1148u);
  EXPECT_EQ(table.BaseSize, 1148u);
  EXPECT_EQ(table.PrevInChain, 0u);
  EXPECT_EQ(table.Next, 0u);
  EXPECT_EQ(table.Prev, 0u);
  EXPECT_EQ(table.Checksum, 0u);
  EXPECT_EQ(table.Flags, 0u);

  TRecordInfo expected{};
  std::memcpy(expected.Name, "First", 6);
  expected.Flags = 6;
  EXPECT_EQ(Entries(0, 1), std::string(reinterpret_cast<const char*>(&expected), RECORD_INFO_SIZE));
  EXPECT_EQ(Entries(1, 20), std::string(19 * RECORD_INFO_SIZE, '\0'));

  // The rest of the 3812-byte hole: 2660 bytes at 1436, class 10, the last item.
  EXPECT_EQ(Item(1436).Type, TYPE_HOLE);
  EXPECT_EQ(Head(1436).AllocatedSize, 2660u);
  EXPECT_EQ(Item(1436).PrevInChain, HEADER_SIZE);
  EXPECT_EQ(HoleListOf(Db(), 10), std::vector<unsigned>{1436});
  EXPECT_EQ(HoleListOf(Db(), 11), std::vector<unsigned>{});
  EXPECT_EQ(Header().LastItem, 1436u);
  EXPECT_EQ(Header().FileSize, 4096u);
}

TEST_F(TTypeTableTest, NamesAreFoundByExactBytesAndTakeTheLowestFreeIndex) {
  Open(4096);
  const std::string longest(21, 'n');
  const std::string tooLong(22, 'n');
  struct TStep {
    std::string name;
    unsigned short flags;
    short index;
    bool writes;  // false: the file stays byte for byte as it was
  };
  const TStep steps[] = {
      {"", 1, 0, true},  // no table yet: it is created, and entry 0 stays free
      {"Alpha", 0, 0, true},  {"Alpha", 1, 0, false},  // flags of a known name stay as first given
      {"alpha", 0, 1, true},  {"ALPHA", 0, 2, true},   {longest, 1, 3, true},
      {longest, 0, 3, false}, {tooLong, 0, -1, false}, {"", 1, 4, true},
      {"", 0, 4, true},       {"Beta", 0, 4, true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE("\"" + step.name + "\"");
    const std::string before = ViewBytes(Db());
    EXPECT_EQ(Db().RegisterType(step.name.c_str(), step.flags), step.index);
    if (!step.writes) {
      EXPECT_TRUE(SameBytes(before, ViewBytes(Db())));
    }
    if (step.name.empty()) {
      EXPECT_EQ(Info(step.index).Name[0], 0);
    }
  }
  EXPECT_EQ(Header().NumTypeSlots, 20);
  EXPECT_EQ(Info(0).Flags, 0);
  EXPECT_FALSE(TDatabaseInternals::IsOptimisedSequential(Db(), 0));
  EXPECT_TRUE(TDatabaseInternals::IsOptimisedSequential(Db(), 3));
  EXPECT_EQ(std::string(Info(3).Name, TYPE_NAME_SIZE), longest + '\0');
  EXPECT_EQ(std::string(Info(4).Name), "Beta");
  EXPECT_EQ(Info(5).Name[0], 0);
}

// With every entry in use, a new name grows the table by 20 entries. Here the hole behind the
// table takes the growth: the table stays at 284 and gives back what it does not need.
TEST_F(TTypeTableTest, TableGrowsInPlaceIntoTheHoleBehindIt) {
  Open(4096);
  RegisterNames(0, 20);
  const std::string entries = Entries(0, 20);
  ASSERT_EQ(Db().RegisterType(Name(20).c_str(), 0), 20);

  EXPECT_EQ(Table(), HEADER_SIZE);
  EXPECT_EQ(Header().NumTypeSlots, 40);
  const test::TItemHead table = Head(HEADER_SIZE);
  EXPECT_EQ(table.RealSize, 2268u);
  EXPECT_EQ(table.BaseSize, 1148u);
  EXPECT_EQ(table.AllocatedSize, 2276u);  // 3812 bytes absorbed, 1536 given back
  EXPECT_EQ(Entries(0, 20), entries);
  EXPECT_EQ(std::string(Info(20).Name), Name(20));
  EXPECT_EQ(Entries(21, 40), std::string(19 * RECORD_INFO_SIZE, '\0'));
  EXPECT_EQ(HoleListOf(Db(), 9), std::vector<unsigned>{2560});
  EXPECT_EQ(Header().LastItem, 2560u);

  // The checksum is renewed when the table grows (over the 20 old and 20 new entries), not when
  // an entry changes.
  const std::string grown = entries + std::string(20 * RECORD_INFO_SIZE, '\0');
  const uint16_t crc = ComputeCrc16(grown.data(), static_cast<unsigned>(grown.size()));
  EXPECT_EQ(table.Checksum, crc);
  ASSERT_EQ(Db().RegisterType(Name(21).c_str(), 0), 21);
  EXPECT_EQ(Item(HEADER_SIZE).Checksum, crc);
}

// Records right behind the table make it move when it grows, twice. Entries keep every field,
// records keep their offsets and bytes, and each type's first record stays the same.
TEST_F(TTypeTableTest, TableMovesWhenItGrowsAndEverythingElseStays) {
  Open(4096);
  RegisterNames(0, 20);
  std::map<unsigned, unsigned char> records;  // offset -> seed
  for (short t = 0; t < 20; ++t)
    for (unsigned char k = 0; k < 2; ++k) {
      const unsigned char seed = static_cast<unsigned char>(t * 2 + k);
      records[Add(t, 64u + static_cast<unsigned>(t), seed)] = seed;
    }
  for (short t = 0; t < 20; t += 3) {  // fields that only the tree database writes
    Info(t).RootFirst = 1000u + static_cast<unsigned>(t);
    Info(t).RootLast = 2000u + static_cast<unsigned>(t);
  }
  ASSERT_EQ(Item(HEADER_SIZE + 1152).Type, 0);  // a record, not a hole, behind the table

  // A record's bytes but PrevInChain, which the space taken and freed may rewrite.
  auto recordBytes = [&] {
    std::string bytes;
    for (const auto& record : records) {
      const unsigned o = record.first;
      bytes += ItemBytes(Db(), o, 0, 12) + ItemBytes(Db(), o, 16, Item(o).AllocatedSize);
    }
    return bytes;
  };
  auto firsts = [&](int types) {
    std::vector<unsigned> result;
    for (short t = 0; t < types; ++t) result.push_back(Db().GetFirstRecord(t));
    return result;
  };

  struct TGrowth {
    int used;
    unsigned realSize;
  };
  for (const TGrowth growth : {TGrowth{20, 2268}, TGrowth{40, 3388}}) {
    SCOPED_TRACE(growth.used + 1);
    RegisterNames(growth.used == 20 ? 20 : 21, growth.used);
    const std::string entries = Entries(0, growth.used);
    const std::string bytes = recordBytes();
    const std::vector<unsigned> before = firsts(growth.used);
    const unsigned oldTable = Table();

    ASSERT_EQ(Db().RegisterType(Name(growth.used).c_str(), 0), growth.used);
    EXPECT_EQ(Header().NumTypeSlots, growth.used + 20);
    EXPECT_EQ(Item(Table()).Type, TYPE_TYPE_TABLE);
    EXPECT_EQ(Head(Table()).RealSize, growth.realSize);
    EXPECT_EQ(Item(Table()).BaseSize, 1148u);
    EXPECT_EQ(Entries(0, growth.used), entries);
    EXPECT_EQ(recordBytes(), bytes);
    EXPECT_EQ(firsts(growth.used), before);
    if (growth.used == 20) {
      EXPECT_NE(Table(), oldTable);
      EXPECT_EQ(Item(oldTable).Type, TYPE_HOLE);
    }
    ASSERT_TRUE(IsClean(Db()));
  }
}

// A heap failure while the table grows leaves the file as it was, and the copy is released
// (the sanitizer builds see a leak otherwise).
TEST_F(TTypeTableTest, HeapFailureDuringGrowthChangesNothing) {
  Open(4096);
  RegisterNames(0, 20);
  for (short t = 0; t < 20; ++t) Add(t, 100);
  unsigned long k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    const std::string before = ViewBytes(Db());
    fault::Arm(fault::EPoint::ALLOCATION, k);
    try {
      const short index = Db().RegisterType("Extra", 0);
      ASSERT_FALSE(fault::Fired(fault::EPoint::ALLOCATION));
      EXPECT_EQ(index, 20);
      break;
    } catch (const TException& e) {
      ASSERT_TRUE(fault::Fired(fault::EPoint::ALLOCATION));
      EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_OUT_OF_MEMORY));
      EXPECT_TRUE(SameBytes(before, ViewBytes(Db())));
      ASSERT_TRUE(IsClean(Db()));
    }
  }
  EXPECT_GT(k, 1u);
  fault::Reset();
  EXPECT_EQ(Header().NumTypeSlots, 40);
}

TEST_F(TTypeTableTest, HashShiftsByTwoAndMixesSignedBytes) {
  Open(4096);
  struct TCase {
    std::string data;
    int length;
    int modulus;
    unsigned hash;
  };
  const std::string fox = "The quick brown fox \xFF\x80";  // 44 bits of shifts
  const TCase cases[] = {
      {"abc", 3, 1000, 43},       {"abc", 3, 101, 23},
      {"\xE9", 1, 1000, 273},     {"\xE9", 1, -1, 0xFFFFFFE9u},  // the modulus is taken as unsigned
      {fox, 22, -1, 3799214972u}, {fox, 22, 2147483647, 1651731325u},
      {"abc", 0, 7, 0},           {"abc", -5, 7, 0},
  };
  for (const TCase& each : cases)
    EXPECT_EQ(TDatabaseInternals::GetHashValue(Db(), each.data.c_str(), each.length, each.modulus),
              each.hash)
        << ::testing::PrintToString(each.data) << " length " << each.length << " modulus "
        << each.modulus;
}

}  // namespace
}  // namespace jxdb
