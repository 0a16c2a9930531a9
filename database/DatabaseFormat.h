// The database file format. Everything is little-endian and packed: no alignment gaps, so a
// 32-bit field may sit at an odd offset. Every offset field is a byte offset from the start of
// the file; 0 means "none" (offset 0 is the header, never an item).
//
// Header, TDatabaseHeader, 284 bytes at offset 0
//   off size field          meaning
//     0   16 Signature      "JxDataBase1", NUL, zeros
//    16   32 DatabaseName   NUL-terminated (at most 31 bytes), zeros behind
//    48    4 FileSize       bytes in use: the item chain ends here; the file is this long
//    52    4 HeaderSize     284, written at creation, never read
//    56    4 ClosedMark     set to 1 whenever a writable database is closed; never read
//    60    4 LastItem       offset of the physically last item (it ends at FileSize)
//    64    4 TypeTable      offset of the type-table item, 0 before the first registration
//    68    4 NumTypeSlots   entries of the type table: 0, 20, 40, ...
//    72   84 HoleSlots[21]  head of the hole list of each size class
//   156  128 reserved       zero
//
// Item header, TBaseRecord, 28 bytes at the start of every item
//     0    2 Type           TYPE_HOLE (-1), TYPE_TYPE_TABLE (-2) or a type index
//     2    4 AllocatedSize  bytes the item occupies, header included
//     6    4 RealSize       bytes in use, header included; <= AllocatedSize
//    10    2 BaseSize       fixed part, header included; the variable-data chain starts here
//    12    4 PrevInChain    the physically preceding item; 0 for the item at 284
//    16    4 Next           next item of the same list (type list or hole list)
//    20    4 Prev           previous item of the same list
//    24    2 Checksum       CRC-16 of the client data (GetClientDataOffset .. RealSize)
//    26    2 Flags          0 in the file (bit 0 marks an image with variable data)
//
// Type table: one item of Type -2, RealSize 28 + 56 * NumTypeSlots, BaseSize 1148; entry i,
// TRecordInfo, at 28 + 56 * i within the item
//     0    4 First          head of the type's record list
//     4    8 reserved
//    12    4 Count          records of the type
//    16    4 RootFirst      first root-level member when the type is a hierarchy
//    20    4 RootLast       last root-level member
//    24   22 Name           NUL-terminated, at most 21 characters; empty = free entry
//    46    2 Flags          bit 0 RECORD_INFO_SEQUENTIAL: list kept in file order
//    48    8 reserved
//
// Variable-data entry, TVariableData, from BaseSize on, one after the other without alignment
//     0    2 Tag            non-zero; a Tag of 0 is the stop marker that ends the chain
//     2    4 Length         bytes of data that follow (a string counts its NUL)
//     6  Len data
//
// Hole size classes, HOLE_SIZE_BOUNDS below (TDatabase::s_tabHoleSize names the same table):
// class i holds sizes from bound i up to bound i+1 - 1 (i = 0..19); class 20 holds 65535 and
// more, and sizes below 64.
//   64 96 128 192 256 384 512 768 1024 1536 2048 3072 4096 6144 8192 12288 16384 24576 32768
//   49152 65535
//
// Invariants of the file
//   1. The items chain from 284 to FileSize without gap: the next item starts at offset +
//      AllocatedSize; PrevInChain names the item before (0 at 284); LastItem ends at FileSize.
//   2. Space is handed out in units of 64 bytes; a hole is split only when at least 64 bytes
//      remain, so items may be up to 63 bytes larger than asked (and the first hole of a new
//      file is no multiple of 64).
//   3. Every hole has RealSize == AllocatedSize, Checksum and Flags 0, and is in the list of its
//      size class; no two holes are neighbours in the chain.
//   4. Every record is in the list of its type; the type table is in no list.
//   5. Lists are doubly linked through Next and Prev: the first has Prev 0, the last Next 0.
//   6. A type with RECORD_INFO_SEQUENTIAL lists its records by ascending offset; others list
//      them newest first.
//   7. Count of each entry equals the length of its type's list.
//   8. Type-table entries are used from index 0 on, then free; entries are never given back.
//   9. The file only grows, except when TDatabase::Compact cuts the free space that ends it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "jxdb/common/Export.h"

