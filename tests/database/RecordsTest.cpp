// Records: adding, updating in place or by moving, checksums, and the calls that go through the
// virtual table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jxdb/common/Crc16.h"
#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::ChainOf;
using test::HoleListOf;
using test::IsClean;
using test::ItemBytes;
using test::SameBytes;
using test::TRecordImage;
using test::TypeListOf;
using test::ViewBytes;

using test::LINKS_END;
using test::TLinkedDatabase;

uint16_t Crc(const std::string& bytes) {
  return bytes.empty() ? 0 : ComputeCrc16(bytes.data(), bytes.size());
}

class TRecordsTest : public test::TStoreTest {
 protected:
  void SetUpTypes(unsigned growSize) {
    Open(growSize);
    m_Type = Db().RegisterType("Record", 0);
    m_Other = Db().RegisterType("Other", 0);
    ASSERT_EQ(m_Type, 0);
    ASSERT_EQ(m_Other, 1);
  }
  // Offsets of the type's records in file order.
  std::vector<unsigned> InFileOrder(short type) const {
    std::vector<unsigned> offsets;
    for (const test::TChainItem& item : ChainOf(Db()))
      if (item.Type == type) offsets.push_back(item.Offset);
    return offsets;
  }
  std::string Client(unsigned offset, unsigned from) const {
    return ItemBytes(Db(), offset, from, Item(offset).RealSize);
  }

  short m_Type = -1;
  short m_Other = -1;
};

// A 100-byte image, with a hole of 4096 bytes as the only free space, takes the first 128 bytes
// of it; the new record heads its list.
TEST_F(TRecordsTest, AddRecordTakesTheFrontOfAHoleAndHeadsItsList) {
  SetUpTypes(8192);
  const unsigned hole = Add(m_Other, 4096);
  FillTail(m_Other);
  Db().EraseRecord(hole);
  ASSERT_EQ(hole, 1436u);
  ASSERT_EQ(HoleListOf(Db(), 12), std::vector<unsigned>{hole});

  TRecordImage image(m_Type, 100, 3, 60);
  const unsigned a = Db().AddRecord(image.Get());
  ASSERT_EQ(a, hole);
  const test::TItemHead record = Head(a);
  EXPECT_EQ(record.Type, m_Type);
  EXPECT_EQ(record.AllocatedSize, 128u);
  EXPECT_EQ(record.RealSize, 100u);
  EXPECT_EQ(record.BaseSize, 60u);
  EXPECT_EQ(record.PrevInChain, HEADER_SIZE);
  EXPECT_EQ(record.Flags, 0u);  // never taken from the image
  EXPECT_EQ(record.Checksum, Crc(image.Range(ITEM_HEADER_SIZE)));
  EXPECT_EQ(Client(a, ITEM_HEADER_SIZE), image.Range(ITEM_HEADER_SIZE));
  EXPECT_EQ(Item(a + 128).Type, TYPE_HOLE);
  EXPECT_EQ(Head(a + 128).AllocatedSize, 3968u);
  EXPECT_EQ(HoleListOf(Db(), 11), std::vector<unsigned>{a + 128});
  EXPECT_EQ(HoleListOf(Db(), 12), std::vector<unsigned>{});
  EXPECT_EQ(TypeListOf(Db(), m_Type), std::vector<unsigned>{a});
  EXPECT_EQ(Info(m_Type).Count, 1);

  const unsigned b = Add(m_Type, 100);
  EXPECT_EQ(TypeListOf(Db(), m_Type), (std::vector<unsigned>{b, a}));
  EXPECT_EQ(Item(a).Prev, b);
  EXPECT_EQ(Info(m_Type).Count, 2);
}

TEST_F(TRecordsTest, NullImageAndOffsetZeroDoNothing) {
  SetUpTypes(4096);
  unsigned offset = Add(m_Type, 100);
  const std::string before = ViewBytes(Db());
  EXPECT_EQ(Db().AddRecord(nullptr), 0u);
  Db().UpdateRecord(&offset, nullptr);
  Db().EraseRecord(0);
  EXPECT_TRUE(SameBytes(before, ViewBytes(Db())));
}

