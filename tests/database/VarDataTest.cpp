#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/common/Exception.h"
#include "jxdb/common/FaultInjection.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "support/DatabaseInternals.h"
#include "support/FaultStorage.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

// Packed header fields are compared as +field: the assertions take references, which a
// possibly misaligned field cannot give.
struct TEntry {
  short tag;
  std::string data;  // empty: an entry of length 0, which only a raw append can write
  bool operator==(const TEntry& other) const { return tag == other.tag && data == other.data; }
};
typedef std::vector<TEntry> TChain;

std::ostream& operator<<(std::ostream& out, const TEntry& entry) {
  return out << entry.tag << ":" << ::testing::PrintToString(entry.data);
}

std::string S(const char* text) { return std::string(text, std::strlen(text) + 1); }  // with NUL

constexpr unsigned short BASE_SIZE = 40;

// Bytes 28 .. BASE_SIZE of every test record: client fields that a rebuild must carry over.
std::string FixedTail() {
  std::string tail;
  for (unsigned i = ITEM_HEADER_SIZE; i < BASE_SIZE; ++i) tail += static_cast<char>(0xA0 + i);
  return tail;
}

// A builder holding a record of type with the fixed tail, the entries and the stop marker.
std::unique_ptr<TRecordMaker> MakeImage(short type, const TChain& chain) {
  auto maker = std::make_unique<TRecordMaker>(type, BASE_SIZE, nullptr);
  const std::string tail = FixedTail();
  std::memcpy(static_cast<char*>(maker->GetRecordPtr()) + ITEM_HEADER_SIZE, tail.data(),
              tail.size());
  for (const TEntry& entry : chain) {
    if (entry.data.empty()) {
      TVariableData head;
      head.Tag = entry.tag;
      head.Length = 0;
      maker->AppendData(&head, VAR_ENTRY_HEADER_SIZE);
    } else {
      maker->AppendVarData(entry.tag, entry.data.data(), static_cast<unsigned>(entry.data.size()));
    }
  }
  maker->AppendVarStop();
  return maker;
}

class TVarDataTest : public test::TTempDirTest {
 protected:
  void SetUp() override {
    m_Db = std::make_unique<TDatabase>(TFileName(File("var.db").c_str()), "vardata", OPEN_WRITE,
                                       4096, test::FaultOptions());
    m_Type = m_Db->RegisterType("Item", 0);
    ASSERT_GE(m_Type, 0);
  }
  // Every test leaves a sound file behind; tests that damage a record repair it with a rebuild.
  void TearDown() override {
    fault::Reset();
    if (m_Db && m_Db->IsOpen()) ExpectIntact();
  }

  void ExpectIntact() const {
    const std::vector<TCheckFinding> findings = TDatabaseChecker(*m_Db).Run();
    EXPECT_TRUE(findings.empty()) << FormatFindings(findings);
  }

