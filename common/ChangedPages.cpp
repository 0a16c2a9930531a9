#include "jxdb/common/ChangedPages.h"

#include <algorithm>
#include <cstring>

namespace jxdb::journal {

int FindChangedPages(const char* view, uint64_t viewSize, uint64_t committed, uint32_t pageSize,
                     const TReadAt& read, std::vector<uint64_t>& pages) {
  pages.clear();
  // The file is read a chunk of whole pages at a time; past its end the chunk holds zeros.
  const size_t chunkSize = std::max<size_t>(pageSize, size_t{1} << 20) / pageSize * pageSize;
  std::vector<char> chunk(chunkSize);
  for (uint64_t start = 0; start < viewSize; start += chunkSize) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunkSize, viewSize - start));
    size_t filled = 0;
    while (start + filled < committed && filled < length) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(length - filled, committed - start - filled));
      int error = 0;
      const int64_t got = read(start + filled, chunk.data() + filled, want, error);
      if (got < 0) return error;
      if (got == 0) break;  // the file is shorter than its last commit: compare with zeros
      filled += static_cast<size_t>(got);
    }
    std::memset(chunk.data() + filled, 0, length - filled);
    for (size_t at = 0; at < length; at += pageSize) {
      const size_t bytes = std::min<size_t>(pageSize, length - at);
      if (std::memcmp(view + start + at, chunk.data() + at, bytes) != 0)
        pages.push_back(start + at);
    }
  }
  return 0;
}

}  // namespace jxdb::journal