// Records of a type registered with RECORD_INFO_SEQUENTIAL are listed by ascending offset, also
// when they land in holes in front of others and after they moved.
TEST_F(TRecordsTest, SequentialTypeKeepsItsListInFileOrder) {
  SetUpTypes(8192);
  const short seq = Db().RegisterType("Sequential", RECORD_INFO_SEQUENTIAL);
  ASSERT_EQ(seq, 2);
  std::vector<unsigned> others;
  for (int i = 0; i < 6; ++i) others.push_back(Add(m_Other, 128));
  Db().EraseRecord(others[1]);
  Db().EraseRecord(others[4]);
  auto expectFileOrder = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(TypeListOf(Db(), seq), InFileOrder(seq));
    EXPECT_EQ(Info(seq).Count, static_cast<int>(InFileOrder(seq).size()));
    EXPECT_TRUE(IsClean(Db()));
  };

  const unsigned s1 = Add(seq, 128);
  const unsigned s2 = Add(seq, 128);
  const unsigned s3 = Add(seq, 128);
  ASSERT_EQ(s1, others[4]);  // the most recently freed hole first
  ASSERT_EQ(s2, others[1]);
  ASSERT_GT(s3, others[5]);
  EXPECT_EQ(TypeListOf(Db(), seq), (std::vector<unsigned>{s2, s1, s3}));
  expectFileOrder("added into holes");

  unsigned moved = s2;
  TRecordImage larger(seq, 600, 9);
  Db().UpdateRecord(&moved, larger.Get());
  ASSERT_NE(moved, s2);
  expectFileOrder("the first moved to the end");
  const unsigned s4 = Add(seq, 100);
  ASSERT_EQ(s4, s2);  // into the place the move freed
  expectFileOrder("added in front of all");
  moved = s1;
  Db().UpdateRecord(&moved, larger.Get());
  expectFileOrder("a middle one moved");
}

// The search for the next record of the type runs up to and including the last item.
TEST_F(TRecordsTest, SequentialRecordInFrontOfTheLastItemLinksToIt) {
  SetUpTypes(4096);
  const short seq = Db().RegisterType("Sequential", RECORD_INFO_SEQUENTIAL);
  const unsigned first = Add(seq, 100);
  const unsigned between = Add(m_Other, 100);
  const unsigned last = FillTail(seq);
  ASSERT_EQ(Header().LastItem, last);
  Db().EraseRecord(between);
  const unsigned added = Add(seq, 100);
  ASSERT_EQ(added, between);
  EXPECT_EQ(TypeListOf(Db(), seq), (std::vector<unsigned>{first, added, last}));
}

enum EBehind { SPACER, HOLE_512, NOTHING };

struct TUpdateCase {
  const char* name;
  unsigned before;  // RealSize of the stored record
  EBehind behind;   // what follows it; NOTHING: it takes the 6628 bytes of the file's tail whole
  unsigned after;   // RealSize of the image
  bool moves;
  unsigned allocated;  // AllocatedSize after an in-place update
  unsigned freed;      // size of the hole behind the record after an in-place update
};

class TUpdateTest : public TRecordsTest, public ::testing::WithParamInterface<TUpdateCase> {};

