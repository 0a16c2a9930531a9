// Damaged files through the store's API: every header field, list head, link and counter lies in
// turn, and each call either raises 18037 (before it changes a byte) or gives its "none"; Open
// refuses a header it cannot trust with 18024. Run under the sanitizer build, any crash, wild
// read or write, or signed overflow fails the test too.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/common/Heap.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

constexpr unsigned GROW = 4096;
constexpr unsigned OUTSIDE = 0xFFFFFF00u;
constexpr unsigned INTO_HEADER = 100;

// The calls tried on each damaged file, each on a fresh copy of it.
enum EOp {
  OP_WALK,           // TFinder over both types, reading each record's data and checksum
  OP_FOR_EACH,       // ForEachRecord over both types
  OP_VAR_DATA,       // GetVarData, LoadVarData, GetVarString of every record of the good file
  OP_REGISTER,       // RegisterType of a new name
  OP_ADD_PLAIN,      // AddRecord of 100 bytes: a hole of class 2
  OP_ADD_ORDERED,    // AddRecord into the type kept in file order
  OP_ADD_BIG,        // AddRecord of 70000 bytes: from the list of the largest holes
  OP_ADD_HUGE,       // AddRecord larger than every hole: the whole largest list, then growth
  OP_UPDATE_GROW,    // UpdateRecord of P3 to 300 bytes: it moves
  OP_UPDATE_SHRINK,  // UpdateRecord of P4 to 30 bytes: in place, its tail given back
  OP_ERASE,          // EraseRecord of P3, which merges with the hole before it
  OP_DELETE_ALL,     // DeleteAllRecords of the plain type
  OP_COPY,           // GetRecordCopy of P3
  OP_COUNT
};
const char* const OP_NAMES[OP_COUNT] = {
    "walk",     "for-each",    "var-data",      "register", "add-plain",  "add-ordered", "add-big",
    "add-huge", "update-grow", "update-shrink", "erase",    "delete-all", "copy"};
// Calls that are specified never to raise.
bool NeverRaises(EOp op) { return op == OP_WALK || op == OP_FOR_EACH || op == OP_VAR_DATA; }

// The good file: a type table, plain records P0..P5 of which P2 is erased (its hole heads class
// 2), records O0..O2 of a type kept in file order of which O1 is erased, and a last hole of more
// than 100000 bytes, the only member of the largest class.
//   284 table | P0 P1 [hole P2] P3 P4 P5 | O0 [hole O1] O2 | last hole
struct TGoodFile {
  std::vector<char> Bytes;
  short Plain = 0;
  short Ordered = 0;
  unsigned Table = 0;
  unsigned P[6] = {};
  unsigned O[3] = {};
  unsigned LastHole = 0;
  unsigned RecordsListed = 0;  // records in both lists
};

std::vector<char> MakeImage(short type, unsigned size, const std::string& name) {
  TRecordMaker maker(type, ITEM_HEADER_SIZE + 8, nullptr);
  maker.AppendVarData(VAR_TAG_NAME, name.c_str(), static_cast<unsigned>(name.size() + 1));
  auto header = [&maker] { return static_cast<const TBaseRecord*>(maker.GetRecordPtr()); };
  const unsigned used = header()->RealSize + VAR_STOP_SIZE;
  if (size > used + VAR_ENTRY_HEADER_SIZE) {
    const std::vector<char> fill(size - used - VAR_ENTRY_HEADER_SIZE, 'x');
    maker.AppendVarData(2, fill.data(), static_cast<unsigned>(fill.size()));
  }
  maker.AppendVarStop();
  const char* bytes = static_cast<const char*>(maker.GetRecordPtr());
  return std::vector<char>(bytes, bytes + header()->RealSize);
}

