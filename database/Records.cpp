// Records: adding, updating in place or by moving, erasing, and their checksums.
#include <cstring>
#include <string>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/database/Database.h"

namespace jxdb {

void TDatabase::RequireImage(const TBaseRecord& image, unsigned int clientDataOffset) const {
  if (image.RealSize < ITEM_HEADER_SIZE || image.RealSize < clientDataOffset)
    ThrowMessage(MSG_BAD_ARGUMENT, "an image of " + std::to_string(image.RealSize) +
                                       " bytes is shorter than its header and links (" +
                                       std::to_string(clientDataOffset) + " bytes)");
}

unsigned int TDatabase::AddRecord(const TBaseRecord* image) {
  if (image == nullptr) return 0;
  RequireWritable();
  RequireType(image->Type);
  RequireImage(*image, GetClientDataOffset(image->Type));
  return AddImage(*image);
}

unsigned int TDatabase::AddImage(const TBaseRecord& image) {
  TBaseRecord* item = GetHole(image.RealSize);  // the view may have moved
  const unsigned offset = InstallImage(*item, image);
  NotifyChange(TLayerCache::RECORD_ADDED, offset, 0);
  return offset;
}

unsigned int TDatabase::InstallImage(TBaseRecord& hole, const TBaseRecord& image) {
  const short type = image.Type;
  const unsigned need = image.RealSize;
  const unsigned offset = PointerToOffset(hole);
  TBaseRecord* item = WritableRecord(offset, need);
  std::memcpy(reinterpret_cast<char*>(item) + ITEM_HEADER_SIZE,
              reinterpret_cast<const char*>(&image) + ITEM_HEADER_SIZE, need - ITEM_HEADER_SIZE);
  item->Type = type;
  item->RealSize = need;
  item->BaseSize = image.BaseSize;

  if (type == TYPE_TYPE_TABLE) {  // the table moving: it belongs to no list and no count
    item->Next = item->Prev = 0;
  } else {
    unsigned prev = 0;
    unsigned next = 0;
    const bool sequential = IsOptimisedSequential(type);
    if (sequential) {
      // File order: link between the nearest records of the type before and after.
      for (unsigned o = item->PrevInChain; o != 0; o = GetRecordPtr(o)->PrevInChain)
        if (GetRecordPtr(o)->Type == type) {
          prev = o;
          break;
        }
      const unsigned last = GetHeader()->LastItem;
      for (unsigned o = offset + item->AllocatedSize; o <= last;) {
        const TBaseRecord* r = GetRecordPtr(o);
        if (r->Type == type) {
          next = o;
          break;
        }
        if (r->AllocatedSize == 0) break;  // a damaged chain must not hold us here
        o += r->AllocatedSize;
      }
    }
    TRecordInfo* info = WritableItemInfo(type);  // its Count changes, and maybe its First
    if (!sequential) next = info->First;
    item->Prev = prev;
    if (prev != 0)
      WritableRecord(prev)->Next = offset;
    else
      info->First = offset;
    item->Next = next;
    if (next != 0) WritableRecord(next)->Prev = offset;
    info->Count += 1;
  }
  SetChecksum(*item);
  return offset;
}

unsigned int TDatabase::MoveRecord(unsigned int offset, const TBaseRecord& image,
                                   TBaseRecord& hole) {
  const unsigned moved = InstallImage(hole, image);
  OnMove(offset, moved);
  EraseItem(offset, false);
  NotifyChange(TLayerCache::RECORD_MOVED, offset, moved);
  return moved;
}

void TDatabase::UpdateRecord(unsigned int* offset, const TBaseRecord* image) {
  if (image == nullptr) return;
  RequireWritable();
  RequireItem(*offset);
  const TBaseRecord* cur = GetRecordPtr(*offset);
  const bool isTable = cur->Type == TYPE_TYPE_TABLE && *offset == GetHeader()->TypeTable;
  if (isTable) {
    // A smaller table would leave entries outside it, where registrations would then write.
    const uint64_t entriesEnd =
        ITEM_HEADER_SIZE + uint64_t{RECORD_INFO_SIZE} * static_cast<uint32_t>(GetNumTypeSlot());
    if (image->Type != TYPE_TYPE_TABLE || image->RealSize < entriesEnd)
      ThrowMessage(MSG_BAD_ARGUMENT,
                   "the type table takes only a type-table image of all its entries");
  } else {
    RequireType(cur->Type);
    RequireType(image->Type);
    RequireImage(*image, GetClientDataOffset(cur->Type));
    if (image->Type != cur->Type) RequireImage(*image, GetClientDataOffset(image->Type));
  }
  UpdateImage(offset, *image);
}

void TDatabase::UpdateImage(unsigned int* offset, const TBaseRecord& image) {
  const TBaseRecord* cur = GetRecordPtr(*offset);
  const TDatabaseHeader* header = GetHeader();
  const unsigned need = image.RealSize;
  // Absorb the hole behind, but only when the image then fits in place.
  if (need > cur->AllocatedSize && *offset != header->LastItem) {
    const unsigned nextOffset = GetOffsetOfNextPhysicalItem(*cur);
    const TBaseRecord* next = GetRecordPtr(nextOffset);
    if (next->IsHole() && static_cast<uint64_t>(next->AllocatedSize) + cur->AllocatedSize >= need) {
      Unlink(*next);
      const bool nextWasLast = header->LastItem == nextOffset;
      WritableRecord(*offset)->AllocatedSize += next->AllocatedSize;
      if (nextWasLast)
        WritableHeader()->LastItem = *offset;
      else
        WritableRecord(*offset + cur->AllocatedSize)->PrevInChain = *offset;
    }
  }

  if (need > cur->AllocatedSize) {
    TBaseRecord* hole = GetHole(need);  // the view may have moved: cur is stale
    *offset = MoveRecord(*offset, image, *hole);
    return;
  }

  const unsigned d = GetClientDataOffset(cur->Type);
  TBaseRecord* record = WritableRecord(*offset, need);
  std::memcpy(reinterpret_cast<char*>(record) + d, reinterpret_cast<const char*>(&image) + d,
              need - d);
  record->RealSize = need;
  SetChecksum(*record);
  OptimizeSize(*record);
  NotifyChange(TLayerCache::RECORD_UPDATED, *offset, 0);
}

void TDatabase::Relocate(unsigned int* offset, unsigned int target) {
  RequireWritable();
  RequireItem(*offset);
  RequireType(GetRecordPtr(*offset)->Type);
  const unsigned need = GetRecordPtr(*offset)->RealSize;
  if (need < ITEM_HEADER_SIZE || need > GetRecordPtr(*offset)->AllocatedSize)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(*offset) + " names no whole record");
  const unsigned size = (need + ALLOCATION_UNIT - 1) & ~(ALLOCATION_UNIT - 1);
  TBaseRecord* hole = nullptr;
  if (target != 0) {
    RequireItem(target);
    const TBaseRecord* item = GetRecordPtr(target);
    if (!item->IsHole() || item->AllocatedSize < size)
      ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(target) + " names no hole of " +
                                         std::to_string(size) + " bytes or more");
    hole = TakeHole(target, size);
  } else {
    hole = GetHole(need);  // the view may have moved
  }
  // The record is its own image: the new place is another item, so the ranges never overlap.
  *offset = MoveRecord(*offset, *GetRecordPtr(*offset), *hole);
}

