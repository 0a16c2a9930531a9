// TDatabase: one database file, mapped whole into memory and read and written in place.
// The file format is documented in DatabaseFormat.h.
//
// The moving view: every operation that may allocate (AddRecord, UpdateRecord, Relocate to a new
// hole, RegisterType, the writing variable-data operations, and through them the tree operations
// that add or update records) may grow the file, which may move the view. Offsets stay valid for as
// long as their item exists; every pointer into the view (GetRecordPtr, GetHeader, GetItemInfo,
// GetVarData, a folder name) is invalid after such a call and must be taken again from its offset.
// Compact, which cuts the file, invalidates them too, and moves records as Relocate does.
// Record images and offset variables passed to the store must lie outside the view.
//
// Errors: every error is a TException (common/Exception.h). The store validates what a cheap
// check can catch before anything changes: MSG_READ_ONLY for a modifying call on a read-only
// database, MSG_BAD_ARGUMENT for an offset, type or image that would make the call write outside
// the file or the type table. The raw accessors, GetRecordPtr and the enumeration check nothing.
//
// A damaged file: the store trusts no offset it reads from the file (a list head, a link, a
// PrevInChain, a size) before it has placed it inside the item chain, and of the kind its place
// promises (a hole in a hole list, a record of the type that names its neighbour back in a type
// list); every walk ends, also over a list that runs in a cycle. Open refuses (MSG_BAD_FILE) a
// header whose FileSize, LastItem, type table or hole-list heads lie outside the file. After
// that, damage met by
//   - a modifying call (RegisterType, AddRecord, UpdateRecord, Relocate, EraseRecord,
//     DeleteAllRecords, and the variable-data writes through UpdateRecord) raises MSG_DAMAGED
//     ("the database is damaged at offset N: ...") before the call writes anything; growth of the
//     file that a sequential type's AddRecord needed may have happened;
//   - GetRecordCopy raises MSG_DAMAGED;
//   - the calls that never raise (TFinder, ForEachRecord, GetFirstRecord, GetVarData,
//     LoadVarData, GetVarString, IsChecksumOk) stop there and give their "none": the walk ends,
//     no entry, false.
// Damage that reads like a sound structure (a link into another record of the same list, a size
// that still ends at an item) is not seen; it is never followed outside the file. jxdb check
// finds all of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/FileName.h"
#include "jxdb/common/HeapBuffer.h"
#include "jxdb/common/String.h"
#include "jxdb/database/DatabaseFormat.h"
#include "jxdb/database/LayerCache.h"

namespace jxdb {

class TStorage;
class TStorageFactory;
struct TDatabaseShare;

// Open-mode bits.
enum EOpenMode : int {
  OPEN_WRITE = 1,               // open for writing; without it read-only
  OPEN_READ_ONLY_FALLBACK = 4,  // with OPEN_WRITE: open read-only when writing is refused
  OPEN_JOURNALED = 16,          // with OPEN_WRITE: atomic, durable commits (see Flush)
  OPEN_ANY_NAME = 64            // an existing file opens under the name its header holds
};

class JXDB_API TDatabase {
 public:
  // A walk callback: true stops the walk, which then returns this record's offset.
  typedef bool (*TWalkCallback)(unsigned int offset, const TDatabase* database, void* user);

  // Walks the records of one type in list order. Only offsets are kept, so the finder survives
  // growth of the file. Read-ahead: GetFirst and GetNext read the Next of the record they return
  // before returning it, so the caller may erase or move that record; it must not erase, move or
  // re-link the record that follows it. Never raises: the walk ends early at a link that names
  // no record of the type naming the one before it as its Prev (a damaged list), so it ends on
  // a list with a cycle too; an unregistered type walks nothing.
  class JXDB_API TFinder {
   public:
    // REQUIRES: type is a registered type; the finder does not outlive database.
    TFinder(const TDatabase& database, short type);
    // The head of the type's list (0: no records); restarts the walk.
    unsigned int GetFirst();
    // The next record; 0 when the walk is over (and on every later call). In line: a walk is a
    // compare or three a record.
    unsigned int GetNext() {
      const unsigned taken = m_NextOffset;
      if (taken == 0) return 0;
      // taken was checked when it was read ahead; the caller may have erased the record before
      // it since, so its Prev is checked now against nothing but the next one's.
      const unsigned next = m_Database->GetRecordPtr(taken)->Next;
      m_NextOffset = m_Database->IsListed(next, m_Type, taken) ? next : 0;
      return taken;
    }

   private:
    const TDatabase* m_Database;
    short m_Type;
    unsigned int m_NextOffset;
  };

  // What a host may choose when it opens a database, beyond the constructor's arguments. The
  // defaults give what the four-argument constructor gives.
  struct TOpenOptions {
    // Makes the storage of the file and its view (common/Storage.h); null: the operating
    // system's. Not owned: it must outlive every object (and copy) that may open with it.
    const TStorageFactory* Storage = nullptr;
    // Journaled mode: find the pages to commit by comparing the view with the file, even where
    // the system could tell which pages were written (how they are found where it cannot).
    bool CompareWithFile = false;
  };

