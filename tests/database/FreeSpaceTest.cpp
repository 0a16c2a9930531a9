// The free-space manager: size classes, the bounded search, splitting, merging, growth and the
// return of a record's unused tail.
#include <gtest/gtest.h>

#include <vector>

#include "support/StoreFixture.h"

namespace jxdb {
namespace {

using test::ChainOf;
using test::HoleListOf;
using test::IsClean;
using test::TRecordImage;

const unsigned CLASS_BOUNDS[NUM_HOLE_SLOTS] = {64,   96,    128,   192,   256,   384,   512,
                                               768,  1024,  1536,  2048,  3072,  4096,  6144,
                                               8192, 12288, 16384, 24576, 32768, 49152, 65535};

class TFreeSpaceTest : public test::TStoreTest {
 protected:
  int ClassOf(unsigned size) const { return TDatabaseInternals::GetHoleSlotIndex(Db(), size); }

  // A new file with the type table and one type; growSize is also the initial size.
  void OpenWithType(unsigned growSize) {
    Discard();
    Open(growSize);
    m_Type = Db().RegisterType("Block", 0);
    ASSERT_EQ(m_Type, 0);
  }

  // Records of the given sizes (multiples of 64), each followed by a 64-byte spacer, and the
  // tail filled: erasing a block then leaves a hole of exactly its size between two records.
  std::vector<unsigned> AddBlocks(const std::vector<unsigned>& sizes) {
    std::vector<unsigned> offsets;
    for (unsigned size : sizes) {
      offsets.push_back(Add(m_Type, size));
      EXPECT_EQ(Head(offsets.back()).AllocatedSize, size);
      Add(m_Type, 64);
    }
    FillTail(m_Type);
    return offsets;
  }

  // Moves the start of the hole behind the record at offset back by bytes, the record growing
  // into it. Holes that end 1 to 63 bytes past a unit boundary arise only this way.
  void GrowIntoHole(unsigned offset, unsigned bytes) {
    TBaseRecord& record = Item(offset);
    const unsigned holeOffset = offset + record.AllocatedSize;
    ASSERT_EQ(Item(holeOffset).Type, TYPE_HOLE);
    TDatabaseInternals::Unlink(Db(), Item(holeOffset));
    const unsigned size = Item(holeOffset).AllocatedSize - bytes;
    const bool last = Header().LastItem == holeOffset;
    record.AllocatedSize += bytes;
    const unsigned moved = holeOffset + bytes;
    Item(moved) = TBaseRecord();
    Item(moved).Type = TYPE_HOLE;
    Item(moved).AllocatedSize = Item(moved).RealSize = size;
    Item(moved).PrevInChain = offset;
    if (last)
      Header().LastItem = moved;
    else
      Item(moved + size).PrevInChain = moved;
    TDatabaseInternals::RegisterHole(Db(), &Item(moved), false);
  }

