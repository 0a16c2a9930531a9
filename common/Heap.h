// The common heap. Blocks carry their size, so Realloc can zero what it adds and any block is
// freed with the static Free. Exhausted memory raises MSG_OUT_OF_MEMORY; nothing returns null.
#pragma once
#include <cstddef>
#include <cstring>

#include "jxdb/common/Export.h"

namespace jxdb {

class JXDB_COMMON_API ZT_Heap {
 public:
  // The shared heap. It holds no state: every block knows its own size.
  static ZT_Heap& Default();

  // A block of size bytes, contents undefined.
  void* Alloc(size_t size);
  // Resizes block (null allocates); the block may move. The bytes added are undefined, or read
  // as zero after ReallocZeroed.
  void* Realloc(void* block, size_t size);
  void* ReallocZeroed(void* block, size_t size);
  // Resizes block to size bytes and keeps it where it is when the memory it already holds has
  // room for them; otherwise as Realloc. Shrinking keeps the memory, so a buffer that is filled
  // again and again grows without a heap call once it has reached its largest size;
  // GetBlockSize then gives size all the same. The block may move when it must grow. In line:
  // a builder's loop refits its buffer for every record, nearly always in place.
  void* Refit(void* block, size_t size) {
    if (block == nullptr || size > GetReservedSize(block)) return Realloc(block, size);
    std::memcpy(static_cast<char*>(block) - BLOCK_HEADER, &size, sizeof size);
    return block;
  }
  // A new block holding a copy of size bytes of data.
  void* StoreData(const void* data, size_t size);
  // Frees a block of this heap; null does nothing.
  static void Free(void* block);
  // The size that the block was allocated (or last resized) with.
  static size_t GetBlockSize(const void* block);
  // The bytes the block holds, at least GetBlockSize: more after a Refit that shrank it.
  static size_t GetReservedSize(const void* block) {
    size_t reserved;
    std::memcpy(&reserved, static_cast<const char*>(block) - BLOCK_HEADER + sizeof reserved,
                sizeof reserved);
    return reserved;
  }

  // Classic forms (common/Classic.h): Alloc, the flag ignored; Realloc, or ReallocZeroed for
  // flag 1.
  void* Alloc(size_t size, int flag);
  void* Realloc(void* block, size_t size, int flag);

  // Each block is preceded by its size and the bytes it holds (more than its size after a Refit
  // that shrank it), padded so that the user part stays 16-byte aligned.
  static constexpr size_t BLOCK_HEADER = 16;
};

}  // namespace jxdb