  // Opens file (creating it when missing, initial size growSize) and maps it.
  // mode: OPEN_WRITE, optionally with OPEN_READ_ONLY_FALLBACK; with OPEN_ANY_NAME, in any
  // mode, an existing file opens whatever database name its header holds (GetDatabaseName
  // tells it) and only a new file takes name (null: ""). growSize is rounded up to a
  // multiple of 4096 (0 stays 0). Raises MSG_BAD_FILE for a short or foreign file,
  // MSG_NAME_TOO_LONG for a name of 32 bytes or more, MSG_NO_INITIAL_SIZE for a missing file
  // with growth step 0, MSG_MISSING_READ_ONLY for a missing file opened read-only,
  // MSG_FILE_ERROR when the system refuses the file, MSG_WRITER_ELSEWHERE when another object
  // (not a copy of this one) or another process has the file open for writing. One writer at a
  // time: a writable database holds the file's writer lock (common/Storage.h) until it closes,
  // and its copies share it; opening for reading is never refused by it. With
  // OPEN_READ_ONLY_FALLBACK a refused writer lock, like any refusal of writing, opens an
  // existing file read-only instead. On error nothing stays open, and a file that another
  // writer holds is never removed.
  // MSG_BAD_FILE also for a damaged header: FileSize, LastItem, TypeTable with NumTypeSlots, or
  // a hole-list head that lies outside the file or names no item of its kind there; and, without
  // OPEN_ANY_NAME, for a header that holds another name, with it for a name that fills its 32
  // bytes without a NUL. MSG_NAME_TOO_LONG holds with OPEN_ANY_NAME too.
  TDatabase(const TFileName& file, const char* name, int mode, unsigned int growSize);
  // The same with the storage and the other choices of options; every later Open uses them too.
  TDatabase(const TFileName& file, const char* name, int mode, unsigned int growSize,
            const TOpenOptions& options);
  // A copy shares the storage (file and view) and the list of observers with other, and is open
  // when other is. They are released when the last object sharing them closes; when one of
  // them grows the file, every sharer follows the moved view.
  TDatabase(const TDatabase& other);
  // Closes this object's own database, then shares other's as the copy constructor does.
  TDatabase& operator=(const TDatabase& other);
  // Close, then the members are destroyed. Never raises: in the journaled mode a commit that
  // fails here leaves the file as the previous commit made it, whole. While an exception that
  // was raised after this object was made propagates (std::uncaught_exceptions), a journaled
  // database commits nothing of what followed the last commit: the last object sharing the file
  // rolls it back (and closes, marking the file closed), and a copy lets go without a commit.
  virtual ~TDatabase();

  // Frees the record: it leaves its type's list, Count drops by 1, its space becomes a hole
  // merged with its neighbours. Offset 0 does nothing. Never allocates.
  // REQUIRES: offset names a live record. Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_DAMAGED
  // (its links, its neighbours in the chain or the hole list it joins are damaged; nothing
  // changed).
  virtual void EraseRecord(unsigned int offset);
  // Whether the stored Checksum matches the client data (0 for empty client data); false for a
  // record whose RealSize runs past the file. Never raises.
  // REQUIRES: offset names a live record.
  virtual bool IsChecksumOk(unsigned int offset) const;
  // Where a record of the type begins its checksummed client data: 28 here. Bytes below it are
  // the store's and the subclass's and survive in-place updates.
  virtual unsigned int GetClientDataOffset(short type) const;

 protected:
  // Called by UpdateRecord when a record moved: both copies exist, both in the type's list;
  // the old one is freed after the call. Must not allocate. Does nothing here.
  virtual void OnMove(unsigned int oldOffset, unsigned int newOffset);
  // Computes and stores record's Checksum over GetClientDataOffset .. RealSize.
  virtual void SetChecksum(TBaseRecord& record);

 public:
  // Opens the file as the constructor does; nothing when already open. A writable open first
  // completes a commit that a journaled writer left complete in FILE-log (after a crash) and
  // discards an incomplete one. A read-only open of a file with such a log and no writer
  // raises MSG_FILE_ERROR: open it for writing once, in any mode, to complete the commit.
  void Open();
  // Sets ClosedMark when writable, unmaps and closes; nothing when not open. Does not flush in
  // the base mode; in the journaled mode it commits (Flush) first, and when the commit raises
  // the database is closed all the same, the file as the previous commit left it, and the error
  // goes on.
  // Open clears ClosedMark of an existing file opened for writing (see WasClosedCleanly).
  void Close();
  // Base mode: writes the mapped view back to the file; nothing without a mapping.
  // Journaled mode (OPEN_JOURNALED): the commit. Until it, nothing written by any call (the
  // store's writes, the raw Write calls, a host's writes through GetRecordPtr) reaches the file;
  // the commit makes every page written since the last commit, and the file's new length,
  // durable through the log FILE-log (common/Journal.h describes the log, the commit, the
  // checkpoint and recovery). After a crash or a power cut at any moment, the next open finds
  // the file byte for byte as the last completed commit left it, or as the commit in progress
  // leaves it. The file's bytes after a commit are those the base mode would have written. A
  // journaled commit may move the view on Windows (take every pointer again).
  // A journaled database belongs to the process that opened it: in a child that inherited it
  // across fork its view is the child's own copy, so the child's commits and rollbacks raise
  // MSG_FILE_ERROR, its Close and destructor commit nothing and leave the log to the opener, and
  // what it stored stays in its memory, unless the child takes it over (TakeOverAfterFork).
  // Raises MSG_FILE_NOT_GROWN (the disk is full: the file keeps the previous commit, the view
  // keeps its changes, so the commit may be tried again or rolled back), MSG_FILE_ERROR.
  void Flush();
  // Journaled mode: drops every change since the last commit, the file length included; the
  // view may move (take every pointer again). REQUIRES: an open journaled database.
  // Raises MSG_NOT_OPEN, MSG_READ_ONLY (not journaled), MSG_FILE_ERROR.
  void Rollback();
  // A read-only database sees one commit of the file's writer, the newest at its open, for as
  // long as it lives, whatever the writer does (common/Snapshot.h); Refresh moves it to the
  // newest commit: true when the state changed, false when there was none newer (or the object
  // is no snapshot: a writer, a storage without one). The view may move (take every pointer
  // again) and observers hear REFRESHED. A writer in the base mode changes the file in place:
  // its readers see each change as it is made, as before.
  // Raises MSG_NOT_OPEN, MSG_FILE_ERROR, MSG_BAD_FILE (the new state's header is damaged).
  bool Refresh();
  // Whether the database is open writable in the journaled mode.
  bool IsJournaled() const { return m_Journaled; }
  // Called in a child that inherited this database across fork: the child takes it over, and
  // commits, rolls back and closes it as the opener did. REQUIRES: the opener never uses it (nor
  // a copy of it) again: it exits, as a process that detaches into the background does.
  // Nothing in the opener itself, or when closed. Raises nothing.
  void TakeOverAfterFork();
  bool IsNewlyCreated() const { return m_NewlyCreated; }
  // Whether the file's ClosedMark was set when it was opened: false when the last writer did not
  // close it (a crash, a killed process), and then the file may be half written; run the
  // checkers (TDatabaseChecker, TTreeChecker) before trusting it. True for a new file. A writable
  // open clears the mark until Close sets it again; a read-only open leaves it.
  bool WasClosedCleanly() const { return m_ClosedCleanly; }
  bool ReadOnly() const { return m_ReadOnly; }
  bool IsOpen() const { return m_Opened; }
  // Bytes currently mapped (the file's length), 0 without a view.
  uint64_t GetMappedSize() const;
  // The start of the view, null without one. Valid until the next call that may allocate.
  const char* GetViewStart() const { return m_Start; }

