// The POSIX backend of the file and mapping seam.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Exception.h"
#include "common/Platform.h"

namespace jxdb::platform {
namespace {
[[noreturn]] void RaiseErrno(const char* what, int error) {
  ThrowMessage(MSG_FILE_ERROR, std::string(what) + ": " + std::strerror(error));
}

uint64_t CurrentSize(THandle handle) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) RaiseErrno("fstat", errno);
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
}  // namespace

bool FileExists(const TFileName& name) {
  struct stat st;
  return stat(name.GetNative().c_str(), &st) == 0;
}

bool RemoveFile(const TFileName& name) { return unlink(name.GetNative().c_str()) == 0; }

THandle OpenFile(const TFileName& name, bool write, bool create, std::string& reason) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = open(name.GetNative().c_str(), flags, 0666);
  if (fd < 0) {
    reason = std::strerror(errno);
    return INVALID_HANDLE;
  }
  return fd;
}

void CloseFile(THandle handle) { close(static_cast<int>(handle)); }

uint64_t GetFileSize(THandle handle) { return CurrentSize(handle); }

TView MapFile(THandle handle, bool write, uint64_t size) {
  int fd = static_cast<int>(handle);
  uint64_t old = CurrentSize(handle);
  if (size != 0) {
    if (!write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (int error = SetLength(fd, old, size)) RaiseErrno("pwrite", error);
  } else {
    size = old;
  }
  TView view;
  view.Size = size;
  if (size == 0) return view;
  void* start = mmap(nullptr, static_cast<size_t>(size), Protection(write), MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) {
    int error = errno;
    if (size != old && SetLength(fd, size, old) != 0) { /* keep the first error */
    }
    RaiseErrno("mmap", error);
  }
  view.Start = static_cast<char*>(start);
  return view;
}

void UnmapFile(TView& view) {
  if (view.Start) munmap(view.Start, static_cast<size_t>(std::max(view.Window, view.Size)));
  view = TView{};
}

void ResizeFile(THandle handle, TView& view, bool write, uint64_t newSize) {
  int fd = static_cast<int>(handle);
  if (!write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
  uint64_t old = CurrentSize(handle);
  if (int error = SetLength(fd, old, newSize)) RaiseErrno("pwrite", error);
  const uint64_t mapped = std::max(view.Window, view.Size);
  if (view.Start && newSize <= mapped) {
    // The file grew into address space the view already has: the view stays where it is.
    view.Size = newSize;
    return;
  }
  // A window wider than the file: pages behind the file's end are mapped but never touched.
  uint64_t window = WindowFor(newSize);
  void* start = MAP_FAILED;
  for (;;) {
#ifdef __linux__
    // mremap keeps the pages already mapped and moves the view only when it must.
    start = view.Start
                ? mremap(view.Start, static_cast<size_t>(mapped), static_cast<size_t>(window),
                         MREMAP_MAYMOVE)
                : mmap(nullptr, static_cast<size_t>(window), Protection(write), MAP_SHARED, fd, 0);
#else
    start = mmap(nullptr, static_cast<size_t>(window), Protection(write), MAP_SHARED, fd, 0);
    if (start != MAP_FAILED && view.Start) munmap(view.Start, static_cast<size_t>(mapped));
#endif
    if (start != MAP_FAILED || window == newSize) break;
    window = newSize;  // no room for the wide window (a limit on address space): the file alone
  }
  if (start == MAP_FAILED) {
    int error = errno;
    if (SetLength(fd, newSize, old) != 0) { /* keep the first error */
    }
    RaiseErrno("mremap", error);
  }
  view.Start = static_cast<char*>(start);
  view.Size = newSize;
  view.Window = window;
}

void FlushView(THandle handle, const TView& view) {
  if (view.Start && msync(view.Start, static_cast<size_t>(view.Size), MS_SYNC) != 0)
    RaiseErrno("msync", errno);
  if (fsync(static_cast<int>(handle)) != 0) RaiseErrno("fsync", errno);
}

}  // namespace jxdb::platform
