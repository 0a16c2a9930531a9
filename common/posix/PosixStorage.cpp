// The POSIX backend of TStorage: a file descriptor and a shared mapping of the whole file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/common/Storage.h"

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
    return true;
  }
  void Close() override {
    Unmap();
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    m_Write = false;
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

  // The address space stays mapped: the pages behind the new end are never touched, and a later
  // growth takes them up again without moving the view.
  void Shrink(uint64_t newSize) override {
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (!m_Start || newSize == 0 || newSize > m_Size)
      ThrowMessage(MSG_FILE_ERROR, "a shrink to " + std::to_string(newSize) + " of a view of " +
                                       std::to_string(m_Size) + " bytes");
    if (ftruncate(m_Fd, static_cast<off_t>(newSize)) != 0) RaiseErrno("ftruncate", errno);
    m_Window = std::max(m_Window, m_Size);
    m_Size = newSize;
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
};
}  // namespace

std::unique_ptr<TStorage> CreateSystemStorage() { return std::make_unique<TPosixStorage>(); }

}  // namespace jxdb
