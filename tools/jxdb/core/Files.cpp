#include "core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Output.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/JournalControl.h"
#include "jxdb/common/Snapshot.h"
#include "jxdb/common/Storage.h"

namespace jxdb::tool {

namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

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

TReadLock::TReadLock(const std::string& path) : m_Storage(CreateSystemStorage()) {
  std::string reason;
  if (!m_Storage->Open(TFileName(path.c_str()), false, false, reason)) return;
  // Where readers take snapshots (claims), a reader's database sees one commit without this
  // lock, and commits need not wait for it.
  if (m_Storage->Claim(journal::ClaimOffset(0, 0))) {
    m_Storage->Close();
    return;
  }
  try {
    m_Storage->LockForReading();
  } catch (const TException&) {
    m_Storage->Close();  // read unlocked, as the tool did before there were locks
  }
}

TReadLock::~TReadLock() {
  if (m_Storage->IsOpen()) m_Storage->UnlockForReading();
}

bool LoadImage(const std::string& path, TFileImage& image, std::string& error) {
  TReadLock lock(path);
  return image.Load(path, error);
}

bool LoadSnapshotImage(const std::string& path, TFileImage& image, std::string& error) {
  if (!image.Load(path, error)) return false;
  if (!FileExists(journal::LogPath(path))) return true;  // no journal: the file is its state
  try {
    image.Bytes() = ReadWholeFileLocked(TFileName(path.c_str()));
  } catch (const TException& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool LoadSnapshotImage(const std::string& path, TFileImage& image) {
  std::string error;
  if (LoadSnapshotImage(path, image, error)) return true;
  PrintError(error);
  return false;
}

bool LoadImage(const std::string& path, TFileImage& image) {
  std::string error;
  if (LoadImage(path, image, error)) return true;
  PrintError(error);
  return false;
}

bool HasPendingLog(const std::string& path) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  const TFileName name(path.c_str());
  return storage->Open(name, false, false, reason) && journal::TJournal::IsPending(*storage, name);
}

bool RecoverPendingLog(const std::string& path, bool& completed, std::string& error) {
  completed = false;
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  if (!storage->Open(TFileName(path.c_str()), true, false, error)) {
    error = "cannot open " + path + " for writing: " + error;
    return false;
  }
  try {
    if (!storage->TryLockWriter()) {
      error = path + " is in use by a writer (open for writing elsewhere)";
      return false;
    }
    completed = journal::TJournal::Recover(*storage, TFileName(path.c_str()));
  } catch (const TException& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool IsOpenForWritingElsewhere(const std::string& path) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  if (!storage->Open(TFileName(path.c_str()), false, false, reason)) return false;
  return storage->IsWriterElsewhere();
}

bool WriteFileAtomically(const std::string& path, const char* data, size_t size,
                         std::string& error) {
  struct stat info;
  mode_t mode = 0644;
  if (::stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
  std::string temporary = path + ".tmp-jxdb";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = SystemError("cannot create", temporary);
    return false;
  }
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  if (!ok) error = SystemError("cannot write", temporary);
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

std::string InUseByWriterMessage(const std::string& path) {
  return path +
         " is in use by a writer (open for writing elsewhere) and was read in the middle of a "
         "change; try again once the writer has closed it";
}

}  // namespace jxdb::tool