  unsigned Add(const TChain& chain) {
    auto maker = MakeImage(m_Type, chain);
    return m_Db->AddRecord(static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
  }

  // The stored chain, walked independently of the code under test; fails when the chain does
  // not end with a stop marker exactly at RealSize.
  TChain ReadChain(unsigned offset) const {
    const TBaseRecord* record = m_Db->GetRecordPtr(offset);
    const char* p = reinterpret_cast<const char*>(record) + record->BaseSize;
    const char* end = reinterpret_cast<const char*>(record) + record->RealSize;
    TChain chain;
    while (end - p >= 2) {
      int16_t tag;
      std::memcpy(&tag, p, 2);
      if (tag == 0) break;
      uint32_t length;
      if (end - p < 6) break;
      std::memcpy(&length, p + 2, 4);
      if (length > static_cast<size_t>(end - p - 6)) break;
      chain.push_back({tag, std::string(p + 6, length)});
      p += 6 + length;
    }
    EXPECT_EQ(end - p, 2) << "the chain does not end with a stop marker at RealSize";
    return chain;
  }

  std::string FixedPart(unsigned offset) const {
    return std::string(m_Db->GetViewStart() + offset + ITEM_HEADER_SIZE,
                       BASE_SIZE - ITEM_HEADER_SIZE);
  }

  std::string Snapshot() const {
    return std::string(m_Db->GetViewStart(), static_cast<size_t>(m_Db->GetMappedSize()));
  }

  std::unique_ptr<TDatabase> m_Db;
  short m_Type = -1;
};

TEST_F(TVarDataTest, ReadsTheFirstEntryWithTheTagFromEveryKindOfImage) {
  const TChain chain = {{3, "xyz"}, {1, S("name")}, {7, ""}, {3, "second three"}};
  const unsigned offset = Add(chain);
  auto builder = MakeImage(m_Type, chain);
  TBaseRecord* copy = m_Db->GetRecordCopy(offset);

  const std::function<void*(short, unsigned*)> readers[] = {
      [&](short tag, unsigned* length) { return m_Db->GetVarData(offset, tag, length); },
      [&](short tag, unsigned* length) {
        return m_Db->GetVarData(m_Db->GetRecordPtr(offset), tag, length);
      },
      [&](short tag, unsigned* length) { return m_Db->GetVarData(copy, tag, length); },
      [&](short tag, unsigned* length) {
        return m_Db->GetVarData(static_cast<const TBaseRecord*>(builder->GetRecordPtr()), tag,
                                length);
      },
  };
  int index = 0;
  for (const auto& read : readers) {
    SCOPED_TRACE("reader " + std::to_string(index++));
    unsigned length = 99;
    const char* data = static_cast<const char*>(read(1, &length));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, length), S("name"));
    data = static_cast<const char*>(read(3, &length));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, length), "xyz");
    // Present with length 0: a pointer, but nothing behind it.
    EXPECT_NE(read(7, &length), nullptr);
    EXPECT_EQ(length, 0u);
    length = 99;
    EXPECT_EQ(read(2, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_NE(read(1, nullptr), nullptr);
  }
  // The stored form points into the view, right behind the first entry's 6 + 3 bytes.
  EXPECT_EQ(static_cast<char*>(m_Db->GetVarData(offset, 1, nullptr)),
            reinterpret_cast<char*>(m_Db->GetVarDataStart(offset)) + 9 + 6);
  EXPECT_EQ(reinterpret_cast<char*>(m_Db->GetVarDataStart(offset)),
            m_Db->GetViewStart() + offset + BASE_SIZE);
  ZT_Heap::Free(copy);
}

TEST_F(TVarDataTest, LoadVarDataReturnsACopyThatOutlivesTheRecord) {
  const std::string value(300, 'v');
  unsigned offset = Add({{2, value}, {4, ""}});
  unsigned length = 99;
  EXPECT_EQ(m_Db->LoadVarData(offset, 9, &length), nullptr);
  EXPECT_EQ(length, 0u);
  length = 99;
  EXPECT_EQ(m_Db->LoadVarData(offset, 4, &length), nullptr);  // present but empty
  EXPECT_EQ(length, 0u);

  char* copy = static_cast<char*>(m_Db->LoadVarData(offset, 2, &length));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(length, value.size());
  EXPECT_NE(copy, m_Db->GetVarData(offset, 2, nullptr));
  EXPECT_EQ(ZT_Heap::GetBlockSize(copy), value.size());

  // Erase the record and let a record of the same size take up the space again.
  m_Db->EraseRecord(offset);
  Add({{2, std::string(300, 'w')}});
  EXPECT_EQ(std::string(copy, length), value);
  ZT_Heap::Free(copy);
}

struct TStringReadCase {
  const char* name;
  TChain chain;
  short tag;
  std::string expected;
};

void PrintTo(const TStringReadCase& c, std::ostream* out) { *out << c.name; }

class TVarStringRead : public TVarDataTest,
                       public ::testing::WithParamInterface<TStringReadCase> {};

