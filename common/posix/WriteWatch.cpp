#include "jxdb/common/posix/WriteWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

namespace jxdb::posix {

#if defined(__linux__) && defined(SYS_userfaultfd)
namespace {
// Kernel interfaces newer than some distributions' headers; they are stable ABI, so they are
// written out here rather than taken from <linux/fs.h>.
constexpr uint64_t FEATURE_WP_ASYNC = uint64_t{1} << 15;
constexpr int USER_MODE_ONLY = 1;
constexpr uint64_t REGISTER_MODE_WP = uint64_t{1} << 1;

struct TScanArg {
  uint64_t Size;
  uint64_t Flags;
  uint64_t Start;
  uint64_t End;
  uint64_t WalkEnd;
  uint64_t Vec;
  uint64_t VecLen;
  uint64_t MaxPages;
  uint64_t CategoryInverted;
  uint64_t CategoryMask;
  uint64_t CategoryAnyofMask;
  uint64_t ReturnMask;
};
struct TPageRegion {
  uint64_t Start;
  uint64_t End;
  uint64_t Categories;
};
static_assert(sizeof(TScanArg) == 96 && sizeof(TPageRegion) == 24, "the kernel's layout");

const unsigned long PAGEMAP_SCAN = _IOWR('f', 16, TScanArg);
constexpr uint64_t SCAN_WP_MATCHING = 1 << 0;
constexpr uint64_t SCAN_CHECK_WPASYNC = 1 << 1;
constexpr uint64_t PAGE_IS_WRITTEN = 1 << 1;
constexpr uint64_t PAGE_IS_FILE = 1 << 2;
constexpr uint64_t PAGE_IS_PRESENT = 1 << 3;
constexpr uint64_t PAGE_IS_SWAPPED = 1 << 4;
constexpr uint64_t PAGE_IS_PFNZERO = 1 << 5;

constexpr uint64_t PAGE = 4096;
constexpr size_t REGIONS = 512;  // regions a scan returns at most before it goes on
}  // namespace

bool TWriteWatch::Start() {
  if (sysconf(_SC_PAGESIZE) != static_cast<long>(PAGE)) return false;
  const int fault =
      static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | USER_MODE_ONLY));
  if (fault < 0) return false;
  // Asynchronous write protection alone: markers for unpopulated pages would fill the page
  // tables over every watched range, and each scan would then walk all of it.
  struct uffdio_api api = {};
  api.api = UFFD_API;
  api.features = FEATURE_WP_ASYNC;
  const int pageMap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (ioctl(fault, UFFDIO_API, &api) != 0 || (api.features & FEATURE_WP_ASYNC) == 0 ||
      pageMap < 0) {
    close(fault);
    if (pageMap >= 0) close(pageMap);
    return false;
  }
  m_Fault = fault;
  m_PageMap = pageMap;
  m_Process = getpid();
  // The scan must be there too, and take the watch: a page watched and walked.
  void* page = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::vector<TRun> runs;
  const bool works = page != MAP_FAILED && Watch(static_cast<char*>(page), PAGE) == 0 &&
                     Walk(static_cast<const char*>(page), PAGE, TOUCHED, &runs) == 0;
  if (page != MAP_FAILED) munmap(page, PAGE);
  if (!works) Stop();
  return works;
}

void TWriteWatch::Stop() {
  if (m_Fault >= 0) close(m_Fault);
  if (m_PageMap >= 0) close(m_PageMap);
  m_Fault = m_PageMap = -1;
}

