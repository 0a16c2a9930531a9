// TDatabase: one database file, mapped whole into memory and read and written in place.
// The file format is documented in DatabaseFormat.h.
//
// The moving view: every operation that may allocate (AddRecord, UpdateRecord, RegisterType,
// the writing variable-data operations, and through them the tree operations that add or update
// records) may grow the file, which may move the view. Offsets stay valid for as long as their
// item exists; every pointer into the view (GetRecordPtr, GetHeader, GetItemInfo, GetVarData,
// a folder name) is invalid after such a call and must be taken again from its offset.
// Record images and offset variables passed to the store must lie outside the view.
//
// Errors: every error is a TException (common/Exception.h). The store validates what a cheap
// check can catch before anything changes: MSG_READ_ONLY for a modifying call on a read-only
// database, MSG_BAD_ARGUMENT for an offset, type or image that would make the call write outside
// the file or the type table. The raw accessors, GetRecordPtr and the enumeration check nothing.
#pragma once
#include <cstdint>

#include "common/Exception.h"
#include "common/FileName.h"
#include "common/String.h"
#include "database/DatabaseFormat.h"

namespace jxdb {

class TFile;
class TMemoryMappedFile;
struct TDatabaseShare;

// Open-mode bits.
enum EOpenMode : int {
  OPEN_WRITE = 1,              // open for writing; without it read-only
  OPEN_READ_ONLY_FALLBACK = 4  // with OPEN_WRITE: open read-only when writing is refused
};

class JXDB_API TDatabase {
 public:
  // A walk callback: true stops the walk, which then returns this record's offset.
  typedef bool (*TWalkCallback)(unsigned int offset, const TDatabase* database, void* user);

  // Walks the records of one type in list order. Only offsets are kept, so the finder survives
  // growth of the file. Read-ahead: GetFirst and GetNext read the Next of the record they return
  // before returning it, so the caller may erase or move that record; it must not erase, move or
  // re-link the record that follows it.
  class JXDB_API TFinder {
   public:
    // REQUIRES: type is a registered type; the finder does not outlive database.
    TFinder(const TDatabase& database, short type);
    // The head of the type's list (0: no records); restarts the walk.
    unsigned int GetFirst();
    // The next record; 0 when the walk is over (and on every later call).
    unsigned int GetNext();

   private:
    const TDatabase* m_Database;
    short m_Type;
    unsigned int m_NextOffset;
  };

  // Opens file (creating it when missing, initial size growSize) and maps it.
  // mode: OPEN_WRITE, optionally with OPEN_READ_ONLY_FALLBACK. growSize is rounded up to a
  // multiple of 4096 (0 stays 0). Raises MSG_BAD_FILE for a short or foreign file,
  // MSG_NAME_TOO_LONG for a name of 32 bytes or more, MSG_NO_INITIAL_SIZE for a missing file
  // with growth step 0, MSG_MISSING_READ_ONLY for a missing file opened read-only,
  // MSG_FILE_ERROR when the system refuses the file. On error nothing stays open.
  TDatabase(const TFileName& file, const char* name, int mode, unsigned int growSize);
  // A copy shares the file, the mapping and the view with other, and is open when other is.
  // The file and the mapping are released when the last object sharing them closes; when one of
  // them grows the file, every sharer follows the moved view.
  TDatabase(const TDatabase& other);
  // Closes this object's own database, then shares other's as the copy constructor does.
  TDatabase& operator=(const TDatabase& other);
  // Close, then the members are destroyed.
  virtual ~TDatabase();

  // Frees the record: it leaves its type's list, Count drops by 1, its space becomes a hole
  // merged with its neighbours. Offset 0 does nothing. Never allocates.
  // REQUIRES: offset names a live record. Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT.
  virtual void EraseRecord(unsigned int offset);
  // Whether the stored Checksum matches the client data (0 for empty client data).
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
  // Opens the file as the constructor does; nothing when already open.
  void Open();
  // Sets ClosedMark when writable, unmaps and closes; nothing when not open. Does not flush.
  void Close();
  // Writes the mapped view back to the file; nothing without a mapping.
  void Flush();

