// TStorage: the storage of one database file, the seam below everything that knows the
// operating system: it owns the file handle and the view of the file mapped into memory, takes
// the file's locks and does its I/O, and nothing more. The journal (common/JournalControl.h)
// sits above it and drives the log through the file operations and the private view it offers:
// after a kill or a power cut at any moment, the next open finds a journaled file byte for byte
// as the last completed commit left it, or as the commit in progress leaves it (common/Journal.h
// describes the log, the commit, the checkpoint and recovery).
// The operating system's backends live in posix/ and win32/; a host or a test supplies its own
// storage through a TStorageFactory (see TDatabase::TOpenOptions).
//
// Rules every implementation keeps:
//  1. One file and at most one view at a time. The view maps the file whole from its first byte:
//     GetStart() .. GetStart() + GetSize(), GetSize() equal to the file's length (a private view:
//     the length the journal commits next).
//  2. Bytes written through a shared view are the file's bytes: a later Map of the same file, in
//     this process or another, sees them (after Flush, also after a crash of the system). Bytes
//     written through a private view reach the file only through a commit of the journal.
//  3. Space that growth adds reads as zero and has real blocks behind it: a full disk fails in
//     Grow, never on a later store through the view. (A private view grows in memory: the
//     journal reserves the file's room when it commits.)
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
#include <vector>

#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"
#include "jxdb/common/Journal.h"

namespace jxdb {

// The lock ranges of the database files (see Locks below): one byte each, beyond any database.
constexpr uint64_t WRITER_LOCK_OFFSET = uint64_t{1} << 32;
constexpr uint64_t COMMIT_LOCK_OFFSET = WRITER_LOCK_OFFSET + 1;
// The claims of readers' snapshots (common/Snapshot.h): two banks of one byte a snapshot each.
constexpr uint64_t CLAIM_OFFSET = uint64_t{2} << 32;
constexpr uint64_t CLAIM_BANK_SIZE = uint64_t{1} << 32;

// How a private view finds the pages written since the last commit (TStorage::MakeViewPrivate).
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
  // Whether this process is not the one that opened the file: a child that inherited the storage
  // across fork, which shares the opener's descriptors (and locks) but not its view. Raises
  // nothing. The default: never.
  virtual bool IsInherited() const;
  // Makes this process the storage's owner: a child that inherited it across fork takes it over
  // from the opener, which must never use it again (it exits, as a process that detaches into
  // the background does). Nothing in the opener itself. The default: nothing.
  virtual void TakeOver();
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
  // Writes the view back to the file and the file to the disk; nothing for a private view (the
  // journal commits it). REQUIRES: a file is open. Raises MSG_FILE_ERROR.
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

  // Takes and gives up the commit lock exclusively, around the journal's writes into the file
  // (LockForCommit waits while readers hold it shared). Where the system keeps no locks, nothing.
  // REQUIRES: a writable file is open; calls pair up. Raise nothing.
  virtual void LockForCommit();
  virtual void UnlockForCommit();

  // --- Snapshots ----------------------------------------------------------------------------
  // A reader's snapshot (common/Snapshot.h) is a copy-on-write view of the file with the log's
  // pages laid over it, and claims that tell the writer which file pages it still reads.
  // Maps length bytes as a copy: the first fileBytes of them (at most the file's length) the
  // file's, copy-on-write, the rest zeros; stores into it stay in this view, and the file's pages
  // that no one stored into read what the file holds (Win32 reads those of the last 64 KiB below
  // fileBytes when it maps, where zeros must follow them: a snapshot's claims keep them as they
  // are meanwhile). Writable until SealCopy. Replaces the view.
  // False where the backend has none (the reader then maps the file as it is).
  // REQUIRES: a file is open. Raises MSG_FILE_ERROR.
  virtual bool MapCopy(uint64_t length, uint64_t fileBytes);
  // Makes the copy read-only. REQUIRES: a copy mapped by MapCopy. Raises MSG_FILE_ERROR.
  virtual void SealCopy();
  // Makes a sealed copy writable again, so that newer pages are laid over it in place: false
  // where the backend cannot (the snapshot is then mapped anew). Raises MSG_FILE_ERROR.
  virtual bool UnsealCopy();
  // Makes an unsealed copy newLength bytes long, the bytes added zeros: false where it cannot
  // grow in place (the snapshot is then mapped anew). REQUIRES: newLength >= GetSize().
  // Raises MSG_FILE_ERROR.
  virtual bool GrowCopy(uint64_t newLength);
  // A claim: a shared lock of the one byte at offset (from CLAIM_OFFSET), taken without waiting
  // for any reader or writer (Win32 waits out a writer's IsClaimed, which locks the range for an
  // instant). False where the system keeps no such locks (no snapshot then). Close gives every
  // claim up.
  // REQUIRES: a file is open. Raises nothing.
  virtual bool Claim(uint64_t offset);
  virtual void Unclaim(uint64_t offset);
  // Whether another holder (another process or another storage of this process) claims a byte
  // of [offset, offset + length). Never where the system keeps no locks. Raises nothing.
  virtual bool IsClaimed(uint64_t offset, uint64_t length) const;
  // Of a writer's private view: the pages (ascending) the file does not hold yet, whose copies
  // the view keeps through every commit until they are no longer named here (the journal writes
  // them into the file once no reader needs the file's old bytes). A backend whose IsClaimed can
  // answer true must keep them. REQUIRES: a private view. The default: nothing.
  virtual void KeepPrivate(const std::vector<uint64_t>& pages);

