// Records: adding, updating in place or by moving, erasing, and their checksums.
#include <algorithm>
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
  TListPlace place;
  TBaseRecord* item = TakeHoleFor(image.Type, image.RealSize, place);  // the view may have moved
  const unsigned offset = InstallImage(*item, image, place);
  NotifyChange(TLayerCache::RECORD_ADDED, offset, 0);
  return offset;
}

TDatabase::TListPlace TDatabase::PlaceInList(short type, unsigned int holeOffset) const {
  TListPlace place{0, 0};
  if (type == TYPE_TYPE_TABLE) return place;  // the table belongs to no list
  const TRecordInfo* info = GetItemInfo(type);
  if ((info->Flags & RECORD_INFO_SEQUENTIAL) == 0) {
    place.Next = info->First;
    if (place.Next != 0 && (!IsItemOffset(place.Next) || GetRecordPtr(place.Next)->Type != type ||
                            GetRecordPtr(place.Next)->Prev != 0))
      ThrowDamaged(place.Next, "the head of a type list names no first record of its type");
    return place;
  }
  // File order: the nearest records of the type before and after. Each PrevInChain must lie
  // before the item naming it and each AllocatedSize hold a header, so both walks end.
  const TBaseRecord* hole = GetRecordPtr(holeOffset);
  for (unsigned at = holeOffset, o = hole->PrevInChain; o != 0;
       at = o, o = GetRecordPtr(o)->PrevInChain) {
    if (o >= at || o < HEADER_SIZE) ThrowDamaged(at, "PrevInChain names no item before this one");
    if (GetRecordPtr(o)->Type == type) {
      place.Prev = o;
      break;
    }
  }
  const unsigned last = GetHeader()->LastItem;
  for (uint64_t o = uint64_t{holeOffset} + hole->AllocatedSize; o <= last;) {
    const TBaseRecord* r = GetRecordPtr(static_cast<unsigned>(o));
    if (r->Type == type) {
      place.Next = static_cast<unsigned>(o);
      break;
    }
    if (r->AllocatedSize < ITEM_HEADER_SIZE)
      ThrowDamaged(static_cast<unsigned>(o), "an item is smaller than its header");
    o += r->AllocatedSize;
  }
  return place;
}

unsigned int TDatabase::InstallImage(TBaseRecord& hole, const TBaseRecord& image, TListPlace place,
                                     unsigned int copySize) {
  const short type = image.Type;
  const unsigned need = image.RealSize;
  const unsigned copied = copySize != 0 ? copySize : need;
  const unsigned offset = PointerToOffset(hole);
  TBaseRecord* item = WritableRecord(offset, copied);
  std::memcpy(reinterpret_cast<char*>(item) + ITEM_HEADER_SIZE,
              reinterpret_cast<const char*>(&image) + ITEM_HEADER_SIZE, copied - ITEM_HEADER_SIZE);
  item->Type = type;
  item->RealSize = need;
  item->BaseSize = image.BaseSize;

  if (type == TYPE_TYPE_TABLE) {  // the table moving: it belongs to no list and no count
    item->Next = item->Prev = 0;
  } else {
    TRecordInfo* info = WritableItemInfo(type);  // its Count changes, and maybe its First
    item->Prev = place.Prev;
    if (place.Prev != 0)
      WritableRecord(place.Prev)->Next = offset;
    else
      info->First = offset;
    item->Next = place.Next;
    if (place.Next != 0) WritableRecord(place.Next)->Prev = offset;
    // Count is read from the file: counted without signed overflow whatever it holds.
    info->Count = static_cast<int32_t>(static_cast<uint32_t>(info->Count) + 1u);
  }
  if (copySize == 0) SetChecksum(*item);
  return offset;
}

