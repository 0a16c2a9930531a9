#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/common/Exception.h"
#include "jxdb/common/FaultInjection.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb {
namespace {

// Packed header fields are compared as +field: the assertions take references, which a
// possibly misaligned field cannot give.
const TBaseRecord& HeaderOf(const TRecordMaker& maker) {
  return *static_cast<const TBaseRecord*>(maker.GetRecordPtr());
}
std::string Bytes(const TRecordMaker& maker) {
  return std::string(static_cast<const char*>(maker.GetRecordPtr()), maker.GetRecordSize());
}
// The buffer's capacity: the heap block is allocated with exactly that many bytes.
size_t Capacity(const TRecordMaker& maker) { return ZT_Heap::GetBlockSize(maker.GetRecordPtr()); }

TEST(RecordMaker, NewBuilderHasAZeroedFixedPartAndSlackOf100) {
  TRecordMaker maker(5, 62, nullptr);
  EXPECT_EQ(maker.GetRecordSize(), 62u);
  EXPECT_EQ(Capacity(maker), 162u);
  TBaseRecord expected;
  expected.Type = 5;
  expected.RealSize = 62;
  expected.BaseSize = 62;
  std::string want(62, '\0');
  std::memcpy(&want[0], &expected, sizeof expected);
  EXPECT_EQ(Bytes(maker), want);
}

// Each step appends to the same builder of base size 62; an exact fit does not grow, passing the
// capacity grows it to the size reached + 1000.
struct TGrowthStep {
  unsigned append;
  unsigned size;
  unsigned capacity;
};
TEST(RecordMaker, CapacityGrowsOnlyPastAnExactFit) {
  const TGrowthStep steps[] = {
      {100, 162, 162}, {1, 163, 1163}, {1000, 1163, 1163}, {1, 1164, 2164}, {5000, 6164, 7164}};
  TRecordMaker maker(5, 62, nullptr);
  std::string expected = Bytes(maker);
  char fill = 'a';
  for (const TGrowthStep& step : steps) {
    std::string piece(step.append, fill++);
    maker.AppendData(piece.data(), step.append);
    expected += piece;
    ASSERT_EQ(maker.GetRecordSize(), step.size) << "after appending " << step.append;
    EXPECT_EQ(Capacity(maker), step.capacity) << "after appending " << step.append;
    EXPECT_EQ(+HeaderOf(maker).RealSize, step.size);
    // RealSize is part of the bytes; the rest must survive every reallocation.
    std::memcpy(&expected[6], &step.size, 4);
    EXPECT_EQ(Bytes(maker), expected);
  }
}

struct TEntryCase {
  const char* name;
  void (*append)(TRecordMaker&);
  std::string bytes;  // appended behind the 28-byte fixed part
};
const TEntryCase ENTRY_CASES[] = {
    {"CString", [](TRecordMaker& m) { m.AppendVarString(1, "abc"); },
     std::string("\x01\x00\x04\x00\x00\x00"
                 "abc\0",
                 10)},
    {"TString", [](TRecordMaker& m) { m.AppendVarString(1, TString<char>("abc")); },
     std::string("\x01\x00\x04\x00\x00\x00"
                 "abc\0",
                 10)},
    {"RawDataNegativeTag", [](TRecordMaker& m) { m.AppendVarData(-2, "\xff\x01", 2); },
     std::string("\xfe\xff\x02\x00\x00\x00\xff\x01", 8)},
    {"StopMarker", [](TRecordMaker& m) { m.AppendVarStop(); }, std::string("\0\0", 2)},
    {"TwoStopMarkers",
     [](TRecordMaker& m) {
       m.AppendVarStop();
       m.AppendVarStop();
     },
     std::string(4, '\0')},
};

void PrintTo(const TEntryCase& c, std::ostream* out) { *out << c.name; }

class TRecordMakerEntry : public ::testing::TestWithParam<TEntryCase> {};

TEST_P(TRecordMakerEntry, AppendsTheEntryLayoutAndSetsFlagsBit0) {
  TRecordMaker maker(9, 28, nullptr);
  GetParam().append(maker);
  EXPECT_EQ(maker.GetRecordSize(), 28 + GetParam().bytes.size());
  EXPECT_EQ(+HeaderOf(maker).RealSize, maker.GetRecordSize());
  EXPECT_EQ(+HeaderOf(maker).Flags, 1);
  EXPECT_EQ(Bytes(maker).substr(28), GetParam().bytes);
}
INSTANTIATE_TEST_SUITE_P(Entries, TRecordMakerEntry, ::testing::ValuesIn(ENTRY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordMaker, EmptyValuesAppendNothing) {
  void (*const appends[])(TRecordMaker&) = {
      [](TRecordMaker& m) { m.AppendVarString(1, static_cast<const char*>(nullptr)); },
      [](TRecordMaker& m) { m.AppendVarString(1, ""); },
      [](TRecordMaker& m) { m.AppendVarString(1, TString<char>()); },
      [](TRecordMaker& m) { m.AppendVarData(1, nullptr, 5); },
      [](TRecordMaker& m) { m.AppendVarData(1, "x", 0); },
      [](TRecordMaker& m) { m.AppendData(nullptr, 5); },
      [](TRecordMaker& m) { m.AppendData("x", 0); },
  };
  int index = 0;
  for (auto append : appends) {
    TRecordMaker maker(9, 40, nullptr);
    const std::string before = Bytes(maker);
    append(maker);
    EXPECT_EQ(Bytes(maker), before) << "case " << index;
    EXPECT_EQ(+HeaderOf(maker).Flags, 0) << "case " << index;
    ++index;
  }
}

TEST(RecordMaker, SourceImageKeepsItsFixedPartButTypeAndSizes) {
  std::string source(80, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(0x40 + i);
  TBaseRecord header;
  std::memcpy(&header, source.data(), sizeof header);
  header.Flags = 0x8002;  // bits other than 0 are carried over; bit 0 joins them later
  std::memcpy(&source[0], &header, sizeof header);

  TRecordMaker maker(7, 60, source.data());
  std::string expected = source.substr(0, 60);
  header.Type = 7;
  header.RealSize = 60;
  header.BaseSize = 60;
  std::memcpy(&expected[0], &header, sizeof header);
  EXPECT_EQ(Bytes(maker), expected);

  maker.AppendVarStop();
  EXPECT_EQ(+HeaderOf(maker).Flags, 0x8003);
  EXPECT_EQ(+HeaderOf(maker).AllocatedSize, +header.AllocatedSize);
  EXPECT_EQ(+HeaderOf(maker).Checksum, +header.Checksum);
}

TEST(RecordMaker, CopiesOwnTheirBuffers) {
  auto original = std::make_unique<TRecordMaker>(3, 30, nullptr);
  original->AppendVarString(2, "first");
  const std::string image = Bytes(*original);

  TRecordMaker copy(*original);
  EXPECT_NE(copy.GetRecordPtr(), original->GetRecordPtr());
  EXPECT_EQ(Capacity(copy), Capacity(*original));
  copy.AppendVarString(3, "only in the copy");
  EXPECT_EQ(Bytes(*original), image);

  TRecordMaker assigned(4, 28, nullptr);
  assigned.AppendVarString(5, "replaced");  // this buffer is freed by the assignment
  assigned = *original;
  EXPECT_EQ(Bytes(assigned), image);
  const TRecordMaker& self = assigned;
  assigned = self;
  EXPECT_EQ(Bytes(assigned), image);

  // Each builder reads and appends to its own image after the original is gone.
  original.reset();
  EXPECT_EQ(Bytes(assigned), image);
  assigned.AppendVarStop();
  EXPECT_EQ(Bytes(assigned).substr(28), image.substr(28) + std::string(2, '\0'));
  EXPECT_EQ(Bytes(copy).substr(28), image.substr(28) +
                                        std::string("\x03\x00\x11\x00\x00\x00"
                                                    "only in the copy",
                                                    22) +
                                        std::string(1, '\0'));
}

TEST(RecordMaker, FailedGrowthLeavesTheImageAsItWas) {
  TRecordMaker maker(5, 62, nullptr);
  maker.AppendData(std::string(94, 'x').data(), 94);  // size 156 of capacity 162
  const std::string before = Bytes(maker);

  // The entry head fits exactly; the data needs the reallocation that fails.
  fault::Arm(fault::EPoint::ALLOCATION, 1);
  try {
    maker.AppendVarData(6, "0123456789", 10);
    ADD_FAILURE() << "the allocation did not fail";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY);
  }
  fault::Arm(fault::EPoint::ALLOCATION, 1);
  EXPECT_THROW(maker.AppendData(std::string(10, 'y').data(), 10), TException);
  fault::Reset();
  EXPECT_EQ(Bytes(maker), before);
  EXPECT_EQ(+HeaderOf(maker).Flags, 0);

  maker.AppendVarData(6, "0123456789", 10);
  EXPECT_EQ(maker.GetRecordSize(), 172u);
  EXPECT_EQ(Bytes(maker).substr(156), std::string("\x06\x00\x0a\x00\x00\x00"
                                                  "0123456789",
                                                  16));
}

// An entry is its head and its data appended one after the other, each growing the buffer by the
// rule on its own: the capacity reached is the same when the head alone passes the capacity,
// when only the data does, and when both do.
TEST(RecordMaker, AnEntryGrowsAsItsHeadAndDataAppendedInTurn) {
  struct TCase {
    unsigned filled;  // bytes appended to a builder of base size 62 (capacity 162) first
    unsigned length;  // of the entry's data
  };
  const TCase cases[] = {{90, 4},     {95, 10}, {100, 10}, {100, 994}, {100, 1000},
                         {100, 1001}, {0, 94},  {0, 95},   {96, 2000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.filled) + " + " + std::to_string(c.length));
    const std::string filler(c.filled, 'f');
    const std::string data(c.length, 'd');
    TRecordMaker entry(5, 62, nullptr);
    TRecordMaker pieces(5, 62, nullptr);
    entry.AppendData(filler.data(), c.filled);
    pieces.AppendData(filler.data(), c.filled);
    entry.AppendVarData(7, data.data(), c.length);
    TVariableData head;
    head.Tag = 7;
    head.Length = c.length;
    pieces.AppendData(&head, VAR_ENTRY_HEADER_SIZE);
    pieces.AppendData(data.data(), c.length);
    EXPECT_EQ(Capacity(entry), Capacity(pieces));
    std::string expected = Bytes(pieces);
    expected[26] = 1;  // Flags bit 0, which only an entry sets
    EXPECT_EQ(Bytes(entry), expected);
  }
}

// A builder that is Reset starts the same image with the same capacity as a new one, whatever it
// held before, and then grows by the same rule.
TEST(RecordMaker, ResetStartsWhatANewBuilderStarts) {
  std::string source(90, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(0x30 + i);
  struct TStart {
    short type;
    unsigned short baseSize;
    const void* source;
  };
  const TStart starts[] = {{5, 62, nullptr},
                           {7, 60, source.data()},
                           {2, 28, nullptr},
                           {3, 90, source.data()},
                           {5, 62, nullptr}};
  TRecordMaker reused(1, 40, nullptr);
  reused.AppendData(std::string(3000, 'z').data(), 3000);  // a large image before
  for (const TStart& start : starts) {
    SCOPED_TRACE(start.baseSize);
    reused.Reset(start.type, start.baseSize, start.source);
    TRecordMaker fresh(start.type, start.baseSize, start.source);
    EXPECT_EQ(Bytes(reused), Bytes(fresh));
    EXPECT_EQ(Capacity(reused), Capacity(fresh));
    for (unsigned append : {100u, 1u, 1000u, 1u, 90u}) {
      const std::string piece(append, static_cast<char>('a' + append % 26));
      reused.AppendData(piece.data(), append);
      fresh.AppendData(piece.data(), append);
      EXPECT_EQ(Bytes(reused), Bytes(fresh)) << "after appending " << append;
      EXPECT_EQ(Capacity(reused), Capacity(fresh)) << "after appending " << append;
    }
    reused.AppendVarString(1, "name");
    fresh.AppendVarString(1, "name");
    reused.AppendVarStop();
    fresh.AppendVarStop();
    EXPECT_EQ(Bytes(reused), Bytes(fresh));
  }
}

// Growing back to a size the buffer has held takes nothing from the heap; growing past it, or a
// Reset to a larger fixed part than the buffer ever held, does, and a failure then leaves the
// builder as it was.
TEST(RecordMaker, ResetReusesTheMemoryOfTheLargestImage) {
  TRecordMaker maker(5, 62, nullptr);
  maker.AppendData(std::string(200, 'x').data(), 200);  // capacity 1262
  maker.Reset(5, 62, nullptr);
  EXPECT_EQ(Capacity(maker), 162u);

  fault::Arm(fault::EPoint::ALLOCATION, 1);
  maker.AppendData(std::string(200, 'y').data(), 200);  // capacity 1262 again, from the buffer
  EXPECT_FALSE(fault::Fired(fault::EPoint::ALLOCATION));
  EXPECT_EQ(Capacity(maker), 1262u);
  maker.Reset(6, 28, nullptr);
  EXPECT_FALSE(fault::Fired(fault::EPoint::ALLOCATION));

  maker.AppendData(std::string(130, 'w').data(), 130);
  const std::string before = Bytes(maker);
  EXPECT_THROW(maker.AppendData(std::string(2000, 'v').data(), 2000), TException);
  EXPECT_TRUE(fault::Fired(fault::EPoint::ALLOCATION));
  EXPECT_EQ(Bytes(maker), before);
  EXPECT_EQ(Capacity(maker), 1158u);

  fault::Arm(fault::EPoint::ALLOCATION, 1);
  try {
    maker.Reset(7, 2000, nullptr);
    ADD_FAILURE() << "the allocation did not fail";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY);
  }
  fault::Reset();
  EXPECT_EQ(Bytes(maker), before);
  EXPECT_EQ(Capacity(maker), 1158u);
  maker.Reset(7, 2000, nullptr);
  EXPECT_EQ(Bytes(maker), Bytes(TRecordMaker(7, 2000, nullptr)));
  EXPECT_EQ(Capacity(maker), 2100u);
}

}  // namespace
}  // namespace jxdb