// The record under update follows a hole of 128 bytes; its type list is Filler, Spacer, record.
TEST_P(TUpdateTest, UpdateRecordKeepsOrMovesTheRecord) {
  const TUpdateCase& param = GetParam();
  SetUpTypes(8192);
  const unsigned front = Add(m_Type, 128);
  const unsigned after = param.after;
  const unsigned record = Db().AddRecord(TRecordImage(m_Type, param.before, 1, 32).Get());
  const unsigned block = param.behind == HOLE_512 ? Add(m_Type, 512) : 0;
  if (param.behind != NOTHING) {
    Add(m_Type, 64);
    FillTail(m_Type);
  }
  if (block) Db().EraseRecord(block);
  Db().EraseRecord(front);
  ASSERT_EQ(record, front + 128);
  ASSERT_EQ(Header().LastItem == record, param.behind == NOTHING);
  const test::TItemHead stored = Head(record);
  const std::vector<unsigned> list = TypeListOf(Db(), m_Type);
  const int count = Info(m_Type).Count;
  const unsigned fileSize = Header().FileSize;

  TRecordImage image(m_Type, after, 50, 30);
  unsigned offset = record;
  Db().UpdateRecord(&offset, image.Get());
  EXPECT_EQ(Info(m_Type).Count, count);

  if (!param.moves) {
    ASSERT_EQ(offset, record);
    const test::TItemHead now = Head(record);
    EXPECT_EQ(now.RealSize, after);
    EXPECT_EQ(now.AllocatedSize, param.allocated);
    EXPECT_EQ(now.Checksum, Crc(image.Range(ITEM_HEADER_SIZE)));
    EXPECT_EQ(Client(record, ITEM_HEADER_SIZE), image.Range(ITEM_HEADER_SIZE));
    // Of the header only RealSize, AllocatedSize and Checksum change.
    EXPECT_EQ(now.Type, stored.Type);
    EXPECT_EQ(now.BaseSize, stored.BaseSize);
    EXPECT_EQ(now.PrevInChain, stored.PrevInChain);
    EXPECT_EQ(now.Next, stored.Next);
    EXPECT_EQ(now.Prev, stored.Prev);
    EXPECT_EQ(now.Flags, 0u);
    EXPECT_EQ(TypeListOf(Db(), m_Type), list);
    const unsigned behind = record + now.AllocatedSize;
    if (param.freed) {
      EXPECT_EQ(Item(behind).Type, TYPE_HOLE);
      EXPECT_EQ(Head(behind).AllocatedSize, param.freed);
      EXPECT_EQ(Header().LastItem == behind, param.behind == NOTHING);
    } else if (behind < Header().FileSize) {
      EXPECT_NE(Item(behind).Type, TYPE_HOLE);
    }
  } else {
    ASSERT_NE(offset, record);
    EXPECT_EQ(offset, fileSize);  // no hole fits: the file grew behind its last item
    EXPECT_EQ(Head(offset).RealSize, after);
    EXPECT_EQ(Item(offset).BaseSize, 30u);  // a moved record takes its header from the image
    EXPECT_EQ(Item(offset).Checksum, Crc(image.Range(ITEM_HEADER_SIZE)));
    EXPECT_EQ(Client(offset, ITEM_HEADER_SIZE), image.Range(ITEM_HEADER_SIZE));
    EXPECT_EQ(TypeListOf(Db(), m_Type).front(), offset);
    // The old place merged with the hole in front and any hole behind.
    EXPECT_EQ(Item(front).Type, TYPE_HOLE);
    EXPECT_EQ(Head(front).AllocatedSize,
              128 + stored.AllocatedSize + (param.behind == HOLE_512 ? 512 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, TUpdateTest,
    ::testing::Values(
        TUpdateCase{"SameSize", 200, SPACER, 200, false, 256, 0},
        TUpdateCase{"SmallerGivesBackWholeUnits", 1000, SPACER, 300, false, 320, 704},
        TUpdateCase{"SmallerGivesBackIntoTheHoleBehind", 1000, HOLE_512, 300, false, 320, 1216},
        TUpdateCase{"LargerSwallowsTheHoleBehind", 200, HOLE_512, 600, false, 640, 128},
        TUpdateCase{"LargerThanItAndTheHoleBehindMoves", 200, HOLE_512, 800, true, 0, 0},
        TUpdateCase{"LargerWithARecordBehindMoves", 200, SPACER, 600, true, 0, 0},
        TUpdateCase{"LastItemLargerAlwaysMoves", 6592, NOTHING, 6656, true, 0, 0},
        // 6628 - 5592 = 1036 spare bytes: 1024 go back as the new last item, 12 stay.
        TUpdateCase{"LastItemSmallerGivesBackTheEndOfTheFile", 6592, NOTHING, 5592, false, 5604,
                    1024}),
    [](const ::testing::TestParamInfo<TUpdateCase>& info) { return info.param.name; });

class TLinkedRecordsTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    Open<TLinkedDatabase>(8192);
    ASSERT_EQ(Db().RegisterType("Linked", 0), 0);
  }
  std::string Client(unsigned offset) const {
    return ItemBytes(Db(), offset, LINKS_END, Item(offset).RealSize);
  }
};

// Bytes below the client-data offset belong to the store and its subclass: an in-place update
// leaves them, a move takes them from the image, the checksum never covers them.
TEST_F(TLinkedRecordsTest, InPlaceUpdateKeepsTheBytesBelowTheClientData) {
  TRecordImage first(0, 200, 1);
  const unsigned record = Db().AddRecord(first.Get());
  Add(0, 64);  // behind it: a larger image must move
  const std::string links = ItemBytes(Db(), record, ITEM_HEADER_SIZE, LINKS_END);
  ASSERT_EQ(links, first.Range(ITEM_HEADER_SIZE).substr(0, LINKS_END - ITEM_HEADER_SIZE));
  EXPECT_EQ(Item(record).Checksum, Crc(first.Range(LINKS_END)));

  TRecordImage second(0, 180, 100);
  unsigned offset = record;
  Db().UpdateRecord(&offset, second.Get());
  ASSERT_EQ(offset, record);
  EXPECT_EQ(ItemBytes(Db(), record, ITEM_HEADER_SIZE, LINKS_END), links);
  EXPECT_EQ(Client(record), second.Range(LINKS_END));
  EXPECT_EQ(Item(record).Checksum, Crc(second.Range(LINKS_END)));

  TRecordImage third(0, 600, 200);
  Db().UpdateRecord(&offset, third.Get());
  ASSERT_NE(offset, record);
  EXPECT_EQ(ItemBytes(Db(), offset, ITEM_HEADER_SIZE, 600), third.Range(ITEM_HEADER_SIZE));
  EXPECT_EQ(Item(offset).Checksum, Crc(third.Range(LINKS_END)));
}

// Empty client data has Checksum 0, and IsChecksumOk holds for it exactly while Checksum is 0.
// For other records IsChecksumOk follows the client data only.
TEST_F(TLinkedRecordsTest, ChecksumCoversTheClientDataOnly) {
  for (const unsigned size : {LINKS_END, 100u}) {
    SCOPED_TRACE(size);
    const unsigned record = Add(0, size);
    const uint16_t stored = Item(record).Checksum;
    EXPECT_EQ(stored, size == LINKS_END ? 0 : Crc(ItemBytes(Db(), record, LINKS_END, size)));
    EXPECT_TRUE(Db().IsChecksumOk(record));
    const int next = Db().ReadInt32(record, 16);
    Db().Write(record, 30, 'x');    // a link byte
    Db().Write(record, 16, 12345);  // a list field
    EXPECT_TRUE(Db().IsChecksumOk(record));
    Db().Write(record, 24, static_cast<short>(stored ^ 1));
    EXPECT_FALSE(Db().IsChecksumOk(record));
    Db().Write(record, 24, static_cast<short>(stored));
    EXPECT_TRUE(Db().IsChecksumOk(record));
    if (size > LINKS_END) {
      Db().Write(record, size - 1, static_cast<char>(Db().ReadChar(record, size - 1) ^ 1));
      EXPECT_FALSE(Db().IsChecksumOk(record));
      Db().Write(record, size - 1, static_cast<char>(Db().ReadChar(record, size - 1) ^ 1));
    }
    Db().Write(record, 16, next);
  }
}

// The checksum of a record emptied by an update is 0 as well.
TEST_F(TLinkedRecordsTest, UpdateToEmptyClientDataSetsChecksumZero) {
  unsigned record = Add(0, 300);
  ASSERT_NE(Item(record).Checksum, 0);
  Db().UpdateRecord(&record, TRecordImage(0, LINKS_END, 9).Get());
  EXPECT_EQ(Item(record).Checksum, 0);
  EXPECT_TRUE(Db().IsChecksumOk(record));
}

// Logs the virtual calls the store makes, each then handled by TDatabase.
class TCallLogDatabase : public TDatabase {
 public:
  using TDatabase::TDatabase;
  void EraseRecord(unsigned int offset) override {
    m_Log.push_back("EraseRecord " + std::to_string(offset));
    TDatabase::EraseRecord(offset);
  }
  bool IsChecksumOk(unsigned int offset) const override {
    m_Log.push_back("IsChecksumOk " + std::to_string(offset));
    return TDatabase::IsChecksumOk(offset);
  }
  unsigned int GetClientDataOffset(short type) const override {
    m_Log.push_back("GetClientDataOffset " + std::to_string(type));
    return TDatabase::GetClientDataOffset(type);
  }
  std::vector<std::string> TakeLog() {
    std::vector<std::string> log;
    log.swap(m_Log);
    return log;
  }

 protected:
  // Both copies exist at this call, both listed and counted (the table's copies: in the file).
  void OnMove(unsigned int oldOffset, unsigned int newOffset) override {
    const short type = GetType(newOffset);
    std::string state;
    if (type >= 0) {
      unsigned listed = 0;
      for (unsigned o = GetFirstRecord(type); o != 0; o = GetRecordPtr(o)->Next)
        listed += o == oldOffset || o == newOffset;
      state = " listed " + std::to_string(listed) + " count " +
              std::to_string(GetItemInfo(type)->Count);
    }
    m_Log.push_back("OnMove " + std::to_string(oldOffset) + " " + std::to_string(newOffset) +
                    " types " + std::to_string(GetType(oldOffset)) + " " + std::to_string(type) +
                    state);
    TDatabase::OnMove(oldOffset, newOffset);
  }
  void SetChecksum(TBaseRecord& record) override {
    m_Log.push_back("SetChecksum " + std::to_string(PointerToOffset(record)));
    TDatabase::SetChecksum(record);
  }

 private:
  mutable std::vector<std::string> m_Log;
};

typedef std::vector<std::string> TLog;

TEST_F(TRecordsTest, VirtualCallsAreExactlyTheContractsTable) {
  TCallLogDatabase& db = Open<TCallLogDatabase>(4096);
  for (int i = 0; i < 20; ++i) db.RegisterType(("T" + std::to_string(i)).c_str(), 0);
  EXPECT_EQ(db.TakeLog(), TLog{});  // creating the table stores no record

  // The table grows in place into the hole behind it, through UpdateRecord.
  const std::string table = "GetClientDataOffset -2";
  ASSERT_EQ(db.RegisterType("T20", 0), 20);
  ASSERT_EQ(Header().TypeTable, HEADER_SIZE);
  EXPECT_EQ(db.TakeLog(), (TLog{table, "SetChecksum 284", table}));

  const std::string a = "GetClientDataOffset 0";
  const unsigned first = db.AddRecord(TRecordImage(0, 100).Get());
  const std::string at = std::to_string(first);
  // The image is measured against its client-data offset before anything changes.
  EXPECT_EQ(db.TakeLog(), (TLog{a, "SetChecksum " + at, a}));

  unsigned offset = first;
  db.UpdateRecord(&offset, TRecordImage(0, 90, 2).Get());
  ASSERT_EQ(offset, first);
  EXPECT_EQ(db.TakeLog(), (TLog{a, a, "SetChecksum " + at, a}));

  db.UpdateRecord(&offset, TRecordImage(1, 80, 3).Get());  // another type, still in place
  EXPECT_EQ(db.TakeLog(), (TLog{a, "GetClientDataOffset 1", a, "SetChecksum " + at, a}));

  const unsigned blocker = db.AddRecord(TRecordImage(1, 64).Get());
  ASSERT_EQ(blocker, first + 128);
  db.TakeLog();
  db.UpdateRecord(&offset, TRecordImage(0, 500, 4).Get());
  ASSERT_NE(offset, first);
  const std::string moved = std::to_string(offset);
  // The old place is freed by TDatabase's own EraseRecord, not the override.
  EXPECT_EQ(db.TakeLog(), (TLog{a, "SetChecksum " + moved, a,
                                "OnMove " + at + " " + moved + " types 0 0 listed 2 count 2"}));
  EXPECT_EQ(db.GetType(first), TYPE_HOLE);
  EXPECT_EQ(Info(0).Count, 1);

  EXPECT_TRUE(db.IsChecksumOk(offset));
  EXPECT_EQ(db.TakeLog(), (TLog{"IsChecksumOk " + moved, a}));

  const unsigned second = db.AddRecord(TRecordImage(0, 64).Get());
  db.TakeLog();
  db.DeleteAllRecords(0);
  EXPECT_EQ(db.TakeLog(), (TLog{"EraseRecord " + std::to_string(second), "EraseRecord " + moved}));

  // With a record behind it the table moves, and OnMove hears of that too.
  for (int i = 21; i < 40; ++i) db.RegisterType(("T" + std::to_string(i)).c_str(), 0);
  db.TakeLog();
  const unsigned oldTable = Header().TypeTable;
  ASSERT_EQ(db.RegisterType("T40", 0), 40);
  const std::string newTable = std::to_string(Header().TypeTable);
  ASSERT_NE(Header().TypeTable, oldTable);
  EXPECT_EQ(db.TakeLog(),
            (TLog{"SetChecksum " + newTable, table,
                  "OnMove " + std::to_string(oldTable) + " " + newTable + " types -2 -2"}));
}

}  // namespace
}  // namespace jxdb