  // Pointer arithmetic on the view, unchecked: offset, base and index are the caller's to keep
  // inside the file. index is a byte count added to base. A const object hands out const
  // pointers; a host that writes through the mutable one writes past the store's write path
  // (see the write path below), and must keep the file's rules itself.
  const TBaseRecord* GetRecordPtr(unsigned int offset) const {
    return reinterpret_cast<const TBaseRecord*>(m_Start + offset);
  }
#ifndef JXDB_CHECK_WRITE_PATH
  TBaseRecord* GetRecordPtr(unsigned int offset) {
    return reinterpret_cast<TBaseRecord*>(m_Start + offset);
  }
#endif
  unsigned int PointerToOffset(const TBaseRecord& record) const {
    return static_cast<unsigned int>(reinterpret_cast<const char*>(&record) - m_Start);
  }
  char ReadChar(unsigned int base, unsigned int index) const;
  short ReadInt16(unsigned int base, unsigned int index) const;
  int ReadInt32(unsigned int base, unsigned int index) const;
  // Store the value at base + index and return it. Raise MSG_READ_ONLY on a read-only database.
  char Write(unsigned int base, unsigned int index, char value);
  short Write(unsigned int base, unsigned int index, short value);
  int Write(unsigned int base, unsigned int index, int value);

  // A heap copy of the item, RealSize bytes; the caller frees it with ZT_Heap::Free.
  // REQUIRES: offset names a live item. May raise MSG_OUT_OF_MEMORY, MSG_BAD_ARGUMENT (no item
  // header fits at offset), MSG_DAMAGED (RealSize below 28 or past the end of the file).
  TBaseRecord* GetRecordCopy(unsigned int offset) const;
  // GetRecordCopy in an owning handle, which frees the copy with ZT_Heap::Free.
  THeapPtr<TBaseRecord> CopyRecord(unsigned int offset) const {
    return THeapPtr<TBaseRecord>(GetRecordCopy(offset));
  }
  short GetType(unsigned int offset) const { return GetRecordPtr(offset)->Type; }

  // --- Types --------------------------------------------------------------------------------
  // The index of the type called name, registering it with flags when new (flags of an existing
  // name stay as first given). Creates the table on first use and grows it by 20 entries when
  // full; may allocate. Returns -1 when the name does not fit (more than 21 characters).
  // Raises MSG_READ_ONLY (when a new entry is needed), MSG_FILE_NOT_GROWN(_NO_VIEW),
  // MSG_DAMAGED (the space for the table, or its moved copy, met a damaged hole list).
  short RegisterType(const char* name, unsigned short flags);
  // RegisterType with the name as bytes; -1 also for a name holding a NUL.
  short RegisterType(std::string_view name, unsigned short flags);
  // Offset of the first record in the type's list, 0 when none, also for an unregistered type
  // and a damaged head (one that names no first record of the type). Never raises.
  unsigned int GetFirstRecord(short type) const;

  // --- What the file holds ------------------------------------------------------------------
  // The header's facts and the type table, read-only, for a host or tool that shows or checks a
  // file without deriving from TDatabase. Each call reads the view as it is now (this object's
  // and its copies' changes included, a journaled one's uncommitted ones too) and returns copies:
  // no pointer into the view, nothing written, nothing allocated in the file. None raises but
  // GetTypes' MSG_OUT_OF_MEMORY. Without a view (closed, or after a failed growth) each gives its
  // "none": an empty name or list, 0, no type. ClosedMark: see WasClosedCleanly, which gives it
  // as Open found it (a writable open clears it in the file until Close).

  // The database name the header holds: its bytes up to the NUL, at most 31 (Open refuses a
  // name without one).
  std::string GetDatabaseName() const;
  // FileSize as stored: the bytes in use, where the item chain ends; equal to GetMappedSize
  // while no other writer changes the file under this object.
  uint32_t GetFileSize() const;
  // HeaderSize as stored: 284 in every file the library made; the store never reads it.
  uint32_t GetHeaderSize() const;
  // A copy of the whole header (DatabaseFormat.h), every field as stored: LastItem, TypeTable,
  // NumTypeSlots, the hole-list heads, the reserved bytes; all zero without a view.
  TDatabaseHeader GetHeaderCopy() const;
  // Whether an item (record, hole or the type table) lies at offset in the chain: the cheap check
  // of RequireItem (its header fits, and its AllocatedSize of 28 or more ends where the next item
  // header fits, or at FileSize for LastItem); no walk, so an offset inside an item whose bytes
  // read as such a header passes. False without a view.
  bool IsItem(unsigned int offset) const;

  // The free space on the hole lists.
  struct TFreeSpace {
    uint64_t Bytes = 0;  // the AllocatedSize of every hole listed, summed, headers included
    unsigned Holes = 0;  // the holes listed
  };
  // Walks the 21 hole lists, one read a hole. The walk of a list ends at a link that names no
  // hole naming the one before it as its Prev (a damaged list, a cycle): what was counted up to
  // there is given, and the checkers (TDatabaseChecker, jxdb check) find the damage. (Not named
  // GetFreeSpace: windows.h defines that name as a macro.)
  TFreeSpace CountFreeSpace() const;

  // One entry of the type table, as stored (DatabaseFormat.h). The table keeps no last record:
  // a list is walked from First (TFinder, ForEachRecord, which check every link).
  struct TTypeInfo {
    short Type = -1;           // its index: the Type of its records
    std::string Name;          // up to its NUL, at most 21 bytes (22 when damaged without one)
    unsigned short Flags = 0;  // as registered: RECORD_INFO_SEQUENTIAL and the host's bits
    int32_t Count = 0;         // the table's count of the type's records
    uint32_t First = 0;        // the head of its list as stored, unchecked (GetFirstRecord checks)
    uint32_t RootFirst = 0;    // a hierarchy's first and last root-level member as stored;
    uint32_t RootLast = 0;     //   0 for other types
  };
  // The registered types (entries with a name) in index order; free entries are left out. Empty
  // before the first registration and without a view. Raises MSG_OUT_OF_MEMORY.
  std::vector<TTypeInfo> GetTypes() const;
  // The entry of the registered type; false, info untouched, for an index outside the table or a
  // free entry.
  bool GetTypeInfo(short type, TTypeInfo& info) const;
  // The index of the registered type called name (its bytes exactly), -1 when none is. Never
  // registers, so it also serves a read-only database.
  short FindType(std::string_view name) const;

