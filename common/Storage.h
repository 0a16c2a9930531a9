// TStorage: the storage of one database file. It owns the file handle and the view of the file
// mapped into memory, and is the one place where the file grows, is written back to the disk,
// and (once they exist) is locked and logged. The operating system's backends live in posix/ and
// win32/; a host or a test supplies its own storage through a TStorageFactory (see
// TDatabase::TOpenOptions), nothing else in the libraries knows the operating system.
//
// Rules every implementation keeps:
//  1. One file and at most one view at a time. The view maps the file whole from its first byte:
//     GetStart() .. GetStart() + GetSize(), GetSize() equal to the file's length.
//  2. Bytes written through the view are the file's bytes: a later Map of the same file, in this
//     process or another, sees them (after Flush, also after a crash of the system).
//  3. Space that growth adds reads as zero and has real blocks behind it: a full disk fails in
//     Grow, never on a later store through the view.
//  4. A failed Map, Grow or Shrink raises MSG_FILE_ERROR with the file at its old length and its
//     bytes as they were. A failed Grow or Shrink leaves the old view: same bytes, same length, and
//     on a backend that can change the length while the file is mapped (POSIX) the same start. A
//     backend that must give the view up to change the length (Win32) maps the old length again,
//     perhaps at another start; only when even that fails is it left without a view (GetStart()
//     null). Callers read GetStart() again after every Grow and Shrink, failed or not.
//  5. No implementation keeps global state; a storage is used by one thread at a time.
//
// Not one of these calls allocates in the file or changes a byte of it that a caller did not
// write, so the file's format is the caller's alone.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"

namespace jxdb {

// The lock ranges of the database files (see Locks below): one byte each, beyond any database.
constexpr uint64_t WRITER_LOCK_OFFSET = uint64_t{1} << 32;
constexpr uint64_t COMMIT_LOCK_OFFSET = WRITER_LOCK_OFFSET + 1;

// How a journaled storage finds the pages written since the last commit (TStorage::StartJournal).
// Every way finds every written page; they differ in cost and in the memory the view keeps.
enum EWrittenPages {
  // The best the system has: a watch on stores where it has one, which keeps the pages a commit
  // wrote as private copies (up to a bound), so that storing into them again costs no copy;
  // elsewhere as WRITTEN_PAGES_MAPPED.
  WRITTEN_PAGES_WATCHED,
  // The system's page table (which pages are private copies); every copy is dropped at the
  // commit. Where the system has none, as WRITTEN_PAGES_COMPARED.
  WRITTEN_PAGES_MAPPED,
  // The view compared with the file (common/ChangedPages.h).
  WRITTEN_PAGES_COMPARED,
};

class JXDB_COMMON_API TStorage {
 public:
  // Implementations close the file (Close) when they are destroyed.
  virtual ~TStorage();
  TStorage(const TStorage&) = delete;
  TStorage& operator=(const TStorage&) = delete;

  // --- Names --------------------------------------------------------------------------------
  // Whether a file of that name exists. Raises nothing.
  virtual bool Exists(const TFileName& name) const = 0;
  // Deletes the file; false when it could not be deleted. Raises nothing.
  virtual bool Remove(const TFileName& name) = 0;

  // --- The file -----------------------------------------------------------------------------
  // Opens the file for reading, with write for reading and writing; with create a missing file
  // is created empty (an existing one keeps its bytes). Others may read and write the file while
  // it is open. Returns false, with the system's reason in reason, when the file cannot be
  // opened; raises nothing. REQUIRES: no file is open.
  virtual bool Open(const TFileName& name, bool write, bool create, std::string& reason) = 0;
  // Unmaps the view, gives up the locks and closes the file; nothing when no file is open.
  // Raises nothing.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Whether the open file was opened for writing.
  virtual bool IsWritable() const = 0;
  // The file's length in bytes. REQUIRES: a file is open. Raises MSG_FILE_ERROR.
  virtual uint64_t GetFileSize() const = 0;

  // --- The view -----------------------------------------------------------------------------
  // Maps the whole file, first making it size bytes long when size is not 0 (the added bytes
  // read as zero). An empty file has no view (GetStart() null, GetSize() 0) until it grows.
  // REQUIRES: a file is open and not mapped; size != 0 only for a writable file.
  // Raises MSG_FILE_ERROR (rule 4).
  virtual void Map(uint64_t size) = 0;
  // Unmaps the view; nothing without one. Raises nothing.
  virtual void Unmap() = 0;
  // The start of the view, null without one. Valid until the next Grow or Unmap.
  virtual char* GetStart() const = 0;
  // Bytes mapped: the file's length, 0 without a view.
  virtual uint64_t GetSize() const = 0;
  // Makes the file and the view newSize bytes long (rule 3); the view may move. A writable file
  // without a view is mapped whole. REQUIRES: a file is open; newSize >= GetSize().
  // Raises MSG_FILE_ERROR, leaving the old view (rule 4), also for a read-only file.
  virtual void Grow(uint64_t newSize) = 0;
  // Makes the file and the view newSize bytes long, cutting the bytes behind newSize; the view
  // may move. The cut bytes are gone: nothing maps them any more.
  // REQUIRES: a writable file is open and mapped; 0 < newSize <= GetSize().
  // Raises MSG_FILE_ERROR (rule 4), also for a read-only file. This default refuses every
  // shrink, so a storage that does not know how to cut its file keeps it whole; the system's
  // backends implement it. A backend that must give the view up to change the length and then
  // cannot map the cut file is left without a view (GetStart() null) and with the file cut.
  virtual void Shrink(uint64_t newSize);
  // Writes the view back to the file and the file to the disk. In a journaled storage this is
  // where a commit is made. REQUIRES: a file is open. Raises MSG_FILE_ERROR.
  virtual void Flush() = 0;

