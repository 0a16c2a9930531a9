/*
 * Moves whole files between disk and memory with POSIX calls, reporting failure as false plus a
 * text. Loading accepts only regular files within the size limit. Both writers loop until every
 * byte is out, then sync and close, and count a failure of either as a failed write; one replaces
 * its target by a rename, the other writes straight into it.
 */
#include "FileImage.h"

#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jxdb::tool {

namespace {

// The largest size a 32-bit number can hold, 4294967295 bytes, so a file of exactly 4 GiB is
// already refused.
constexpr uint64_t MAX_DATABASE_FILE = 0xFFFFFFFFull;

// Reads errno, so it must be called before close or unlink, which may overwrite it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked: if 60 of 100 are taken, the next round sends the
// remaining 40. An interrupted call is repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

bool TFileImage::LoadOrReport(const std::string& path) {
  std::string error;
  if (Load(path, error)) return true;
  PrintError(error);
  return false;
}

bool TFileImage::Load(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = SystemError("cannot open", path);
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file: " + path;
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > MAX_DATABASE_FILE) {
    error = path + " is larger than a database file can be (4 GiB)";
    ::close(fd);
    return false;
  }
  // Read to the end rather than trusting the size: the file may change while it is read.
  m_Bytes.clear();
  m_Bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = SystemError("cannot read", path);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    m_Bytes.insert(m_Bytes.end(), buffer, buffer + got);
    // Checked again on each block, because the file may have grown since fstat.
    if (m_Bytes.size() > MAX_DATABASE_FILE) {
      error = path + " is larger than a database file can be (4 GiB)";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

bool WriteFileAtomically(const std::string& path, const char* data, size_t size,
                         std::string& error) {
  struct stat info;
  mode_t mode = 0644;
  if (::stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
  // Kept in the target's directory because rename cannot cross file systems.
  std::string temporary = path + ".tmp-jxdb";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = SystemError("cannot create", temporary);
    return false;
  }
  // Synced before the rename, so that path is not switched to data that has yet to reach the disk.
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  if (!ok) error = SystemError("cannot write", temporary);
  // Closing can report a late write error; the test of ok keeps an earlier message from being
  // replaced.
  if (::close(fd) != 0 && ok) {
    error = SystemError("cannot write", temporary);
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = SystemError("cannot replace", path);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

bool CopyFile(const std::string& from, const std::string& to, bool overwrite, std::string& error) {
  TFileImage image;
  // The source is fully in memory before the target is opened, so an unreadable source leaves the
  // target untouched even when overwriting.
  if (!image.Load(from, error)) return false;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(to.c_str(), flags, 0644);
  if (fd < 0) {
    error = SystemError("cannot create", to);
    return false;
  }
  bool ok = WriteAll(fd, image.Data(), image.Size()) && ::fsync(fd) == 0;
  if (!ok) error = SystemError("cannot write", to);
  if (::close(fd) != 0 && ok) {
    error = SystemError("cannot write", to);
    ok = false;
  }
  return ok;
}

}  // namespace jxdb::tool