  // The database name in file's header, read without opening it as a database (no lock taken,
  // no log replayed, nothing of the header checked but its length, signature and name): what
  // OPEN_ANY_NAME would open it under, for a host that must name the file to a constructor that
  // takes no mode. options.Storage, when set, reads it through a storage of the host's (the
  // other options are not used). Raises what a read-only open raises for such a file:
  // MSG_MISSING_READ_ONLY (no such file), MSG_FILE_ERROR (the system refuses it), MSG_BAD_FILE
  // (shorter than a header, foreign signature, a name that fills its 32 bytes without a NUL).
  static std::string ReadName(const TFileName& file);
  static std::string ReadName(const TFileName& file, const TOpenOptions& options);

  // --- Records ------------------------------------------------------------------------------
  // Stores a copy of image as a new record and returns its offset (0 for a null image). The
  // record enters its list at the head, or in file order for a RECORD_INFO_SEQUENTIAL type.
  // May allocate. Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT (unregistered type, image shorter than
  // 28 bytes or than its client-data offset), MSG_FILE_NOT_GROWN(_NO_VIEW), MSG_DAMAGED (a hole
  // list, the type's list head or, for a sequential type, the chain around the new place is
  // damaged; nothing changed but perhaps the growth of the file).
  unsigned int AddRecord(const TBaseRecord* image);
  // Writes a piece of a record that AddRecordInPieces stores: the n bytes at to (in the view)
  // are the record's bytes from at on (counted from the record's start). zero says that they
  // read as zero already; the writer may then leave them as they are and return false. It
  // returns true when it wrote them. It must not call the database.
  using TPieceWriter = std::function<bool(char* to, unsigned int at, unsigned int n, bool zero)>;
  static constexpr unsigned int PIECE_SIZE = 1u << 20;
  // AddRecord for a record too large to build in memory: head holds the first headSize bytes of
  // its image (header, fixed part, the first bytes of its variable data) with RealSize the whole
  // record's size; write gives the other RealSize - headSize bytes, in order, in pieces of at
  // most PIECE_SIZE bytes. The checksum (the store's: REQUIRES SetChecksum is not overridden) is
  // computed piece by piece. The place is taken first (which may allocate); the pieces follow
  // with the view fixed, and only what they write is touched: space that growth adds reads as
  // zero, so a record placed there and written only where it holds data leaves the rest of its
  // bytes unwritten (in a sparse file, unallocated). When write raises, the record is freed
  // again and the exception goes on. Returns the new record's offset (0 for a null head).
  // Raises as AddRecord, and MSG_BAD_ARGUMENT for headSize below 28 or above RealSize.
  unsigned int AddRecordInPieces(const TBaseRecord* head, unsigned int headSize,
                                 const TPieceWriter& write);
  // Gives the record at *offset the image's contents: in place when it fits (using a hole that
  // follows if need be), else at a new offset, which is left in *offset. Nothing for a null
  // image. May allocate. On error nothing has changed. Raises as AddRecord, and MSG_DAMAGED for
  // damage of the record's own place (as EraseRecord) or of the hole behind it.
  void UpdateRecord(unsigned int* offset, const TBaseRecord* image);
  // Moves the record at *offset, bytes unchanged, to the hole at target (target 0: to a hole
  // taken as AddRecord takes one, which may grow the file), as UpdateRecord moves a record that
  // no longer fits: the copy enters the type's list, OnMove(old, new) is called while both
  // copies exist, then the old place is freed and merged with its neighbours; *offset gets the
  // new offset. A target hole larger than the record keeps its rest of 64 bytes or more as a
  // hole. Allocates only with target 0. REQUIRES: *offset lies outside the view.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT (*offset names no record of a registered type, or
  // target no hole of the record's size rounded up to 64), MSG_FILE_NOT_GROWN(_NO_VIEW) (only
  // with target 0), MSG_DAMAGED as UpdateRecord. On error nothing has changed.
  void Relocate(unsigned int* offset, unsigned int target);

  // --- Compaction ---------------------------------------------------------------------------
  // Moves records from the end of the file down into holes, then cuts the free space that ends
  // the file, so that the file shrinks. Returns the bytes cut from it (0: the file stays as long).
  //  - Records are taken from the last one down; each moves into the lowest hole below it that
  //    holds its RealSize rounded up to 64, through Relocate; a record that no hole below holds
  //    stays where it is. Passes repeat until one moves nothing (a pass leaves holes where lower
  //    records moved out), so a record may move more than once. The type table moves in the same
  //    way, its header offset following, as when it grows.
  //  - Every move goes through the move path of UpdateRecord: OnMove(old, new) is called once for
  //    each moved item (the type table included) while both copies exist, so the tree's links
  //    follow, and every observer hears RECORD_MOVED. A host that keeps offsets anywhere else
  //    (an index, another file, a variable) learns of every move only there, in OnMove, and must
  //    take the new offset from it: after Compact an old offset may name a hole or another record.
  //  - A RECORD_INFO_SEQUENTIAL type keeps its order: its record moves only into a hole above the
  //    record of its type before it, so its records keep their order in the file, and so in their
  //    list (which stays in file order); only the gaps between them close.
  //  - The file is then cut where its last hole begins: FileSize and LastItem follow, the hole
  //    leaves its list, and the file on disk is FileSize bytes long. A file of no item but that
  //    hole keeps it to 4096 bytes. Before the cut the view is written back (Flush), so that a
  //    crash never leaves a header that claims more bytes than the file has. In the journaled
  //    mode nothing is written back: the moves and the cut reach the file with the next commit,
  //    and Rollback gives back the length and every record's old place.
  // Never grows the file; pointers into the view are invalid afterwards (the view may move).
  // REQUIRES: the file is sound (the checkers find nothing); offset variables the caller reads
  // again afterwards are kept up to date through OnMove.
  // Raises MSG_NOT_OPEN, MSG_READ_ONLY, MSG_FILE_NOT_GROWN_NO_VIEW (no view to work on),
  // MSG_OUT_OF_MEMORY before anything changes;
  // MSG_FILE_ERROR when the write-back or the storage refuses the cut: the moves made stay, and
  // FileSize, LastItem, the last hole and the file's length are as they were before the cut;
  // MSG_FILE_NOT_GROWN_NO_VIEW when the storage cut the file but could not map it again: the file
  // is sound at its new length, and only Close and the destructor may follow.
  unsigned int Compact();