TEST_P(TVarStringRead, StopsAtTheNulOrAtTheEntryEnd) {
  const unsigned offset = Add(GetParam().chain);
  EXPECT_EQ(m_Db->GetVarString(offset, GetParam().tag).Str(), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TVarStringRead,
    ::testing::Values(TStringReadCase{"String", {{1, S("abc")}}, 1, "abc"},
                      // The next entry's head directly behind "abc" must not leak into the text.
                      TStringReadCase{"NoNul", {{5, "abc"}, {6, S("xyz")}}, 5, "abc"},
                      TStringReadCase{"NulInside", {{5, std::string("ab\0cd", 5)}}, 5, "ab"},
                      TStringReadCase{"OnlyNul", {{5, S("")}}, 5, ""},
                      TStringReadCase{"Absent", {{5, S("abc")}}, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TVarDataTest, UnchangedValueTouchesNothing) {
  unsigned offset = Add({{1, S("name")}, {2, "raw"}, {4, ""}});
  Add({{1, S("neighbour")}});
  const std::function<void(unsigned*)> calls[] = {
      [&](unsigned* o) { m_Db->UpdateVarData(o, 2, "raw", 3); },
      [&](unsigned* o) { m_Db->UpdateVarData(o, 9, "ignored", 0); },  // absent, nothing to store
      [&](unsigned* o) { m_Db->UpdateVarData(o, 9, nullptr, 0); },
      [&](unsigned* o) { m_Db->UpdateVarData(o, 4, nullptr, 0); },  // present with length 0
      [&](unsigned* o) { m_Db->UpdateVarString(o, 1, "name"); },
      [&](unsigned* o) { m_Db->UpdateVarString(o, 9, static_cast<const char*>(nullptr)); },
      [&](unsigned* o) { m_Db->UpdateVarString(o, 9, TString<char>()); },
      [&](unsigned* o) { m_Db->RenameItem(o, TString<char>("name")); },
  };
  const std::string before = Snapshot();
  const uint16_t checksum = m_Db->GetRecordPtr(offset)->Checksum;
  int index = 0;
  for (const auto& call : calls) {
    unsigned o = offset;
    call(&o);
    EXPECT_EQ(o, offset) << "call " << index;
    EXPECT_EQ(+m_Db->GetRecordPtr(offset)->Checksum, checksum) << "call " << index;
    EXPECT_TRUE(Snapshot() == before) << "call " << index << " changed the file";
    ++index;
  }
}

struct TRebuildCase {
  const char* name;
  TChain before;
  std::function<void(TDatabase&, unsigned*)> update;
  TChain after;
};

void PrintTo(const TRebuildCase& c, std::ostream* out) { *out << c.name; }

class TVarDataRebuild : public TVarDataTest, public ::testing::WithParamInterface<TRebuildCase> {};

TEST_P(TVarDataRebuild, ReplacesAddsAndRemovesInPlace) {
  unsigned offset = Add(GetParam().before);
  Add({{1, S("neighbour")}});  // so that a record that outgrew its place would have to move
  const unsigned original = offset;
  GetParam().update(*m_Db, &offset);
  EXPECT_EQ(offset, original);
  EXPECT_EQ(ReadChain(offset), GetParam().after);
  EXPECT_EQ(FixedPart(offset), FixedTail());
  EXPECT_EQ(+m_Db->GetRecordPtr(offset)->BaseSize, BASE_SIZE);
  EXPECT_EQ(+m_Db->GetRecordPtr(offset)->Flags, 0);
  EXPECT_TRUE(m_Db->IsChecksumOk(offset));
}

const TChain FOUR = {{1, "a"}, {2, "bb"}, {3, "ccc"}, {4, "dddd"}};
INSTANTIATE_TEST_SUITE_P(
    Cases, TVarDataRebuild,
    ::testing::Values(
        TRebuildCase{"RemoveWithNullData",
                     FOUR,
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, nullptr, 2); },
                     {{1, "a"}, {3, "ccc"}, {4, "dddd"}}},
        TRebuildCase{"RemoveWithLengthZero",
                     FOUR,
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 3, "ccc", 0); },
                     {{1, "a"}, {2, "bb"}, {4, "dddd"}}},
        TRebuildCase{"RemoveFirst",
                     FOUR,
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 1, nullptr, 0); },
                     {{2, "bb"}, {3, "ccc"}, {4, "dddd"}}},
        TRebuildCase{"ReplaceMiddleLonger",
                     {{1, "a"}, {2, "bb"}, {3, "ccc"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, "longer", 6); },
                     {{1, "a"}, {2, "longer"}, {3, "ccc"}}},
        TRebuildCase{"ReplaceMiddleShorter",
                     {{1, "a"}, {2, "bb"}, {3, "ccc"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, "b", 1); },
                     {{1, "a"}, {2, "b"}, {3, "ccc"}}},
        TRebuildCase{"SameLengthOtherBytes",
                     {{1, "a"}, {2, "bb"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, "bc", 2); },
                     {{1, "a"}, {2, "bc"}}},
        TRebuildCase{"AddLast",
                     {{1, "a"}, {2, "b"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 9, "n", 1); },
                     {{1, "a"}, {2, "b"}, {9, "n"}}},
        TRebuildCase{"AddToAnEmptyChain",
                     {},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, -7, "x", 1); },
                     {{-7, "x"}}},
        TRebuildCase{"EveryDuplicateReplaced",
                     {{2, "x"}, {1, "y"}, {2, "zz"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, "n", 1); },
                     {{2, "n"}, {1, "y"}, {2, "n"}}},
        TRebuildCase{"EveryDuplicateRemoved",
                     {{2, "x"}, {1, "y"}, {2, "zz"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, nullptr, 0); },
                     {{1, "y"}}},
        TRebuildCase{"EmptyEntriesNotCarriedOver",
                     {{1, "a"}, {4, ""}, {2, "b"}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarData(o, 2, "c", 1); },
                     {{1, "a"}, {2, "c"}}},
        // The new value may come from the record itself: it is copied before anything moves.
        TRebuildCase{"ValueFromTheSameRecord",
                     {{1, "a"}, {2, "bb"}},
                     [](TDatabase& db, unsigned* o) {
                       unsigned length = 0;
                       const void* value = db.GetVarData(*o, 2, &length);
                       db.UpdateVarData(o, 1, value, length);
                     },
                     {{1, "bb"}, {2, "bb"}}},
        TRebuildCase{"EmptyCStringStoresOneNul",
                     {{1, S("old")}, {2, S("keep")}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarString(o, 1, ""); },
                     {{1, S("")}, {2, S("keep")}}},
        TRebuildCase{"NullCStringRemoves",
                     {{1, S("old")}, {2, S("keep")}},
                     [](TDatabase& db, unsigned* o) {
                       db.UpdateVarString(o, 1, static_cast<const char*>(nullptr));
                     },
                     {{2, S("keep")}}},
        TRebuildCase{"EmptyTStringRemoves",
                     {{1, S("old")}, {2, S("keep")}},
                     [](TDatabase& db, unsigned* o) { db.UpdateVarString(o, 2, TString<char>()); },
                     {{1, S("old")}}},
        TRebuildCase{
            "TStringStoresItsNul",
            {{1, S("old")}, {2, S("keep")}},
            [](TDatabase& db, unsigned* o) { db.UpdateVarString(o, 2, TString<char>("kept")); },
            {{1, S("old")}, {2, S("kept")}}},
        TRebuildCase{"RenameItemEmptyRemovesTheName",
                     {{1, S("old")}, {2, S("keep")}},
                     [](TDatabase& db, unsigned* o) { db.RenameItem(o, TString<char>()); },
                     {{2, S("keep")}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TVarDataTest, RenameItemStoresTheNameAsTag1) {
  unsigned offset = Add({{2, S("other")}});
  m_Db->RenameItem(&offset, TString<char>("abc"));
  unsigned length = 0;
  const char* data = static_cast<const char*>(m_Db->GetVarData(offset, VAR_TAG_NAME, &length));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, length), std::string("abc\0", 4));
  EXPECT_EQ(m_Db->GetVarString(offset, VAR_TAG_NAME).Str(), "abc");
  EXPECT_EQ(ReadChain(offset), (TChain{{2, S("other")}, {1, S("abc")}}));
}

