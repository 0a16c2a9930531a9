// The pages of a journaled database's private view that differ from its file: how a commit
// finds what to write where the system cannot say which pages of the view were written. It
// compares instead of tracking, so the stores of the write path cost nothing extra and a host's
// writes through pointers need no declaring; the price is one read of the committed file per
// commit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "jxdb/common/Export.h"

namespace jxdb::journal {

// Reads size bytes of the file at offset into into; returns the bytes read (fewer only at the
// end of the file) or -1 with the system's error code in error.
using TReadAt = std::function<int64_t(uint64_t offset, char* into, size_t size, int& error)>;

// The offsets (multiples of pageSize, ascending) of the pages of view, viewSize bytes long,
// whose bytes differ from what the file holds: the file's bytes below committed (its length at
// the last commit) and zeros from there on. Returns 0 or the error of a failed read (pages then
// holds nothing useful). REQUIRES: pageSize a power of two.
JXDB_COMMON_API int FindChangedPages(const char* view, uint64_t viewSize, uint64_t committed,
                                     uint32_t pageSize, const TReadAt& read,
                                     std::vector<uint64_t>& pages);

}  // namespace jxdb::journal