  // --- Variable data ------------------------------------------------------------------------
  // A chain walk never leaves its record: it ends at the stop marker or at the first entry whose
  // head or data would pass RealSize (and, for a stored record, the end of the file). Reads
  // validate nothing else, allocate nothing in the file and never raise (but LoadVarData's
  // MSG_OUT_OF_MEMORY): an offset where no item header fits reads as a record without entries.
  // REQUIRES (all): offset names a live record built with a chain, if only the stop marker;
  // tag != 0.

  // The first entry of the record's chain, in the view. Unchecked.
  const TVariableData* GetVarDataStart(unsigned int offset) const;
#ifndef JXDB_CHECK_WRITE_PATH
  TVariableData* GetVarDataStart(unsigned int offset);
#endif
  // The data of the first entry with tag, or null (length 0); an entry of length 0 gives a
  // non-null pointer and length 0. record may be any image (in the view, a copy, a builder's
  // buffer); null reads as no entry. length may be null.
  void* GetVarData(const TBaseRecord* record, short tag, unsigned int* length) const;
  // The same for the stored record. The pointer is into the view: valid until the record is
  // updated or erased, or the file grows. A const object hands out a const pointer.
  const void* GetVarData(unsigned int offset, short tag, unsigned int* length) const;
#ifndef JXDB_CHECK_WRITE_PATH
  void* GetVarData(unsigned int offset, short tag, unsigned int* length) {
    return const_cast<void*>(static_cast<const TDatabase*>(this)->GetVarData(offset, tag, length));
  }
#endif
  // A heap copy of the entry's data, owned by the caller (free it with ZT_Heap::Free), or null
  // when the entry is absent or empty; *length as for GetVarData. Raises MSG_OUT_OF_MEMORY.
  void* LoadVarData(unsigned int offset, short tag, unsigned int* length) const;
  // LoadVarData in an owning buffer with its length; an empty buffer when the entry is absent or
  // empty. Raises MSG_OUT_OF_MEMORY.
  THeapBuffer CopyVarData(unsigned int offset, short tag) const {
    unsigned int length = 0;
    void* data = LoadVarData(offset, tag, &length);
    return THeapBuffer(data, data != nullptr ? length : 0);
  }
  // The entry's text up to its NUL (the whole entry when it holds none), or empty.
  TString<char> GetVarString(unsigned int offset, short tag) const;
  // Replaces every entry with tag in its place, or appends it last when absent; null data or
  // length 0 removes them. Entries of length 0 are not carried over. Setting the stored value
  // again, or removing an absent tag, touches nothing. Otherwise the record is rebuilt and stored
  // with UpdateRecord: may allocate; when it moves, *offset holds the new offset.
  // REQUIRES: offset lies outside the view; data may lie anywhere, also in the view.
  // Raises MSG_READ_ONLY (also for a call that would change nothing), MSG_BAD_ARGUMENT (offset
  // names no record), MSG_OUT_OF_MEMORY, MSG_FILE_NOT_GROWN(_NO_VIEW). On error the record is
  // as UpdateRecord left it.
  void UpdateVarData(unsigned int* offset, short tag, const void* data, unsigned int length);
  // UpdateVarData with text and its NUL: a null text removes the entry; "" stores one NUL byte.
  void UpdateVarString(unsigned int* offset, short tag, const char* text);
  // UpdateVarData with the string and a NUL: an empty string removes the entry.
  void UpdateVarString(unsigned int* offset, short tag, const TString<char>& text);
  // UpdateVarString(offset, VAR_TAG_NAME, name): an empty name removes the name.
  void RenameItem(unsigned int* offset, const TString<char>& name);
  // RenameItem with the name as bytes (a std::string converts). Raises MSG_BAD_ARGUMENT,
  // changing nothing, for a name holding a NUL; else as RenameItem.
  void RenameItem(unsigned int* offset, std::string_view name);
  // RenameItem(offset, TString<char>(name)), so that a call with a literal takes no other form.
  void RenameItem(unsigned int* offset, const char* name);

  // --- Enumeration --------------------------------------------------------------------------
  // Calls callback for each record of the type in list order until it returns true; returns
  // that record's offset, or 0. The callback may erase or move the record it is given. Walks as
  // TFinder does: ends early at a damaged link, never raises itself.
  unsigned int ForEachRecord(short type, TWalkCallback callback, void* user);
  // ForEachRecord with any callable: visit(offset) returns true to stop, or returns nothing. It
  // is called as the callback is, so what it raises goes out of the walk unchanged.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, unsigned int>>>
  unsigned int ForEachRecord(short type, F&& visit) {
    return ForEachRecord(type, &CallVisit<std::remove_reference_t<F>>, VisitorAddress(visit));
  }
  // Erases every record of the type through the virtual EraseRecord. Raises MSG_NOT_OPEN,
  // MSG_READ_ONLY, MSG_FILE_NOT_GROWN_NO_VIEW, MSG_BAD_ARGUMENT (a type that is not registered)
  // or MSG_DAMAGED (a damaged list, or a record that EraseRecord would refuse as damaged) before
  // it erases anything, and what EraseRecord raises.
  void DeleteAllRecords(short type);

  // --- Observers ----------------------------------------------------------------------------
  // The shared state of this object and its copies holds a list of observers (StoreObserver.h):
  // state that the layers above the store and the host keep beside the file, each observer added
  // and removed by whoever keeps it (the tree adds its name index), none evicting another.
  //  - When called: after each change made through any sharer, the store calls OnChange of every
  //    observer of the list, in the order they were added; a layer sends its own events to the
  //    observers of its interface in the same order (GetObserverList; the tree's:
  //    treedatabase/TreeObserver.h). Nothing is allocated for a call, and an empty list costs
  //    the store one pointer check.
  //  - What an observer may do in those calls: read the database, through any sharer. It must
  //    not change the database, allocate in it, add or remove observers, or raise: nothing of it
  //    reaches the caller of the store, which raises what it raises without observers.
  //  - Lifetime: the list belongs to the shared state. A new one (an Open of a closed object)
  //    starts empty; the last sharer's Close destroys the observers still in it, the last added
  //    first, while the view is still there.
  // REQUIRES (the calls below that change the list): no call of an observer is in progress.

