// FastCopyEx copies length bytes; the source comes first. Overlapping ranges are allowed.
#pragma once
#include <cstddef>
#include <cstring>

namespace jxdb {
inline void FastCopyEx(const void* source, void* destination, size_t length) {
  if (length) std::memmove(destination, source, length);
}
}  // namespace jxdb