  // --- Locks --------------------------------------------------------------------------------
  // Two locks of one byte each, taken on ranges at and above 4 GiB where no byte of a database
  // can lie (a database's offsets are 32-bit), so that a backend whose locks are mandatory for
  // the bytes they cover (Win32) still lets every reader read the whole file:
  //   WRITER_LOCK_OFFSET  held exclusively by the one writer for as long as it has the file open.
  //   COMMIT_LOCK_OFFSET  held exclusively by a writer while a commit writes into the file, and
  //                       shared by a reader while it loads an image of the file.
  // Locks belong to the open file (POSIX: the open file description, never the process; Win32:
  // the handle): two storages of one file conflict even in one process, while the objects that
  // share one storage share its locks. The storage's defaults keep no locks and grant every
  // request, which is how the database behaves without them. A storage that keeps them releases
  // them in Close.
  // Takes the writer lock. False when another holder has it. Where the file system keeps no locks
  // (some network shares refuse them), true: the file opens unlocked, as it would without this
  // call. Called by TDatabase's open for a writable file, after Open.
  // REQUIRES: a writable file is open. Raises MSG_FILE_ERROR when the system fails otherwise.
  virtual bool TryLockWriter();
  // Whether another holder (another process, or another storage of this process) has the writer
  // lock of the open file; false where the system keeps no locks, and for the lock this storage
  // holds itself. Works on a file open for reading only. REQUIRES: a file is open. Raises nothing.
  virtual bool IsWriterElsewhere() const;
  // Takes and gives up the shared lock a reader holds while it loads an image of the file, so
  // that it never sees half of a writer's commit; LockForReading waits while a commit is being
  // written. Called by readers of the file, not by the library. REQUIRES: a file is open;
  // calls pair up. Raises MSG_FILE_ERROR.
  virtual void LockForReading();
  virtual void UnlockForReading();

  // --- The journaled mode and its log ------------------------------------------------------
  // The log is FILE-log beside the file (common/Journal.h). The defaults have no journaled mode
  // and never find a log.
  // Whether a complete log of a commit lies beside the open file (a commit that was under way
  // when a writer died). Raises nothing.
  virtual bool HasPendingLog() const;
  // Completes the commit of a complete log: writes its pages into the file, sets the file's
  // length, syncs the file and empties the log; an incomplete or damaged log is emptied. Returns
  // whether a commit was completed. REQUIRES: a writable file is open, locked, not mapped.
  // Raises MSG_FILE_ERROR.
  virtual bool RecoverLog();
  // Makes the storage journaled before Map: the view becomes a private copy of the file, and
  // nothing written into it reaches the file before Flush, which commits (writes the pages
  // written since the last commit through the log, then into the file, and sets the file's
  // length: rules 2 and 3 then hold at each commit, not at each store). Grow makes the view
  // longer without touching the file; a full disk fails in Flush with MSG_FILE_NOT_GROWN, the
  // file then keeps its last commit and the view its changes. way says how a commit finds the
  // written pages (EWrittenPages); where the system cannot tell, it compares the view with the
  // file, which finds every written page, a host's writes through pointers included, at the
  // price of reading the file. False when the backend has no journaled mode.
  // REQUIRES: a writable file is open, locked, not mapped. Raises MSG_FILE_ERROR.
  virtual bool StartJournal(EWrittenPages way);
  virtual bool IsJournaled() const;
  // Drops every change since the last commit, the length included: the view holds the file's
  // bytes again, GetSize() its length; the view may move (read GetStart() again).
  // REQUIRES: a journaled storage with a view. Raises MSG_FILE_ERROR (then it has no view).
  virtual void Rollback();

 protected:
  TStorage() = default;
};

// Makes a new, closed storage for each database opened with it. The factory belongs to the
// caller and must outlive every database object (and copy) that may open with it.
class JXDB_COMMON_API TStorageFactory {
 public:
  virtual ~TStorageFactory();
  // A new storage with no file open, owned by the caller. May raise MSG_OUT_OF_MEMORY.
  virtual std::unique_ptr<TStorage> CreateStorage() const = 0;
};

// The storage of the operating system this library was built for (POSIX or Win32), closed.
JXDB_COMMON_API std::unique_ptr<TStorage> CreateSystemStorage();

}  // namespace jxdb
