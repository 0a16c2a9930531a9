/*
 * Checks that the database checker finds damage in a database file and names the right offset and
 * kind. The main fixture builds a file with a history of additions, erasures and a move, asserts
 * that it is clean, and lets a table of cases overwrite a few bytes of the open view. A case works
 * out the offsets it needs by walking the undamaged file, plants one defect and returns the
 * finding it expects. Further tests feed noise and mutated copies to the checker, damage the
 * chains of variable data inside records, and follow the closed mark through several openings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "support/DatabaseInternals.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

// Small on purpose: the fixture's records must push the file past two of these steps, which SetUp
// asserts.
constexpr unsigned GROW = 4096;
constexpr unsigned OFFSET_NEXT = offsetof(TBaseRecord, Next);
constexpr unsigned OFFSET_PREV = offsetof(TBaseRecord, Prev);
constexpr unsigned OFFSET_COUNT = offsetof(TRecordInfo, Count);
constexpr unsigned OFFSET_NAME = offsetof(TRecordInfo, Name);
constexpr unsigned OFFSET_FILE_SIZE = offsetof(TDatabaseHeader, FileSize);
constexpr unsigned OFFSET_LAST_ITEM = offsetof(TDatabaseHeader, LastItem);

// An image of size bytes: the header with type, then client bytes that depend on seed.
std::vector<char> MakeImage(short type, unsigned size, unsigned seed) {
  // The size must cover at least the item header, since the whole header is copied in. The
  // smallest image made here has 40 bytes.
  std::vector<char> image(size);
  TBaseRecord header;
  header.Type = type;
  header.RealSize = size;
  // BaseSize may not exceed RealSize, hence the minimum. With images of 40 bytes or more it comes
  // out as 40.
  header.BaseSize = static_cast<uint16_t>(std::min(size, 40u));
  std::memcpy(image.data(), &header, sizeof header);
  // The sum is cut to one byte, so the pattern repeats after 256 bytes, and images of different
  // seeds differ in their client bytes.
  for (unsigned i = ITEM_HEADER_SIZE; i < size; ++i) image[i] = static_cast<char>(seed * 31 + i);
  return image;
}

const TBaseRecord* AsRecord(const std::vector<char>& image) {
  // No copy is made, so the result is valid only while the image lives. A temporary image passed
  // straight into AddRecord lasts until that call has returned.
  return reinterpret_cast<const TBaseRecord*>(image.data());
}

// words, when given, must appear in the finding's message.
bool HasFinding(const std::vector<TCheckFinding>& findings, unsigned offset, ECheckKind kind,
                const char* words = nullptr) {
  // Offset, kind and words have to match in one and the same finding. Other findings in the list
  // don't matter; callers that care check the size too.
  return std::any_of(findings.begin(), findings.end(), [&](const TCheckFinding& finding) {
    return finding.Offset == offset && finding.Kind == kind &&
           (!words || finding.Message.find(words) != std::string::npos);
  });
}

TEST(Checker, ReportsInputWithoutAHeader) {
  // A null block and one of 100 zero bytes must both end in a single header finding at offset 0.
  const std::vector<char> shortFile(100, 0);
  for (const std::vector<TCheckFinding>& findings :
       {TDatabaseChecker(nullptr, 0).Run(), TDatabaseChecker(shortFile.data(), 100).Run()}) {
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Offset, 0u);
    EXPECT_EQ(findings[0].Kind, CHECK_HEADER);
  }
}

class TCheckerTest : public test::TTempDirTest {};

TEST_F(TCheckerTest, NewFileIsCleanAndAClosedDatabaseHasNothingToCheck) {
  TDatabase db(TFileName(File("new.jxdb").c_str()), "fresh", OPEN_WRITE, GROW);
  TDatabaseChecker checker(db);
  EXPECT_EQ(FormatFindings(checker.Run()), "");
  EXPECT_TRUE(checker.IsClean());
  // The same bytes as a plain block in memory: the checker must judge them as it judges the open
  // database.
  const std::vector<char> bytes(db.GetViewStart(), db.GetViewStart() + db.GetMappedSize());
  EXPECT_EQ(FormatFindings(TDatabaseChecker(bytes.data(), bytes.size()).Run()), "");

  db.Close();
  // The checker built before the Close is run again, so it has to notice the closed database at
  // the time of the run and answer with a finding.
  const std::vector<TCheckFinding> findings = checker.Run();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Kind, CHECK_HEADER);
}

// A file after a realistic history: three types (one sequential), records added, erased, and one
// moved, so that there are holes of several classes between records and the file has grown.
class TRealisticFile : public test::TTempDirTest {
 protected:
  void SetUp() override {
    m_Db = std::make_unique<TDatabase>(TFileName(File("real.jxdb").c_str()), "checker", OPEN_WRITE,
                                       GROW);
    m_Plain = m_Db->RegisterType("plain", 0);
    m_Ordered = m_Db->RegisterType("ordered", RECORD_INFO_SEQUENTIAL);
    m_Other = m_Db->RegisterType("other", 0);
    const short types[] = {m_Plain, m_Ordered, m_Other};
    std::vector<unsigned> offsets;
    // Sizes run from 40 to 40 + 29 * 23 = 707 bytes, and i % 3 deals eight records to each type.
    // The varied sizes are what spreads the later holes over several classes.
    for (unsigned i = 0; i < 24; ++i)
      offsets.push_back(m_Db->AddRecord(AsRecord(MakeImage(types[i % 3], 40 + 29 * i, i))));
    // Larger than a whole GROW step, so the file must grow to hold it.
    m_Db->AddRecord(AsRecord(MakeImage(m_Plain, 5000, 99)));
    // Erases records 1, 5, 9, 13, 17 and 21, two of each type. The plain type is left with seven
    // records, counting the big one, and the other two with six each.
    for (size_t i = 1; i < offsets.size(); i += 4) m_Db->EraseRecord(offsets[i]);
    // Record 6 is a plain one of 40 + 29 * 6 = 214 bytes. At 700 bytes it outgrows its place and
    // leaves a hole there.
    m_Db->UpdateRecord(&offsets[6], AsRecord(MakeImage(m_Plain, 700, 7)));
    ASSERT_GT(m_Db->ReadInt32(0, OFFSET_FILE_SIZE), static_cast<int>(2 * GROW));
    // The clean baseline: whatever the checker reports after this comes from what a test has
    // planted. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(FormatFindings(TDatabaseChecker(*m_Db).Run()), "");
  }

 public:
  // Reading and writing the file through the database's raw accessors. Nothing below allocates,
  // so offsets and the view stay as they are.
  uint32_t Get32(uint32_t at) const { return static_cast<uint32_t>(m_Db->ReadInt32(at, 0)); }
  // The cast chooses the overload of Write and with it the width: int writes four bytes, and short
  // in Put16 writes two.
  void Put32(uint32_t at, uint32_t value) { m_Db->Write(at, 0, static_cast<int>(value)); }
  void Put16(uint32_t at, uint16_t value) { m_Db->Write(at, 0, static_cast<short>(value)); }
  // Returns a copy of the header, so a value taken before a Put32 or Put16 does not change with
  // it.
  TBaseRecord Item(uint32_t offset) const {
    TBaseRecord item;
    std::memcpy(&item, m_Db->GetRecordPtr(offset), sizeof item);
    return item;
  }
  uint32_t FileSize() const { return Get32(OFFSET_FILE_SIZE); }
  // Steps from item to item by AllocatedSize up to the header's FileSize. Call it before damaging
  // either of these: an AllocatedSize of 0 would keep the loop in place for good.
  std::vector<uint32_t> Chain() const {
    std::vector<uint32_t> chain;
    for (uint32_t at = HEADER_SIZE; at < FileSize(); at += Item(at).AllocatedSize)
      chain.push_back(at);
    return chain;
  }
  // Follows Next until it reads 0 and has no guard against cycles, so cases read the lists they
  // need before they bend a link.
  std::vector<uint32_t> List(uint32_t head) const {
    std::vector<uint32_t> list;
    for (uint32_t at = head; at != 0; at = Item(at).Next) list.push_back(at);
    return list;
  }
  // In file order, so the first element is the hole nearest the start of the file, whatever its
  // class.
  std::vector<uint32_t> Holes() const {
    std::vector<uint32_t> holes;
    for (uint32_t at : Chain())
      if (Item(at).Type == TYPE_HOLE) holes.push_back(at);
    return holes;
  }
  // Asks the database itself, so that the tests sort sizes into classes exactly as the store does.
  int HoleClass(uint32_t size) const { return TDatabaseInternals::GetHoleSlotIndex(*m_Db, size); }
  uint32_t HoleSlotAt(int holeClass) const {
    return static_cast<uint32_t>(offsetof(TDatabaseHeader, HoleSlots) + 4 * holeClass);
  }
  std::vector<uint32_t> HoleList(int holeClass) const { return List(Get32(HoleSlotAt(holeClass))); }
  // Entries lie back to back behind the table's item header, and an entry begins with the head of
  // its type's list, which is why TypeList reads at the entry itself. It works for free entries as
  // well, as long as the slot is in the table.
  uint32_t EntryAt(short type) const {
    return Get32(offsetof(TDatabaseHeader, TypeTable)) + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * type;
  }
  std::vector<uint32_t> TypeList(short type) const { return List(Get32(EntryAt(type))); }
  // Rewrites a list: its head at headAt, then the members linked in the order given.
  void WriteList(uint32_t headAt, const std::vector<uint32_t>& members) {
    // For members A and B the head becomes A, A gets Prev 0 and Next B, and B gets Prev A and Next
    // 0. An item left out of members keeps its old links; an empty list just sets the head to 0.
    Put32(headAt, members.empty() ? 0 : members.front());
    for (size_t i = 0; i < members.size(); ++i) {
      Put32(members[i] + OFFSET_PREV, i == 0 ? 0 : members[i - 1]);
      Put32(members[i] + OFFSET_NEXT, i + 1 < members.size() ? members[i + 1] : 0);
    }
  }
  // Takes a record out of its type's list and its Count, as erasing would.
  void UnlinkRecord(uint32_t record) {
    // Reads the type from the record, so call it while the Type field is still intact. The record
    // must be in its list, since the result of find goes to erase untested. The item itself stays
    // in the file as it was.
    const short type = Item(record).Type;
    std::vector<uint32_t> list = TypeList(type);
    list.erase(std::find(list.begin(), list.end(), record));
    WriteList(EntryAt(type), list);
    Put32(EntryAt(type) + OFFSET_COUNT, Get32(EntryAt(type) + OFFSET_COUNT) - 1);
  }

  std::unique_ptr<TDatabase> m_Db;
  short m_Plain = 0;
  short m_Ordered = 0;
  short m_Other = 0;
};

// The offset is where the checker is to place the finding, which for a bad link may be the item
// holding the link or the item it leads to.
struct TExpected {
  uint32_t Offset;
  ECheckKind Kind;
  const char* Words = nullptr;  // for a finding that shares its kind with a likelier one
};

// Plant is a plain function pointer, so the lambdas capture nothing and get all they need from the
// fixture. Alone set to false allows further findings but does not demand them.
struct TDamageCase {
  const char* Name;
  TExpected (*Plant)(TRealisticFile& file);
  bool Alone;  // the planted damage is the only finding
};

const TDamageCase s_damages[] = {
    {"HoleListLinkIntoAnItem",
     [](TRealisticFile& f) {
       const uint32_t tail = f.HoleList(f.HoleClass(f.Item(f.Holes()[0]).AllocatedSize)).back();
       // Eight bytes into the tail is no start of an item. There is no item to blame at the
       // target, so the finding belongs to the tail that holds the link.
       f.Put32(tail + OFFSET_NEXT, tail + 8);
       return TExpected{tail, CHECK_LIST};
     },
     true},
    {"HoleInTheListOfAnotherClass",
     [](TRealisticFile& f) {
       const uint32_t hole = f.Holes()[0];
       const int holeClass = f.HoleClass(f.Item(hole).AllocatedSize);
       std::vector<uint32_t> own = f.HoleList(holeClass);
       own.erase(std::find(own.begin(), own.end(), hole));
       f.WriteList(f.HoleSlotAt(holeClass), own);
       // The remainder wraps from the last class to the first. Both lists are rewritten with
       // matching links, so the wrong class is all that is left to report.
       const int other = (holeClass + 1) % static_cast<int>(NUM_HOLE_SLOTS);
       std::vector<uint32_t> foreign = f.HoleList(other);
       foreign.insert(foreign.begin(), hole);
       f.WriteList(f.HoleSlotAt(other), foreign);
       return TExpected{hole, CHECK_LIST};
     },
     true},
    {"HoleBesideAHole",
     [](TRealisticFile& f) {
       // A record next to a hole becomes a correctly listed hole: only the merge is missing.
       const std::vector<uint32_t> chain = f.Chain();
       // The search has no end test: it relies on the erasures in SetUp leaving some record
       // directly in front of a hole. The sign test skips the type table and holes, whose types
       // are negative.
       size_t i = 0;
       while (!(f.Item(chain[i]).Type >= 0 && f.Item(chain[i + 1]).Type == TYPE_HOLE)) ++i;
       const uint32_t record = chain[i];
       const uint32_t size = f.Item(record).AllocatedSize;
       // Has to come before the Type is overwritten, because the record's type tells which list
       // and Count to correct.
       f.UnlinkRecord(record);
       f.Put16(record, static_cast<uint16_t>(TYPE_HOLE));
       // A proper hole has a RealSize equal to its AllocatedSize and a checksum of 0. Without
       // these two writes the new hole would bring findings of its own.
       f.Put32(record + offsetof(TBaseRecord, RealSize), size);
       f.Put16(record + offsetof(TBaseRecord, Checksum), 0);
       std::vector<uint32_t> list = f.HoleList(f.HoleClass(size));
       list.insert(list.begin(), record);
       f.WriteList(f.HoleSlotAt(f.HoleClass(size)), list);
       // Reported at the second hole of the pair, the one that was a hole before.
       return TExpected{chain[i + 1], CHECK_HOLE};
     },
     true},
    {"HoleWithRealSizeBelowAllocatedSize",
     [](TRealisticFile& f) {
       const uint32_t hole = f.Holes()[0];
       f.Put32(hole + offsetof(TBaseRecord, RealSize), f.Item(hole).AllocatedSize - 64);
       return TExpected{hole, CHECK_HOLE};
     },
     true},
    {"HoleWithAChecksum",
     [](TRealisticFile& f) {
       const uint32_t hole = f.Holes()[0];
       f.Put16(hole + offsetof(TBaseRecord, Checksum), 1);
       return TExpected{hole, CHECK_HOLE};
     },
     true},
    {"RecordWithFlags",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Plain).front();
       // No checksum finding is expected beside this one, so the flags must lie outside the
       // checksummed bytes.
       f.Put16(record + offsetof(TBaseRecord, Flags), 1);
       return TExpected{record, CHECK_ITEM};
     },
     true},
    {"RecordRealSizePastAllocatedSize",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Plain).front();
       // One byte too many is the smallest excess, so this tests the exact limit.
       f.Put32(record + offsetof(TBaseRecord, RealSize), f.Item(record).AllocatedSize + 1);
       return TExpected{record, CHECK_ITEM};
     },
     true},
    {"RecordBaseSizePastRealSize",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Other).front();
       // Records of this type have at most 707 bytes, so RealSize + 1 fits the 16-bit field.
       f.Put16(record + offsetof(TBaseRecord, BaseSize),
               static_cast<uint16_t>(f.Item(record).RealSize + 1));
       return TExpected{record, CHECK_ITEM};
     },
     true},
    {"RecordBaseSizeBelowTheHeader",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Other).front();
       // The item header takes 28 bytes, so a fixed part of 20 would end inside it.
       f.Put16(record + offsetof(TBaseRecord, BaseSize), 20);
       return TExpected{record, CHECK_ITEM};
     },
     true},
    {"WrongCount",
     [](TRealisticFile& f) {
       const uint32_t entry = f.EntryAt(f.m_Plain);
       f.Put32(entry + OFFSET_COUNT, f.Get32(entry + OFFSET_COUNT) + 1);
       // The finding sits at the type's table entry, since no single record is to blame for a
       // wrong total.
       return TExpected{entry, CHECK_COUNT};
     },
     true},
    {"RecordMissingFromItsList",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Plain)[1];
       // List and Count are both corrected, so the checker can notice the record only by comparing
       // the chain of items with the lists.
       f.UnlinkRecord(record);
       return TExpected{record, CHECK_UNLISTED};
     },
     true},
    {"ListPrevDisagreesWithNext",
     [](TRealisticFile& f) {
       const std::vector<uint32_t> list = f.TypeList(f.m_Plain);
       // The forward links stay whole: the walk still reaches list[2], but from list[1], while its
       // Prev names list[0].
       f.Put32(list[2] + OFFSET_PREV, list[0]);
       return TExpected{list[2], CHECK_LIST};
     },
     true},
    {"HoleInTwoLists",
     [](TRealisticFile& f) {
       // The second list is walked later and meets a hole that the first one holds.
       const uint32_t hole = f.Holes()[0];
       // No wrap-around here, unlike the case of the other class: the second list has to come
       // later in the walk. The first hole must therefore not belong to the last class.
       const int later = f.HoleClass(f.Item(hole).AllocatedSize) + 1;
       const std::vector<uint32_t> list = f.HoleList(later);
       // Either the empty slot or the Next of the last member now leads to the hole. The hole's
       // own links still fit its first list.
       f.Put32(list.empty() ? f.HoleSlotAt(later) : list.back() + OFFSET_NEXT, hole);
       return TExpected{hole, CHECK_LIST, "also in"};
     },
     true},
    {"HoleListLeadsToARecord",
     [](TRealisticFile& f) {
       const uint32_t tail = f.HoleList(f.HoleClass(f.Item(f.Holes()[0]).AllocatedSize)).back();
       const uint32_t record = f.TypeList(f.m_Ordered).back();
       f.Put32(tail + OFFSET_NEXT, record);
       // The link leads to a real item this time, so the finding names that item and not the tail.
       // The words tell it from other list findings.
       return TExpected{record, CHECK_LIST, "no hole"};
     },
     true},
    {"RecordOfAnUnregisteredType",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Other).back();
       // Type is the first field of an item, so no field offset is added. Only three types are
       // registered, and the record's old list still leads to it, which may bring more findings.
       f.Put16(record, 7);
       return TExpected{record, CHECK_ITEM};
     },
     false},
    {"BadPrevInChain",
     [](TRealisticFile& f) {
       const uint32_t item = f.Chain()[3];
       f.Put32(item + offsetof(TBaseRecord, PrevInChain), f.Item(item).PrevInChain + 64);
       return TExpected{item, CHECK_CHAIN};
     },
     true},
    {"LastItemNamesAnEarlierItem",
     [](TRealisticFile& f) {
       const std::vector<uint32_t> chain = f.Chain();
       // A true start of an item, only not that of the last one, so the value has to be compared
       // with the end of the chain.
       f.Put32(OFFSET_LAST_ITEM, chain[chain.size() - 2]);
       return TExpected{OFFSET_LAST_ITEM, CHECK_CHAIN};
     },
     true},
    {"ChecksumMismatch",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Other).front();
       // Byte 33 lies behind the 28-byte header and so in the client data. Flipping one bit is
       // sure to change it, which writing a fixed value would not be.
       f.m_Db->Write(record, 33, static_cast<char>(f.m_Db->ReadChar(record, 33) ^ 0x40));
       return TExpected{record, CHECK_CHECKSUM};
     },
     true},
    {"CycleInATypeList",
     [](TRealisticFile& f) {
       const std::vector<uint32_t> list = f.TypeList(f.m_Plain);
       f.Put32(list.back() + OFFSET_NEXT, list.front());
       // The finding names the member whose Next closes the circle, not the one the walk comes
       // back to.
       return TExpected{list.back(), CHECK_LIST};
     },
     true},
    {"HoleThatIsItsOwnNext",
     [](TRealisticFile& f) {
       const uint32_t hole = f.Holes()[0];
       f.Put32(hole + OFFSET_NEXT, hole);
       return TExpected{hole, CHECK_LIST};
     },
     false},  // the holes listed behind it are lost too
    {"FileSizeCutShort",
     [](TRealisticFile& f) {
       const uint32_t size = f.FileSize() - 64;
       // Finds the first item that ends behind the shortened size. The chain is walked before the
       // header is changed, because Chain itself stops at FileSize.
       uint32_t straddling = 0;
       for (uint32_t at : f.Chain())
         if (at + f.Item(at).AllocatedSize > size && straddling == 0) straddling = at;
       f.Put32(OFFSET_FILE_SIZE, size);
       return TExpected{straddling, CHECK_CHAIN};
     },
     false},
    {"FileSizePastTheEndOfTheFile",
     [](TRealisticFile& f) {
       f.Put32(OFFSET_FILE_SIZE, f.FileSize() + GROW);
       return TExpected{OFFSET_FILE_SIZE, CHECK_HEADER};
     },
     true},
    {"SequentialTypeOutOfFileOrder",
     [](TRealisticFile& f) {
       std::vector<uint32_t> list = f.TypeList(f.m_Ordered);
       // Prev, Next and the head agree after WriteList, so only the order is wrong. With offsets a
       // < b the list reads b, a, and after the swap list[1] is a, the record that comes too late.
       std::swap(list[0], list[1]);
       f.WriteList(f.EntryAt(f.m_Ordered), list);
       return TExpected{list[1], CHECK_ORDER};
     },
     true},
    {"TypeEntryUsedAfterAFreeOne",
     [](TRealisticFile& f) {
       // Entries in use must follow each other without a gap. Entry 10 gets a name while those
       // between the three registered types and it are still free.
       f.m_Db->Write(f.EntryAt(10), OFFSET_NAME, 'Z');
       return TExpected{f.EntryAt(10), CHECK_TYPE_TABLE};
     },
     true},
    {"TypeNameWithoutTerminator",
     [](TRealisticFile& f) {
       // Fills the whole name field, so that no zero byte is left to end the name.
       for (unsigned i = 0; i < TYPE_NAME_SIZE; ++i)
         f.m_Db->Write(f.EntryAt(f.m_Other), OFFSET_NAME + i, 'n');
       return TExpected{f.EntryAt(f.m_Other), CHECK_TYPE_TABLE};
     },
     true},
    {"NumTypeSlotsBeyondTheTable",
     [](TRealisticFile& f) {
       // 40 is a multiple of 20 and passes that test. What gives it away is the table item, which
       // is too small for so many entries, so the finding is placed there.
       f.Put32(offsetof(TDatabaseHeader, NumTypeSlots), 40);
       return TExpected{f.Get32(offsetof(TDatabaseHeader, TypeTable)), CHECK_TYPE_TABLE};
     },
     true},
    {"NumTypeSlotsNotAMultipleOf20",
     [](TRealisticFile& f) {
       f.Put32(offsetof(TDatabaseHeader, NumTypeSlots), 21);
       return TExpected{offsetof(TDatabaseHeader, NumTypeSlots), CHECK_HEADER};
     },
     false},  // the table's size disagrees too
    {"SecondTypeTable",
     [](TRealisticFile& f) {
       const uint32_t record = f.TypeList(f.m_Other).back();
       f.Put16(record, static_cast<uint16_t>(TYPE_TYPE_TABLE));
       return TExpected{record, CHECK_TYPE_TABLE};
     },
     false},  // its list loses it too
    {"FreeTypeEntryWithRecords",
     [](TRealisticFile& f) {
       // The entry has no name and yet its list head leads to a real record.
       f.Put32(f.EntryAt(5), f.TypeList(f.m_Plain).front());
       return TExpected{f.EntryAt(5), CHECK_TYPE_TABLE};
     },
     true},
    {"FreeTypeEntryWithRootSlots",
     [](TRealisticFile& f) {
       f.Put32(f.EntryAt(5) + offsetof(TRecordInfo, RootFirst), f.TypeList(f.m_Plain).front());
       return TExpected{f.EntryAt(5), CHECK_TYPE_TABLE};
     },
     true},
    {"TwoTypesOfTheSameName",
     [](TRealisticFile& f) {
       // Copies the whole field with its terminator. The later of the two entries is the one
       // reported.
       for (unsigned i = 0; i < TYPE_NAME_SIZE; ++i)
         f.m_Db->Write(f.EntryAt(f.m_Other), OFFSET_NAME + i,
                       f.m_Db->ReadChar(f.EntryAt(f.m_Plain), OFFSET_NAME + i));
       return TExpected{f.EntryAt(f.m_Other), CHECK_TYPE_TABLE};
     },
     true},
    {"ForeignSignature",
     [](TRealisticFile& f) {
       f.m_Db->Write(0, 0, 'X');
       return TExpected{0, CHECK_HEADER};
     },
     true},
};

// GoogleTest finds this through the namespace of the argument and prints the name of the case
// instead of its raw bytes.
void PrintTo(const TDamageCase& damage, std::ostream* out) { *out << damage.Name; }

class TPlantedDamage : public TRealisticFile, public ::testing::WithParamInterface<TDamageCase> {};

TEST_P(TPlantedDamage, IsReportedWhereItLies) {
  // The damage must be in place before the checker runs; expected holds offsets taken while the
  // file was still whole.
  const TExpected expected = GetParam().Plant(*this);
  const std::vector<TCheckFinding> findings = TDatabaseChecker(*m_Db).Run();
  EXPECT_TRUE(HasFinding(findings, expected.Offset, expected.Kind, expected.Words))
      << "kind " << expected.Kind << " at " << expected.Offset << " missing from:\n"
      << FormatFindings(findings);
  if (GetParam().Alone) {
    EXPECT_EQ(findings.size(), 1u) << FormatFindings(findings);
  }
}

INSTANTIATE_TEST_SUITE_P(Checker, TPlantedDamage, ::testing::ValuesIn(s_damages),
                         [](const ::testing::TestParamInfo<TDamageCase>& info) {
                           // The names become part of the test names, so they must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.Name);
                         });

TEST_F(TRealisticFile, BrokenChainIsReportedAndTheRestStillChecked) {
  const std::vector<uint32_t> chain = Chain();
  // A third of the way in, then on to the next record, so that there are items on both sides of
  // the break.
  size_t broken = chain.size() / 3;
  while (Item(chain[broken]).Type < 0) ++broken;
  // At least one item lies between the two places, so the checker must pick the chain up again
  // behind the break to find this one.
  size_t later = broken + 2;
  while (Item(chain[later]).Type < 0) ++later;
  // Less than an item header, so the size cannot lead to a next item.
  Put32(chain[broken] + offsetof(TBaseRecord, AllocatedSize), 5);
  m_Db->Write(chain[later], 30, static_cast<char>(m_Db->ReadChar(chain[later], 30) ^ 1));

  // The break itself, the bytes it leaves unexplained, and the damage behind it; the lists that
  // run through the broken record are still followed, so nothing else is reported.
  const std::vector<TCheckFinding> findings = TDatabaseChecker(*m_Db).Run();
  EXPECT_EQ(findings.size(), 3u) << FormatFindings(findings);
  EXPECT_EQ(std::count_if(findings.begin(), findings.end(),
                          [&](const TCheckFinding& f) {
                            return f.Offset == chain[broken] && f.Kind == CHECK_CHAIN;
                          }),
            2)
      << FormatFindings(findings);
  EXPECT_TRUE(HasFinding(findings, chain[later], CHECK_CHECKSUM)) << FormatFindings(findings);
}

// Each record gets one flipped bit in its first client byte, at 28, and so one checksum finding.
// SetUp leaves 24 - 6 + 1 = 19 records, well over the budget of 3 and under that of 1000.
TEST_F(TRealisticFile, BudgetBoundsTheFindings) {
  unsigned records = 0;
  for (uint32_t at : Chain()) {
    if (Item(at).Type < 0) continue;
    m_Db->Write(at, 28, static_cast<char>(m_Db->ReadChar(at, 28) ^ 1));
    ++records;
  }
  TDatabaseChecker checker(*m_Db);
  EXPECT_EQ(checker.Run(1000).size(), records);
  EXPECT_EQ(checker.Run(3).size(), 3u);
  // Even a budget of 0 yields one finding, so a damaged file does not pass for a clean one.
  EXPECT_EQ(checker.Run(0).size(), 1u);
  EXPECT_FALSE(checker.IsClean());
}

TEST_F(TRealisticFile, ClientDataOffsetDecidesTheChecksummedBytes) {
  std::vector<char> bytes(m_Db->GetViewStart(), m_Db->GetViewStart() + m_Db->GetMappedSize());
  EXPECT_EQ(FormatFindings(TDatabaseChecker(bytes.data(), bytes.size()).Run()), "");

  // A record of a free type: the client-data offset is asked for registered types only.
  const uint32_t stray = TypeList(m_Plain).back();
  // Sets the low byte of the record's Type, which makes it 9, a type without a table entry.
  bytes[stray] = 9;
  std::set<short> asked;
  const short other = m_Other;
  // For one type the callback moves the start of the client data from 28 to 32. Its stored
  // checksums cover the bytes from 28 on, so all its records must mismatch while those of the
  // other types still agree.
  TDatabaseChecker shifted(bytes.data(), bytes.size(), [&](short type) {
    asked.insert(type);
    return type == other ? ITEM_HEADER_SIZE + 4 : ITEM_HEADER_SIZE;
  });
  std::set<unsigned> mismatches;
  // The stray record brings findings of other kinds, which are left out here.
  for (const TCheckFinding& finding : shifted.Run(1000))
    if (finding.Kind == CHECK_CHECKSUM) mismatches.insert(finding.Offset);
  const std::vector<uint32_t> others = TypeList(m_Other);
  EXPECT_EQ(mismatches, std::set<unsigned>(others.begin(), others.end()));
  // Type 9 must be missing from the set: the callback is not to be asked about a type the table
  // doesn't hold.
  EXPECT_EQ(asked, (std::set<short>{m_Plain, m_Ordered, m_Other}));
}

// The bytes given are an exact heap block, so a read past them is caught under the address
// sanitizer; a run that does not end would time the test out.
void ExpectBoundedRun(const std::vector<char>& bytes) {
  const std::vector<TCheckFinding> findings =
      TDatabaseChecker(bytes.empty() ? nullptr : bytes.data(), bytes.size()).Run(50);
  ASSERT_LE(findings.size(), 50u);
  // Offsets must lie inside the input. The maximum with 1 lets offset 0 through for an empty
  // block.
  for (const TCheckFinding& finding : findings)
    ASSERT_LT(finding.Offset, std::max<size_t>(bytes.size(), 1)) << finding.ToString();
}

TEST_F(TRealisticFile, AnyBytesGiveFindingsWithoutCrashOrEndlessRun) {
  // A fixed seed, and an engine whose numbers the standard prescribes, so a failing round can be
  // repeated.
  std::mt19937 random(20240611);
  // Gives 0 for n = 0, because the remainder by zero is undefined; truncated inputs can well be
  // empty.
  auto below = [&](uint64_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random() % n); };
  // Writes that would pass the end are dropped, so callers may aim at any field of a block that
  // was cut short.
  auto put32 = [](std::vector<char>& bytes, size_t at, uint32_t value) {
    if (at + 4 <= bytes.size()) std::memcpy(&bytes[at], &value, 4);
  };

  // Noise, with and without a header that leads the walks deep into it.
  for (int round = 0; round < 400; ++round) {
    std::vector<char> bytes(below(3000));
    for (char& c : bytes) c = static_cast<char>(random());
    if (round % 2 == 1 && bytes.size() >= HEADER_SIZE) {
      std::memcpy(bytes.data(), DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
      const uint32_t size = static_cast<uint32_t>(bytes.size());
      // May lie up to 63 bytes past the end of the block, to cover a header that promises more
      // than there is.
      put32(bytes, OFFSET_FILE_SIZE, below(size + 64));
      put32(bytes, OFFSET_LAST_ITEM, below(size));
      put32(bytes, offsetof(TDatabaseHeader, TypeTable), round % 4 == 1 ? 0 : below(size));
      put32(bytes, offsetof(TDatabaseHeader, NumTypeSlots), 20 * below(4));
      std::vector<uint32_t> items;
      // Lays items end to end until less than a header's room is left. The last one may claim
      // bytes beyond the block, as an item is 28 to 227 bytes long.
      for (uint32_t at = HEADER_SIZE; at + ITEM_HEADER_SIZE <= size;) {
        items.push_back(at);
        const uint32_t allocated = ITEM_HEADER_SIZE + below(200);
        // Gives types from -2 to 3, a mix of special items and records.
        const int16_t type = static_cast<int16_t>(static_cast<int>(below(6)) - 2);
        std::memcpy(&bytes[at], &type, 2);
        put32(bytes, at + offsetof(TBaseRecord, AllocatedSize), allocated);
        put32(bytes, at + offsetof(TBaseRecord, RealSize), below(2) ? allocated : below(allocated));
        at += allocated;
      }
      for (size_t i = 0; i < items.size(); ++i) {
        // The chain links are right, so the walk through the file gets far. The list links below
        // go to random items in two cases out of three and thus form cycles and lists that run
        // into each other.
        put32(bytes, items[i] + offsetof(TBaseRecord, PrevInChain), i ? items[i - 1] : 0);
        put32(bytes, items[i] + OFFSET_NEXT, below(3) ? items[below(items.size())] : 0);
        put32(bytes, items[i] + OFFSET_PREV, below(3) ? items[below(items.size())] : 0);
      }
      for (unsigned c = 0; c < NUM_HOLE_SLOTS && !items.empty(); ++c)
        put32(bytes, HoleSlotAt(static_cast<int>(c)), below(2) ? items[below(items.size())] : 0);
    }
    ExpectBoundedRun(bytes);
  }

  // Mutations of the realistic file: fields of items and of the header set to telling values.
  const std::vector<char> original(m_Db->GetViewStart(),
                                   m_Db->GetViewStart() + m_Db->GetMappedSize());
  // Taken from the open database, which is never changed here: the mutations go to copies, so
  // these offsets and those of EntryAt hold in all rounds.
  const std::vector<uint32_t> chain = Chain();
  const unsigned fields[] = {0, 2, 6, 10, 12, 16, 20, 24};
  for (int round = 0; round < 2000; ++round) {
    std::vector<char> bytes = original;
    // One round in five cuts the file at a random place, possibly down to nothing.
    if (round % 5 == 0) bytes.resize(below(bytes.size()));
    for (uint32_t k = 0, n = 1 + below(6); k < n; ++k) {
      const uint32_t size = static_cast<uint32_t>(bytes.size());
      // Values at the edges of the checks: 27 and 28 around the header size, size and size + 1
      // around the end, large ones that overflow when a length is added, and the offset of a real
      // item, which gives plausible but wrong links.
      const uint32_t values[] = {0,
                                 1,
                                 27,
                                 28,
                                 0xFFFFFFFFu,
                                 0x80000000u,
                                 size,
                                 size + 1,
                                 chain[below(chain.size())],
                                 below(size),
                                 static_cast<uint32_t>(random())};
      const uint32_t value = values[below(sizeof values / sizeof values[0])];
      switch (below(4)) {
        case 0:  // a header field
          put32(bytes, 48 + 4 * below(27), value);
          break;
        case 1:  // an item field
          put32(bytes, chain[below(chain.size())] + fields[below(8)], value);
          break;
        case 2:  // a type-table entry field
          // Entries 0 to 3 are the three registered types and the first free one.
          put32(bytes, EntryAt(static_cast<short>(below(4))) + 4 * below(14), value);
          break;
        default:  // any byte
          if (!bytes.empty()) bytes[below(size)] = static_cast<char>(random());
      }
    }
    ExpectBoundedRun(bytes);
  }
}

// Records built with chains: a name, a value, the stop marker behind four fixed bytes.
class TChainFile : public test::TTempDirTest {
 protected:
  void SetUp() override {
    m_Db = std::make_unique<TDatabase>(TFileName(File("chains.jxdb").c_str()), "chains", OPEN_WRITE,
                                       GROW);
    m_Type = m_Db->RegisterType("named", 0);
    for (unsigned i = 0; i < 3; ++i) {
      TRecordMaker maker(m_Type, ITEM_HEADER_SIZE + 4, nullptr);
      maker.AppendVarString(VAR_TAG_NAME, "name");
      // An entry is a two-byte tag and a four-byte length in front of its data. The name takes 6 +
      // 5 bytes with its zero, from 32 to 43, and this value 6 + 10 bytes, from 43 to 59, where
      // the stop marker follows.
      maker.AppendVarData(2, "0123456789", 10);
      maker.AppendVarStop();
      m_Records.push_back(m_Db->AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr())));
    }
  }
  // A new checker for each run, with the switch set before Run.
  std::vector<TCheckFinding> Run(bool chains) const {
    TDatabaseChecker checker(*m_Db);
    checker.CheckChains(chains);
    return checker.Run();
  }
  std::unique_ptr<TDatabase> m_Db;
  short m_Type = 0;
  std::vector<unsigned> m_Records;
};

// The damages share the kind CHECK_ITEM, so the words are what shows that the right check has
// spoken.
struct TChainDamage {
  const char* Name;
  void (*Plant)(TDatabase& db, unsigned record);
  const char* Words;
};
void PrintTo(const TChainDamage& damage, std::ostream* out) { *out << damage.Name; }

// Offsets inside a record of TChainFile: the name entry at 32, the value entry at 43, the stop
// marker at 59.
const TChainDamage s_chainDamages[] = {
    // One bit of BaseSize: the chain is read from the middle of the name entry.
    {"BaseSizeOneBitUp",
     [](TDatabase& db, unsigned record) {
       db.Write(record, offsetof(TBaseRecord, BaseSize), static_cast<short>(33));
     },
     "runs past"},
    {"ValueLengthPastTheRecord", [](TDatabase& db, unsigned record) { db.Write(record, 45, 1000); },
     "runs past"},
    {"NameLengthPastTheRecord", [](TDatabase& db, unsigned record) { db.Write(record, 34, -1); },
     "runs past"},
    {"StopMarkerBecomesAnEntry",
     [](TDatabase& db, unsigned record) { db.Write(record, 59, static_cast<short>(5)); },
     "runs past"},
    {"RealSizeCutsTheStopMarker",
     [](TDatabase& db, unsigned record) { db.Write(record, offsetof(TBaseRecord, RealSize), 60); },
     "no stop marker"},
};

class TChainDamageTest : public TChainFile, public ::testing::WithParamInterface<TChainDamage> {};

TEST_P(TChainDamageTest, IsReportedWithChainsOnly) {
  ASSERT_EQ(FormatFindings(Run(true)), "");
  // The middle one of three, with intact records on both sides.
  const unsigned record = m_Records[1];
  GetParam().Plant(*m_Db, record);
  const std::vector<TCheckFinding> findings = Run(true);
  EXPECT_TRUE(HasFinding(findings, record, CHECK_ITEM, GetParam().Words))
      << FormatFindings(findings);
  // Without chains the store accepts any bytes behind BaseSize: at most the checksum shows.
  for (const TCheckFinding& finding : Run(false))
    EXPECT_EQ(finding.Kind, CHECK_CHECKSUM) << finding.ToString();
}

INSTANTIATE_TEST_SUITE_P(Checker, TChainDamageTest, ::testing::ValuesIn(s_chainDamages),
                         [](const ::testing::TestParamInfo<TChainDamage>& info) {
                           return std::string(info.param.Name);
                         });

TEST_F(TChainFile, WithChainsBaseSizeStartsAtTheClientDataOffset) {
  const std::vector<char> bytes(m_Db->GetViewStart(), m_Db->GetViewStart() + m_Db->GetMappedSize());
  // The type keeps 8 bytes of its own behind the header: the records' fixed part starts inside
  // them. The checksums are taken from 36 then, so they differ too.
  TDatabaseChecker checker(bytes.data(), bytes.size(), [](short) { return ITEM_HEADER_SIZE + 8; });
  // The callback puts the client data at 28 + 8 = 36, while the records were built with a BaseSize
  // of 32. The test looks just for the item findings and leaves the checksum ones aside.
  checker.CheckChains(true);
  const std::vector<TCheckFinding> findings = checker.Run();
  for (unsigned record : m_Records)
    EXPECT_TRUE(HasFinding(findings, record, CHECK_ITEM, "below the client-data offset"))
        << FormatFindings(findings);
}

// The closed mark: set by a writable Close, cleared while a writer has the file open, so that
// a copy taken then (what a crash leaves) says it was not closed.
TEST_F(TCheckerTest, WasClosedCleanlyTellsWhetherTheLastWriterClosed) {
  const std::string path = File("marked.jxdb");
  const std::string crashed = File("crashed.jxdb");
  {
    TDatabase created(TFileName(path.c_str()), "marked", OPEN_WRITE, GROW);
    EXPECT_TRUE(created.WasClosedCleanly());  // nothing to distrust in a new file
  }
  {
    // Opened after the first block has ended and its database was closed, so the mark is there to
    // be read. The answer is about the previous writer, not about this one.
    TDatabase writer(TFileName(path.c_str()), "marked", OPEN_WRITE, GROW);
    EXPECT_TRUE(writer.WasClosedCleanly());
    // A copy of an open database must give the same answer, although the mark in the file is
    // cleared by now.
    const TDatabase copy(writer);
    EXPECT_TRUE(copy.WasClosedCleanly());
    // Must happen while the writer is still open; after its close the copied file would carry the
    // mark.
    test::WriteFileBytes(crashed, test::ReadFileBytes(path));  // the file as a crash leaves it
  }
  {
    TDatabase reader(TFileName(crashed.c_str()), "marked", 0, GROW);
    EXPECT_FALSE(reader.WasClosedCleanly());
  }
  {
    TDatabase reader(TFileName(crashed.c_str()), "marked", 0, GROW);
    EXPECT_FALSE(reader.WasClosedCleanly());  // a read-only close leaves the mark as it was
  }
  {
    TDatabase writer(TFileName(crashed.c_str()), "marked", OPEN_WRITE, GROW);
    // The missing mark is only reported and does not stop the file from opening for writing. When
    // this writer closes at the end of the block, it sets the mark.
    EXPECT_FALSE(writer.WasClosedCleanly());
    EXPECT_TRUE(writer.IsOpen());
  }
  TDatabase reopened(TFileName(crashed.c_str()), "marked", 0, GROW);
  EXPECT_TRUE(reopened.WasClosedCleanly());
  // The first file was closed by its writer after the copy was taken, so it has its mark back.
  TDatabase original(TFileName(path.c_str()), "marked", 0, GROW);
  EXPECT_TRUE(original.WasClosedCleanly());
}

}  // namespace
}  // namespace jxdb