  // --- The log beside the file --------------------------------------------------------------
  // Opens the file named log for the journal: the files a commit, a checkpoint and a replay
  // write (journal::TCommitFiles: DATABASE is the open file, LOG the one opened here, closed
  // when the object goes). With write for writing; with create a missing log is created, and
  // the folder that holds it synced so that it survives a power cut. Null when the log cannot be
  // opened (a missing log without create, a name that is not a regular file: a device, a FIFO),
  // with the reason in reason; an open never waits (for a FIFO's other end, say). The default
  // keeps no log: always null. REQUIRES: a file is open (writable for write). Raises nothing.
  virtual std::unique_ptr<journal::TCommitFiles> OpenLog(const TFileName& log, bool write,
                                                         bool create, std::string& reason);

  // --- The private view ---------------------------------------------------------------------
  // A private view is a copy-on-write view of the file: stores into it, the store's own and a
  // host's through pointers alike, never reach the file; Grow and Shrink change the view's
  // length, not the file's. The journal commits it: it asks for the pages written since the
  // last commit, writes them through the log into the file, and tells the view that the file
  // now holds them. The defaults have no private view.
  // Makes the view private from the next Map on; way says how FindWrittenPages finds the written
  // pages (EWrittenPages). False where the backend has no private view.
  // REQUIRES: a writable file is open and not mapped. Raises MSG_FILE_ERROR.
  virtual bool MakeViewPrivate(EWrittenPages way);
  // The offsets (multiples of journal::LOG_PAGE_SIZE, ascending, below GetSize()) of the pages
  // of the view written since it was mapped or since the last commit that reached the file:
  // every written page, perhaps some more. REQUIRES: a private view. Raises MSG_FILE_ERROR.
  virtual void FindWrittenPages(std::vector<uint64_t>& pages);
  // Whether FindWrittenPages finds (some) pages by comparing the view with the file: a page
  // stored back to the file's bytes is then not found, though the last commit had others there
  // (a page kept out of the file, KeepPrivate). Default: true, the safe answer.
  virtual bool FindsPagesByComparing() const;
  // Begins the commit of the view at its length GetSize(), of the written pages found: returns
  // the bytes a commit reads the pages from, the view itself where the file's length may change
  // under the view; a backend that must give its view up to cut the file returns an image that
  // holds the pages instead. Valid until EndCommit. REQUIRES: a private view with a view.
  // Raises MSG_FILE_ERROR with the view as it was.
  virtual const char* BeginCommit(const std::vector<uint64_t>& pages);
  // Ends the commit begun with BeginCommit, where it stopped (step). COMMIT_DONE: the file holds
  // the view, which lets its private copies go (or keeps them, protected) and may move; raises
  // MSG_FILE_ERROR when it cannot be placed again (then there is no view). Otherwise the view
  // keeps its changes, placed again where it had to be given up (without a view where even that
  // fails); raises nothing then. REQUIRES: a BeginCommit not yet ended.
  virtual void EndCommit(const std::vector<uint64_t>& pages, journal::ECommitStep step);
  // Drops every change since the last commit that reached the file, the length included: the
  // view holds the file's bytes again, GetSize() its length; the view may move (read GetStart()
  // again). REQUIRES: a private view with a view. Raises MSG_FILE_ERROR (then it has no view).
  virtual void DiscardChanges();

 protected:
  TStorage() = default;
  // Raises MSG_FILE_ERROR unless Shrink(newSize) is a shrink of a writable file's view.
  void CheckShrink(uint64_t newSize) const;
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

// The whole file as a reader sees it while it holds the reader lock (LockForReading): never half
// of a commit. Empty for an empty file. May allocate. Raises MSG_FILE_ERROR when the system
// refuses the file (a missing one too) or its mapping.
JXDB_COMMON_API std::vector<char> ReadWholeFileLocked(const TFileName& name);

}  // namespace jxdb
