// Owning handles for the blocks of the common heap that the libraries hand out (GetRecordCopy,
// LoadVarData): each frees its block with ZT_Heap::Free, the common library's own, whichever
// module the handle lives in.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "jxdb/common/Heap.h"

namespace jxdb {

struct THeapFree {
  void operator()(const void* block) const noexcept { ZT_Heap::Free(const_cast<void*>(block)); }
};

// A block of the common heap seen as a T; null for none.
template <class T>
using THeapPtr = std::unique_ptr<T, THeapFree>;

// A block of the common heap with the number of bytes it holds for its user (which may be less
// than the block's size). Empty: no block, size 0.
class THeapBuffer {
 public:
  THeapBuffer() = default;
  // Takes block (null for none) holding size bytes. REQUIRES: block is of the common heap.
  THeapBuffer(void* block, size_t size)
      : m_Block(static_cast<char*>(block)), m_Size(block != nullptr ? size : 0) {}

  const char* Data() const { return m_Block.get(); }
  char* Data() { return m_Block.get(); }
  size_t Size() const { return m_Size; }
  bool IsEmpty() const { return m_Size == 0; }
  explicit operator bool() const { return m_Block != nullptr; }
  std::string_view View() const { return std::string_view(m_Block.get(), m_Size); }
  // Gives up the block, which the caller then frees with ZT_Heap::Free; the buffer is empty.
  void* Release() {
    m_Size = 0;
    return m_Block.release();
  }

 private:
  THeapPtr<char> m_Block;
  size_t m_Size = 0;
};

}  // namespace jxdb