TEST_F(TVarDataTest, ValueThatOutgrowsItsPlaceMovesTheRecord) {
  unsigned offset = Add({{1, S("name")}, {2, "b"}});
  const unsigned neighbour = Add({{1, S("neighbour")}});
  const unsigned original = offset;
  const std::string big(500, 'B');
  m_Db->UpdateVarData(&offset, 2, big.data(), static_cast<unsigned>(big.size()));

  EXPECT_NE(offset, original);
  EXPECT_EQ(m_Db->GetType(original), TYPE_HOLE);
  EXPECT_EQ(m_Db->GetType(offset), m_Type);
  EXPECT_EQ(ReadChain(offset), (TChain{{1, S("name")}, {2, big}}));
  EXPECT_EQ(FixedPart(offset), FixedTail());
  EXPECT_TRUE(m_Db->IsChecksumOk(offset));
  EXPECT_EQ(m_Db->GetFirstRecord(m_Type), offset);
  EXPECT_EQ(ReadChain(neighbour), (TChain{{1, S("neighbour")}}));
}

// Damage done to a stored record with raw writes. The chain is {1:"a\0"} at BASE_SIZE,
// {2:"bb\0"} at BASE_SIZE + 8, the stop marker at BASE_SIZE + 17; RealSize is BASE_SIZE + 19.
struct TDamageCase {
  const char* name;
  unsigned field;  // byte offset within the record
  int value;
  TChain readable;  // entries that must still be found
  TChain hidden;    // entries whose bytes are still there but must not be returned
};

