// The POSIX backend of TStorage: a file descriptor and a shared mapping of the whole file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/common/ChangedPages.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/Storage.h"
#include "jxdb/common/posix/WriteWatch.h"

namespace jxdb {
namespace {
[[noreturn]] void RaiseErrno(const char* what, int error) {
  ThrowMessage(MSG_FILE_ERROR, std::string(what) + ": " + std::strerror(error));
}

uint64_t CurrentSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) RaiseErrno("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

// Appends zeros from old up to length: the new pages come into the page cache by large writes,
// with their space accounted for, so that a full disk fails here and the first store through the
// view into the range costs a plain page fault.
int AppendZeros(int fd, uint64_t old, uint64_t length) {
  static const char zeros[4096] = {};
  constexpr int PIECES = 256;  // 1 MiB per call
  iovec pieces[PIECES];
  while (old < length) {
    int count = 0;
    uint64_t at = old;
    for (; count < PIECES && at < length; ++count) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, length - at));
      pieces[count].iov_base = const_cast<char*>(zeros);
      pieces[count].iov_len = piece;
      at += piece;
    }
    const ssize_t written = pwritev(fd, pieces, count, static_cast<off_t>(old));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    old += static_cast<uint64_t>(written);
  }
  return 0;
}

// How growth provisions the pages it adds (a file system's answer, found at open).
enum EGrowth {
  // fallocate takes the blocks (a full disk fails in the call), then the zeros are written into
  // them. File systems that keep the reserved range as unwritten extents with no page in the
  // cache (ext4, xfs) make a store through the view into it take a fault, a read of zeros and a
  // page_mkwrite for every 4 KiB page: storing 192-byte records through a view grown in 1 MiB
  // steps measured 153 ns a record so on ext4 (Linux 6.18), 35 with zeros alone, 23 with zeros
  // written into reserved blocks (no delayed-allocation reservation per page).
  GROWTH_RESERVE_AND_ZERO,
  // fallocate alone: the file system allocates the pages zeroed in the cache itself (tmpfs), so
  // nothing is left for zeros to do.
  GROWTH_RESERVE,
  // Zeros alone, whose write fails on a full disk itself: where fallocate is refused (a file
  // system without it, an old kernel) or unknown (systems other than Linux).
  GROWTH_ZEROS,
};

EGrowth GrowthFor(int fd) {
#ifdef __linux__
  struct statfs st;
  if (fstatfs(fd, &st) == 0 && st.f_type == TMPFS_MAGIC) return GROWTH_RESERVE;
  return GROWTH_RESERVE_AND_ZERO;
#else
  (void)fd;
  return GROWTH_ZEROS;
#endif
}