static_assert(sizeof(char) == 1 && sizeof(short) == 2 && sizeof(int) == 4, "ILP32 or LP64");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the file format is little-endian and read in place: a little-endian host is required"
#endif

namespace jxdb {

constexpr short TYPE_HOLE = -1;
constexpr short TYPE_TYPE_TABLE = -2;
constexpr short VAR_TAG_NAME = 1;
constexpr unsigned short RECORD_INFO_SEQUENTIAL = 1;

constexpr const char DATABASE_SIGNATURE[] = "JxDataBase1";
constexpr unsigned SIGNATURE_SIZE = 16;
constexpr unsigned DATABASE_NAME_SIZE = 32;
constexpr unsigned HEADER_SIZE = 284;
constexpr unsigned ITEM_HEADER_SIZE = 28;
constexpr unsigned NUM_HOLE_SLOTS = 21;
constexpr unsigned HOLE_CLASS_OTHER = 20;
constexpr unsigned ALLOCATION_UNIT = 64;
constexpr unsigned FILE_GROWTH_UNIT = 4096;
constexpr unsigned RECORD_INFO_SIZE = 56;
constexpr unsigned TYPE_NAME_SIZE = 22;
constexpr int TYPE_TABLE_GROWTH = 20;
constexpr unsigned TYPE_TABLE_BASE_SIZE = ITEM_HEADER_SIZE + RECORD_INFO_SIZE * TYPE_TABLE_GROWTH;
constexpr unsigned VAR_ENTRY_HEADER_SIZE = 6;
constexpr unsigned VAR_STOP_SIZE = 2;

// The lower bound of each hole size class; the one table of them.
inline constexpr unsigned int HOLE_SIZE_BOUNDS[NUM_HOLE_SLOTS] = {
    64,   96,   128,  192,  256,   384,   512,   768,   1024,  1536, 2048,
    3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65535};

// The size class a hole of size bytes is listed in.
constexpr unsigned GetHoleClass(uint64_t size) {
  for (unsigned c = 0; c < HOLE_CLASS_OTHER; ++c)
    if (HOLE_SIZE_BOUNDS[c] <= size && size < HOLE_SIZE_BOUNDS[c + 1]) return c;
  return HOLE_CLASS_OTHER;
}

#pragma pack(push, 1)

struct TDatabaseHeader {
  char Signature[SIGNATURE_SIZE];
  char DatabaseName[DATABASE_NAME_SIZE];
  uint32_t FileSize;
  uint32_t HeaderSize;
  uint32_t ClosedMark;
  uint32_t LastItem;
  uint32_t TypeTable;
  int32_t NumTypeSlots;
  uint32_t HoleSlots[NUM_HOLE_SLOTS];
  uint8_t Reserved[128];
};

class TDatabase;

// The 28-byte header of every item, overlaid on the view or on a record image.
class JXDB_API TBaseRecord {
 public:
  TBaseRecord()
      : Type(0),
        AllocatedSize(0),
        RealSize(0),
        BaseSize(0),
        PrevInChain(0),
        Next(0),
        Prev(0),
        Checksum(0),
        Flags(0) {}
  TBaseRecord(const TBaseRecord&) = default;
  TBaseRecord& operator=(const TBaseRecord&) = default;

  void SetType(short type) { Type = type; }
  short GetType() const { return Type; }
  void SetRealSize(unsigned size) { RealSize = size; }
  unsigned GetRealSize() const { return RealSize; }
  void SetBaseSize(unsigned short size) { BaseSize = size; }
  unsigned GetNext() const { return Next; }

  int16_t Type;
  uint32_t AllocatedSize;
  uint32_t RealSize;
  uint16_t BaseSize;
  uint32_t PrevInChain;
  uint32_t Next;
  uint32_t Prev;
  uint16_t Checksum;
  uint16_t Flags;