void PrintTo(const TDamageCase& c, std::ostream* out) { *out << c.name; }

class TVarDataDamage : public TVarDataTest, public ::testing::WithParamInterface<TDamageCase> {};

TEST_P(TVarDataDamage, ChainIsReadOnlyInsideTheRecord) {
  const TChain chain = {{1, S("a")}, {2, S("bb")}};
  unsigned offset = Add(chain);
  Add({{1, S("neighbour")}});
  m_Db->Write(offset, GetParam().field, GetParam().value);

  // A heap copy is exactly RealSize bytes long, so the sanitizers see any read past it.
  TBaseRecord* copy = m_Db->GetRecordCopy(offset);
  for (const TEntry& entry : GetParam().readable) {
    unsigned length = 0;
    const char* data = static_cast<const char*>(m_Db->GetVarData(offset, entry.tag, &length));
    ASSERT_NE(data, nullptr) << "tag " << entry.tag;
    EXPECT_EQ(std::string(data, length), entry.data);
    EXPECT_NE(m_Db->GetVarData(copy, entry.tag, nullptr), nullptr);
  }
  for (const TEntry& entry : GetParam().hidden) {
    unsigned length = 99;
    EXPECT_EQ(m_Db->GetVarData(offset, entry.tag, &length), nullptr) << "tag " << entry.tag;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(m_Db->GetVarData(copy, entry.tag, nullptr), nullptr);
    EXPECT_EQ(m_Db->LoadVarData(offset, entry.tag, nullptr), nullptr);
    EXPECT_EQ(m_Db->GetVarString(offset, entry.tag).Str(), "");
  }
  EXPECT_EQ(m_Db->GetVarData(copy, 9, nullptr), nullptr);
  ZT_Heap::Free(copy);

  // A rebuild keeps what lies inside the record and ends the chain properly.
  m_Db->UpdateVarData(&offset, 9, "new", 3);
  TChain expected = GetParam().readable;
  expected.push_back({9, "new"});
  EXPECT_EQ(ReadChain(offset), expected);
}