unsigned int TDatabase::AddRecordInPieces(const TBaseRecord* head, unsigned int headSize,
                                          const TPieceWriter& write) {
  if (head == nullptr) return 0;
  RequireWritable();
  RequireType(head->Type);
  const unsigned clientDataOffset = GetClientDataOffset(head->Type);
  RequireImage(*head, clientDataOffset);
  if (headSize < ITEM_HEADER_SIZE || headSize > head->RealSize)
    ThrowMessage(MSG_BAD_ARGUMENT, "a head of " + std::to_string(headSize) +
                                       " bytes for a record of " + std::to_string(head->RealSize));
  // What growth adds past the present end reads as zero, but for the header of the hole it
  // makes there (a hole's header is an item header, within its first unit).
  const uint64_t zeroFrom = uint64_t{GetHeader()->FileSize} + ALLOCATION_UNIT;
  TListPlace place;
  TBaseRecord* hole = TakeHoleFor(head->Type, head->RealSize, place);  // may allocate
  const unsigned offset = InstallImage(*hole, *head, place, headSize);
  const unsigned size = head->RealSize;
  // The view stays where it is from here on: nothing below allocates.
  try {
    uint16_t crc = 0;
    bool started = false;
    auto addToCrc = [&](const char* data, unsigned from, unsigned n) {
      // Only the client data is checksummed.
      if (from + n <= clientDataOffset) return;
      if (from < clientDataOffset) {
        data += clientDataOffset - from;
        n -= clientDataOffset - from;
      }
      crc = started ? ContinueCrc16(crc, data, n) : ComputeCrc16(data, n);
      started = true;
    };
    addToCrc(
        reinterpret_cast<const char*>(static_cast<const TDatabase*>(this)->GetRecordPtr(offset)), 0,
        headSize);
    static const char zeros[64 * 1024] = {};
    for (unsigned at = headSize; at < size;) {
      const unsigned n = std::min(PIECE_SIZE, size - at);
      const bool zero = uint64_t{offset} + at >= zeroFrom;
      char* to = WritableAt(offset + at, n);
      if (write(to, at, n, zero) || !zero) {
        addToCrc(to, at, n);
      } else {
        for (unsigned done = 0; done < n; done += sizeof zeros)
          addToCrc(zeros, at + done, std::min<unsigned>(sizeof zeros, n - done));
      }
      at += n;
    }
    WritableRecord(offset)->Checksum = size > clientDataOffset ? crc : 0;
  } catch (...) {
    EraseItem(offset, false);
    throw;
  }
  NotifyChange(TLayerCache::RECORD_ADDED, offset, 0);
  return offset;
}

unsigned int TDatabase::MoveRecord(unsigned int offset, const TBaseRecord& image, TBaseRecord& hole,
                                   TListPlace place) {
  const unsigned moved = InstallImage(hole, image, place);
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
  const bool isLast = *offset == header->LastItem;
  // Absorb the hole behind, but only when the image then fits in place.
  unsigned absorbed = 0;
  uint64_t room = cur->AllocatedSize;
  if (need > room && !isLast) {
    const unsigned nextOffset = GetOffsetOfNextPhysicalItem(*cur);
    const TBaseRecord* next = GetRecordPtr(nextOffset);
    if (next->IsHole() && next->AllocatedSize + room >= need) {
      CheckHole(nextOffset);
      absorbed = nextOffset;
      room += next->AllocatedSize;
    }
  }

  if (need > room) {
    CheckErasable(*offset);  // the old place is freed last: check it before anything changes
    TListPlace place;
    TBaseRecord* hole = TakeHoleFor(image.Type, need, place);  // the view may have moved
    *offset = MoveRecord(*offset, image, *hole, place);
    return;
  }

  // The tail that OptimizeSize gives back joins the item behind: check that before writing.
  const uint64_t spare = (room - need) & ~uint64_t{ALLOCATION_UNIT - 1};
  if (spare != 0)
    PlanHole(static_cast<unsigned>(*offset + room - spare), static_cast<unsigned>(spare), *offset,
             false, absorbed != 0 ? absorbed == header->LastItem : isLast);
  if (absorbed != 0) {
    const TBaseRecord* next = GetRecordPtr(absorbed);
    Unlink(*next);
    WritableRecord(*offset)->AllocatedSize += next->AllocatedSize;
    if (absorbed == header->LastItem)
      WritableHeader()->LastItem = *offset;
    else
      WritableRecord(*offset + cur->AllocatedSize)->PrevInChain = *offset;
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
  const short type = GetRecordPtr(*offset)->Type;
  RequireType(type);
  const unsigned need = GetRecordPtr(*offset)->RealSize;
  if (need < ITEM_HEADER_SIZE || need > GetRecordPtr(*offset)->AllocatedSize)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(*offset) + " names no whole record");
  const unsigned size = (need + ALLOCATION_UNIT - 1) & ~(ALLOCATION_UNIT - 1);
  CheckErasable(*offset);  // the old place is freed last: check it before anything changes
  TBaseRecord* hole = nullptr;
  TListPlace place;
  if (target != 0) {
    RequireItem(target);
    const TBaseRecord* item = GetRecordPtr(target);
    if (!item->IsHole() || item->AllocatedSize < size)
      ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(target) + " names no hole of " +
                                         std::to_string(size) + " bytes or more");
    place = PlaceInList(type, target);
    hole = TakeHole(target, size);
  } else {
    hole = TakeHoleFor(type, need, place);  // the view may have moved
  }
  // The record is its own image: the new place is another item, so the ranges never overlap.
  *offset = MoveRecord(*offset, *GetRecordPtr(*offset), *hole, place);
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
  // A record that does not lie inside the file has no checksum that could be right.
  if (!IsItemOffset(offset)) return false;
  const TBaseRecord* record = GetRecordPtr(offset);
  if (record->RealSize > GetHeader()->FileSize - offset) return false;
  return record->Checksum == ClientDataCrc(*record, GetClientDataOffset(record->Type));
}

unsigned int TDatabase::GetClientDataOffset(short) const { return ITEM_HEADER_SIZE; }

void TDatabase::OnMove(unsigned int, unsigned int) {}

}  // namespace jxdb