int TWriteWatch::Watch(char* start, uint64_t bytes) {
  if (m_Fault < 0 || getpid() != m_Process) return EPERM;
  if (bytes == 0) return 0;
  // A huge page is protected and reported whole: one store would make all its pages written.
  madvise(start, static_cast<size_t>(bytes), MADV_NOHUGEPAGE);
  struct uffdio_register range = {};
  range.range.start = reinterpret_cast<uintptr_t>(start);
  range.range.len = bytes;
  range.mode = REGISTER_MODE_WP;
  while (ioctl(m_Fault, UFFDIO_REGISTER, &range) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Written pages are found in two walks: the pages touched since they were last protected
// (present or swapped, and not protected: a page never touched counts as not protected too),
// which is cheap; then, over those alone, the ones that are no longer the file's page or the
// zero page, a test the kernel makes page by page at a far higher price.
int TWriteWatch::Written(const char* start, uint64_t bytes, std::vector<uint64_t>& offsets) const {
  std::vector<TRun> touched;
  if (int error = Walk(start, bytes, TOUCHED, &touched)) return error;
  const uint64_t base = reinterpret_cast<uintptr_t>(start);
  std::vector<TRun> written;
  for (size_t i = 0; i < touched.size();) {
    // Runs close together in one walk: a walk costs about as much as testing 32 pages.
    size_t last = i;
    while (last + 1 < touched.size() && touched[last + 1].Start - touched[last].End < 32 * PAGE)
      ++last;
    const uint64_t from = touched[i].Start;
    if (int error = Walk(start + (from - base), touched[last].End - from, WRITTEN, &written))
      return error;
    i = last + 1;
  }
  for (const TRun& run : written)
    for (uint64_t page = run.Start; page < run.End; page += PAGE) offsets.push_back(page - base);
  return 0;
}

// Every page touched is protected, the pages only read too: the next walk of the touched pages
// then meets just those touched since.
int TWriteWatch::Protect(const char* start, uint64_t bytes) const {
  return Walk(start, bytes, PROTECT_TOUCHED, nullptr);
}

// One walk of the page map over the range, REGIONS at a time, appending the matching runs to
// runs (merged with the last one where they meet). A protecting walk passes a vector too, so
// that only the pages the filter matches are protected: without one the kernel protects every
// page it meets.
int TWriteWatch::Walk(const char* start, uint64_t bytes, EWalk walk,
                      std::vector<TRun>* runs) const {
  // In a forked child the page map open here is still the parent's.
  if (m_Fault < 0 || getpid() != m_Process) return EPERM;
  TPageRegion regions[REGIONS];
  const uint64_t end = reinterpret_cast<uintptr_t>(start) + bytes;
  uint64_t at = reinterpret_cast<uintptr_t>(start);
  while (at < end) {
    TScanArg arg = {};
    arg.Size = sizeof arg;
    arg.Flags = SCAN_CHECK_WPASYNC | (walk == PROTECT_TOUCHED ? SCAN_WP_MATCHING : 0);
    arg.Start = at;
    arg.End = end;
    arg.Vec = reinterpret_cast<uintptr_t>(regions);
    arg.VecLen = REGIONS;
    arg.CategoryMask = PAGE_IS_WRITTEN;
    arg.CategoryAnyofMask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
    if (walk == WRITTEN) {
      arg.CategoryMask |= PAGE_IS_FILE | PAGE_IS_PFNZERO;
      arg.CategoryInverted = PAGE_IS_FILE | PAGE_IS_PFNZERO;
    }
    arg.ReturnMask = PAGE_IS_WRITTEN;
    const int found = ioctl(m_PageMap, PAGEMAP_SCAN, &arg);
    if (found < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; runs && i < found; ++i) {
      if (!runs->empty() && runs->back().End == regions[i].Start)
        runs->back().End = regions[i].End;
      else
        runs->push_back(TRun{regions[i].Start, regions[i].End});
    }
    if (arg.WalkEnd <= at) return EIO;  // no progress
    at = arg.WalkEnd;
  }
  return 0;
}

#else

bool TWriteWatch::Start() { return false; }
void TWriteWatch::Stop() {}
int TWriteWatch::Watch(char*, uint64_t) { return ENOSYS; }
int TWriteWatch::Written(const char*, uint64_t, std::vector<uint64_t>&) const { return ENOSYS; }
int TWriteWatch::Protect(const char*, uint64_t) const { return ENOSYS; }
int TWriteWatch::Walk(const char*, uint64_t, EWalk, std::vector<TRun>*) const { return ENOSYS; }

#endif

}  // namespace jxdb::posix