  // Adds observer at the end of the list and returns it; the list owns it from now on. key, when
  // not null, names it for FindObserver: an address of the adder's own (of a static variable),
  // which no other adder uses. Raises MSG_NOT_OPEN (the database is closed), MSG_BAD_ARGUMENT (a
  // null observer, or a key that an observer of the list holds already), MSG_OUT_OF_MEMORY;
  // then the observer is destroyed and the list is as it was.
  TStoreObserver* AddObserver(std::unique_ptr<TStoreObserver> observer, const void* key = nullptr);
  // Takes observer out of the list and hands it back (the caller destroys it, or adds it again);
  // null, changing nothing, when it is not in the list or the database is closed. The others keep
  // their order. Raises nothing.
  std::unique_ptr<TStoreObserver> RemoveObserver(const TStoreObserver* observer);
  // The observer that was added with key (not null); null when there is none or the database is
  // closed. A loop over the list; raises nothing. Valid until it is removed or the last sharer
  // closes.
  TStoreObserver* FindObserver(const void* key) const;

  // The form of the former single slot, for its callers: one observer in the list under a key of
  // the store's own. GetLayerCache: that observer, null when there is none or the database is
  // closed. SetLayerCache puts cache in its place, destroying the one there, or at the end of the
  // list when there was none; null removes and destroys it. Other observers stay.
  // REQUIRES: the database is open (a closed one does nothing). Raises MSG_OUT_OF_MEMORY (the
  // list could not grow: cache is destroyed, nothing else changed).
  TLayerCache* GetLayerCache() const;
  void SetLayerCache(std::unique_ptr<TLayerCache> cache);

 protected:
  // What a call that frees many records (DeleteAllRecords, the tree's DeleteTree) checks before
  // it frees the first, so that it never stops half way: RequireFreeable of each record, and
  // RequireHoleListHeads once, since the holes their merges make may join any list. Both raise
  // MSG_DAMAGED and read only.
  // Every hole-list head is 0 or a hole of the chain whose links lie inside and name no itself.
  void RequireHoleListHeads() const;
  // The record at offset can be freed as the file stands: its list links name records of its
  // list that name it back, and the holes beside it can be merged with. REQUIRES: IsChainItem.
  void RequireFreeable(unsigned int offset) const { CheckErasable(offset); }
  // The header, a type's entry and a type's list head (First) in the view; unchecked. A const
  // object hands out const pointers; the store itself writes only through the write path.
  const TDatabaseHeader* GetHeader() const {
    return reinterpret_cast<const TDatabaseHeader*>(m_Start);
  }
#ifndef JXDB_CHECK_WRITE_PATH
  TDatabaseHeader* GetHeader() { return reinterpret_cast<TDatabaseHeader*>(m_Start); }
#endif
  const TRecordInfo* GetItemInfo(short type) const {
    return reinterpret_cast<const TRecordInfo*>(m_Start + ItemInfoOffset(type));
  }
#ifndef JXDB_CHECK_WRITE_PATH
  TRecordInfo* GetItemInfo(short type) {
    return reinterpret_cast<TRecordInfo*>(m_Start + ItemInfoOffset(type));
  }
#endif
  const unsigned int* GetItemSlot(short type) const {
    static_assert(offsetof(TRecordInfo, First) == 0, "First opens the entry");
    return reinterpret_cast<const unsigned int*>(GetItemInfo(type));
  }
#ifndef JXDB_CHECK_WRITE_PATH
  unsigned int* GetItemSlot(short type) {
    return reinterpret_cast<unsigned int*>(GetItemInfo(type));
  }
#endif
  // The offset of the type's entry in the view; unchecked.
  unsigned int ItemInfoOffset(short type) const {
    return GetHeader()->TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * static_cast<int>(type);
  }

  // --- The write path -----------------------------------------------------------------------
  // Every store of the record store and of the tree into the view goes through these calls,
  // the raw Write calls included; only a host's writes through GetRecordPtr and the first
  // header of a new file do not. Each call hands out write access to a range of the view, or
  // writes it, after announcing the range in WillWrite: the one place where a checker (or,
  // some day, an index) can hear of writes. In a release build they are plain pointer
  // arithmetic, in every mode: a journaled database finds the pages to commit without them
  // (TStorage::FindWrittenPages), so no store pays for the journal. The test build compiles the
  // libraries once more with JXDB_CHECK_WRITE_PATH, which hides the accessors that hand out mutable
  // pointers, so a store that bypasses these calls fails to build. REQUIRES (all): the range lies
  // inside the view; the database is writable (RequireWritable has passed). They check nothing and
  // raise nothing; none allocates, so a pointer they hand out stays valid up to the next call that
  // may allocate.

  // Every call below comes here first with the range it hands out or writes: the one place
  // where writes are heard of (a debug build checks the range).
  void WillWrite([[maybe_unused]] unsigned int offset, [[maybe_unused]] size_t size) const {
    JXDB_ASSERT(m_Start != nullptr && offset + static_cast<uint64_t>(size) <= GetMappedSize());
  }
  // The range [offset, offset + size) of the view, to be written.
  char* WritableAt(unsigned int offset, size_t size) {
    WillWrite(offset, size);
    return m_Start + offset;
  }
  // Write access to the object at inView (a pointer into the view taken through a const
  // accessor), sizeof(T) bytes or size; null stays null.
  template <class T>
  T* Writable(const T* inView, size_t size = sizeof(T)) {
    if (inView == nullptr) return nullptr;
    WillWrite(static_cast<unsigned>(reinterpret_cast<const char*>(inView) - m_Start), size);
    return const_cast<T*>(inView);
  }
  TBaseRecord* WritableRecord(unsigned int offset, size_t size = ITEM_HEADER_SIZE) {
    return reinterpret_cast<TBaseRecord*>(WritableAt(offset, size));
  }
  TDatabaseHeader* WritableHeader() {
    return reinterpret_cast<TDatabaseHeader*>(WritableAt(0, HEADER_SIZE));
  }
  TRecordInfo* WritableItemInfo(short type) {
    return reinterpret_cast<TRecordInfo*>(WritableAt(ItemInfoOffset(type), RECORD_INFO_SIZE));
  }
  // Copies size bytes from from (outside the range, anywhere else, also in the view).
  void Copy(unsigned int offset, const void* from, size_t size) {
    std::memcpy(WritableAt(offset, size), from, size);
  }
  // Sets size bytes to byte.
  void Fill(unsigned int offset, int byte, size_t size) {
    std::memset(WritableAt(offset, size), byte, size);
  }
  int GetNumTypeSlot() const { return GetHeader()->NumTypeSlots; }

