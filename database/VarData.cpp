// Variable data: reading one tagged entry of a record's chain, and replacing, adding or removing
// one by rebuilding the record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/LentMaker.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb {

namespace {

// The entry at p when it is no stop marker and its head and data end at or before end; null
// otherwise. Null ends every walk, so a chain that runs past its record (a damaged file) reads as
// ending at the last entry that lies wholly inside it.
// REQUIRES: p <= end.
const TVariableData* EntryAt(const char* p, const char* end) {
  // Fewer bytes than an entry head give null whether they hold a stop marker or not: one test.
  size_t room = static_cast<size_t>(end - p);
  if (room < VAR_ENTRY_HEADER_SIZE) return nullptr;
  const TVariableData* entry = reinterpret_cast<const TVariableData*>(p);
  if (entry->Tag == 0 || entry->Length > room - VAR_ENTRY_HEADER_SIZE) return nullptr;
  return entry;
}

const TVariableData* NextEntry(const TVariableData* entry) {
  return reinterpret_cast<const TVariableData*>(entry->GetData() + entry->Length);
}

// The start of the record's chain: BaseSize, but never behind end.
const TVariableData* ChainStart(const TBaseRecord* record, const char* end) {
  const char* base = reinterpret_cast<const char*>(record);
  size_t size = std::min<size_t>(record->BaseSize, static_cast<size_t>(end - base));
  return reinterpret_cast<const TVariableData*>(base + size);
}

// The chain search from start, never past end; in line on the lookups by offset.
inline void* FindEntry(const TVariableData* start, const char* end, short tag,
                       unsigned int* length) {
  JXDB_ASSERT(reinterpret_cast<const char*>(start) <= end);
  for (const TVariableData* entry = EntryAt(reinterpret_cast<const char*>(start), end); entry;
       entry = EntryAt(reinterpret_cast<const char*>(NextEntry(entry)), end)) {
    if (entry->Tag == tag) {
      if (length) *length = entry->Length;
      return const_cast<char*>(entry->GetData());
    }
  }
  if (length) *length = 0;
  return nullptr;
}

}  // namespace

void* TDatabase::GetVarData(const TVariableData* start, const char* end, short tag,
                            unsigned int* length) const {
  return FindEntry(start, end, tag, length);
}

const TVariableData* TDatabase::GetVarDataStart(unsigned int offset) const {
  return reinterpret_cast<const TVariableData*>(m_Start + offset + GetRecordPtr(offset)->BaseSize);
}

#ifndef JXDB_CHECK_WRITE_PATH
TVariableData* TDatabase::GetVarDataStart(unsigned int offset) {
  return const_cast<TVariableData*>(static_cast<const TDatabase*>(this)->GetVarDataStart(offset));
}

void* TDatabase::GetVarData(const TBaseRecord* record, short tag, unsigned int* length) const {
  if (record == nullptr) {
    if (length) *length = 0;
    return nullptr;
  }
  const char* end = reinterpret_cast<const char*>(record) + record->RealSize;
  return GetVarData(ChainStart(record, end), end, tag, length);
}

#endif

const void* TDatabase::GetVarData(unsigned int offset, short tag, unsigned int* length) const {
  if (!IsItemOffset(offset)) {  // no record header lies there: no entry
    if (length) *length = 0;
    return nullptr;
  }
  const TBaseRecord* record = GetRecordPtr(offset);
  // A damaged RealSize must not carry the walk out of the file either.
  const size_t room = GetHeader()->FileSize - offset;
  const char* end =
      reinterpret_cast<const char*>(record) + std::min<size_t>(record->RealSize, room);
  return FindEntry(ChainStart(record, end), end, tag, length);
}

void* TDatabase::LoadVarData(unsigned int offset, short tag, unsigned int* length) const {
  unsigned found = 0;
  const void* data = GetVarData(offset, tag, &found);
  if (length) *length = found;
  return found ? ZT_Heap::Default().StoreData(data, found) : nullptr;
}

TString<char> TDatabase::GetVarString(unsigned int offset, short tag) const {
  unsigned found = 0;
  const char* data = static_cast<const char*>(GetVarData(offset, tag, &found));
  if (data == nullptr) return TString<char>();
  // Up to the NUL, or the whole entry when it holds none: never past the entry.
  const void* nul = std::memchr(data, 0, found);
  size_t size = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : found;
  return TString<char>(data, size);
}

void TDatabase::UpdateVarData(unsigned int* offset, short tag, const void* data,
                              unsigned int length) {
  RequireWritable();
  RequireItem(*offset);
  const TBaseRecord* record = GetRecordPtr(*offset);
  RequireType(record->Type);
  // The builder copies BaseSize bytes and the walk reads up to RealSize: both must lie inside
  // the item, which RequireItem has placed inside the file.
  if (record->BaseSize < ITEM_HEADER_SIZE || record->BaseSize > record->RealSize ||
      record->RealSize > record->AllocatedSize)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(*offset) +
                                       " names no record with a variable-data chain");

  const char* end = reinterpret_cast<const char*>(record) + record->RealSize;
  const TVariableData* start = ChainStart(record, end);

  // Setting an entry to its current value writes nothing.
  unsigned storedLength = 0;
  const void* stored = GetVarData(start, end, tag, &storedLength);
  if (storedLength == length) {
    if (length == 0) return;
    if (data && std::memcmp(stored, data, length) == 0) return;
  }

  // The builder takes its memory from the heap, not from the file: record and its chain stay
  // valid until UpdateImage.
  const short type = record->Type;
  TLentMaker maker(*this, type, record->BaseSize, record);
  bool found = false;
  for (const TVariableData* entry = EntryAt(reinterpret_cast<const char*>(start), end); entry;
       entry = EntryAt(reinterpret_cast<const char*>(NextEntry(entry)), end)) {
    if (entry->Tag == tag) {
      found = true;
      maker->AppendVarData(tag, data, length);  // nothing for null data or length 0: dropped
    } else {
      maker->AppendVarData(entry->Tag, entry->GetData(), entry->Length);
    }
  }
  if (!found) maker->AppendVarData(tag, data, length);
  maker->AppendVarStop();

  // The checks of UpdateRecord: the database is writable, the offset names an item of a
  // registered type (above), and the image keeps that type. What is left is the image's length.
  const TBaseRecord& image = *static_cast<const TBaseRecord*>(maker->GetRecordPtr());
  RequireImage(image, GetClientDataOffset(type));
  // May allocate: record, start and end are invalid from here on; *offset holds the new offset.
  UpdateImage(offset, image);
}

void TDatabase::UpdateVarString(unsigned int* offset, short tag, const char* text) {
  unsigned length = text ? static_cast<unsigned>(std::strlen(text) + 1) : 0;
  UpdateVarData(offset, tag, text, length);
}

void TDatabase::UpdateVarString(unsigned int* offset, short tag, const TString<char>& text) {
  size_t length = text.GetLength();
  UpdateVarData(offset, tag, text.c_str(), length ? static_cast<unsigned>(length + 1) : 0);
}

void TDatabase::RenameItem(unsigned int* offset, const TString<char>& name) {
  UpdateVarString(offset, VAR_TAG_NAME, name);
}

}  // namespace jxdb
