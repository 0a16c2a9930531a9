// The POSIX backend of TStorage: a file descriptor and a shared mapping of the whole file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/Exception.h"
#include "common/Storage.h"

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

// Appends zeros from old up to length. Written zeros, unlike blocks reserved with fallocate,
// leave the new pages in the cache with their space accounted for: a full disk fails here, and
// the first store through the view into the range costs a plain page fault instead of the
// conversion of an unwritten extent (measured on ext4: a page costs a third, zeros included).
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

// Sets the length of the file, with the space of any added range taken. On failure the file is
// cut back to its old length and the error is returned.
int SetLength(int fd, uint64_t old, uint64_t length) {
  if (length < old) return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  if (length == old) return 0;
  int error = AppendZeros(fd, old, length);
  if (error != 0) {
    if (ftruncate(fd, static_cast<off_t>(old)) != 0) { /* the length stays as the write left it */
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

// One byte at offset: type F_WRLCK, F_RDLCK or F_UNLCK. 0 or the error.
int LockRange(int fd, short type, uint64_t offset, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LockStart(offset);
  lock.l_len = 1;
  lock.l_pid = 0;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether a lock of another open file description keeps a shared lock at offset out.
bool IsLockedElsewhere(int fd, uint64_t offset) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = LockStart(offset);
  lock.l_len = 1;
  lock.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}
#else
// Without locks of the open file description, flock (also of the open file description) holds
// the writer lock; there is no second range, so readers take no lock.
constexpr bool HAS_RANGE_LOCKS = false;
#endif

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
    m_Write = write;
    m_Path = name.GetNative();
    return true;
  }
  // Closing the descriptor, the last one of its open file description, gives up its locks.
  void Close() override {
    Unmap();
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    m_Write = false;
    m_ReadLocks = 0;
    m_WriterLocked = false;
  }
  bool IsOpen() const override { return m_Fd >= 0; }
  bool IsWritable() const override { return m_Write; }
  uint64_t GetFileSize() const override { return CurrentSize(m_Fd); }

  void Map(uint64_t size) override {
    const uint64_t old = CurrentSize(m_Fd);
    if (size != 0) {
      if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
      if (int error = SetLength(m_Fd, old, size)) RaiseErrno("pwrite", error);
    } else {
      size = old;
    }
    if (size == 0) return;
    void* start =
        mmap(nullptr, static_cast<size_t>(size), Protection(m_Write), MAP_SHARED, m_Fd, 0);
    if (start == MAP_FAILED) {
      const int error = errno;
      if (size != old && SetLength(m_Fd, size, old) != 0) { /* keep the first error */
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
  }
  char* GetStart() const override { return m_Start; }
  uint64_t GetSize() const override { return m_Start ? m_Size : 0; }

  // The view is changed only once the file has its new length and the new mapping exists: every
  // failure before leaves the old view where it was.
  void Grow(uint64_t newSize) override {
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    const uint64_t old = CurrentSize(m_Fd);
    if (int error = SetLength(m_Fd, old, newSize)) RaiseErrno("pwrite", error);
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
      if (SetLength(m_Fd, newSize, old) != 0) { /* keep the first error */
      }
      RaiseErrno("mremap", error);
    }
    m_Start = static_cast<char*>(start);
    m_Size = newSize;
    m_Window = window;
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

  void Flush() override {
    if (m_Start && msync(m_Start, static_cast<size_t>(m_Size), MS_SYNC) != 0)
      RaiseErrno("msync", errno);
    if (fsync(m_Fd) != 0) RaiseErrno("fsync", errno);
  }

 private:
  int m_Fd = -1;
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
};
}  // namespace

std::unique_ptr<TStorage> CreateSystemStorage() { return std::make_unique<TPosixStorage>(); }

}  // namespace jxdb
