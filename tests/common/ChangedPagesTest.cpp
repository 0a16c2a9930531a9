// Finding the pages of a view that differ from its file: the pages below the committed length
// compared with the file's bytes, everything from there on with zeros, a file shorter than its
// last commit read as zeros, and a failing read reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/common/ChangedPages.h"

namespace jxdb::journal {
namespace {

constexpr uint32_t PAGE = 4096;

// A file of the bytes given, read at most maxRead bytes a call (short reads are legal).
TReadAt ReaderOf(const std::string& file, size_t maxRead = SIZE_MAX) {
  return [&file, maxRead](uint64_t offset, char* into, size_t size, int&) -> int64_t {
    if (offset >= file.size()) return 0;
    const size_t n = std::min({size, maxRead, static_cast<size_t>(file.size() - offset)});
    std::memcpy(into, file.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

TEST(ChangedPagesTest, FindsExactlyThePagesThatDiffer) {
  struct TCase {
    const char* name;
    uint64_t viewSize;
    uint64_t committed;
    uint64_t fileSize;                   // may be shorter than committed (read as zeros)
    std::vector<uint64_t> changedBytes;  // offsets of the view set to 0x5a
    std::vector<uint64_t> expected;
  };
  const TCase cases[] = {
      {"nothing written", 3 * PAGE, 3 * PAGE, 3 * PAGE, {}, {}},
      {"first and last byte of pages",
       4 * PAGE,
       4 * PAGE,
       4 * PAGE,
       {0, 2 * PAGE - 1, 4 * PAGE - 1},
       {0, PAGE, 3 * PAGE}},
      {"grown view, untouched growth", 5 * PAGE, 2 * PAGE, 2 * PAGE, {}, {}},
      {"grown view, written growth", 5 * PAGE, 2 * PAGE, 2 * PAGE, {3 * PAGE + 7}, {3 * PAGE}},
      {"page straddling the committed end",
       3 * PAGE,
       2 * PAGE + 100,
       2 * PAGE + 100,
       {2 * PAGE + 200},
       {2 * PAGE}},
      {"straddling page, file part changed",
       3 * PAGE,
       2 * PAGE + 100,
       2 * PAGE + 100,
       {2 * PAGE + 99},
       {2 * PAGE}},
      {"partial last page of the view",
       2 * PAGE + 10,
       2 * PAGE + 10,
       2 * PAGE + 10,
       {2 * PAGE + 9},
       {2 * PAGE}},
      {"file shorter than its commit", 3 * PAGE, 3 * PAGE, PAGE, {}, {PAGE}},
      {"across a read chunk",
       300 * PAGE,
       300 * PAGE,
       300 * PAGE,
       {255 * PAGE, 256 * PAGE + 1},
       {255 * PAGE, 256 * PAGE}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's bytes: a pattern, so that zeros in the view differ from it.
    std::string file(static_cast<size_t>(c.fileSize), '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(1 + i % 251);
    std::string view(static_cast<size_t>(c.viewSize), '\0');
    std::memcpy(view.data(), file.data(),
                static_cast<size_t>(std::min({c.viewSize, c.committed, c.fileSize})));
    // "file shorter than its commit": the view holds the committed bytes the file lost.
    if (c.fileSize < c.committed) std::memset(view.data() + c.fileSize, 1, PAGE);
    for (uint64_t at : c.changedBytes) view[static_cast<size_t>(at)] = 0x5a;
    for (size_t maxRead : {SIZE_MAX, size_t{1000}}) {
      std::vector<uint64_t> pages;
      ASSERT_EQ(FindChangedPages(view.data(), c.viewSize, c.committed, PAGE,
                                 ReaderOf(file, maxRead), pages),
                0);
      EXPECT_EQ(pages, c.expected) << "reads of at most " << maxRead;
    }
  }
}

TEST(ChangedPagesTest, AFailedReadIsReported) {
  const std::string view(2 * PAGE, 'x');
  const TReadAt failing = [](uint64_t, char*, size_t, int& error) -> int64_t {
    error = 5;
    return -1;
  };
  std::vector<uint64_t> pages;
  EXPECT_EQ(FindChangedPages(view.data(), view.size(), view.size(), PAGE, failing, pages), 5);
}

}  // namespace
}  // namespace jxdb::journal
