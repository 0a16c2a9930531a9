// Files the commands read and write: database images loaded with the reason printed, and
// replacements written so that a failure leaves the old file as it was.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "jxdb/database/offline/FileImage.h"

namespace jxdb {
class TStorage;
class TStorageFactory;
}  // namespace jxdb

namespace jxdb::tool {

// The shared lock of a reader of the database file at path (TStorage::LockForReading), held
// for the object's lifetime where the system has no readers' snapshots: a journaled writer's
// commit never lands half while it is held (commits wait for it). Holds nothing where readers
// take snapshots (a read-only database sees one commit by itself), nor when the file cannot be
// opened.
class TReadLock {
 public:
  explicit TReadLock(const std::string& path);
  ~TReadLock();
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  std::unique_ptr<TStorage> m_Storage;
};

// TFileImage::Load under a TReadLock, so that the image holds no half commit.
bool LoadImage(const std::string& path, TFileImage& image, std::string& error);
// The same, printing the reason on standard error when it fails.
bool LoadImage(const std::string& path, TFileImage& image);
// For a reader: the file as one commit of a journaled writer left it (the log's commits laid
// over it, common/Snapshot.h), never waiting for the writer; the file itself without a log.
bool LoadSnapshotImage(const std::string& path, TFileImage& image, std::string& error);
bool LoadSnapshotImage(const std::string& path, TFileImage& image);
// Whether a complete log of a commit lies beside the database file at path (a journaled writer
// died during a commit): the next writable open, or jxdb repair, completes it.
bool HasPendingLog(const std::string& path);
// Completes (or discards, when incomplete) the log beside the file at path, as a writable open
// does. False, with the reason in error, when the file cannot be opened for writing or another
// writer holds it. completed tells whether a commit was completed.
bool RecoverPendingLog(const std::string& path, bool& completed, std::string& error);
// Whether anything exists at path.
bool FileExists(const std::string& path);
// Writes bytes to path through a temporary file beside it, synced and renamed over path at the
// end, so a failure leaves path as it was. False, with the reason in error, on failure.
bool WriteFileAtomically(const std::string& path, const char* data, size_t size,
                         std::string& error);
// Whether another process (or object) has the database file at path open for writing: it holds
// the file's writer lock (common/Storage.h). Its bytes may then be changing under a reader, so
// findings in them are not yet damage. False when the file cannot be opened.
bool IsOpenForWritingElsewhere(const std::string& path);
// What a read command says when what it read looked damaged while another writer held the file.
std::string InUseByWriterMessage(const std::string& path);
// A new file in the folder of path that has no name until Name gives it path (Linux: O_TMPFILE):
// no other process can find it while it is written, and when the process dies first, or the
// object goes without Name, the system frees it. After a power cut before Name the file system's
// recovery frees it too (a file system without a journal may leave it in its lost+found).
class TUnnamedFile {
 public:
  // Makes the file, with the mode a new file gets (0666 less the umask). IsMade() is false
  // where the system cannot make it (no O_TMPFILE, a file system without unnamed files, no
  // /proc to open it by), and then nothing was made.
  explicit TUnnamedFile(const std::string& path);
  ~TUnnamedFile();
  TUnnamedFile(const TUnnamedFile&) = delete;
  TUnnamedFile& operator=(const TUnnamedFile&) = delete;

  bool IsMade() const { return m_Fd >= 0; }
  // The name that opens the file while it has none (/proc/self/fd/N), for the library, with
  // Storage: the system's storage, which takes the file at that name for a missing one, so
  // that the library makes a new database in it. Storage outlives every database opened with
  // it only while this object stays.
  const std::string& OpenPath() const { return m_OpenPath; }
  const TStorageFactory& Storage() const { return *m_Storage; }
  // Syncs the file, names it path, never in the place of a file that took that name meanwhile,
  // and syncs the folder: once it returns true the whole file is on disk under path. False,
  // with the reason in error, when any step fails; the file stays unnamed then.
  bool Name(std::string& error);

 private:
  std::string m_Path;
  std::string m_OpenPath;
  int m_Fd = -1;
  std::unique_ptr<TStorageFactory> m_Storage;
};

// Copies the file at from to to, synced; with overwrite false, fails when to exists.
bool CopyFile(const std::string& from, const std::string& to, bool overwrite, std::string& error);

}  // namespace jxdb::tool
