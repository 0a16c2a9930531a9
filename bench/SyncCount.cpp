// The calls a program defines come before the C library's for every shared library it loads, so
// LMDB's and SQLite's syncs, and jxdb's, pass through here. A write to a file opened with O_DSYNC
// or O_SYNC waits for the disk as a sync does (LMDB writes its meta page that way after the
// fdatasync of its data pages): it counts as one.
#include "SyncCount.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<uint64_t> g_Syncs{0};

// The descriptors open with O_DSYNC or O_SYNC (O_SYNC includes O_DSYNC's bit).
constexpr int MAX_FD = 4096;
std::atomic<bool> g_Synced[MAX_FD];

// The C library's own form of the call name.
template <typename TCall>
TCall Next(const char* name) {
  return reinterpret_cast<TCall>(dlsym(RTLD_NEXT, name));
}

int Opened(int fd, int flags) {
  if (fd >= 0 && fd < MAX_FD) g_Synced[fd].store((flags & O_DSYNC) != 0);
  return fd;
}

void Wrote(int fd, ssize_t written) {
  if (written >= 0 && fd >= 0 && fd < MAX_FD && g_Synced[fd].load()) ++g_Syncs;
}

mode_t ModeOf(int flags, va_list& rest) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

}  // namespace

namespace jxdb::bench {

uint64_t SyncsSoFar() { return g_Syncs.load(); }

}  // namespace jxdb::bench

extern "C" {

int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  ++g_Syncs;
  return next(fd);
}

int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  ++g_Syncs;
  return next(fd);
}

int msync(void* start, size_t length, int flags) {
  static const auto next = Next<int (*)(void*, size_t, int)>("msync");
  if (flags & MS_SYNC) ++g_Syncs;
  return next(start, length, flags);
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  static const auto next = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if (flags & SYNC_FILE_RANGE_WAIT_AFTER) ++g_Syncs;
  return next(fd, offset, bytes, flags);
}

int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = ModeOf(flags, rest);
  va_end(rest);
  return Opened(next(path, flags, mode), flags);
}

int open64(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = ModeOf(flags, rest);
  va_end(rest);
  return Opened(next(path, flags, mode), flags);
}

int openat(int directory, const char* path, int flags, ...) {
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = ModeOf(flags, rest);
  va_end(rest);
  return Opened(next(directory, path, flags, mode), flags);
}

ssize_t write(int fd, const void* data, size_t bytes) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = next(fd, data, bytes);
  Wrote(fd, written);
  return written;
}

ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t written = next(fd, data, bytes, offset);
  Wrote(fd, written);
  return written;
}

ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const ssize_t written = next(fd, data, bytes, offset);
  Wrote(fd, written);
  return written;
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  const ssize_t written = next(fd, pieces, count, offset);
  Wrote(fd, written);
  return written;
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
  const ssize_t written = next(fd, pieces, count, offset);
  Wrote(fd, written);
  return written;
}

}  // extern "C"