const TBaseRecord* AsRecord(const std::vector<char>& image) {
  return reinterpret_cast<const TBaseRecord*>(image.data());
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TGoodFile MakeGoodFile(const std::string& path) {
  TGoodFile good;
  {
    TDatabase db(TFileName(path.c_str()), "store", OPEN_WRITE, GROW);
    good.Plain = db.RegisterType("plain", 0);
    good.Ordered = db.RegisterType("ordered", RECORD_INFO_SEQUENTIAL);
    for (int i = 0; i < 6; ++i)
      good.P[i] = db.AddRecord(AsRecord(MakeImage(good.Plain, 100, "P" + std::to_string(i))));
    for (int i = 0; i < 3; ++i)
      good.O[i] = db.AddRecord(AsRecord(MakeImage(good.Ordered, 100, "O" + std::to_string(i))));
    const unsigned big = db.AddRecord(AsRecord(MakeImage(good.Plain, 100000, "big")));
    db.EraseRecord(big);
    db.EraseRecord(good.O[1]);
    db.EraseRecord(good.P[2]);
    good.Table = *reinterpret_cast<const uint32_t*>(db.GetViewStart() +
                                                    offsetof(TDatabaseHeader, TypeTable));
    good.LastHole =
        *reinterpret_cast<const uint32_t*>(db.GetViewStart() + offsetof(TDatabaseHeader, LastItem));
    good.RecordsListed = 5 + 2;
  }
  good.Bytes = ReadFile(path);
  return good;
}

// One damaged file: a lie planted in the good one, and what the calls must do with it.
struct TDamageCase {
  const char* Name;
  std::function<void(const TGoodFile&, std::vector<char>&)> Plant;
  unsigned OpenId;                // what Open raises: 0, or 18024 (MSG_BAD_FILE)
  std::map<EOp, unsigned> Raise;  // calls that must raise this id; the others raise nothing
                                  // or 18037, and the calls that never raise raise nothing
};

void Put32(std::vector<char>& bytes, unsigned at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}
void Put16(std::vector<char>& bytes, unsigned at, uint16_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

constexpr unsigned FIELD_FILE_SIZE = offsetof(TDatabaseHeader, FileSize);
constexpr unsigned FIELD_LAST_ITEM = offsetof(TDatabaseHeader, LastItem);
constexpr unsigned FIELD_TYPE_TABLE = offsetof(TDatabaseHeader, TypeTable);
constexpr unsigned FIELD_NUM_TYPE_SLOTS = offsetof(TDatabaseHeader, NumTypeSlots);
constexpr unsigned FIELD_HOLE_SLOTS = offsetof(TDatabaseHeader, HoleSlots);
constexpr unsigned FIELD_TYPE = offsetof(TBaseRecord, Type);
constexpr unsigned FIELD_ALLOCATED = offsetof(TBaseRecord, AllocatedSize);
constexpr unsigned FIELD_REAL = offsetof(TBaseRecord, RealSize);
constexpr unsigned FIELD_BASE = offsetof(TBaseRecord, BaseSize);
constexpr unsigned FIELD_PREV_IN_CHAIN = offsetof(TBaseRecord, PrevInChain);
constexpr unsigned FIELD_NEXT = offsetof(TBaseRecord, Next);
constexpr unsigned FIELD_PREV = offsetof(TBaseRecord, Prev);
constexpr unsigned HOLE_CLASS_OF_P2 = 2;  // 128 bytes

unsigned EntryOf(const TGoodFile& good, short type, unsigned field) {
  return good.Table + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * type + field;
}
unsigned PlainFirst(const TGoodFile& good) {
  return EntryOf(good, good.Plain, offsetof(TRecordInfo, First));
}
unsigned PlainCount(const TGoodFile& good) {
  return EntryOf(good, good.Plain, offsetof(TRecordInfo, Count));
}
unsigned HoleSlot(unsigned c) { return FIELD_HOLE_SLOTS + 4 * c; }

// Shorthands for the table. A case planting value v at field f of the item at offset(good).
using TPlace = std::function<unsigned(const TGoodFile&)>;
std::function<void(const TGoodFile&, std::vector<char>&)> Lie32(TPlace at, TPlace value) {
  return [at, value](const TGoodFile& g, std::vector<char>& b) { Put32(b, at(g), value(g)); };
}
TPlace Fixed(unsigned value) {
  return [value](const TGoodFile&) { return value; };
}
TPlace Field(std::function<unsigned(const TGoodFile&)> item, unsigned field) {
  return [item, field](const TGoodFile& g) { return item(g) + field; };
}
const TPlace P1 = [](const TGoodFile& g) { return g.P[1]; };
const TPlace HOLE_P2 = [](const TGoodFile& g) { return g.P[2]; };
const TPlace P3 = [](const TGoodFile& g) { return g.P[3]; };
const TPlace P4 = [](const TGoodFile& g) { return g.P[4]; };
const TPlace P5 = [](const TGoodFile& g) { return g.P[5]; };
const TPlace O0 = [](const TGoodFile& g) { return g.O[0]; };
const TPlace LAST_HOLE = [](const TGoodFile& g) { return g.LastHole; };
const TPlace MID_P1 = [](const TGoodFile& g) { return g.P[1] + 30; };
const TPlace FILE_END = [](const TGoodFile& g) { return static_cast<unsigned>(g.Bytes.size()); };

constexpr unsigned BAD_FILE = MSG_BAD_FILE;
constexpr unsigned DAMAGED = MSG_DAMAGED;
constexpr unsigned BAD_ARGUMENT = MSG_BAD_ARGUMENT;

const TDamageCase CASES[] = {
    {"Undamaged", [](const TGoodFile&, std::vector<char>&) {}, 0, {}},
    // The header: Open refuses what it cannot trust.
    {"FileSizePastTheFile",
     Lie32(Fixed(FIELD_FILE_SIZE), [](const TGoodFile& g) { return FILE_END(g) + GROW; }),
     BAD_FILE,
     {}},
    {"FileSizeShortOfTheLastItem",
     Lie32(Fixed(FIELD_FILE_SIZE), [](const TGoodFile& g) { return FILE_END(g) - GROW; }),
     BAD_FILE,
     {}},
    {"LastItemOutside", Lie32(Fixed(FIELD_LAST_ITEM), Fixed(OUTSIDE)), BAD_FILE, {}},
    {"LastItemIntoTheHeader", Lie32(Fixed(FIELD_LAST_ITEM), Fixed(INTO_HEADER)), BAD_FILE, {}},
    {"LastItemIntoAnItem", Lie32(Fixed(FIELD_LAST_ITEM), MID_P1), BAD_FILE, {}},
    {"LastItemOnARecordInside", Lie32(Fixed(FIELD_LAST_ITEM), P1), BAD_FILE, {}},
    {"TypeTableOutside", Lie32(Fixed(FIELD_TYPE_TABLE), Fixed(OUTSIDE)), BAD_FILE, {}},
    {"TypeTableIntoTheHeader", Lie32(Fixed(FIELD_TYPE_TABLE), Fixed(INTO_HEADER)), BAD_FILE, {}},
    {"TypeTableNearTheEnd",
     Lie32(Fixed(FIELD_TYPE_TABLE), [](const TGoodFile& g) { return FILE_END(g) - 40; }),
     BAD_FILE,
     {}},
    {"TypeTableOnARecord", Lie32(Fixed(FIELD_TYPE_TABLE), P1), BAD_FILE, {}},
    {"NumTypeSlotsNegative", Lie32(Fixed(FIELD_NUM_TYPE_SLOTS), Fixed(0x80000000u)), BAD_FILE, {}},
    {"NumTypeSlotsHuge", Lie32(Fixed(FIELD_NUM_TYPE_SLOTS), Fixed(0x7FFFFFFFu)), BAD_FILE, {}},
    {"NumTypeSlotsMoreThanTheTableHolds",
     Lie32(Fixed(FIELD_NUM_TYPE_SLOTS), Fixed(40)),
     BAD_FILE,
     {}},
    {"HoleSlotOutside", Lie32(Fixed(HoleSlot(HOLE_CLASS_OF_P2)), Fixed(OUTSIDE)), BAD_FILE, {}},
    {"HoleSlotIntoTheHeader",
     Lie32(Fixed(HoleSlot(HOLE_CLASS_OF_P2)), Fixed(INTO_HEADER)),
     BAD_FILE,
     {}},
    // Hole-list heads inside the file: met when space is taken.
    {"HoleSlotNamesARecord",
     Lie32(Fixed(HoleSlot(HOLE_CLASS_OF_P2)), P1),
     0,
     {{OP_ADD_PLAIN, DAMAGED}}},
    {"HoleSlotIntoAnItem",
     Lie32(Fixed(HoleSlot(HOLE_CLASS_OF_P2)), MID_P1),
     0,
     {{OP_ADD_PLAIN, DAMAGED}}},
    {"LargestHoleSlotNamesARecord",
     Lie32(Fixed(HoleSlot(HOLE_CLASS_OTHER)), P1),
     0,
     {{OP_ADD_BIG, DAMAGED}, {OP_ADD_HUGE, DAMAGED}}},
    // The head of a type list: walks end at once, writes refuse.
    {"TypeListHeadOutside",
     Lie32(PlainFirst, Fixed(OUTSIDE)),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"TypeListHeadIntoTheHeader",
     Lie32(PlainFirst, Fixed(INTO_HEADER)),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"TypeListHeadIntoAnItem",
     Lie32(PlainFirst, MID_P1),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"TypeListHeadOnAHole",
     Lie32(PlainFirst, HOLE_P2),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"TypeListHeadOnARecordOfAnotherType",
     Lie32(PlainFirst, O0),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    // Counters read from the file are counted on without overflow.
    {"CountAtItsLargest", Lie32(PlainCount, Fixed(INT_MAX)), 0, {}},
    {"CountAtItsSmallest", Lie32(PlainCount, Fixed(0x80000000u)), 0, {}},
    // Links of a record in the plain list (P5 P4 P3 P1 P0).
    {"NextOutside",
     Lie32(Field(P3, FIELD_NEXT), Fixed(OUTSIDE)),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"NextIntoTheHeader",
     Lie32(Field(P3, FIELD_NEXT), Fixed(INTO_HEADER)),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"NextIntoAnItem",
     Lie32(Field(P3, FIELD_NEXT), MID_P1),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"NextOntoItself",
     Lie32(Field(P3, FIELD_NEXT), P3),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"NextIntoACycle", Lie32(Field(P3, FIELD_NEXT), P5), 0, {{OP_DELETE_ALL, DAMAGED}}},
    {"NextOntoAHole",
     Lie32(Field(P3, FIELD_NEXT), HOLE_P2),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"PrevOutside",
     Lie32(Field(P3, FIELD_PREV), Fixed(OUTSIDE)),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"PrevOntoItself", Lie32(Field(P4, FIELD_PREV), P4), 0, {{OP_DELETE_ALL, DAMAGED}}},
    // The chain around a record.
    {"PrevInChainOutside",
     Lie32(Field(P3, FIELD_PREV_IN_CHAIN), Fixed(OUTSIDE)),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}}},
    {"PrevInChainIntoTheHeader",
     Lie32(Field(P3, FIELD_PREV_IN_CHAIN), Fixed(INTO_HEADER)),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}}},
    {"PrevInChainOntoItself",
     Lie32(Field(P3, FIELD_PREV_IN_CHAIN), P3),
     0,
     {{OP_ERASE, DAMAGED}, {OP_UPDATE_GROW, DAMAGED}}},
    {"AllocatedSizeZero",
     Lie32(Field(P3, FIELD_ALLOCATED), Fixed(0)),
     0,
     {{OP_ERASE, BAD_ARGUMENT}, {OP_UPDATE_GROW, BAD_ARGUMENT}}},
    {"AllocatedSizePastTheFile",
     Lie32(Field(P3, FIELD_ALLOCATED), Fixed(0x7FFFFFFFu)),
     0,
     {{OP_ERASE, BAD_ARGUMENT}, {OP_UPDATE_GROW, BAD_ARGUMENT}}},
    {"AllocatedSizeIntoTheNextItem", Lie32(Field(P3, FIELD_ALLOCATED), Fixed(192)), 0, {}},
    {"RealSizePastTheFile",
     Lie32(Field(P3, FIELD_REAL), Fixed(0x7FFFFFF0u)),
     0,
     {{OP_COPY, DAMAGED}}},
    {"BaseSizePastTheRecord",
     [](const TGoodFile& g, std::vector<char>& b) { Put16(b, g.P[3] + FIELD_BASE, 0xFFFF); },
     0,
     {}},
    {"VarDataLengthPastTheRecord", Lie32(Field(P3, 36 + 2), Fixed(0x7FFFFFF0u)), 0, {}},
    // Holes.
    {"HoleNextOutside",
     Lie32(Field(HOLE_P2, FIELD_NEXT), Fixed(OUTSIDE)),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_ERASE, DAMAGED}}},
    {"HoleNextOntoItself",
     Lie32(Field(HOLE_P2, FIELD_NEXT), HOLE_P2),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_ERASE, DAMAGED}}},
    {"HolePrevOutside",
     Lie32(Field(HOLE_P2, FIELD_PREV), Fixed(OUTSIDE)),
     0,
     {{OP_ADD_PLAIN, DAMAGED}, {OP_ERASE, DAMAGED}}},
    {"HoleTypedAsARecord",
     [](const TGoodFile& g, std::vector<char>& b) {
       Put16(b, g.P[2] + FIELD_TYPE, static_cast<uint16_t>(g.Plain));
     },
     0,
     {{OP_ADD_PLAIN, DAMAGED}}},
    {"HoleAllocatedSizePastTheFile",
     Lie32(Field(HOLE_P2, FIELD_ALLOCATED), Fixed(0x7FFFFF00u)),
     0,
     {{OP_ADD_PLAIN, DAMAGED}}},
    {"HoleSmallerThanItsClass",
     [](const TGoodFile& g, std::vector<char>& b) {
       Put32(b, g.P[2] + FIELD_ALLOCATED, 64);
       Put32(b, g.P[2] + FIELD_REAL, 64);
     },
     0,
     {{OP_ERASE, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    {"LargestHoleNextOntoItself",
     Lie32(Field(LAST_HOLE, FIELD_NEXT), LAST_HOLE),
     0,
     {{OP_ADD_BIG, DAMAGED}, {OP_ADD_HUGE, DAMAGED}, {OP_DELETE_ALL, DAMAGED}}},
    // The list that P3's free joins once P5 and P4 are gone (P2..P5 merged: 512 bytes), which no
    // single free would reach: the delete of them all must refuse before it frees the first.
    {"HoleSlotOfALaterMergeNamesARecord",
     Lie32(Fixed(HoleSlot(GetHoleClass(512))), P1),
     0,
     {{OP_DELETE_ALL, DAMAGED}}},
    {"LargestHoleListIntoAnotherList",
     Lie32(Field(LAST_HOLE, FIELD_NEXT), HOLE_P2),
     0,
     {{OP_ADD_HUGE, DAMAGED}}},
};

class TDamagedFileTest : public test::TTempDirTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // Runs op on db; returns the id it raised, 0 for none.
  unsigned Run(EOp op, TDatabase& db, const TGoodFile& good) {
    try {
      switch (op) {
        case OP_WALK:
        case OP_FOR_EACH:
          Walk(op, db, good);
          break;
        case OP_VAR_DATA:
          for (unsigned offset : good.P) ReadData(db, offset);
          for (unsigned offset : good.O) ReadData(db, offset);
          break;
        case OP_REGISTER:
          EXPECT_EQ(db.RegisterType("fresh", 0), 2);
          break;
        case OP_ADD_PLAIN:
          EXPECT_NE(db.AddRecord(AsRecord(MakeImage(good.Plain, 100, "new"))), 0u);
          break;
        case OP_ADD_ORDERED:
          EXPECT_NE(db.AddRecord(AsRecord(MakeImage(good.Ordered, 100, "new"))), 0u);
          break;
        case OP_ADD_BIG:
          EXPECT_NE(db.AddRecord(AsRecord(MakeImage(good.Plain, 70000, "big"))), 0u);
          break;
        case OP_ADD_HUGE:
          EXPECT_NE(db.AddRecord(AsRecord(MakeImage(good.Plain, 300000, "huge"))), 0u);
          break;
        case OP_UPDATE_GROW: {
          unsigned offset = good.P[3];
          db.UpdateRecord(&offset, AsRecord(MakeImage(good.Plain, 300, "P3")));
          EXPECT_NE(offset, good.P[3]);
          break;
        }
        case OP_UPDATE_SHRINK: {
          unsigned offset = good.P[4];
          db.UpdateRecord(&offset, AsRecord(MakeImage(good.Plain, 30, "P4")));
          EXPECT_EQ(offset, good.P[4]);
          break;
        }
        case OP_ERASE:
          db.EraseRecord(good.P[3]);
          break;
        case OP_DELETE_ALL:
          db.DeleteAllRecords(good.Plain);
          EXPECT_EQ(db.GetFirstRecord(good.Plain), 0u);
          break;
        case OP_COPY:
          ZT_Heap::Free(db.GetRecordCopy(good.P[3]));
          break;
        case OP_COUNT:
          break;
      }
    } catch (const TException& e) {
      return e.GetMessageId();
    }
    return 0;
  }

  // A walk ends, never visits more records than the good file lists, and reads each one.
  void Walk(EOp op, TDatabase& db, const TGoodFile& good) {
    unsigned visited = 0;
    for (short type : {good.Plain, good.Ordered}) {
      if (op == OP_WALK) {
        TDatabase::TFinder finder(db, type);
        for (unsigned o = finder.GetFirst(); o != 0 && visited <= good.RecordsListed;
             o = finder.GetNext()) {
          ++visited;
          ReadData(db, o);
          (void)db.IsChecksumOk(o);
        }
      } else {
        db.ForEachRecord(
            type,
            [](unsigned, const TDatabase*, void* user) {
              return ++*static_cast<unsigned*>(user) > 100;  // a cycle would pass 100
            },
            &visited);
      }
    }
    EXPECT_LE(visited, good.RecordsListed);
  }

  void ReadData(TDatabase& db, unsigned offset) {
    unsigned length = 0;
    const char* name = static_cast<const char*>(db.GetVarData(offset, VAR_TAG_NAME, &length));
    if (name != nullptr) {
      EXPECT_LE(length, db.GetMappedSize());
    }
    ZT_Heap::Free(db.LoadVarData(offset, 2, &length));
    (void)db.GetVarString(offset, VAR_TAG_NAME);
  }
};

TEST_P(TDamagedFileTest, RaisesOrGivesNoneAndChangesNothingOnError) {
  const TDamageCase& damage = CASES[GetParam()];
  const std::string path = File("damaged.jxdb");
  const TGoodFile good = MakeGoodFile(path);
  std::vector<char> bytes = good.Bytes;
  damage.Plant(good, bytes);

  for (int op = 0; op < OP_COUNT; ++op) {
    SCOPED_TRACE(OP_NAMES[op]);
    WriteFile(path, bytes);
    std::unique_ptr<TDatabase> db;
    try {
      db = std::make_unique<TDatabase>(TFileName(path.c_str()), "store", OPEN_WRITE, GROW);
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), damage.OpenId);
      EXPECT_EQ(ReadFile(path), bytes) << "a refused file stays as it was";
      return;
    }
    ASSERT_EQ(damage.OpenId, 0u) << "Open took a file it should refuse";
    // The view as the open left it: a writable open clears the closed mark, nothing else.
    const std::vector<char> opened(db->GetViewStart(), db->GetViewStart() + db->GetMappedSize());
    std::vector<char> expectOpened = bytes;
    const size_t mark = offsetof(TDatabaseHeader, ClosedMark);
    std::memcpy(expectOpened.data() + mark, opened.data() + mark, sizeof(uint32_t));
    ASSERT_TRUE(opened == expectOpened) << "the open changed more than the closed mark";

    const unsigned raised = Run(static_cast<EOp>(op), *db, good);
    const auto expected = damage.Raise.find(static_cast<EOp>(op));
    if (expected != damage.Raise.end())
      EXPECT_EQ(raised, expected->second);
    else if (NeverRaises(static_cast<EOp>(op)) || std::string(damage.Name) == "Undamaged")
      EXPECT_EQ(raised, 0u);
    else
      EXPECT_TRUE(raised == 0 || raised == MSG_DAMAGED) << "raised " << raised;
    if (raised != 0) {
      // Nothing was written before the error, in the view or in the file behind it.
      ASSERT_EQ(db->GetMappedSize(), opened.size());
      EXPECT_TRUE(std::memcmp(db->GetViewStart(), opened.data(), opened.size()) == 0)
          << "the failing call changed the file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Store, TDamagedFileTest, ::testing::Range<size_t>(0, std::size(CASES)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(CASES[info.param].Name);
                         });

TEST(DamagedError, NamesTheOffsetInItsText) {
  try {
    ThrowDamaged(4096, "a hole list names an item that is no hole");
    FAIL() << "ThrowDamaged returned";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), 18037u);
    EXPECT_STREQ(e.what(),
                 "The database is damaged at offset 4096: a hole list names an item that is no "
                 "hole");
  }
}

}  // namespace
}  // namespace jxdb