void TDatabase::EraseRecord(unsigned int offset) {
  if (offset == 0) return;
  RequireWritable();
  RequireItem(offset);
  RequireType(GetRecordPtr(offset)->Type);
  EraseItem(offset, true);
}

void TDatabase::EraseItem(unsigned int offset, bool notify) {
  TBaseRecord* record = WritableRecord(offset);
  if (!record->IsTypeHeader()) {
    Unlink(*record);
    WritableItemInfo(record->Type)->Count -= 1;
  }
  record->RealSize = record->AllocatedSize;
  record->Type = TYPE_HOLE;
  record->Next = record->Prev = 0;
  record->Checksum = record->Flags = 0;
  RegisterHole(record, true);
  if (notify) NotifyChange(TLayerCache::RECORD_ERASED, offset, 0);
}

namespace {
// The CRC of a record's client data; 0 when that range is empty. A RealSize below the
// client-data offset (a damaged record) reads as empty.
uint16_t ClientDataCrc(const TBaseRecord& record, unsigned clientDataOffset) {
  if (record.RealSize <= clientDataOffset) return 0;
  return ComputeCrc16(reinterpret_cast<const char*>(&record) + clientDataOffset,
                      record.RealSize - clientDataOffset);
}
}  // namespace

void TDatabase::SetChecksum(TBaseRecord& record) {
  record.Checksum = ClientDataCrc(record, GetClientDataOffset(record.Type));
}

bool TDatabase::IsChecksumOk(unsigned int offset) const {
  const TBaseRecord* record = GetRecordPtr(offset);
  return record->Checksum == ClientDataCrc(*record, GetClientDataOffset(record->Type));
}

unsigned int TDatabase::GetClientDataOffset(short) const { return ITEM_HEADER_SIZE; }

void TDatabase::OnMove(unsigned int, unsigned int) {}

}  // namespace jxdb