constexpr unsigned LENGTH_1 = BASE_SIZE + 2;
constexpr unsigned LENGTH_2 = BASE_SIZE + 8 + 2;
constexpr unsigned REAL_SIZE = 6;
INSTANTIATE_TEST_SUITE_P(
    Cases, TVarDataDamage,
    ::testing::Values(
        TDamageCase{"FirstLengthHuge", LENGTH_1, 0x7FFFFFF0, {}, {{1, S("a")}, {2, S("bb")}}},
        TDamageCase{"FirstLengthAllOnes", LENGTH_1, -1, {}, {{1, S("a")}, {2, S("bb")}}},
        // Entry 1's data may take the 13 bytes up to RealSize, not one more.
        TDamageCase{"FirstLengthOneTooMany", LENGTH_1, 14, {}, {{1, S("a")}, {2, S("bb")}}},
        TDamageCase{
            "SecondLengthOnePastTheEnd", LENGTH_2, 3 + 2 + 1, {{1, S("a")}}, {{2, S("bb")}}},
        // Entry 1 swallows entry 2 and the stop marker and ends at RealSize: the chain ends there.
        TDamageCase{"FirstLengthEndsAtRealSize",
                    LENGTH_1,
                    13,
                    {{1, std::string("a\0\x02\0\x03\0\0\0"
                                     "bb\0\0\0",
                                     13)}},
                    {{2, S("bb")}}},
        // RealSize cut back: entry 2's bytes are still in the file, behind the record's end.
        TDamageCase{
            "RealSizeEndsAfterEntry1", REAL_SIZE, BASE_SIZE + 8, {{1, S("a")}}, {{2, S("bb")}}},
        TDamageCase{"RealSizeInsideEntry2Head",
                    REAL_SIZE,
                    BASE_SIZE + 8 + 4,
                    {{1, S("a")}},
                    {{2, S("bb")}}},
        TDamageCase{
            "RealSizeInsideEntry2Tag", REAL_SIZE, BASE_SIZE + 8 + 1, {{1, S("a")}}, {{2, S("bb")}}},
        TDamageCase{"RealSizeOneShortOfEntry2",
                    REAL_SIZE,
                    BASE_SIZE + 8 + 8,
                    {{1, S("a")}},
                    {{2, S("bb")}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TVarDataTest, WalkEndsAtTheFirstStopMarkerAndAtTheEndOfTheFile) {
  // A stop marker ends the chain even when more entries follow inside RealSize.
  TRecordMaker maker(m_Type, BASE_SIZE, nullptr);
  maker.AppendVarString(1, "a");
  maker.AppendVarStop();
  maker.AppendVarString(2, "hidden");
  maker.AppendVarStop();
  const unsigned offset = m_Db->AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  EXPECT_NE(m_Db->GetVarData(offset, 1, nullptr), nullptr);
  EXPECT_EQ(m_Db->GetVarData(offset, 2, nullptr), nullptr);
  EXPECT_EQ(m_Db->GetVarData(static_cast<const TBaseRecord*>(maker.GetRecordPtr()), 2, nullptr),
            nullptr);

  // A RealSize far past the file, with an entry that would end one byte behind the file.
  const unsigned fileSize = TDatabaseInternals::GetHeader(*m_Db)->FileSize;
  m_Db->Write(offset, 6, 0x7FFFFFF0);
  m_Db->Write(offset, BASE_SIZE + 2, static_cast<int>(fileSize - offset - BASE_SIZE - 6 + 1));
  unsigned length = 99;
  EXPECT_EQ(m_Db->GetVarData(offset, 1, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(m_Db->GetVarString(offset, 1).Str(), "");
  // Repair, so that the file is sound again for the checker.
  m_Db->Write(offset, 6, static_cast<int>(maker.GetRecordSize()));
  m_Db->Write(offset, BASE_SIZE + 2, 2);
}

TEST_F(TVarDataTest, WritesRefuseWhatIsNoRecordWithAChain) {
  const unsigned record = Add({{1, S("a")}});
  const unsigned typeTable = TDatabaseInternals::GetHeader(*m_Db)->TypeTable;
  const unsigned hole = TDatabaseInternals::GetHeader(*m_Db)->LastItem;
  ASSERT_EQ(m_Db->GetType(hole), TYPE_HOLE);
  const std::string before = Snapshot();
  for (unsigned offset : {0u, 100u, typeTable, hole, 0xFFFFFF00u}) {
    unsigned o = offset;
    try {
      m_Db->UpdateVarData(&o, 1, "x", 1);
      ADD_FAILURE() << "offset " << offset << " was accepted";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_BAD_ARGUMENT) << "offset " << offset;
    }
    EXPECT_EQ(o, offset);
  }
  EXPECT_TRUE(Snapshot() == before);

  // A fixed part longer than the record would make the builder read past it.
  m_Db->Write(record, 10, static_cast<short>(BASE_SIZE + 100));
  unsigned o = record;
  EXPECT_EQ(m_Db->GetVarData(record, 1, nullptr), nullptr);
  try {
    m_Db->UpdateVarData(&o, 1, "x", 1);
    ADD_FAILURE() << "a BaseSize past RealSize was accepted";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_BAD_ARGUMENT);
  }
  m_Db->Write(record, 10, static_cast<short>(BASE_SIZE));
}

TEST_F(TVarDataTest, ReadOnlyDatabaseRefusesEveryWrite) {
  const unsigned offset = Add({{1, S("name")}, {2, "raw"}});
  m_Db.reset();
  m_Db = std::make_unique<TDatabase>(TFileName(File("var.db").c_str()), "vardata", 0, 4096);
  ASSERT_TRUE(m_Db->ReadOnly());
  const std::function<void(unsigned*)> calls[] = {
      [&](unsigned* o) { m_Db->UpdateVarData(o, 2, "other", 5); },
      [&](unsigned* o) { m_Db->UpdateVarData(o, 2, "raw", 3); },  // would change nothing
      [&](unsigned* o) { m_Db->UpdateVarData(o, 2, nullptr, 0); },
      [&](unsigned* o) { m_Db->UpdateVarString(o, 1, "other"); },
      [&](unsigned* o) { m_Db->UpdateVarString(o, 1, TString<char>("other")); },
      [&](unsigned* o) { m_Db->RenameItem(o, TString<char>("other")); },
  };
  const std::string before = Snapshot();
  int index = 0;
  for (const auto& call : calls) {
    unsigned o = offset;
    try {
      call(&o);
      ADD_FAILURE() << "call " << index << " wrote to a read-only database";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_READ_ONLY) << "call " << index;
    }
    EXPECT_EQ(o, offset);
    ++index;
  }
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(m_Db->GetVarString(offset, 1).Str(), "name");
}

// Every allocation of a moving update fails once in turn; each failure leaves the record and the
// caller's offset as they were (and, under the leak checker, no builder buffer behind).
TEST_F(TVarDataTest, FailuresLeaveTheRecordAndTheOffset) {
  unsigned offset = Add({{1, S("name")}, {2, "b"}});
  Add({{1, S("neighbour")}});
  const unsigned original = offset;
  const std::string big(6000, 'G');  // more than the file holds: it has to grow
  const TChain before = ReadChain(offset);
  const std::string bytes = Snapshot();

  fault::Arm(fault::EPoint::GROWTH, 1);
  try {
    m_Db->UpdateVarData(&offset, 2, big.data(), static_cast<unsigned>(big.size()));
    ADD_FAILURE() << "the file grew";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_FILE_NOT_GROWN);
  }
  EXPECT_TRUE(fault::Fired(fault::EPoint::GROWTH));
  fault::Reset();
  EXPECT_EQ(offset, original);
  EXPECT_TRUE(Snapshot() == bytes);

  // A database object just opened has no builder of its own yet: its first rebuild allocates
  // the builder's buffer and then grows it.
  m_Db.reset();
  m_Db =
      std::make_unique<TDatabase>(TFileName(File("var.db").c_str()), "vardata", OPEN_WRITE, 4096);
  bool done = false;
  int failures = 0;
  for (unsigned long k = 1; !done && k < 100; ++k) {
    fault::Arm(fault::EPoint::ALLOCATION, k);
    try {
      m_Db->UpdateVarData(&offset, 2, big.data(), static_cast<unsigned>(big.size()));
      done = !fault::Fired(fault::EPoint::ALLOCATION);
      ASSERT_TRUE(done) << "allocation " << k << " failed but the call went on";
    } catch (const TException& e) {
      ++failures;
      EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY) << "allocation " << k;
      EXPECT_EQ(offset, original) << "allocation " << k;
      EXPECT_EQ(ReadChain(offset), before) << "allocation " << k;
      ExpectIntact();
    }
    fault::Reset();
  }
  ASSERT_TRUE(done);
  EXPECT_GE(failures, 2);  // at least the builder's buffer and its growth
  EXPECT_NE(offset, original);
  EXPECT_EQ(ReadChain(offset), (TChain{{1, S("name")}, {2, big}}));
}

