/*
 * Checks the ZT_Heap block functions: allocating, copying in, resizing and freeing. Blocks know
 * their own size, which the tests read back through GetBlockSize. Failures are produced by arming
 * a fault point before the call, and each must raise MSG_OUT_OF_MEMORY.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jxdb/common/Exception.h"
#include "jxdb/common/FaultInjection.h"
#include "jxdb/common/Heap.h"

namespace jxdb {
namespace {

using fault::EPoint;

class HeapTest : public ::testing::Test {
 protected:
  // Runs even when a test stops early, so a fault left armed cannot hit an allocation of the next
  // test.
  void TearDown() override { fault::Reset(); }
  ZT_Heap& m_Heap = ZT_Heap::Default();
};

std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  // The value first wraps to zero at i = 160 (160 + 7 * 160 = 1280 = 5 * 256). The patterns used
  // here are shorter, so they hold no zero that could pass for a cleared byte.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i * 7);
  return bytes;
}

TEST_F(HeapTest, StoreDataCopiesAndTheCopyIsIndependent) {
  std::vector<unsigned char> source = Pattern(100);
  void* block = m_Heap.StoreData(source.data(), source.size());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ZT_Heap::GetBlockSize(block), 100u);
  EXPECT_EQ(std::memcmp(block, source.data(), 100), 0);
  // Changing the source must not show in the block, which proves that it holds its own copy.
  source[0] ^= 0xFF;
  EXPECT_NE(static_cast<unsigned char*>(block)[0], source[0]);
  ZT_Heap::Free(block);

  void* empty = m_Heap.StoreData(nullptr, 0);
  // Storing nothing still gives a real block of size 0 that has to be freed.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ZT_Heap::GetBlockSize(empty), 0u);
  ZT_Heap::Free(empty);
  ZT_Heap::Free(nullptr);
}

TEST_F(HeapTest, ReallocKeepsContentsAndFlagOneZeroesOnlyTheAddedBytes) {
  const std::vector<unsigned char> source = Pattern(40);
  // Grow in several steps, far enough that the block has to move at least once.
  void* block = m_Heap.StoreData(source.data(), source.size());
  size_t size = source.size();
  for (size_t grown : {size_t{41}, size_t{1000}, size_t{70000}}) {
    // Dirty fresh heap memory first, so zeros cannot come from a pristine page by luck.
    void* dirt = m_Heap.Alloc(grown, 0);
    std::memset(dirt, 0xCD, grown);
    ZT_Heap::Free(dirt);

    block = m_Heap.Realloc(block, grown, 1);
    ASSERT_EQ(ZT_Heap::GetBlockSize(block), grown);
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    ASSERT_EQ(std::memcmp(bytes, source.data(), source.size()), 0) << "grown to " << grown;
    // Starts at the previous size, so each step checks just the bytes which that step added.
    for (size_t i = size; i < grown; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << grown;
    size = grown;
  }
  // Shrinking keeps the prefix.
  block = m_Heap.Realloc(block, 10, 1);
  EXPECT_EQ(ZT_Heap::GetBlockSize(block), 10u);
  EXPECT_EQ(std::memcmp(block, source.data(), 10), 0);
  ZT_Heap::Free(block);
}

TEST_F(HeapTest, ReallocWithFlagZeroKeepsContentsAndNullAllocates) {
  const std::vector<unsigned char> source = Pattern(64);
  void* block = m_Heap.StoreData(source.data(), source.size());
  block = m_Heap.Realloc(block, 5000, 0);
  EXPECT_EQ(ZT_Heap::GetBlockSize(block), 5000u);
  EXPECT_EQ(std::memcmp(block, source.data(), source.size()), 0);
  ZT_Heap::Free(block);

  void* fresh = m_Heap.Realloc(nullptr, 32, 1);
  ASSERT_EQ(ZT_Heap::GetBlockSize(fresh), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char*>(fresh)[i], 0);
  ZT_Heap::Free(fresh);
}

TEST_F(HeapTest, BlocksAreAlignedForAnyFieldType) {
  // Odd sizes show that alignment does not depend on the size asked for.
  for (size_t size : {1u, 3u, 17u, 100u}) {
    void* block = m_Heap.Alloc(size, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    ZT_Heap::Free(block);
  }
}

// Each way into the heap raises MSG_OUT_OF_MEMORY when the allocation fails, and a failed
// Realloc leaves the block as it was.
TEST_F(HeapTest, ExhaustedMemoryRaisesAndLeavesTheBlockIntact) {
  const std::vector<unsigned char> source = Pattern(48);
  void* block = m_Heap.StoreData(source.data(), source.size());

  auto expectOutOfMemory = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY);
    }
    EXPECT_TRUE(fault::Fired(EPoint::ALLOCATION));
  };
  // The count of 1 makes the next allocation fail; the point is armed anew before each call.
  fault::Arm(EPoint::ALLOCATION, 1);
  expectOutOfMemory([&] { m_Heap.Alloc(10, 0); });
  fault::Arm(EPoint::ALLOCATION, 1);
  expectOutOfMemory([&] { m_Heap.StoreData(source.data(), source.size()); });
  fault::Arm(EPoint::ALLOCATION, 1);
  // The result is not assigned, since block must remain valid and is checked and freed below.
  expectOutOfMemory([&] { m_Heap.Realloc(block, 100000, 1); });

  EXPECT_EQ(ZT_Heap::GetBlockSize(block), source.size());
  EXPECT_EQ(std::memcmp(block, source.data(), source.size()), 0);
  ZT_Heap::Free(block);

  // A size the block header cannot be added to fails the same way, without the seam.
  fault::Reset();
  try {
    // Adding a header larger than 4 bytes overflows size_t: with 16 bytes the sum would wrap to
    // 11, and a tiny block would pass for a huge one.
    m_Heap.Alloc(SIZE_MAX - 4, 0);
    ADD_FAILURE() << "no exception";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_OUT_OF_MEMORY);
  }
}

}  // namespace
}  // namespace jxdb