  short m_Type = -1;
};

TEST_F(TFreeSpaceTest, SizeClassesFollowTheBoundsWithClass20AtBothEnds) {
  Open(4096);
  struct TCase {
    unsigned size;
    int hole;
  };
  std::vector<TCase> cases = {{0, 20},     {1, 20},     {63, 20},    {64, 0},
                              {65534, 19}, {65535, 20}, {65536, 20}, {0xFFFFFFFFu, 20}};
  for (int c = 1; c < static_cast<int>(HOLE_CLASS_OTHER); ++c) {
    cases.push_back({CLASS_BOUNDS[c] - 1, c - 1});
    cases.push_back({CLASS_BOUNDS[c], c});
  }
  for (const TCase& each : cases) EXPECT_EQ(ClassOf(each.size), each.hole) << "size " << each.size;
}

TEST_F(TFreeSpaceTest, RequestsAreRoundedUpTo64ByteUnits) {
  Open(65536);  // one hole of 65252 bytes at 284, class 19
  struct TCase {
    unsigned request;
    unsigned taken;
  };
  // A request of 0 bytes, which no caller makes, takes one unit as well.
  const TCase cases[] = {{0, 64},   {1, 64},    {28, 64},   {63, 64},      {64, 64},
                         {65, 128}, {127, 128}, {128, 128}, {10000, 10048}};
  for (const TCase& each : cases) {
    SCOPED_TRACE(each.request);
    TBaseRecord* item = TDatabaseInternals::GetHole(Db(), each.request);
    ASSERT_EQ(Db().PointerToOffset(*item), HEADER_SIZE);
    EXPECT_EQ(item->Type, TYPE_HOLE);
    EXPECT_EQ(Head(HEADER_SIZE).AllocatedSize, each.taken);
    EXPECT_EQ(Head(HEADER_SIZE).RealSize, each.taken);
    const unsigned rest = HEADER_SIZE + each.taken;
    EXPECT_EQ(Item(rest).Type, TYPE_HOLE);
    EXPECT_EQ(Head(rest).AllocatedSize, 65252 - each.taken);
    EXPECT_EQ(Item(rest).PrevInChain, HEADER_SIZE);
    EXPECT_EQ(HoleListOf(Db(), ClassOf(65252 - each.taken)), std::vector<unsigned>{rest});
    EXPECT_EQ(Header().LastItem, rest);

    // Given back, it merges with the rest into the hole the file began with.
    TDatabaseInternals::RegisterHole(Db(), item, true);
    ASSERT_EQ(ChainOf(Db()).size(), 1u);
    EXPECT_EQ(Head(HEADER_SIZE).AllocatedSize, 65252u);
    EXPECT_EQ(HoleListOf(Db(), 19), std::vector<unsigned>{HEADER_SIZE});
    ASSERT_TRUE(IsClean(Db()));
  }
}

// A hole is split only when at least 64 bytes remain: a hole 63 bytes larger than the rounded
// request is handed out whole, one 64 bytes larger leaves a 64-byte hole of class 0.
TEST_F(TFreeSpaceTest, HoleIsSplitOnlyWhenAWholeUnitRemains) {
  struct TCase {
    unsigned shift;  // bytes the hole loses to the record in front: its size is 1088 - shift
    unsigned request;
    unsigned taken;
    unsigned rest;
  };
  const TCase cases[] = {{0, 1024, 1024, 64}, {1, 1024, 1087, 0}, {0, 1025, 1088, 0}};
  for (const TCase& each : cases) {
    SCOPED_TRACE("hole " + std::to_string(1088 - each.shift) + ", request " +
                 std::to_string(each.request));
    OpenWithType(8192);
    const unsigned front = Add(m_Type, 100);
    const unsigned hole = AddBlocks({1088})[0];
    Db().EraseRecord(hole);
    if (each.shift) GrowIntoHole(front, each.shift);
    const unsigned holeStart = hole + each.shift;

    const unsigned offset = Add(m_Type, each.request);
    ASSERT_EQ(offset, holeStart);
    EXPECT_EQ(Head(offset).AllocatedSize, each.taken);
    if (each.rest) {
      EXPECT_EQ(Item(offset + each.taken).Type, TYPE_HOLE);
      EXPECT_EQ(Head(offset + each.taken).AllocatedSize, each.rest);
      EXPECT_EQ(HoleListOf(Db(), 0), std::vector<unsigned>{offset + each.taken});
    } else {
      EXPECT_NE(Item(offset + each.taken).Type, TYPE_HOLE);
      EXPECT_EQ(Item(offset + each.taken).PrevInChain, offset);
    }
    ASSERT_TRUE(IsClean(Db()));
  }
}

// Holes are erased blocks, listed head first in the order given; the search looks at four holes
// of the request's class, then takes the head of the first non-empty higher class up to 19, then
// walks class 20 whole, and grows the file last.
struct TSearchCase {
  const char* name;
  std::vector<unsigned> holes;
  unsigned request;
  int taken;  // index into holes; -1: the file grows
};

class TSearchTest : public TFreeSpaceTest, public ::testing::WithParamInterface<TSearchCase> {};

TEST_P(TSearchTest, TakesTheHoleTheBoundedSearchMeets) {
  const TSearchCase& param = GetParam();
  OpenWithType(1 << 20);
  const std::vector<unsigned> blocks = AddBlocks(param.holes);
  for (size_t i = blocks.size(); i-- > 0;) Db().EraseRecord(blocks[i]);  // the first listed last
  std::vector<unsigned> class9;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (ClassOf(param.holes[i]) == 9) class9.push_back(blocks[i]);
  ASSERT_EQ(HoleListOf(Db(), 9), class9);  // every hole entered its list at the head
  const unsigned fileSize = Header().FileSize;

  const unsigned offset = Add(m_Type, param.request);
  if (param.taken < 0) {
    EXPECT_EQ(offset, fileSize);
    EXPECT_EQ(Header().FileSize, fileSize + (1u << 20));
  } else {
    EXPECT_EQ(offset, blocks[static_cast<size_t>(param.taken)]);
    EXPECT_EQ(Header().FileSize, fileSize);
  }
}

const unsigned CLASS9[] = {1536, 1600, 1664, 1728, 1920};

INSTANTIATE_TEST_SUITE_P(
    FreeSpace, TSearchTest,
    ::testing::Values(
        TSearchCase{"FifthOfItsClassIsNotSeenSoTheFileGrows",
                    {CLASS9[0], CLASS9[1], CLASS9[2], CLASS9[3], CLASS9[4]},
                    1856,
                    -1},
        TSearchCase{"FifthOfItsClassIsNotSeenSoClass20IsSearched",
                    {CLASS9[0], CLASS9[1], CLASS9[2], CLASS9[3], CLASS9[4], 70016},
                    1856,
                    5},
        TSearchCase{
            "FifthOfItsClassIsNotSeenSoTheFirstHigherClassGivesItsHead",
            {CLASS9[0], CLASS9[1], CLASS9[2], CLASS9[3], CLASS9[4], 70016, 6144, 3072, 4096},
            1856,
            7},
        TSearchCase{"FourthOfItsClassIsSeen",
                    {CLASS9[0], CLASS9[1], CLASS9[2], CLASS9[4], CLASS9[3], 3072},
                    1856,
                    3},
        TSearchCase{"FirstFitNotBestFit", {1600, 1984, 1856, 3072}, 1856, 1},
        TSearchCase{"Class20IsWalkedWhole", {65600, 65664, 65728, 65792, 65856, 80000}, 70000, 5}),
    [](const ::testing::TestParamInfo<TSearchCase>& info) { return info.param.name; });

TEST_F(TFreeSpaceTest, GrowthMergesWithTheLastHoleAndCutsTheRequestFromItsStart) {
  OpenWithType(4096);  // the table at 284, a hole of 2660 at 1436, the last item
  const unsigned offset = Add(m_Type, 3000);
  EXPECT_EQ(offset, 1436u);
  EXPECT_EQ(Head(offset).AllocatedSize, 3008u);
  EXPECT_EQ(Header().FileSize, 8192u);
  EXPECT_EQ(Header().LastItem, 4444u);
  EXPECT_EQ(Item(4444).Type, TYPE_HOLE);
  EXPECT_EQ(Head(4444).AllocatedSize, 8192u - 4444u);
  EXPECT_EQ(HoleListOf(Db(), ClassOf(8192 - 4444)), std::vector<unsigned>{4444});
  EXPECT_EQ(ChainOf(Db()).size(), 3u);
}

// The file grows by the growth step, or by the request rounded up to 4096 when the request is
// larger. The last item is a record, so the new space starts at the old FileSize.
TEST_F(TFreeSpaceTest, GrowthAddsTheStepOrTheRequestRoundedTo4096) {
  struct TCase {
    unsigned step;
    unsigned request;
    unsigned growth;
  };
  const TCase cases[] = {{4096, 28, 4096},     {4096, 4096, 4096},   {4096, 4097, 8192},
                         {4096, 10048, 12288}, {0, 28, 4096},        {0, 4096, 4096},
                         {0, 10000, 12288},    {12288, 10048, 12288}};
  for (const TCase& each : cases) {
    SCOPED_TRACE("step " + std::to_string(each.step) + ", request " + std::to_string(each.request));
    OpenWithType(4096);
    FillTail(m_Type);
    Open(each.step);
    ASSERT_EQ(TDatabaseInternals::GetGrowSize(Db()), each.step);

    const unsigned offset = Add(m_Type, each.request);
    EXPECT_EQ(offset, 4096u);
    EXPECT_EQ(Header().FileSize, 4096 + each.growth);
    EXPECT_EQ(test::FileLength(Path()), 4096 + each.growth);
    const unsigned taken = (each.request + 63) & ~63u;
    EXPECT_EQ(Head(offset).AllocatedSize, taken);
    EXPECT_EQ(Header().LastItem, taken == each.growth ? offset : offset + taken);
    ASSERT_TRUE(IsClean(Db()));
  }
}

// OptimizeSize, through an in-place update that shrinks a record of 1024 bytes: whole units of
// the spare space go back, fewer than 64 spare bytes stay with the record.
TEST_F(TFreeSpaceTest, ShrinkingGivesBackWholeUnitsOfTheSpareSpace) {
  struct TCase {
    unsigned spare;
    unsigned kept;  // AllocatedSize after the update
  };
  const TCase cases[] = {{0, 1024}, {63, 1024}, {64, 960}, {127, 960}, {128, 896}, {200, 832}};
  for (const TCase& each : cases) {
    SCOPED_TRACE("spare " + std::to_string(each.spare));
    OpenWithType(8192);
    const unsigned record = AddBlocks({1024})[0];
    const unsigned spacer = record + 1024;
    TRecordImage image(m_Type, 1024 - each.spare, 7);
    unsigned offset = record;
    Db().UpdateRecord(&offset, image.Get());
    ASSERT_EQ(offset, record);
    EXPECT_EQ(Head(offset).RealSize, 1024 - each.spare);
    EXPECT_EQ(Head(offset).AllocatedSize, each.kept);
    const unsigned back = 1024 - each.kept;
    if (back) {
      const unsigned hole = offset + each.kept;
      EXPECT_EQ(Item(hole).Type, TYPE_HOLE);
      EXPECT_EQ(Head(hole).AllocatedSize, back);
      EXPECT_EQ(Item(hole).PrevInChain, offset);
      EXPECT_EQ(HoleListOf(Db(), ClassOf(back)), std::vector<unsigned>{hole});
      EXPECT_EQ(Item(spacer).PrevInChain, hole);
    } else {
      EXPECT_EQ(Item(spacer).PrevInChain, offset);
    }
    ASSERT_TRUE(IsClean(Db()));
  }
}

// Freeing a record between two holes leaves one hole over all three; when the last of them
// ended the file, LastItem names the merged hole.
TEST_F(TFreeSpaceTest, FreeingBetweenTwoHolesLeavesOneHole) {
  for (const bool atEnd : {false, true}) {
    SCOPED_TRACE(atEnd ? "the hole behind ends the file" : "a record follows");
    OpenWithType(8192);
    const unsigned a = Add(m_Type, 128);
    const unsigned b = Add(m_Type, 128);
    const unsigned c = Add(m_Type, 128);
    const unsigned spacer = atEnd ? 0 : Add(m_Type, 64);
    if (!atEnd) FillTail(m_Type);
    Db().EraseRecord(a);
    Db().EraseRecord(c);
    const int count = Info(m_Type).Count;

    Db().EraseRecord(b);
    EXPECT_EQ(Info(m_Type).Count, count - 1);
    EXPECT_EQ(Item(a).Type, TYPE_HOLE);
    const unsigned size = atEnd ? Header().FileSize - a : 384;
    EXPECT_EQ(Head(a).AllocatedSize, size);
    EXPECT_EQ(Head(a).RealSize, size);
    EXPECT_EQ(HoleListOf(Db(), ClassOf(size)), std::vector<unsigned>{a});
    if (atEnd)
      EXPECT_EQ(Header().LastItem, a);
    else
      EXPECT_EQ(Item(spacer).PrevInChain, a);
    ASSERT_TRUE(IsClean(Db()));
  }
}

}  // namespace
}  // namespace jxdb