// The database lends its rebuilds one builder: once it has held a record's size, rebuilding the
// same record again needs no heap call, while a builder that held a large record is not kept.
// Every rebuild stores what a builder of its own would have stored.
TEST_F(TVarDataTest, RebuildsReuseOneBufferUpToASmallRecordsSize) {
  unsigned offset = Add({{1, S("name")}, {2, std::string(300, 'a')}});
  const std::string large(70000, 'L');
  struct TStep {
    const char* what;
    const std::string value;
    bool allocates;
  };
  const TStep steps[] = {
      {"first rebuild of this object", std::string(300, 'b'), true},
      {"the same size again", std::string(300, 'c'), false},
      {"smaller", std::string(10, 'd'), false},
      {"back to the size reached", std::string(300, 'e'), false},
      {"larger than the buffer held", std::string(2000, 'f'), true},
      {"a large record", large, true},
      {"after the large one, not kept", std::string(10, 'g'), true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    fault::Arm(fault::EPoint::ALLOCATION, 1);
    try {
      m_Db->UpdateVarData(&offset, 2, step.value.data(), static_cast<unsigned>(step.value.size()));
      EXPECT_FALSE(step.allocates) << "no allocation was made";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY);
      EXPECT_TRUE(step.allocates) << "the buffer was not reused";
    }
    fault::Reset();
    m_Db->UpdateVarData(&offset, 2, step.value.data(), static_cast<unsigned>(step.value.size()));
    EXPECT_EQ(ReadChain(offset), (TChain{{1, S("name")}, {2, step.value}}));
    EXPECT_TRUE(m_Db->IsChecksumOk(offset));
  }
}

}  // namespace
}  // namespace jxdb
