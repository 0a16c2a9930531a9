// The POSIX backend of the file and mapping seam.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Sets the length of the file, with real blocks behind any added range. On failure the file is
// cut back to its old length and the error is returned.
int SetLength(int fd, uint64_t old, uint64_t length) {
  if (length < old) return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  if (length == old) return 0;
  int error = posix_fallocate(fd, static_cast<off_t>(old), static_cast<off_t>(length - old));
  if (error != 0) {
    if (ftruncate(fd, static_cast<off_t>(old)) != 0) { /* the length stays as fallocate left it */ }
    return error;
  }
  return 0;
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
    if (int error = SetLength(fd, old, size)) RaiseErrno("posix_fallocate", error);
  } else {
    size = old;
  }
  TView view;
  view.Size = size;
  if (size == 0) return view;
  void* start = mmap(nullptr, static_cast<size_t>(size), Protection(write), MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) {
    int error = errno;
    if (size != old && SetLength(fd, size, old) != 0) { /* keep the first error */ }
    RaiseErrno("mmap", error);
  }
  view.Start = static_cast<char*>(start);
  return view;
}

void UnmapFile(TView& view) {
  if (view.Start) munmap(view.Start, static_cast<size_t>(view.Size));
  view = TView{};
}

void ResizeFile(THandle handle, TView& view, bool write, uint64_t newSize) {
  int fd = static_cast<int>(handle);
  if (!write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
  uint64_t old = CurrentSize(handle);
  if (int error = SetLength(fd, old, newSize)) RaiseErrno("posix_fallocate", error);
#ifdef __linux__
  // mremap keeps the pages already mapped and moves the view only when it must.
  void* start = view.Start
                    ? mremap(view.Start, static_cast<size_t>(view.Size), static_cast<size_t>(newSize),
                             MREMAP_MAYMOVE)
                    : mmap(nullptr, static_cast<size_t>(newSize), Protection(write), MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) {
    int error = errno;
    if (SetLength(fd, newSize, old) != 0) { /* keep the first error */ }
    RaiseErrno("mremap", error);
  }
#else
  UnmapFile(view);
  void* start = mmap(nullptr, static_cast<size_t>(newSize), Protection(write), MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) {
    int error = errno;
    if (SetLength(fd, newSize, old) != 0) { /* keep the first error */ }
    RaiseErrno("mmap", error);
  }
#endif
  view.Start = static_cast<char*>(start);
  view.Size = newSize;
}

void FlushView(THandle handle, const TView& view) {
  if (view.Start && msync(view.Start, static_cast<size_t>(view.Size), MS_SYNC) != 0)
    RaiseErrno("msync", errno);
  if (fsync(static_cast<int>(handle)) != 0) RaiseErrno("fsync", errno);
}

}  // namespace jxdb::platform
