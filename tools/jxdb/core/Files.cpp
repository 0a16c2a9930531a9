#include "core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/Output.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/ForwardingStorage.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/JournalControl.h"
#include "jxdb/common/Snapshot.h"
#include "jxdb/common/Storage.h"

namespace jxdb::tool {

namespace {

// Reads errno, so it has to run right after the failing call, before a close or unlink can change
// it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes with
// 4 written, 6 remain from data + 4.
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

// The folder that holds path: "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The system's storage, except that the unnamed file at its open path counts as missing, so
// that the library makes a new database in it (and, should that fail, leaves it to vanish with
// its descriptor rather than remove it), and that a large growth (RESERVED_GROWTH and more:
// the room of a large file, stored in pieces) takes blocks reserved with fallocate rather than
// zeros written, so that the holes of a sparse file cost neither writes nor the sync at the end;
// a full disk or a size limit still fails the growth itself. Smaller steps keep the system's
// zeros: a page that a store will fill costs less written as zeros first than reserved (on ext4
// the import of /usr/include took twice as long with every step reserved). Where the file
// system cannot reserve blocks, the system's storage grows the file as it does.
class TUnnamedStorage final : public TForwardingStorage {
 public:
  TUnnamedStorage(std::string openPath, int fd) : m_OpenPath(std::move(openPath)), m_Fd(fd) {}

  bool Exists(const TFileName& name) const override {
    return name.GetNative() != m_OpenPath && m_Inner->Exists(name);
  }
  bool Remove(const TFileName& name) override {
    return name.GetNative() == m_OpenPath || m_Inner->Remove(name);
  }
  void Map(uint64_t size) override {
    Reserve(size);
    m_Inner->Map(size);
  }
  void Grow(uint64_t newSize) override {
    Reserve(newSize);
    m_Inner->Grow(newSize);
  }

 private:
  // Makes the file size bytes long with the added blocks reserved, when that adds at least
  // RESERVED_GROWTH; the system's storage then finds it at its length and only maps it. Raises
  // MSG_FILE_ERROR, as a growth that fails does, with the file at its old length.
  void Reserve(uint64_t size) {
    constexpr uint64_t RESERVED_GROWTH = 8u << 20;
    struct stat info;
    if (size == 0 || !m_Inner->IsOpen() || ::fstat(m_Fd, &info) != 0 ||
        static_cast<uint64_t>(info.st_size) + RESERVED_GROWTH > size)
      return;
    const off_t old = info.st_size;
    int error = 0;
    do {
      error = ::fallocate(m_Fd, 0, old, static_cast<off_t>(size) - old) == 0 ? 0 : errno;
    } while (error == EINTR);
    if (error == 0 || error == EOPNOTSUPP || error == ENOSYS) return;
    if (::ftruncate(m_Fd, old) != 0) { /* the length stays as the failed call left it */
    }
    ThrowMessage(MSG_FILE_ERROR, std::string("fallocate: ") + std::strerror(error));
  }

  std::string m_OpenPath;
  int m_Fd;  // the unnamed file's own descriptor
};

class TUnnamedStorageFactory final : public TStorageFactory {
 public:
  TUnnamedStorageFactory(std::string openPath, int fd)
      : m_OpenPath(std::move(openPath)), m_Fd(fd) {}
  std::unique_ptr<TStorage> CreateStorage() const override {
    return std::make_unique<TUnnamedStorage>(m_OpenPath, m_Fd);
  }

 private:
  std::string m_OpenPath;
  int m_Fd;
};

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
  // Open here also means locked: the constructor closes the storage when locking fails, so a lock
  // never taken is not released.
  if (m_Storage->IsOpen()) m_Storage->UnlockForReading();
}

bool LoadImage(const std::string& path, TFileImage& image, std::string& error) {
  TReadLock lock(path);
  // The lock is a local object and is released only after Load has finished.
  return image.Load(path, error);
}

bool LoadSnapshotImage(const std::string& path, TFileImage& image, std::string& error) {
  // A file a snapshot cannot be taken of (missing, no regular file, too large) is read plainly,
  // which says what is wrong with it. Any other is read as a snapshot, even without a log now: a
  // writer may be writing, or have written and closed.
  std::error_code code;
  if (!std::filesystem::is_regular_file(path, code) || code ||
      std::filesystem::file_size(path, code) > TFileImage::MAX_FILE_SIZE || code)
    return image.Load(path, error);
  try {
    image.Bytes() = ReadWholeFileLocked(TFileName(path.c_str()));
  } catch (const TException& e) {
    error = e.what();
    return false;
  }
  if (image.Size() <= TFileImage::MAX_FILE_SIZE) return true;
  error = path + " is larger than a database file can be (4 GiB)";
  return false;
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
  // The temporary file lies in the same directory because rename can replace a file in one step
  // only within a file system.
  std::string temporary = path + ".tmp-jxdb";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = SystemError("cannot create", temporary);
    return false;
  }
  // The bytes are synced before the rename, so path does not come to name a file whose contents
  // have yet to reach the disk.
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  if (!ok) error = SystemError("cannot write", temporary);
  // close can still report a write error. It counts only when nothing failed before, so the first
  // reason is kept.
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

TUnnamedFile::TUnnamedFile(const std::string& path) : m_Path(path) {
#ifdef O_TMPFILE
  m_Fd = ::open(FolderOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (m_Fd < 0) return;
  m_OpenPath = "/proc/self/fd/" + std::to_string(m_Fd);
  // The library opens the file by that name: where it does not open, the file is of no use.
  const int probe = ::open(m_OpenPath.c_str(), O_RDWR | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    m_Storage = std::make_unique<TUnnamedStorageFactory>(m_OpenPath, m_Fd);
    return;
  }
  ::close(m_Fd);
  m_Fd = -1;
  m_OpenPath.clear();
#endif
}

TUnnamedFile::~TUnnamedFile() {
  if (m_Fd >= 0) ::close(m_Fd);
}

bool TUnnamedFile::Name(std::string& error) {
  if (m_Fd < 0) {
    error = "cannot make " + m_Path + ": the file was not made";
    return false;
  }
  if (::fsync(m_Fd) != 0) {
    error = SystemError("cannot write", m_Path);
    return false;
  }
  // linkat fails when the name is taken: a file made there meanwhile is never replaced.
  if (::linkat(AT_FDCWD, m_OpenPath.c_str(), AT_FDCWD, m_Path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    error = errno == EEXIST ? m_Path + " was made by another process while this one wrote it"
                            : SystemError("cannot name the new file", m_Path);
    return false;
  }
  // The file again (its count of names), then the folder that names it.
  const int folderFd = ::open(FolderOf(m_Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = ::fsync(m_Fd) == 0 && folderFd >= 0 && ::fsync(folderFd) == 0;
  if (!synced) error = SystemError("cannot sync the folder of", m_Path);
  if (folderFd >= 0) ::close(folderFd);
  return synced;
}

bool CopyFile(const std::string& from, const std::string& to, bool overwrite, std::string& error) {
  TFileImage image;
  if (!image.Load(from, error)) return false;
  // Without overwrite, O_EXCL makes the open itself fail when the target exists, leaving no gap
  // between a check and the creation.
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
