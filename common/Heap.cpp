/*
 * Puts a 16-byte header before each block and hands out the address behind it. Allocating and
 * resizing both end in Allocate, which writes the header or raises; Free and GetBlockSize step
 * back through HeaderOf, so they need an address that this heap gave out.
 */
#include "jxdb/common/Heap.h"

#include <cstdlib>
#include <cstring>

#include "jxdb/common/Exception.h"
#include "jxdb/common/FaultInjection.h"

namespace jxdb {
namespace {
constexpr size_t BLOCK_HEADER = ZT_Heap::BLOCK_HEADER;
static_assert(2 * sizeof(size_t) <= BLOCK_HEADER, "the header holds the size and the reserve");

unsigned char* HeaderOf(const void* block) {
  return static_cast<unsigned char*>(const_cast<void*>(block)) - BLOCK_HEADER;
}
void* Allocate(void* header, size_t size) {
  // Keeps the sum with the header from wrapping: the largest size_t less 7, plus 16, would come to
  // 8 bytes.
  if (size > static_cast<size_t>(-1) - BLOCK_HEADER || JXDB_FAULT_POINT(ALLOCATION))
    ThrowMessage(MSG_OUT_OF_MEMORY, std::to_string(size) + " bytes");
  // A failed realloc leaves the old block intact, so the caller still owns it when the next line
  // raises.
  void* raw = header ? std::realloc(header, size + BLOCK_HEADER) : std::malloc(size + BLOCK_HEADER);
  if (raw == nullptr) ThrowMessage(MSG_OUT_OF_MEMORY, std::to_string(size) + " bytes");
  std::memcpy(raw, &size, sizeof size);
  // The reserve becomes size again, dropping spare room a Refit had kept.
  std::memcpy(static_cast<unsigned char*>(raw) + sizeof size, &size, sizeof size);
  return static_cast<unsigned char*>(raw) + BLOCK_HEADER;
}
}  // namespace

ZT_Heap& ZT_Heap::Default() {
  static ZT_Heap heap;  // stateless: a name for the process heap
  return heap;
}

void* ZT_Heap::Alloc(size_t size) { return Allocate(nullptr, size); }

void* ZT_Heap::Realloc(void* block, size_t size) {
  return Allocate(block ? HeaderOf(block) : nullptr, size);
}

void* ZT_Heap::ReallocZeroed(void* block, size_t size) {
  // Read before Realloc, which may free the old block. Growing 40 bytes to 100 clears bytes 40 to
  // 99.
  size_t old = block ? GetBlockSize(block) : 0;
  void* moved = Realloc(block, size);
  if (size > old) std::memset(static_cast<char*>(moved) + old, 0, size - old);
  return moved;
}

void* ZT_Heap::Alloc(size_t size, int) { return Alloc(size); }

void* ZT_Heap::Realloc(void* block, size_t size, int flag) {
  return flag == 1 ? ReallocZeroed(block, size) : Realloc(block, size);
}

void* ZT_Heap::StoreData(const void* data, size_t size) {
  void* block = Allocate(nullptr, size);
  if (size) std::memcpy(block, data, size);
  return block;
}

void ZT_Heap::Free(void* block) {
  if (block) std::free(HeaderOf(block));
}

size_t ZT_Heap::GetBlockSize(const void* block) {
  size_t size;
  std::memcpy(&size, HeaderOf(block), sizeof size);
  return size;
}

}  // namespace jxdb