 private:
  friend class TDatabase;
  friend class TDatabaseChecker;
  bool IsHole() const { return Type == TYPE_HOLE; }
  bool IsTypeHeader() const { return Type == TYPE_TYPE_TABLE; }
};

struct TRecordInfo {
  uint32_t First;
  uint8_t Reserved1[8];
  int32_t Count;
  uint32_t RootFirst;
  uint32_t RootLast;
  char Name[TYPE_NAME_SIZE];
  uint16_t Flags;
  uint8_t Reserved2[8];
};

struct TVariableData {
  int16_t Tag;
  uint32_t Length;
  // The entry's data, directly behind the 6-byte head.
  char* GetData() { return reinterpret_cast<char*>(this) + VAR_ENTRY_HEADER_SIZE; }
  const char* GetData() const {
    return reinterpret_cast<const char*>(this) + VAR_ENTRY_HEADER_SIZE;
  }
};

#pragma pack(pop)

static_assert(sizeof(TDatabaseHeader) == HEADER_SIZE, "header is 284 bytes");
static_assert(offsetof(TDatabaseHeader, Signature) == 0, "layout");
static_assert(offsetof(TDatabaseHeader, DatabaseName) == 16, "layout");
static_assert(offsetof(TDatabaseHeader, FileSize) == 48, "layout");
static_assert(offsetof(TDatabaseHeader, HeaderSize) == 52, "layout");
static_assert(offsetof(TDatabaseHeader, ClosedMark) == 56, "layout");
static_assert(offsetof(TDatabaseHeader, LastItem) == 60, "layout");
static_assert(offsetof(TDatabaseHeader, TypeTable) == 64, "layout");
static_assert(offsetof(TDatabaseHeader, NumTypeSlots) == 68, "layout");
static_assert(offsetof(TDatabaseHeader, HoleSlots) == 72, "layout");
static_assert(offsetof(TDatabaseHeader, Reserved) == 156, "layout");

static_assert(sizeof(TBaseRecord) == ITEM_HEADER_SIZE, "item header is 28 bytes");
static_assert(offsetof(TBaseRecord, Type) == 0, "layout");
static_assert(offsetof(TBaseRecord, AllocatedSize) == 2, "layout");
static_assert(offsetof(TBaseRecord, RealSize) == 6, "layout");
static_assert(offsetof(TBaseRecord, BaseSize) == 10, "layout");
static_assert(offsetof(TBaseRecord, PrevInChain) == 12, "layout");
static_assert(offsetof(TBaseRecord, Next) == 16, "layout");
static_assert(offsetof(TBaseRecord, Prev) == 20, "layout");
static_assert(offsetof(TBaseRecord, Checksum) == 24, "layout");
static_assert(offsetof(TBaseRecord, Flags) == 26, "layout");

static_assert(sizeof(TRecordInfo) == RECORD_INFO_SIZE, "type-table entry is 56 bytes");
static_assert(offsetof(TRecordInfo, First) == 0, "layout");
static_assert(offsetof(TRecordInfo, Count) == 12, "layout");
static_assert(offsetof(TRecordInfo, RootFirst) == 16, "layout");
static_assert(offsetof(TRecordInfo, RootLast) == 20, "layout");
static_assert(offsetof(TRecordInfo, Name) == 24, "layout");
static_assert(offsetof(TRecordInfo, Flags) == 46, "layout");
static_assert(offsetof(TRecordInfo, Reserved2) == 48, "layout");
static_assert(TYPE_TABLE_BASE_SIZE == 1148, "a new type table is 1148 bytes");

static_assert(GetHoleClass(63) == HOLE_CLASS_OTHER && GetHoleClass(64) == 0 &&
                  GetHoleClass(95) == 0 && GetHoleClass(96) == 1 && GetHoleClass(65534) == 19 &&
                  GetHoleClass(65535) == HOLE_CLASS_OTHER,
              "hole classes");

static_assert(sizeof(TVariableData) == VAR_ENTRY_HEADER_SIZE, "entry head is 6 bytes");
static_assert(offsetof(TVariableData, Length) == 2, "layout");

}  // namespace jxdb