// Whether fallocate's error says only that this file system or kernel has no such call.
bool ReserveUnsupported(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Sets the length of the file, with the space of any added range taken (growth says how; it
// falls back to zeros for good when fallocate is refused). On failure the file is cut back to
// its old length, which also gives back blocks that a failed fallocate took, and the error is
// returned.
int SetLength(int fd, uint64_t old, uint64_t length, EGrowth& growth) {
  if (length < old) return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  if (length == old) return 0;
  // Past the file-size limit both fallocate and a write raise SIGXFSZ: refused here first.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      length > limit.rlim_cur)
    return EFBIG;
  int error = 0;
#ifdef __linux__
  if (growth != GROWTH_ZEROS) {
    int reserved;
    do {
      reserved = fallocate(fd, 0, static_cast<off_t>(old), static_cast<off_t>(length - old));
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && ReserveUnsupported(errno))
      growth = GROWTH_ZEROS;
    else if (reserved != 0)
      error = errno;
  }
#endif
  if (error == 0 && growth != GROWTH_RESERVE) error = AppendZeros(fd, old, length);
  if (error != 0) {
    if (ftruncate(fd, static_cast<off_t>(old)) != 0) { /* the length stays as the call left it */
    }
    return error;
  }
  return 0;
}

// The address space a growing view takes: on 64-bit systems 4 GiB at once, as far as a database
// file's 32-bit offsets reach, so that the view need not move again; elsewhere just the file.
uint64_t WindowFor(uint64_t size) {
  constexpr uint64_t WIDE_WINDOW = uint64_t{1} << 32;
  if (sizeof(size_t) < 8 || size > WIDE_WINDOW) return size;
  return WIDE_WINDOW;
}

int Protection(bool write) { return write ? PROT_READ | PROT_WRITE : PROT_READ; }

// The most private copies a watched journaled view keeps between commits: 64 MiB. Memory then
// exceeds the file's by a bound that does not grow with the file, while the pages a busy writer
// stores into commit after commit (tens of MiB in the benchmarks) stay copies that cost no
// copy-on-write fault again. The test builds keep 64 pages, so that their tests pass it often.
uint64_t KeptCopiesLimit() {
#ifdef JXDB_FAULT_INJECTION
  return uint64_t{64} << 12;
#else
  return uint64_t{64} << 20;
#endif
}

// Whether the file system refuses locks altogether (some network file systems): the file is
// then used unlocked, as it was before locks were asked for.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

#ifdef F_OFD_SETLK
// Locks of the open file description: a close of another descriptor of the file anywhere in
// the process leaves them alone, two opens of the file conflict even in one process, and a
// forked child shares its parent's. Offsets beyond a 32-bit off_t are folded below 2 GiB: the
// locks are advisory here, so any range that no one else uses serves.
constexpr bool HAS_RANGE_LOCKS = true;

off_t LockStart(uint64_t offset) {
  if (sizeof(off_t) >= 8) return static_cast<off_t>(offset);
  return static_cast<off_t>(0x7FFFFF00 + (offset - WRITER_LOCK_OFFSET));
}

// The lock of type (F_WRLCK, F_RDLCK or F_UNLCK) on the one byte at offset.
struct flock OneByteLock(short type, uint64_t offset) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LockStart(offset);
  lock.l_len = 1;
  lock.l_pid = 0;  // open file description locks require it
  return lock;
}

// Takes or gives up the lock of type on the one byte at offset. 0 or the error.
int LockRange(int fd, short type, uint64_t offset, bool wait) {
  struct flock lock = OneByteLock(type, offset);
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether a lock of another open file description keeps a shared lock at offset out.
bool IsLockedElsewhere(int fd, uint64_t offset) {
  struct flock lock = OneByteLock(F_RDLCK, offset);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}
#else
// Without locks of the open file description, flock (also of the open file description) holds
// the writer lock; there is no second range, so readers take no lock.
constexpr bool HAS_RANGE_LOCKS = false;
#endif

// --- Helpers of the journaled mode ----------------------------------------------------------
constexpr uint64_t PAGE = journal::LOG_PAGE_SIZE;

// Stores zeros over bytes that are not all zero already: a page only read costs no copy.
void ZeroUnlessZero(char* bytes, uint64_t size) {
  for (uint64_t at = 0; at < size;) {
    const uint64_t piece =
        std::min<uint64_t>(PAGE - (reinterpret_cast<uintptr_t>(bytes + at) % PAGE), size - at);
    char* start = bytes + at;
    if (std::any_of(start, start + piece, [](char c) { return c != 0; }))
      std::memset(start, 0, static_cast<size_t>(piece));
    at += piece;
  }
}

uint64_t RoundUpToPage(uint64_t size) { return (size + PAGE - 1) & ~(PAGE - 1); }

// Whether the error means the disk (or the file-size limit) has no room.
bool IsNoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Writes all of data at offset; 0 or the error.
int WriteAt(int fd, const char* data, uint64_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t done = pwrite(fd, data, static_cast<size_t>(size), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    if (done == 0) return ENOSPC;
    data += done;
    size -= static_cast<uint64_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return 0;
}

namespace posix {
// The whole contents of the file open at fd; false when it cannot be read.
bool ReadAll(int fd, std::vector<char>& bytes) {
  // Read straight into a buffer of the file's length, and on to the end should it have grown.
  struct stat st;
  bytes.clear();
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.resize(static_cast<size_t>(st.st_size));
  uint64_t at = 0;
  for (;;) {
    if (at == bytes.size()) bytes.resize(bytes.size() + (size_t{1} << 16));
    const ssize_t got = pread(fd, bytes.data() + at, bytes.size() - static_cast<size_t>(at),
                              static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    at += static_cast<uint64_t>(got);
  }
  bytes.resize(static_cast<size_t>(at));
  return true;
}
}  // namespace posix

int SyncFile(int fd) {
#ifdef __linux__
  return fdatasync(fd) == 0 ? 0 : errno;
#else
  return fsync(fd) == 0 ? 0 : errno;
#endif
}

// Syncs the directory that holds path, so that a file created in it survives a power cut.
void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(directory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The database file and its log, as the journal (common/Journal.h) uses them; the log's
// descriptor is this object's.
class TPosixCommitFiles final : public journal::TCommitFiles {
 public:
  TPosixCommitFiles(int database, int log) : m_Fds{database, log} {}
  ~TPosixCommitFiles() override { close(m_Fds[LOG]); }
  TPosixCommitFiles(const TPosixCommitFiles&) = delete;
  TPosixCommitFiles& operator=(const TPosixCommitFiles&) = delete;
  int Write(EFile file, const char* data, uint64_t size, uint64_t offset) override {
    return WriteAt(m_Fds[file], data, size, offset);
  }
  // pwritev, IOV_MAX pieces a call; a short write goes on where it stopped.
  int WriteGathered(EFile file, const TPiece* pieces, size_t count, uint64_t offset) override {
    constexpr size_t MAX_PIECES = std::min<size_t>(IOV_MAX, 1024);
    iovec vectors[MAX_PIECES];
    size_t next = 0;
    uint64_t skip = 0;  // bytes of pieces[next] already written
    while (next < count) {
      size_t used = 0;
      for (size_t i = next; i < count && used < MAX_PIECES; ++i, ++used) {
        const uint64_t from = i == next ? skip : 0;
        vectors[used].iov_base = const_cast<char*>(pieces[i].Data + from);
        vectors[used].iov_len = static_cast<size_t>(pieces[i].Size - from);
      }
      ssize_t done =
          pwritev(m_Fds[file], vectors, static_cast<int>(used), static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return errno;
      if (done == 0) return ENOSPC;
      offset += static_cast<uint64_t>(done);
      while (done > 0 && next < count) {
        const uint64_t left = pieces[next].Size - skip;
        if (static_cast<uint64_t>(done) < left) {
          skip += static_cast<uint64_t>(done);
          done = 0;
        } else {
          done -= static_cast<ssize_t>(left);
          ++next;
          skip = 0;
        }
      }
      while (next < count && pieces[next].Size == 0) ++next;
    }
    return 0;
  }
  int SetLength(EFile file, uint64_t length) override {
    return ftruncate(m_Fds[file], static_cast<off_t>(length)) == 0 ? 0 : errno;
  }
  // fdatasync where there is one: it writes the metadata the data needs (a new length too).
  int Sync(EFile file) override { return SyncFile(m_Fds[file]); }
  int GetLength(EFile file, uint64_t& length) override {
    struct stat st;
    if (fstat(m_Fds[file], &st) != 0) return errno;
    length = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  int ReadAll(EFile file, std::vector<char>& bytes) override {
    return posix::ReadAll(m_Fds[file], bytes) ? 0 : errno;
  }
  int ReadAt(EFile file, char* into, size_t size, uint64_t offset) override {
    std::memset(into, 0, size);
    for (size_t at = 0; at < size;) {
      const ssize_t got = pread(m_Fds[file], into + at, size - at, static_cast<off_t>(offset + at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) break;  // the end of the file: zeros from here
      at += static_cast<size_t>(got);
    }
    return 0;
  }
  // A write past the file-size limit would raise SIGXFSZ: the limit is checked first. Then the
  // blocks are taken (the length kept), so that a full disk fails here rather than in the write.
  int Reserve(EFile file, uint64_t length) override {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        length > limit.rlim_cur)
      return EFBIG;
#ifdef __linux__
    uint64_t now = 0;
    if (GetLength(file, now) == 0 && length > now &&
        fallocate(m_Fds[file], FALLOC_FL_KEEP_SIZE, static_cast<off_t>(now),
                  static_cast<off_t>(length - now)) != 0 &&
        IsNoRoom(errno))
      return errno;
#endif
    return 0;
  }
  bool IsNoRoom(int error) const override { return ::jxdb::IsNoRoom(error); }
  std::string Describe(int error) const override { return std::strerror(error); }

 private:
  int m_Fds[2];
};

class TPosixStorage final : public TStorage {
 public:
  ~TPosixStorage() override { Close(); }

  bool Exists(const TFileName& name) const override {
    struct stat st;
    return stat(name.GetNative().c_str(), &st) == 0;
  }
  bool Remove(const TFileName& name) override { return unlink(name.GetNative().c_str()) == 0; }

  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = open(name.GetNative().c_str(), flags, 0666);
    if (fd < 0) {
      reason = std::strerror(errno);
      return false;
    }
    m_Fd = fd;
    m_Growth = GrowthFor(fd);
    m_Opener = getpid();
    m_Write = write;
    m_Path = name.GetNative();
    return true;
  }
  // Closing the descriptor, the last one of its open file description, gives up its locks.
  void Close() override {
    Unmap();
    if (m_PagemapFd >= 0) close(m_PagemapFd);
    m_PagemapFd = -1;
    m_Watch.Stop();
    m_Journaled = m_FindPages = m_Watching = false;
    m_KeepPages.clear();
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    m_Write = false;
    m_ReadLocks = 0;
    m_WriterLocked = false;
  }
  bool IsOpen() const override { return m_Fd >= 0; }
  bool IsWritable() const override { return m_Write; }
  bool IsInherited() const override { return m_Fd >= 0 && getpid() != m_Opener; }
  void TakeOver() override { m_Opener = getpid(); }
  uint64_t GetFileSize() const override { return CurrentSize(m_Fd); }

  void Map(uint64_t size) override {
    if (m_Journaled) return MapPrivate(size);
    const uint64_t old = CurrentSize(m_Fd);
    if (size != 0) {
      if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
      if (int error = SetLength(m_Fd, old, size, m_Growth)) RaiseErrno("grow", error);
    } else {
      size = old;
    }
    if (size == 0) return;
    void* start =
        mmap(nullptr, static_cast<size_t>(size), Protection(m_Write), MAP_SHARED, m_Fd, 0);
    if (start == MAP_FAILED) {
      const int error = errno;
      if (size != old && SetLength(m_Fd, size, old, m_Growth) != 0) { /* keep the first error */
      }
      RaiseErrno("mmap", error);
    }
    m_Start = static_cast<char*>(start);
    m_Size = size;
    m_Window = 0;
  }
  void Unmap() override {
    if (m_Start) munmap(m_Start, static_cast<size_t>(std::max(m_Window, m_Size)));
    m_Start = nullptr;
    m_Size = m_Window = 0;
    m_Kept.clear();
    m_KeptPages = 0;
    m_MapAfresh = false;
  }
  char* GetStart() const override { return m_Start; }
  uint64_t GetSize() const override { return m_Start ? m_Size : 0; }

  // The view is changed only once the file has its new length and the new mapping exists: every
  // failure before leaves the old view where it was.
  void Grow(uint64_t newSize) override {
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (m_Journaled) return GrowPrivate(newSize);
    const uint64_t old = CurrentSize(m_Fd);
    if (int error = SetLength(m_Fd, old, newSize, m_Growth)) RaiseErrno("grow", error);
    const uint64_t mapped = std::max(m_Window, m_Size);
    if (m_Start && newSize <= mapped) {
      // The file grew into address space the view already has: the view stays where it is.
      m_Size = newSize;
      return;
    }
    // A window wider than the file: pages behind the file's end are mapped but never touched.
    uint64_t window = WindowFor(newSize);
    void* start = MAP_FAILED;
    for (;;) {
#ifdef __linux__
      // mremap keeps the pages already mapped and moves the view only when it must; when it
      // fails, the old mapping is untouched.
      start = m_Start ? mremap(m_Start, static_cast<size_t>(mapped), static_cast<size_t>(window),
                               MREMAP_MAYMOVE)
                      : mmap(nullptr, static_cast<size_t>(window), Protection(m_Write), MAP_SHARED,
                             m_Fd, 0);
#else
      start = mmap(nullptr, static_cast<size_t>(window), Protection(m_Write), MAP_SHARED, m_Fd, 0);
      if (start != MAP_FAILED && m_Start) munmap(m_Start, static_cast<size_t>(mapped));
#endif
      if (start != MAP_FAILED || window == newSize) break;
      window = newSize;  // no room for the wide window (a limit on address space): the file alone
    }
    if (start == MAP_FAILED) {
      const int error = errno;
      if (SetLength(m_Fd, newSize, old, m_Growth) != 0) { /* keep the first error */
      }
      RaiseErrno("mremap", error);
    }
    m_Start = static_cast<char*>(start);
    m_Size = newSize;
    m_Window = window;
  }

  // The address space stays mapped: the pages behind the new end are never touched, and a later
  // growth takes them up again without moving the view.
  void Shrink(uint64_t newSize) override {
    CheckShrink(newSize);
    if (m_Journaled) {
      m_Size = newSize;  // the next commit cuts the file; a rollback gives the length back
      return;
    }
    if (ftruncate(m_Fd, static_cast<off_t>(newSize)) != 0) RaiseErrno("ftruncate", errno);
    m_Window = std::max(m_Window, m_Size);
    m_Size = newSize;
  }

  bool TryLockWriter() override {
#if defined(F_OFD_SETLK)
    const int error = LockRange(m_Fd, F_WRLCK, WRITER_LOCK_OFFSET, false);
#else
    const int error = flock(m_Fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
#endif
    m_WriterLocked = error == 0;
    if (error == 0 || LocksUnsupported(error)) return true;
    if (error == EAGAIN || error == EACCES || error == EWOULDBLOCK) return false;
    RaiseErrno("lock", error);
  }
  bool IsWriterElsewhere() const override {
#if defined(F_OFD_SETLK)
    return IsLockedElsewhere(m_Fd, WRITER_LOCK_OFFSET);
#else
    // A shared flock of a second description conflicts with the writer's exclusive one.
    if (m_WriterLocked) return false;
    const int probe = open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    const bool held = flock(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(probe);
    return held;
#endif
  }
  void LockForReading() override {
    if (HAS_RANGE_LOCKS && m_ReadLocks++ == 0) {
#if defined(F_OFD_SETLK)
      const int error = LockRange(m_Fd, F_RDLCK, COMMIT_LOCK_OFFSET, true);
      if (error != 0 && !LocksUnsupported(error)) {
        m_ReadLocks = 0;
        RaiseErrno("lock", error);
      }
#endif
    }
  }
  void UnlockForReading() override {
    if (HAS_RANGE_LOCKS && m_ReadLocks > 0 && --m_ReadLocks == 0) {
#if defined(F_OFD_SETLK)
      LockRange(m_Fd, F_UNLCK, COMMIT_LOCK_OFFSET, false);
#endif
    }
  }

  void LockForCommit() override {
#ifdef F_OFD_SETLK
    LockRange(m_Fd, F_WRLCK, COMMIT_LOCK_OFFSET, true);
#endif
  }
  void UnlockForCommit() override {
#ifdef F_OFD_SETLK
    LockRange(m_Fd, F_UNLCK, COMMIT_LOCK_OFFSET, false);
#endif
  }

  // --- Snapshots ----------------------------------------------------------------------------
  // The file's part copy-on-write, the rest anonymous zeros, in one reserved range.
  bool MapCopy(uint64_t length, uint64_t fileBytes) override {
    Unmap();
    if (length == 0) return true;
    const uint64_t fileLength = CurrentSize(m_Fd);
    fileBytes = std::min({fileBytes, fileLength, length});
    const uint64_t whole = RoundUpToPage(length);
    // Address space for the copy to grow into (GrowCopy) is reserved behind it.
    const uint64_t window = std::max(WindowFor(length), whole);
    void* start = mmap(nullptr, static_cast<size_t>(window), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) RaiseErrno("mmap", errno);
    char* base = static_cast<char*>(start);
    const uint64_t filePart = RoundUpToPage(fileBytes);
    if (mmap(base, static_cast<size_t>(whole), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED ||
        (filePart != 0 && mmap(base, static_cast<size_t>(filePart), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_FIXED, m_Fd, 0) == MAP_FAILED)) {
      const int error = errno;
      munmap(base, static_cast<size_t>(window));
      RaiseErrno("mmap", error);
    }
    m_Start = base;
    m_Size = length;
    m_Window = window;
    // The file's bytes behind fileBytes in its last page are not the snapshot's.
    const uint64_t partEnd = std::min(filePart, length);
    if (fileBytes < fileLength && partEnd > fileBytes)
      std::memset(base + fileBytes, 0, static_cast<size_t>(partEnd - fileBytes));
    return true;
  }
  void SealCopy() override {
    if (m_Start && mprotect(m_Start, static_cast<size_t>(RoundUpToPage(m_Size)), PROT_READ) != 0)
      RaiseErrno("mprotect", errno);
  }
  // Zeros behind the copy's end, in its last page and in address space reserved behind it.
  bool GrowCopy(uint64_t newLength) override {
    if (!m_Start || newLength < m_Size || RoundUpToPage(newLength) > m_Window) return false;
    const uint64_t mapped = RoundUpToPage(m_Size);
    const uint64_t whole = RoundUpToPage(newLength);
    if (whole > mapped && mprotect(m_Start + mapped, static_cast<size_t>(whole - mapped),
                                   PROT_READ | PROT_WRITE) != 0)
      RaiseErrno("mprotect", errno);
    const uint64_t tail = std::min(mapped, newLength);
    if (tail > m_Size) ZeroUnlessZero(m_Start + m_Size, tail - m_Size);
    m_Size = newLength;
    return true;
  }
  bool UnsealCopy() override {
    if (m_Start &&
        mprotect(m_Start, static_cast<size_t>(RoundUpToPage(m_Size)), PROT_READ | PROT_WRITE) != 0)
      RaiseErrno("mprotect", errno);
    return true;
  }
  bool Claim(uint64_t offset) override {
#if defined(F_OFD_SETLK)
    if (sizeof(off_t) >= 8) return LockRange(m_Fd, F_RDLCK, offset, false) == 0;
#endif
    (void)offset;
    return false;
  }
  void Unclaim(uint64_t offset) override {
#if defined(F_OFD_SETLK)
    if (sizeof(off_t) >= 8) LockRange(m_Fd, F_UNLCK, offset, false);
#endif
    (void)offset;
  }
  bool IsClaimed(uint64_t offset, uint64_t length) const override {
#if defined(F_OFD_SETLK)
    if (sizeof(off_t) < 8) return false;
    struct flock lock = OneByteLock(F_WRLCK, offset);
    lock.l_len = static_cast<off_t>(length);
    if (fcntl(m_Fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
#else
    (void)offset;
    (void)length;
    return false;
#endif
  }
  void KeepPrivate(const std::vector<uint64_t>& pages) override { m_KeepPages = pages; }

  // --- The log and the private view -------------------------------------------------------
  std::unique_ptr<journal::TCommitFiles> OpenLog(const TFileName& log, bool write, bool create,
                                                 std::string& reason) override {
    const std::string& path = log.GetNative();
    const bool existed = !create || access(path.c_str(), F_OK) == 0;
    // Without waiting for a writer, should the name be a FIFO: only a regular file is a log.
    const int fd =
        open(path.c_str(),
             (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
    if (fd < 0) {
      reason = std::strerror(errno);
      return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      close(fd);
      reason = "not a regular file";
      return nullptr;
    }
    if (!existed) SyncDirectoryOf(path);
    return std::make_unique<TPosixCommitFiles>(m_Fd, fd);
  }

  bool MakeViewPrivate(EWrittenPages way) override {
    if (sysconf(_SC_PAGESIZE) != static_cast<long>(PAGE)) return false;
    m_FindPages = m_Watching = false;
    if (way == WRITTEN_PAGES_WATCHED) m_Watching = m_Watch.Start();
    if (way != WRITTEN_PAGES_COMPARED && !m_Watching) OpenPageMap();
    m_Journaled = true;
    return true;
  }
  void FindWrittenPages(std::vector<uint64_t>& pages) override { pages = WrittenPages(); }
  // The watch reports stores, the page map private copies (every kept page among them).
  bool FindsPagesByComparing() const override { return !m_Watching && !m_FindPages; }
  // The file's length may change under a mapping: the commit reads the view itself.
  const char* BeginCommit(const std::vector<uint64_t>&) override { return m_Start; }
  // After a commit that reached the file, the private copies are let go or kept (the watch);
  // a commit that failed leaves the view as it is, its changes and copies in place.
  void EndCommit(const std::vector<uint64_t>& pages, journal::ECommitStep step) override {
    if (step != journal::COMMIT_DONE) return;
    const uint64_t length = m_Size;
    const uint64_t oldFilePart = RoundUpToPage(m_Committed);
    const uint64_t newFilePart = RoundUpToPage(length);
    // The pages the file lacks keep their bytes through any drop of copies below.
    if (m_Watching) {
      KeepCopies(pages, length);
    } else if (m_MapAfresh) {
      MapFileAfresh(newFilePart);
    } else {
      DropCopies(pages, oldFilePart, newFilePart);
    }
    m_Committed = m_Extent = length;
  }
  void DiscardChanges() override {
    if (!m_Journaled || !m_Start) ThrowMessage(MSG_FILE_ERROR, "nothing to roll back");
    const uint64_t committed = RoundUpToPage(m_Committed);
    const uint64_t mapped = RoundUpToPage(m_Size);
    // The file's pages again, private copies dropped; what lay beyond the file, reserved only.
    MapFileAfresh(committed, false);  // the journal gives the kept pages their bytes
    if (mapped > committed &&
        mmap(m_Start + committed, mapped - committed, PROT_NONE,
             MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED)
      LoseView("mmap", errno);
    m_Size = m_Extent = m_Committed;
  }

  void Flush() override {
    if (m_Journaled) return;  // the journal commits a private view
    if (m_Start && msync(m_Start, static_cast<size_t>(m_Size), MS_SYNC) != 0)
      RaiseErrno("msync", errno);
    if (fsync(m_Fd) != 0) RaiseErrno("fsync", errno);
  }

 private:
  // A private view of the file in address space reserved for the whole window: the file's pages
  // copy-on-write, the bytes beyond it anonymous zeros, the rest reserved without access.
  void MapPrivate(uint64_t size) {
    const uint64_t length = CurrentSize(m_Fd);
    if (size == 0) size = length;
    if (size == 0) return;
    const uint64_t window = std::max(WindowFor(size), RoundUpToPage(size));
    void* start = mmap(nullptr, static_cast<size_t>(window), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) RaiseErrno("mmap", errno);
    char* base = static_cast<char*>(start);
    const uint64_t filePart = RoundUpToPage(length);
    const uint64_t whole = RoundUpToPage(size);
    if ((filePart != 0 && mmap(base, filePart, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                               m_Fd, 0) == MAP_FAILED) ||
        (whole > filePart && mmap(base + filePart, whole - filePart, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)) {
      const int error = errno;
      munmap(base, static_cast<size_t>(window));
      RaiseErrno("mmap", error);
    }
    m_Start = base;
    m_Size = size;
    m_Window = window;
    m_Committed = length;
    m_Extent = std::max(size, length);
    WatchNew(base, whole);
  }

  // Growth of a private view: anonymous zeros in the reserved window; the file is untouched.
  // Bytes that a shrink since the last commit cut off read as zero again, as a cut file's do:
  // they are stored as zeros, so that the commit writes them.
  void GrowPrivate(uint64_t newSize) {
    if (!m_Start) return MapPrivate(newSize);
    if (newSize > m_Window)
      ThrowMessage(MSG_FILE_ERROR, "the journaled view has no address space to grow into");
    const uint64_t mapped = RoundUpToPage(m_Extent);
    const uint64_t whole = RoundUpToPage(newSize);
    if (whole > mapped) {
      if (mmap(m_Start + mapped, whole - mapped, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        RaiseErrno("mmap", errno);
      WatchNew(m_Start + mapped, whole - mapped);
    }
    // Bytes behind the old end in its last page may be the file's old ones too (a cut the
    // journal has not made yet keeps them in the file): growth reads zeros there as well.
    const uint64_t stale = std::min(newSize, std::max(m_Extent, RoundUpToPage(m_Size)));
    if (stale > m_Size) ZeroUnlessZero(m_Start + m_Size, stale - m_Size);
    m_Size = newSize;
    m_Extent = std::max(m_Extent, newSize);
  }

  // The bytes of the kept pages below length, one after the other.
  std::vector<char> SaveKeptPages(uint64_t length) const {
    std::vector<char> bytes;
    for (uint64_t offset : m_KeepPages) {
      if (offset >= length) break;
      bytes.insert(bytes.end(), m_Start + offset, m_Start + offset + PAGE);
    }
    return bytes;
  }
  void RestoreKeptPages(const std::vector<char>& bytes, uint64_t length) {
    size_t at = 0;
    for (uint64_t offset : m_KeepPages) {
      if (offset >= length) break;
      std::memcpy(m_Start + offset, bytes.data() + at, PAGE);
      at += PAGE;
    }
  }

  [[noreturn]] void LoseView(const char* what, int error) {
    Unmap();
    RaiseErrno(what, error);
  }

  // The page map of this process, opened again in a forked child (the one it inherits is its
  // parent's). Without one the pages are found by comparing with the file.
  void OpenPageMap() {
#ifdef __linux__
    if (m_PagemapFd >= 0) close(m_PagemapFd);
    m_PagemapFd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    m_PagemapProcess = getpid();
    m_FindPages = m_PagemapFd >= 0;
#endif
  }

  // A range of the view mapped anew is watched; where the system refuses, the rest of the open
  // finds the written pages without the watch.
  void WatchNew(char* start, uint64_t bytes) {
    if (m_Watching && m_Watch.Watch(start, bytes) != 0) LoseWatch();
  }

  // The watch failed (a forked child's mappings lose it, for one): the page map, or comparing,
  // finds the written pages from now on. The page map's rule reports every kept copy too (a page
  // that no longer maps the file: more than was written, which is safe), but its way of dropping
  // the copies would lose a kept anonymous range inside the file part, which would then read as
  // zeros: the next commit maps the view afresh from the file instead.
  void LoseWatch() {
    m_Watch.Stop();
    m_Watching = false;
    OpenPageMap();
    m_MapAfresh = true;
  }

  // Maps the first bytes of the view (page-aligned, the file holding them) from the file again:
  // every private copy there is dropped and the pages read the file.
  void MapFileAfresh(uint64_t bytes, bool keepKept = true) {
    // The pages the file lacks (KeepPrivate) keep their bytes, stored back before the watch
    // starts again: no store of them is reported as a change.
    const std::vector<char> kept = keepKept ? SaveKeptPages(bytes) : std::vector<char>();
    if (bytes != 0 && mmap(m_Start, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_FIXED, m_Fd, 0) == MAP_FAILED)
      LoseView("mmap", errno);
    if (keepKept) RestoreKeptPages(kept, bytes);
    m_Kept.clear();
    m_KeptPages = 0;
    m_MapAfresh = false;
    WatchNew(m_Start, bytes);
  }

  // After a commit with the watch: the pages it wrote are protected and kept as they are, so
  // the next store into one costs no copy and the next commit finds it. The copies are counted
  // (a page once, however often kept); past KeptCopiesLimit() they are all dropped.
  void KeepCopies(const std::vector<uint64_t>& pages, uint64_t length) {
    const uint64_t bytes = RoundUpToPage(length);
    if (m_Watch.Protect(m_Start, bytes) != 0) {
      LoseWatch();
      return MapFileAfresh(bytes);
    }
    const size_t viewPages = static_cast<size_t>(bytes / PAGE);
    for (size_t page = viewPages; page < m_Kept.size(); ++page) m_KeptPages -= m_Kept[page];
    m_Kept.resize(viewPages, false);
    for (const uint64_t offset : pages) {
      const size_t page = static_cast<size_t>(offset / PAGE);
      if (page < viewPages && !m_Kept[page]) {
        m_Kept[page] = true;
        ++m_KeptPages;
      }
    }
    if (m_KeptPages * PAGE > KeptCopiesLimit()) MapFileAfresh(bytes);
  }

  // The pages of the view written since the last commit, as offsets: those the watch reports as
  // stored into; without it those the page map reports as private copies (or, past the file, as
  // touched at all); without either, those whose bytes differ from the file's.
  std::vector<uint64_t> WrittenPages() {
    std::vector<uint64_t> written;
    if (m_Watching) {
      if (m_Watch.Written(m_Start, RoundUpToPage(m_Size), written) == 0) return written;
      written.clear();
      LoseWatch();
    }
#ifdef __linux__
    if (m_FindPages && getpid() != m_PagemapProcess) OpenPageMap();
#endif
    if (!m_FindPages) {
      const int fd = m_Fd;
      const journal::TReadAt read = [fd](uint64_t offset, char* into, size_t size, int& error) {
        const ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
        if (got < 0) error = errno;
        return static_cast<int64_t>(got);
      };
      if (int error = journal::FindChangedPages(m_Start, m_Size, m_Committed, PAGE, read, written))
        RaiseErrno("reading the file", error);
      return written;
    }
#ifdef __linux__
    const uint64_t pages = RoundUpToPage(m_Size) / PAGE;
    const uint64_t filePages = RoundUpToPage(m_Committed) / PAGE;
    std::vector<uint64_t> entries(static_cast<size_t>(pages));
    const off_t at =
        static_cast<off_t>(reinterpret_cast<uintptr_t>(m_Start) / PAGE * sizeof(uint64_t));
    const size_t bytes = entries.size() * sizeof(uint64_t);
    if (pread(m_PagemapFd, entries.data(), bytes, at) != static_cast<ssize_t>(bytes))
      RaiseErrno("reading /proc/self/pagemap", errno ? errno : EIO);
    for (uint64_t page = 0; page < pages; ++page) {
      const uint64_t entry = entries[page];
      const bool present = (entry >> 63) & 1;
      const bool swapped = (entry >> 62) & 1;
      const bool filePage = (entry >> 61) & 1;
      if (swapped || (present && (page >= filePages || !filePage))) written.push_back(page * PAGE);
    }
#endif
    return written;
  }

  // After a commit without the watch: the private copies dropped, so memory does not double:
  // the written pages of the file read the file again; what lay beyond the file maps the file's
  // new pages, at the same start.
  void DropCopies(const std::vector<uint64_t>& pages, uint64_t oldFilePart, uint64_t newFilePart) {
    // The pages the file lacks keep their bytes (KeepPrivate).
    const std::vector<char> kept = SaveKeptPages(newFilePart);
    if (newFilePart > oldFilePart &&
        mmap(m_Start + oldFilePart, newFilePart - oldFilePart, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_FIXED, m_Fd, static_cast<off_t>(oldFilePart)) == MAP_FAILED)
      LoseView("mmap", errno);
    // Where the page map finds the written pages, every page of the file part is let go, the
    // pages only read as well: the page map's walk then meets just the pages touched since, so a
    // commit costs what it touched rather than what the view has ever mapped (a page read again
    // costs a fault that finds it in the cache).
    if (m_FindPages && oldFilePart != 0 &&
        madvise(m_Start, static_cast<size_t>(oldFilePart), MADV_DONTNEED) != 0)
      LoseView("madvise", errno);
    for (size_t i = 0; !m_FindPages && i < pages.size() && pages[i] < oldFilePart;) {
      size_t end = i + 1;  // a run of adjacent pages in one call
      while (end < pages.size() && pages[end] < oldFilePart && pages[end] == pages[end - 1] + PAGE)
        ++end;
      if (madvise(m_Start + pages[i], static_cast<size_t>(pages[end - 1] + PAGE - pages[i]),
                  MADV_DONTNEED) != 0)
        LoseView("madvise", errno);
      i = end;
    }
    RestoreKeptPages(kept, newFilePart);
  }

  int m_Fd = -1;
  EGrowth m_Growth = GROWTH_ZEROS;  // how Grow provisions the pages it adds
  pid_t m_Opener = 0;               // the process that opened the file
  bool m_Write = false;
  char* m_Start = nullptr;
  uint64_t m_Size = 0;
  // Bytes of address space mapped at m_Start, at least m_Size: the file grows into them without
  // the view moving. 0 when exactly m_Size is mapped.
  uint64_t m_Window = 0;
  // LockForReading calls not yet paired: the shared lock is held while this is above 0.
  int m_ReadLocks = 0;
  bool m_WriterLocked = false;
  std::string m_Path;
  // The private view: the system's page map, the file's length at the last commit (the pages
  // compared with the file's where the page map is not asked).
  bool m_Journaled = false;
  bool m_FindPages = false;
  int m_PagemapFd = -1;
  pid_t m_PagemapProcess = 0;  // the process whose page map m_PagemapFd reads
  // The watch on stores (WRITTEN_PAGES_WATCHED where the system has one), and the pages of the
  // view it keeps as protected private copies between commits: a bit a page, and their count.
  ::jxdb::posix::TWriteWatch m_Watch;
  bool m_Watching = false;
  std::vector<bool> m_Kept;
  uint64_t m_KeptPages = 0;
  // The watch was lost with copies kept: the next commit maps the view afresh from the file.
  bool m_MapAfresh = false;
  uint64_t m_Committed = 0;
  // The most bytes the view held since the last commit (at least m_Committed): bytes between
  // m_Size and it are stale, and zeroed when the view grows over them again.
  uint64_t m_Extent = 0;
  // The pages the file lacks (KeepPrivate).
  std::vector<uint64_t> m_KeepPages;
};
}  // namespace

std::unique_ptr<TStorage> CreateSystemStorage() { return std::make_unique<TPosixStorage>(); }

}  // namespace jxdb