  // One observer of the shared list, owned there, with its key (null: none) and the layer
  // interface it answered when it was added (TStoreObserver::GetLayerInterface).
  struct TObserverEntry {
    std::unique_ptr<TStoreObserver> Observer;
    const void* Key;
    const void* Interface;
  };
  // The shared list in the order the observers were added, for a layer that sends them its own
  // events; null when it is empty or the database is closed. Valid until an observer is added
  // or removed.
  const std::vector<TObserverEntry>* GetObserverList() const { return m_Observers; }

  // h = (h << 2) ^ (signed char)byte over length bytes, modulo modulus.
  unsigned int GetHashValue(const char* data, int length, int modulus) const;

  // The walk callback that calls a callable of type F at user (the walk overloads' glue).
  template <class F>
  static bool CallVisit(unsigned int offset, const TDatabase*, void* user) {
    F& visit = *static_cast<F*>(user);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, unsigned int>>) {
      visit(offset);
      return false;
    } else {
      return static_cast<bool>(visit(offset));
    }
  }
  template <class F>
  static void* VisitorAddress(F& visit) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(visit)));
  }
  // A builder for one rebuild inside the library, reusing the buffer of the one before
  // (database/LentMaker.h).
  class TLentMaker;

  // Guards for modifying operations, here and in subclasses. Each is a compare or two in line;
  // the error is raised out of line.
  // MSG_READ_ONLY when the database is read-only (MSG_NOT_OPEN when closed,
  // MSG_FILE_NOT_GROWN_NO_VIEW without a view).
  void RequireWritable() const {
    // A closed database has no view either: m_Start is set only while it is open.
    if (m_ReadOnly || m_Start == nullptr) FailWritable();
  }
  // MSG_BAD_ARGUMENT unless offset names an item that lies in the chain (IsChainItem).
  void RequireItem(unsigned int offset) const {
    if (!IsChainItem(offset)) FailItem(offset);
  }
  // MSG_BAD_ARGUMENT unless type is a registered type index.
  void RequireType(short type) const {
    // Both bounds spelled out: the erase path then knows the type is no type table.
    if (type < 0 || type >= GetHeader()->NumTypeSlots) FailType(type);
  }

 private:
  friend class TDatabaseChecker;
  friend class TDatabaseInternals;  // test access to the private algorithms
  friend struct TDatabaseShare;     // holds the observers' entries

  // --- Damage checks ------------------------------------------------------------------------
  // The store follows no offset read from the file before one of these has placed it. Open has
  // checked FileSize, LastItem, the type table and the hole-list heads, and the store keeps them;
  // everything else is checked where it is read. A failed check raises MSG_DAMAGED
  // (ThrowDamaged) or, in a call that never raises, ends it with its "none".

  // Whether an item header fits at offset: 284 <= offset <= FileSize - 28.
  bool IsItemOffset(unsigned int offset) const {
    return offset - HEADER_SIZE <= GetHeader()->FileSize - (HEADER_SIZE + ITEM_HEADER_SIZE);
  }
  // Whether a list link names nothing (0) or a place where an item header fits.
  bool IsLinkOffset(unsigned int offset) const { return offset == 0 || IsItemOffset(offset); }
  // Whether offset names a record of type whose Prev is prev: a member that a walk of the type's
  // list may go on with after prev (0: the head).
  bool IsListed(unsigned int offset, short type, unsigned int prev) const {
    // 0 lies below the header: IsItemOffset refuses it too.
    return IsItemOffset(offset) && GetRecordPtr(offset)->Type == type &&
           GetRecordPtr(offset)->Prev == prev;
  }
  // Whether the item at offset lies in the chain: its header fits, its AllocatedSize of 28 or
  // more ends at FileSize when it is LastItem, and otherwise where another header fits.
  bool IsChainItem(unsigned int offset) const {
    if (!IsItemOffset(offset)) return false;
    const TDatabaseHeader* header = GetHeader();
    const unsigned size = GetRecordPtr(offset)->AllocatedSize;
    const unsigned room = header->FileSize - offset;
    if (size == room) return offset == header->LastItem;
    return size >= ITEM_HEADER_SIZE && size <= room - ITEM_HEADER_SIZE &&
           offset != header->LastItem;
  }
  // The errors of the guards above.
  [[noreturn]] void FailWritable() const;
  [[noreturn]] void FailItem(unsigned int offset) const;
  [[noreturn]] void FailType(short type) const;
  // MSG_DAMAGED unless the item at offset lies in the chain and its Next and Prev are links that
  // do not name it; what says who named the item.
  void CheckItem(unsigned int offset, const char* what) const;
  // MSG_DAMAGED unless the item at offset is a hole as its list promises (CheckItem, hole type,
  // RealSize equal to AllocatedSize).
  void CheckHole(unsigned int offset) const;

  // What RegisterHole will do with the range [Offset, Offset + Size): its neighbours to merge,
  // read and checked before anything is written.
  struct THolePlan {
    unsigned int Offset;
    unsigned int Size;
    unsigned int PrevHole;  // the hole before it to merge with, 0 for none
    unsigned int NextHole;  // the hole behind it to merge with, 0 for none
    int Class;              // the size class of the merged hole
  };
  // Plans the registration of the range as a hole (size its AllocatedSize, prevInChain its
  // PrevInChain, isLast whether it ends the file), merging with the hole before only when
  // mergePrev. Reads only. Raises MSG_DAMAGED when a neighbour or the list it would join
  // contradicts the chain. REQUIRES: the range ends where an item that lies in the chain
  // (IsChainItem) ends, so a header fits behind it unless isLast.
  THolePlan PlanHole(unsigned int offset, unsigned int size, unsigned int prevInChain,
                     bool mergePrev, bool isLast) const;

  // Where a new record of type goes in its list: the records that will be before and after it.
  struct TListPlace {
    unsigned int Prev;
    unsigned int Next;
  };
  // The place in type's list of a record that will fill the hole at holeOffset (nothing for the
  // type table). Reads only. Raises MSG_DAMAGED for a list head or chain that is damaged.
  TListPlace PlaceInList(short type, unsigned int holeOffset) const;

  // --- Free space ---------------------------------------------------------------------------
  int GetItemMinSize() const { return static_cast<int>(ALLOCATION_UNIT); }
  int GetHoleSlotIndex(unsigned int size) const;
  // An item of at least size rounded up to 64 bytes, out of every list, in the current view.
  // May grow the file. Raises MSG_FILE_NOT_GROWN (nothing changed) or MSG_FILE_NOT_GROWN_NO_VIEW
  // (no view left: only Close and the destructor may follow), MSG_DAMAGED (a hole list is
  // damaged: nothing changed but perhaps the growth of the file).
  TBaseRecord* GetHole(unsigned int size);
  // The offset of a hole of at least size bytes (a multiple of 64), still in its list. May grow
  // the file; raises as GetHole.
  unsigned int FindHole(unsigned int size);
  // Merges hole with the following hole, and with the preceding one when mergePrev, and pushes
  // the result on its class list. Returns the hole that now holds the range. Raises MSG_DAMAGED
  // (from PlanHole) before it writes anything.
  TBaseRecord* RegisterHole(TBaseRecord* hole, bool mergePrev);
  // RegisterHole after its plan.
  TBaseRecord* ApplyHolePlan(const THolePlan& plan);
  // Takes the hole at offset (at least size bytes, size a multiple of 64) out of its list,
  // splitting off a rest of 64 bytes or more as a new hole. Never allocates. Raises MSG_DAMAGED
  // before it writes anything when offset names no such hole or its neighbours are damaged.
  TBaseRecord* TakeHole(unsigned int offset, unsigned int size);
  // Takes item out of its list: a hole out of its class list, a record out of its type's list.
  void Unlink(const TBaseRecord& item);
  // Gives back whole 64-byte units of the record's unused tail as a hole.
  void OptimizeSize(TBaseRecord& record);
  unsigned int GetOffsetOfNextPhysicalItem(const TBaseRecord& item) const;
  // Grows the file so that a hole of at least size bytes ends it; see GetHole.
  void GrowFile(unsigned int size);
  // After the storage refused to grow: takes up its view again (the old one, or none) and
  // raises MSG_FILE_NOT_GROWN, or MSG_FILE_NOT_GROWN_NO_VIEW when no view is left.
  [[noreturn]] void FailGrowth(const std::string& reason);
  bool IsOptimisedSequential(short type) const;

  // --- Records ------------------------------------------------------------------------------
  // AddRecord and EraseRecord after their checks; they also serve the type table's move.
  // EraseItem tells the observers when notify is set.
  unsigned int AddImage(const TBaseRecord& image);
  void EraseItem(unsigned int offset, bool notify);
  // Copies image into hole (taken out of every list, at least image.RealSize bytes), links it
  // into its type's list at place (none for the type table), counts it and sets its checksum.
  // Returns the new record's offset. Never allocates.
  // copySize, when given, copies only the first copySize bytes and leaves the checksum unset.
  unsigned int InstallImage(TBaseRecord& hole, const TBaseRecord& image, TListPlace place,
                            unsigned int copySize = 0);
  // A hole for a record of type and size bytes, taken as GetHole takes one; place gets its place
  // in the list, planned before the hole is taken. May allocate; raises as GetHole.
  TBaseRecord* TakeHoleFor(short type, unsigned int size, TListPlace& place);
  // The moving path of UpdateRecord and Relocate: InstallImage, OnMove, the old place freed.
  // Returns the new offset. Never allocates.
  unsigned int MoveRecord(unsigned int offset, const TBaseRecord& image, TBaseRecord& hole,
                          TListPlace place);
  // MSG_DAMAGED unless the record at offset can be freed: its list links name records of its
  // list that name it back, and its neighbours can be merged with. Reads only; returns the plan
  // of its hole (PlanHole), valid until the next write. REQUIRES: IsChainItem(offset).
  THolePlan CheckErasable(unsigned int offset) const;
  // Tells every observer of the list, in the order added, of a change.
  void NotifyChange(TStoreObserver::EChange change, unsigned int offset, unsigned int other) {
    if (m_Observers == nullptr) return;
    for (const TObserverEntry& entry : *m_Observers)
      entry.Observer->OnChange(change, offset, other);
  }
  // Points every sharer at the share's list, or at none when it is empty.
  void PublishObservers();
  // UpdateRecord after its checks, for a caller that has made them.
  void UpdateImage(unsigned int* offset, const TBaseRecord& image);
  // MSG_BAD_ARGUMENT unless the image can be stored as a record of its type.
  void RequireImage(const TBaseRecord& image, unsigned int clientDataOffset) const;

  // --- Variable data ------------------------------------------------------------------------
  // The chain search from start, never past end (the record's RealSize).
  void* GetVarData(const TVariableData* start, const char* end, short tag,
                   unsigned int* length) const;

  // --- View sharing -------------------------------------------------------------------------
  // Installs the storage's view (or none) for every object sharing this one's file.
  void SetView(char* start);
  void ReleaseShare();
  // Close without setting ClosedMark or committing: this object lets its share go.
  void CloseWithoutCommit();
  // Raises MSG_FILE_ERROR in a process that inherited this journaled database across fork.
  void RequireOwnProcess() const;

  // The hole size classes' bounds: the table of DatabaseFormat.h.
  static constexpr const unsigned int (&s_tabHoleSize)[NUM_HOLE_SLOTS] = HOLE_SIZE_BOUNDS;

  bool m_NewlyCreated;
  const TStorageFactory* m_StorageFactory;  // null: the operating system's storage
  TStorage* m_Storage;                      // owned by m_Share; null when closed
  char* m_Start;
  unsigned int m_GrowSize;
  bool m_ReadOnly;
  bool m_Opened;
  TFileName m_FileName;
  TString<char> m_Name;
  int m_Mode;
  TDatabaseShare* m_Share;  // the objects that share m_Storage; null when closed
  const std::vector<TObserverEntry>* m_Observers;  // m_Share's list; null when empty or closed
  bool m_ClosedCleanly = true;                     // ClosedMark as Open found it
  bool m_Journaled;                                // open writable in the journaled mode
  int m_UncaughtExceptions = std::uncaught_exceptions();  // as this object was made
  bool m_CompareOption;                                   // TOpenOptions::CompareWithFile
};

}  // namespace jxdb