  bool IsNewlyCreated() const { return m_NewlyCreated; }
  bool ReadOnly() const { return m_ReadOnly; }
  bool IsOpen() const { return m_Opened; }
  // Bytes currently mapped (the file's length), 0 without a view.
  uint64_t GetMappedSize() const;
  // The start of the view, null without one. Valid until the next call that may allocate.
  const char* GetViewStart() const { return m_Start; }

  // Pointer arithmetic on the view, unchecked: offset, base and index are the caller's to keep
  // inside the file. index is a byte count added to base.
  TBaseRecord* GetRecordPtr(unsigned int offset) const {
    return reinterpret_cast<TBaseRecord*>(m_Start + offset);
  }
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
  // REQUIRES: offset names a live item. May raise MSG_OUT_OF_MEMORY.
  TBaseRecord* GetRecordCopy(unsigned int offset) const;
  short GetType(unsigned int offset) const { return GetRecordPtr(offset)->Type; }

  // --- Types --------------------------------------------------------------------------------
  // The index of the type called name, registering it with flags when new (flags of an existing
  // name stay as first given). Creates the table on first use and grows it by 20 entries when
  // full; may allocate. Returns -1 when the name does not fit (more than 21 characters).
  // Raises MSG_READ_ONLY (when a new entry is needed), MSG_FILE_NOT_GROWN(_NO_VIEW).
  short RegisterType(const char* name, unsigned short flags);
  // Offset of the first record in the type's list, 0 when none. REQUIRES: a registered type.
  unsigned int GetFirstRecord(short type) const;

  // --- Records ------------------------------------------------------------------------------
  // Stores a copy of image as a new record and returns its offset (0 for a null image). The
  // record enters its list at the head, or in file order for a RECORD_INFO_SEQUENTIAL type.
  // May allocate. Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT (unregistered type, image shorter than
  // 28 bytes or than its client-data offset), MSG_FILE_NOT_GROWN(_NO_VIEW).
  unsigned int AddRecord(const TBaseRecord* image);
  // Gives the record at *offset the image's contents: in place when it fits (using a hole that
  // follows if need be), else at a new offset, which is left in *offset. Nothing for a null
  // image. May allocate. On error nothing has changed. Raises as AddRecord.
  void UpdateRecord(unsigned int* offset, const TBaseRecord* image);

  // --- Variable data ------------------------------------------------------------------------
  // A chain walk never leaves its record: it ends at the stop marker or at the first entry whose
  // head or data would pass RealSize (and, for a stored record, the end of the file). Reads
  // validate nothing else and allocate nothing in the file.
  // REQUIRES (all): offset names a live record built with a chain, if only the stop marker;
  // tag != 0.

  // The first entry of the record's chain, in the view. Unchecked.
  TVariableData* GetVarDataStart(unsigned int offset) const;
  // The data of the first entry with tag, or null (length 0); an entry of length 0 gives a
  // non-null pointer and length 0. record may be any image (in the view, a copy, a builder's
  // buffer); null reads as no entry. length may be null.
  void* GetVarData(const TBaseRecord* record, short tag, unsigned int* length) const;
  // The same for the stored record. The pointer is into the view: valid until the record is
  // updated or erased, or the file grows.
  void* GetVarData(unsigned int offset, short tag, unsigned int* length) const;
  // A heap copy of the entry's data, owned by the caller (free it with ZT_Heap::Free), or null
  // when the entry is absent or empty; *length as for GetVarData. Raises MSG_OUT_OF_MEMORY.
  void* LoadVarData(unsigned int offset, short tag, unsigned int* length) const;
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

  // --- Enumeration --------------------------------------------------------------------------
  // Calls callback for each record of the type in list order until it returns true; returns
  // that record's offset, or 0. The callback may erase or move the record it is given.
  unsigned int ForEachRecord(short type, TWalkCallback callback, void* user);
  // Erases every record of the type through the virtual EraseRecord. Raises MSG_NOT_OPEN,
  // MSG_READ_ONLY, MSG_FILE_NOT_GROWN_NO_VIEW or MSG_BAD_ARGUMENT (a type that is not registered)
  // before it erases anything, and what EraseRecord raises.
  void DeleteAllRecords(short type);

