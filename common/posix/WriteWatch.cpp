#include "jxdb/common/posix/WriteWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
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
  // The scan itself must be there too: a kernel with the watch but without the scan is no use.
  std::vector<uint64_t> none;
  if (Scan(nullptr, 0, false, &none) != 0) {
    Stop();
    return false;
  }
  return true;
}

void TWriteWatch::Stop() {
  if (m_Fault >= 0) close(m_Fault);
  if (m_PageMap >= 0) close(m_PageMap);
  m_Fault = m_PageMap = -1;
}

int TWriteWatch::Watch(char* start, uint64_t bytes) {
  if (m_Fault < 0 || getpid() != m_Process) return EPERM;
  if (bytes == 0) return 0;
  struct uffdio_register range = {};
  range.range.start = reinterpret_cast<uintptr_t>(start);
  range.range.len = bytes;
  range.mode = REGISTER_MODE_WP;
  while (ioctl(m_Fault, UFFDIO_REGISTER, &range) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int TWriteWatch::Written(const char* start, uint64_t bytes, std::vector<uint64_t>& offsets) const {
  return Scan(start, bytes, false, &offsets);
}

int TWriteWatch::Protect(const char* start, uint64_t bytes) const {
  return Scan(start, bytes, true, nullptr);
}

// One walk of the page map over the range, REGIONS at a time. The protecting walk passes a
// vector too, so that only the pages the filter matches are protected: without one the kernel
// protects every page it meets.
int TWriteWatch::Scan(const char* start, uint64_t bytes, bool protect,
                      std::vector<uint64_t>* offsets) const {
  // In a forked child the page map open here is still the parent's.
  if (m_Fault < 0 || getpid() != m_Process) return EPERM;
  TPageRegion regions[REGIONS];
  const uint64_t base = reinterpret_cast<uintptr_t>(start);
  const uint64_t end = base + bytes;
  uint64_t at = base;
  do {
    TScanArg arg = {};
    arg.Size = sizeof arg;
    arg.Flags = SCAN_CHECK_WPASYNC | (protect ? SCAN_WP_MATCHING : 0);
    arg.Start = at;
    arg.End = end;
    arg.Vec = reinterpret_cast<uintptr_t>(regions);
    arg.VecLen = REGIONS;
    // Written: not protected, and no longer the file's page or the zero page; present or
    // swapped, since a page never touched counts as not protected too.
    arg.CategoryMask = PAGE_IS_WRITTEN | PAGE_IS_FILE | PAGE_IS_PFNZERO;
    arg.CategoryInverted = PAGE_IS_FILE | PAGE_IS_PFNZERO;
    arg.CategoryAnyofMask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
    arg.ReturnMask = PAGE_IS_WRITTEN;
    const int found = ioctl(m_PageMap, PAGEMAP_SCAN, &arg);
    if (found < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; offsets && i < found; ++i)
      for (uint64_t page = regions[i].Start; page < regions[i].End; page += PAGE)
        offsets->push_back(page - base);
    if (arg.WalkEnd <= at && at < end) return EIO;  // no progress
    at = arg.WalkEnd;
  } while (at < end);
  return 0;
}

#else

bool TWriteWatch::Start() { return false; }
void TWriteWatch::Stop() {}
int TWriteWatch::Watch(char*, uint64_t) { return ENOSYS; }
int TWriteWatch::Written(const char*, uint64_t, std::vector<uint64_t>&) const { return ENOSYS; }
int TWriteWatch::Protect(const char*, uint64_t) const { return ENOSYS; }
int TWriteWatch::Scan(const char*, uint64_t, bool, std::vector<uint64_t>*) const { return ENOSYS; }

#endif

}  // namespace jxdb::posix
