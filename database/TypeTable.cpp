// The type registry: the one type-table item and its TRecordInfo entries.
#include <cstring>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/Database.h"

namespace jxdb {
namespace {
constexpr size_t MAX_TYPE_NAME = TYPE_NAME_SIZE - 1;
// The table never grows past what a short can index.
constexpr int MAX_TYPE_SLOTS = 32767 / TYPE_TABLE_GROWTH * TYPE_TABLE_GROWTH;  // 32760
}  // namespace

// Returns the index of an entry that already has this name, leaving its flags as they are, or else
// takes the first free one. Entries fill from the front, so the search for a name may stop at the
// first free entry.
short TDatabase::RegisterType(const char* name, unsigned short flags) {
  if (name == nullptr || std::strlen(name) > MAX_TYPE_NAME) return -1;
  const TDatabaseHeader* header = GetHeader();

  if (m_ReadOnly && m_Start) {  // a name already there is found without writing
    for (int i = 0; i < header->NumTypeSlots && GetItemInfo(static_cast<short>(i))->Name[0]; ++i)
      if (std::strncmp(GetItemInfo(static_cast<short>(i))->Name, name, TYPE_NAME_SIZE) == 0)
        return static_cast<short>(i);
  }
  RequireWritable();

  if (header->NumTypeSlots == 0) {
    TBaseRecord* table = GetHole(TYPE_TABLE_BASE_SIZE);  // the view may have moved
    const unsigned tableOffset = PointerToOffset(*table);
    // A zero first name byte marks an entry as free, so the new table must start out zeroed.
    Fill(tableOffset + ITEM_HEADER_SIZE, 0, TYPE_TABLE_BASE_SIZE - ITEM_HEADER_SIZE);
    table->Type = TYPE_TYPE_TABLE;
    table->BaseSize = TYPE_TABLE_BASE_SIZE;
    table->RealSize = TYPE_TABLE_BASE_SIZE;
    table->Next = table->Prev = 0;
    table->Checksum = table->Flags = 0;
    TDatabaseHeader* written = WritableHeader();
    written->NumTypeSlots = TYPE_TABLE_GROWTH;
    written->TypeTable = tableOffset;
    // The header pointer taken before GetHole may be stale; go on with the fresh one.
    header = written;
  } else {
    int i = 0;
    for (; i < header->NumTypeSlots && GetItemInfo(static_cast<short>(i))->Name[0]; ++i)
      if (std::strncmp(GetItemInfo(static_cast<short>(i))->Name, name, TYPE_NAME_SIZE) == 0)
        return static_cast<short>(i);
    // Only a full table gets here with i at the count; otherwise the loop stopped at a free entry.
    if (i == header->NumTypeSlots) {
      if (header->NumTypeSlots >= MAX_TYPE_SLOTS) return -1;
      // Grow by 20 zeroed entries through a heap copy of the table stored with UpdateRecord.
      unsigned tableOffset = header->TypeTable;
      TBaseRecord* copy = GetRecordCopy(tableOffset);
      try {
        const unsigned newSize = copy->RealSize + RECORD_INFO_SIZE * TYPE_TABLE_GROWTH;
        copy = static_cast<TBaseRecord*>(ZT_Heap::Default().ReallocZeroed(copy, newSize));
        copy->RealSize = newSize;
        UpdateRecord(&tableOffset, copy);  // the view may have moved
      } catch (...) {
        ZT_Heap::Free(copy);
        throw;
      }
      ZT_Heap::Free(copy);
      TDatabaseHeader* written = WritableHeader();
      // The grown table may lie at a new offset. The header must name it and count the new entries
      // before the loop below looks among them.
      written->TypeTable = tableOffset;
      written->NumTypeSlots += TYPE_TABLE_GROWTH;
      header = written;
    }
  }

  for (int i = 0; i < header->NumTypeSlots; ++i) {
    if (GetItemInfo(static_cast<short>(i))->Name[0] == 0) {
      TRecordInfo* info = WritableItemInfo(static_cast<short>(i));
      CopyToField(info->Name, name, TYPE_NAME_SIZE);
      info->Flags = flags;
      return static_cast<short>(i);
    }
  }
  return -1;
}

// The range test must come first, because type indexes the table.
unsigned int TDatabase::GetFirstRecord(short type) const {
  if (type < 0 || type >= GetNumTypeSlot()) return 0;
  const unsigned head = GetItemInfo(type)->First;
  return IsListed(head, type, 0) ? head : 0;  // a damaged head reads as no record
}

bool TDatabase::IsOptimisedSequential(short type) const {
  return (GetItemInfo(type)->Flags & RECORD_INFO_SEQUENTIAL) != 0;
}

// Bytes are sign-extended, so those from 0x80 on also flip the upper bits; reading them as
// unsigned would change the hashes. "AB" gives 65, then 260 ^ 66 = 326, which modulus 100 turns
// into 26. The modulus must not be 0; a length of 0 gives 0.
unsigned int TDatabase::GetHashValue(const char* data, int length, int modulus) const {
  uint32_t h = 0;
  for (int i = 0; i < length; ++i)
    h = (h << 2) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
  return h % static_cast<uint32_t>(modulus);
}

}  // namespace jxdb