 protected:
  TDatabaseHeader* GetHeader() const { return reinterpret_cast<TDatabaseHeader*>(m_Start); }
  // The type's entry in the view; unchecked.
  TRecordInfo* GetItemInfo(short type) const {
    return reinterpret_cast<TRecordInfo*>(m_Start + GetHeader()->TypeTable + ITEM_HEADER_SIZE +
                                          RECORD_INFO_SIZE * static_cast<int>(type));
  }
  // The address of the type's list head (First) in the view; unchecked.
  unsigned int* GetItemSlot(short type) const {
    static_assert(offsetof(TRecordInfo, First) == 0, "First opens the entry");
    return reinterpret_cast<unsigned int*>(GetItemInfo(type));
  }
  int GetNumTypeSlot() const { return GetHeader()->NumTypeSlots; }
  // h = (h << 2) ^ (signed char)byte over length bytes, modulo modulus.
  unsigned int GetHashValue(const char* data, int length, int modulus) const;

  // A builder for one rebuild inside the library, reusing the buffer of the one before
  // (database/LentMaker.h).
  class TLentMaker;

  // Guards for modifying operations, here and in subclasses.
  // MSG_READ_ONLY when the database is read-only.
  void RequireWritable() const;
  // MSG_BAD_ARGUMENT unless offset names an item that lies inside the file.
  void RequireItem(unsigned int offset) const;
  // MSG_BAD_ARGUMENT unless type is a registered type index.
  void RequireType(short type) const;

 private:
  friend class TDatabaseChecker;
  friend class TDatabaseInternals;  // test access to the private algorithms

  // --- Free space ---------------------------------------------------------------------------
  int GetItemMinSize() const { return static_cast<int>(ALLOCATION_UNIT); }
  int GetHoleSlotIndex(unsigned int size) const;
  // An item of at least size rounded up to 64 bytes, out of every list, in the current view.
  // May grow the file. Raises MSG_FILE_NOT_GROWN (nothing changed) or MSG_FILE_NOT_GROWN_NO_VIEW
  // (no view left: only Close and the destructor may follow).
  TBaseRecord* GetHole(unsigned int size);
  // Merges hole with the following hole, and with the preceding one when mergePrev, and pushes
  // the result on its class list. Returns the hole that now holds the range.
  TBaseRecord* RegisterHole(TBaseRecord* hole, bool mergePrev);
  // Takes item out of its list: a hole out of its class list, a record out of its type's list.
  void Unlink(TBaseRecord& item);
  // Gives back whole 64-byte units of the record's unused tail as a hole.
  void OptimizeSize(TBaseRecord& record);
  unsigned int GetOffsetOfNextPhysicalItem(TBaseRecord& item) const;
  // Grows the file so that a hole of at least size bytes ends it; see GetHole.
  void GrowFile(unsigned int size);
  bool IsOptimisedSequential(short type) const;

  // --- Records ------------------------------------------------------------------------------
  // AddRecord and EraseRecord after their checks; they also serve the type table's move.
  unsigned int AddImage(const TBaseRecord& image);
  void EraseItem(unsigned int offset);
  // UpdateRecord after its checks, for a caller that has made them.
  void UpdateImage(unsigned int* offset, const TBaseRecord& image);
  // MSG_BAD_ARGUMENT unless the image can be stored as a record of its type.
  void RequireImage(const TBaseRecord& image, unsigned int clientDataOffset) const;

  // --- Variable data ------------------------------------------------------------------------
  // The chain search from start, never past end (the record's RealSize).
  void* GetVarData(const TVariableData* start, const char* end, short tag,
                   unsigned int* length) const;

  // --- View sharing -------------------------------------------------------------------------
  // Installs a new mapping (or none) for every object sharing this one's file.
  void SetMapping(TMemoryMappedFile* mapping);
  void ReleaseShare();

  static const unsigned int s_tabHoleSize[NUM_HOLE_SLOTS];

  bool m_NewlyCreated;
  TFile* m_File;
  TMemoryMappedFile* m_Mapping;
  char* m_Start;
  unsigned int m_GrowSize;
  bool m_ReadOnly;
  bool m_Opened;
  TFileName m_FileName;
  TString<char> m_Name;
  int m_Mode;
  TDatabaseShare* m_Share;  // the objects that share m_File and m_Mapping; null when closed
};

}  // namespace jxdb
