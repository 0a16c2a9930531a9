// The free-space manager: holes in 21 size-class lists, splitting, merging and growth.
// The file grows only in GrowFile, so GetHole is the only call here that may move the view.
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "jxdb/common/Assert.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

// Inlines every call a hot path makes in this file, so that checks and writes share their reads.
#if defined(__GNUC__) || defined(__clang__)
#define JXDB_FLATTEN __attribute__((flatten))
#define JXDB_NOINLINE __attribute__((noinline))
#else
#define JXDB_FLATTEN
#define JXDB_NOINLINE
#endif

namespace jxdb {

namespace {
constexpr unsigned MAX_OFFSET = 0xFFFFFFFFu;
constexpr unsigned LOOKS_IN_EXACT_CLASS = 4;

// The damage found, raised off the hot paths: their checks are a compare and a branch each.
[[noreturn, gnu::noinline, gnu::cold]] void Damaged(unsigned offset, const char* what) {
  ThrowDamaged(offset, what);
}

// REQUIRES: value != 0.
inline int FloorLog2(unsigned value) {
#if defined(__GNUC__) || defined(__clang__)
  return 31 - __builtin_clz(value);
#else
  int log = 0;
  while (value >>= 1) ++log;
  return log;
#endif
}
// The head of the first non-empty list among the classes c + 1 .. 19, 0 when all are empty.
// With a large hole at the end of the file every one of them is looked at for each request, so
// with SSE2 the 20 heads are tested four at a time.
unsigned FirstHeadAbove(const uint32_t* heads, int c) {
#ifdef __SSE2__
  static_assert(HOLE_CLASS_OTHER == 20, "five groups of four heads");
  const __m128i zero = _mm_setzero_si128();
  unsigned empty = 0;
  for (int group = 0; group < 5; ++group) {
    const __m128i four = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(heads + size_t{4} * static_cast<size_t>(group)));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, zero)));
    empty |= static_cast<unsigned>(mask) << (4 * group);
  }
  const unsigned above = ~empty & ((1u << HOLE_CLASS_OTHER) - 1) & ~((2u << c) - 1);
  return above != 0 ? heads[__builtin_ctz(above)] : 0;
#else
  for (int k = c + 1; k < static_cast<int>(HOLE_CLASS_OTHER); ++k)
    if (heads[k] != 0) return heads[k];
  return 0;
#endif
}
}  // namespace

int TDatabase::GetHoleSlotIndex(unsigned int size) const {
  // Below 64 or at 65535 and more, in one unsigned compare: sizes below 64 wrap to the top.
  if (size - s_tabHoleSize[0] >= s_tabHoleSize[HOLE_CLASS_OTHER] - s_tabHoleSize[0])
    return static_cast<int>(HOLE_CLASS_OTHER);
  // The bounds double every two classes: class 2k starts at 64 << k, class 2k + 1 at 96 << k.
  const int k = FloorLog2(size) - 6;
  const int c = 2 * k + (size >= (96u << k) ? 1 : 0);
  JXDB_ASSERT(s_tabHoleSize[c] <= size && size < s_tabHoleSize[c + 1]);
  return c;
}

unsigned int TDatabase::GetOffsetOfNextPhysicalItem(const TBaseRecord& item) const {
  return PointerToOffset(item) + item.AllocatedSize;
}

inline void TDatabase::CheckItem(unsigned int offset, const char* what) const {
  if (!IsChainItem(offset)) Damaged(offset, what);
  const TBaseRecord* item = GetRecordPtr(offset);
  if (!IsLinkOffset(item->Next) || !IsLinkOffset(item->Prev) || item->Next == offset ||
      item->Prev == offset)
    Damaged(offset, "the item's Next or Prev lies outside the item chain or names itself");
}

void TDatabase::CheckHole(unsigned int offset) const {
  CheckItem(offset, "a hole list names no item of the chain here");
  const TBaseRecord* hole = GetRecordPtr(offset);
  if (!hole->IsHole() || hole->RealSize != hole->AllocatedSize)
    Damaged(offset, "a hole list names an item that is no hole");
}

void TDatabase::RequireHoleListHeads() const {
  for (const unsigned head : GetHeader()->HoleSlots)
    if (head != 0) CheckHole(head);
}

namespace {
// Whether a hole's Next and Prev are links its unlink may write through: 0, or a place where an
// item header fits (link - 284 <= maxLink, in one unsigned compare) other than the hole itself.
inline bool HoleLinksOk(const TBaseRecord& hole, unsigned self, unsigned maxLink) {
  const unsigned next = hole.Next;
  const unsigned prev = hole.Prev;
  return (next == 0 || (next - HEADER_SIZE <= maxLink && next != self)) &&
         (prev == 0 || (prev - HEADER_SIZE <= maxLink && prev != self));
}
// Whether a list neighbour names a record of the type that names self back as its link.
inline bool NamesBack(const TBaseRecord& neighbour, short type, unsigned link, unsigned self) {
  return neighbour.Type == type && link == self;
}
}  // namespace

TDatabase::THolePlan TDatabase::PlanHole(unsigned int offset, unsigned int size,
                                         unsigned int prevInChain, bool mergePrev,
                                         bool isLast) const {
  JXDB_ASSERT(offset >= HEADER_SIZE);
  const TDatabaseHeader* header = GetHeader();
  const unsigned maxLink = header->FileSize - (HEADER_SIZE + ITEM_HEADER_SIZE);
  THolePlan plan{offset, size, 0, 0, 0};
  uint64_t total = size;
  if (mergePrev && prevInChain != 0) {
    // The item before ends where this one starts; only then is it a neighbour to merge with.
    // Below the header or at or after offset, in one unsigned compare.
    if (prevInChain - HEADER_SIZE >= offset - HEADER_SIZE)
      Damaged(offset, "PrevInChain names no item before this one");
    const TBaseRecord* prev = GetRecordPtr(prevInChain);
    if (prev->IsHole()) {
      // Ending where this one starts places it in the chain; Unlink follows its links.
      const unsigned prevSize = prev->AllocatedSize;
      if (prevSize != offset - prevInChain || !HoleLinksOk(*prev, prevInChain, maxLink))
        Damaged(prevInChain, "the hole before does not end here or its links are wrong");
      plan.PrevHole = prevInChain;
      total += prevSize;
    }
  }
  if (!isLast) {
    // Every caller's range ends where a checked item of the chain ended (IsChainItem), and that
    // item was not the last: a header fits behind it.
    const unsigned nextOffset = offset + size;
    JXDB_ASSERT(nextOffset - HEADER_SIZE <= maxLink);
    const TBaseRecord* next = GetRecordPtr(nextOffset);
    if (next->IsHole()) {
      // Its end takes a PrevInChain and Unlink follows its links: those must lie inside. It
      // lies in the chain when it ends the file as LastItem, or else leaves room for a header.
      const unsigned nextSize = next->AllocatedSize;
      const unsigned room = header->FileSize - nextOffset;
      const bool placed = nextOffset == header->LastItem
                              ? nextSize == room
                              : nextSize >= ITEM_HEADER_SIZE && nextSize <= room - ITEM_HEADER_SIZE;
      if (!placed || !HoleLinksOk(*next, nextOffset, maxLink))
        Damaged(nextOffset, "the hole behind runs past the chain or its links are wrong");
      plan.NextHole = nextOffset;
      total += nextSize;
    }
  }
  // The merged range lies inside the file, so it fits 32 bits; the list it joins must have a
  // head where a header fits (after the merges it may be a neighbour's Next, checked above).
  plan.Class = GetHoleSlotIndex(static_cast<unsigned>(total));
  const unsigned head = header->HoleSlots[plan.Class];
  if (head != 0 && (head - HEADER_SIZE > maxLink || !GetRecordPtr(head)->IsHole()))
    Damaged(head, "a hole-list head names no hole");
  return plan;
}

TDatabase::THolePlan TDatabase::CheckErasable(unsigned int offset) const {
  JXDB_ASSERT(IsChainItem(offset));  // RequireItem has passed
  const TBaseRecord* record = GetRecordPtr(offset);
  const short type = record->Type;
  if (type != TYPE_TYPE_TABLE) {
    // Unlink writes into the records that Next and Prev name: they must be records of the same
    // list that name this one back.
    const unsigned maxLink = GetHeader()->FileSize - (HEADER_SIZE + ITEM_HEADER_SIZE);
    const unsigned next = record->Next;
    const unsigned prev = record->Prev;
    if ((next != 0 && (next - HEADER_SIZE > maxLink ||
                       !NamesBack(*GetRecordPtr(next), type, GetRecordPtr(next)->Prev, offset))) ||
        (prev != 0 && (prev - HEADER_SIZE > maxLink ||
                       !NamesBack(*GetRecordPtr(prev), type, GetRecordPtr(prev)->Next, offset))))
      Damaged(offset, "the record's Next or Prev names no record of its list that names it");
  }
  return PlanHole(offset, record->AllocatedSize, record->PrevInChain, true,
                  offset == GetHeader()->LastItem);
}

// The erase path is one body: its checks share the reads that the unlinks and merges make.
JXDB_FLATTEN void TDatabase::EraseItem(unsigned int offset, bool notify) {
  const THolePlan plan = CheckErasable(offset);
  TBaseRecord* record = WritableRecord(offset);
  if (!record->IsTypeHeader()) {
    Unlink(*record);
    TRecordInfo* info = WritableItemInfo(record->Type);
    info->Count = static_cast<int32_t>(static_cast<uint32_t>(info->Count) - 1u);
  }
  record->RealSize = record->AllocatedSize;
  record->Type = TYPE_HOLE;
  record->Next = record->Prev = 0;
  record->Checksum = record->Flags = 0;
  ApplyHolePlan(plan);
  if (notify) NotifyChange(TLayerCache::RECORD_ERASED, offset, 0);
}

// EraseRecord lives beside EraseItem so that the guards' findings (a registered type, so no
// type table) carry into the erase's one body.
JXDB_FLATTEN void TDatabase::EraseRecord(unsigned int offset) {
  if (offset == 0) return;
  RequireWritable();
  RequireItem(offset);
  RequireType(GetRecordPtr(offset)->Type);
  EraseItem(offset, true);
}

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void ThrowTooLarge(unsigned size) {
  ThrowMessage(MSG_FILE_NOT_GROWN, "a request of " + std::to_string(size) + " bytes");
}

// A request rounded up to whole units of 64 bytes.
unsigned RoundRequest(unsigned size) {
  if (size > MAX_OFFSET - (ALLOCATION_UNIT - 1)) ThrowTooLarge(size);
  size = (size + ALLOCATION_UNIT - 1) & ~(ALLOCATION_UNIT - 1);
  return size == 0 ? ALLOCATION_UNIT : size;  // no caller asks for nothing; never hand out 0
}
}  // namespace

// The taking paths are one body each: the search's reads and the checks of the hole it found are
// shared with the take's writes. Growth, which calls out to the storage, stays a call.
JXDB_FLATTEN TBaseRecord* TDatabase::GetHole(unsigned int size) {
  size = RoundRequest(size);
  return TakeHole(FindHole(size), size);
}

JXDB_FLATTEN TBaseRecord* TDatabase::TakeHoleFor(short type, unsigned int size, TListPlace& place) {
  size = RoundRequest(size);
  // A place at the head of the list does not depend on the hole: planned before the file grows.
  bool atHead = true;
  place = TListPlace{0, 0};
  if (type >= 0) {
    const TRecordInfo* info = GetItemInfo(type);
    atHead = (info->Flags & RECORD_INFO_SEQUENTIAL) == 0;
    if (atHead && info->First != 0) {
      if (!IsListed(info->First, type, 0))
        Damaged(info->First, "the head of a type list names no first record of its type");
      place.Next = info->First;
    }
  }
  const unsigned found = FindHole(size);  // the view may have moved
  if (!atHead) place = PlaceInList(type, found);
  return TakeHole(found, size);
}

unsigned int TDatabase::FindHole(unsigned int size) {
  const int c = GetHoleSlotIndex(size);
  const TDatabaseHeader* header = GetHeader();
  unsigned found = 0;
  if (c != static_cast<int>(HOLE_CLASS_OTHER)) {
    unsigned o = header->HoleSlots[c];
    for (unsigned looks = 0; o != 0 && looks < LOOKS_IN_EXACT_CLASS; ++looks) {
      if (!IsItemOffset(o)) Damaged(o, "a hole list leads outside the item chain");
      if (GetRecordPtr(o)->AllocatedSize >= size) {
        found = o;
        break;
      }
      o = GetRecordPtr(o)->Next;
    }
    // Every hole of a higher class is larger than the request: take the first head.
    if (found == 0) found = FirstHeadAbove(header->HoleSlots, c);
  }
  // Each member must name the one before it as its Prev, so a cycle cannot pass: the walk ends.
  for (unsigned o = header->HoleSlots[HOLE_CLASS_OTHER], prev = 0; found == 0 && o != 0;
       prev = o, o = GetRecordPtr(o)->Next) {
    if (!IsItemOffset(o) || GetRecordPtr(o)->Prev != prev)
      Damaged(o, "the hole list of the largest holes is broken here");
    if (GetRecordPtr(o)->AllocatedSize >= size) found = o;
  }
  if (found == 0) {
    GrowFile(size);  // the view may have moved
    found = GetHeader()->LastItem;
  }
  return found;
}

TBaseRecord* TDatabase::TakeHole(unsigned int offset, unsigned int size) {
  JXDB_ASSERT(size % ALLOCATION_UNIT == 0 && size != 0);
  CheckHole(offset);
  if (GetRecordPtr(offset)->AllocatedSize < size)
    Damaged(offset, "the hole is smaller than its size class promises");
  const unsigned rest = GetRecordPtr(offset)->AllocatedSize - size;
  const unsigned restOffset = offset + size;
  const bool isLast = offset == GetHeader()->LastItem;
  THolePlan plan{};
  if (rest >= ALLOCATION_UNIT) plan = PlanHole(restOffset, rest, offset, false, isLast);

  TBaseRecord* hole = WritableRecord(offset);
  Unlink(*hole);
  if (rest < ALLOCATION_UNIT) return hole;  // handed out whole, up to 63 bytes more than asked

  TBaseRecord* piece = WritableRecord(restOffset);
  piece->Type = TYPE_HOLE;
  piece->AllocatedSize = piece->RealSize = rest;
  piece->PrevInChain = offset;
  piece->Checksum = piece->Flags = 0;
  if (isLast)
    WritableHeader()->LastItem = restOffset;
  else
    WritableRecord(restOffset + rest)->PrevInChain = restOffset;
  // The taken piece in front is still typed as a hole: it must not swallow the rest.
  ApplyHolePlan(plan);
  hole->AllocatedSize = hole->RealSize = size;
  return hole;
}

JXDB_NOINLINE void TDatabase::GrowFile(unsigned int size) {
  const TDatabaseHeader* header = GetHeader();
  const uint64_t step = m_GrowSize;
  const uint64_t inc = size > m_GrowSize ? (static_cast<uint64_t>(size) + FILE_GROWTH_UNIT - 1) &
                                               ~static_cast<uint64_t>(FILE_GROWTH_UNIT - 1)
                                         : step;
  const unsigned old = header->FileSize;
  if (static_cast<uint64_t>(old) + inc > MAX_OFFSET)
    ThrowMessage(MSG_FILE_NOT_GROWN, "the file would pass 4 GiB, the reach of its 32-bit offsets");
  // The new range merges with the last item when that is a hole: check it before growing.
  if (!IsChainItem(header->LastItem))
    Damaged(header->LastItem, "LastItem names no item that ends the file");
  if (GetRecordPtr(header->LastItem)->IsHole()) CheckHole(header->LastItem);

  // A failed growth leaves the storage's old view (its bytes, and on POSIX its start too): the
  // database goes on with it. Only a backend that had to give the view up and could not map it
  // again leaves none, and with it the state in which only Close and the destructor may follow.
  try {
    m_Storage->Grow(static_cast<uint64_t>(old) + inc);
  } catch (const std::exception& e) {
    FailGrowth(e.what());
  } catch (...) {
    FailGrowth("unknown error");
  }
  char* const before = m_Start;
  SetView(m_Storage->GetStart());  // the view may start elsewhere now, for every sharer
  if (m_Start != before) NotifyChange(TLayerCache::VIEW_MOVED, 0, 0);

  TDatabaseHeader* grown = WritableHeader();
  grown->FileSize = static_cast<unsigned>(old + inc);
  TBaseRecord* hole = WritableRecord(old);
  hole->Type = TYPE_HOLE;
  hole->AllocatedSize = hole->RealSize = static_cast<unsigned>(inc);
  hole->PrevInChain = grown->LastItem;
  hole->Checksum = hole->Flags = 0;
  grown->LastItem = old;
  // A hole that ended the file merges with the new range; either way the hole now last is it.
  RegisterHole(hole, true);
}

void TDatabase::FailGrowth(const std::string& reason) {
  char* const before = m_Start;
  SetView(m_Storage->GetStart());  // the old view, perhaps at another start, or none
  if (m_Start != before) NotifyChange(TLayerCache::VIEW_MOVED, 0, 0);
  if (m_Start == nullptr) ThrowMessage(MSG_FILE_NOT_GROWN_NO_VIEW, reason);
  ThrowMessage(MSG_FILE_NOT_GROWN, reason);
}

TBaseRecord* TDatabase::RegisterHole(TBaseRecord* hole, bool mergePrev) {
  JXDB_ASSERT(hole->IsHole() && hole->RealSize == hole->AllocatedSize);
  const unsigned offset = PointerToOffset(*hole);
  return ApplyHolePlan(PlanHole(offset, hole->AllocatedSize, hole->PrevInChain, mergePrev,
                                GetHeader()->LastItem == offset));
}

inline TBaseRecord* TDatabase::ApplyHolePlan(const THolePlan& plan) {
  const TDatabaseHeader* header = GetHeader();
  unsigned offset = plan.Offset;
  TBaseRecord* hole = WritableRecord(offset);
  JXDB_ASSERT(hole->IsHole() && hole->RealSize == hole->AllocatedSize);

  if (plan.PrevHole != 0) {
    const unsigned prevOffset = plan.PrevHole;
    TBaseRecord* prev = WritableRecord(prevOffset);
    Unlink(*prev);
    prev->AllocatedSize += hole->AllocatedSize;
    prev->RealSize = prev->AllocatedSize;
    if (header->LastItem == offset)
      WritableHeader()->LastItem = prevOffset;
    else
      WritableRecord(prevOffset + prev->AllocatedSize)->PrevInChain = prevOffset;
    hole = prev;
    offset = prevOffset;
  }

  if (plan.NextHole != 0) {
    const unsigned nextOffset = plan.NextHole;
    const TBaseRecord* next = GetRecordPtr(nextOffset);
    Unlink(*WritableRecord(nextOffset));
    const bool nextWasLast = header->LastItem == nextOffset;
    hole->AllocatedSize += next->AllocatedSize;
    hole->RealSize = hole->AllocatedSize;
    if (nextWasLast)
      WritableHeader()->LastItem = offset;
    else
      WritableRecord(offset + hole->AllocatedSize)->PrevInChain = offset;
  }

  const int c = plan.Class;
  JXDB_ASSERT(c == GetHoleSlotIndex(hole->AllocatedSize));
  hole->Prev = 0;
  hole->Next = header->HoleSlots[c];
  if (hole->Next != 0) WritableRecord(hole->Next)->Prev = offset;
  WritableHeader()->HoleSlots[c] = offset;
  return hole;
}

void TDatabase::Unlink(const TBaseRecord& item) {
  // The callers have checked the links (CheckItem) before their first write.
  JXDB_ASSERT(!item.IsTypeHeader() && IsLinkOffset(item.Next) && IsLinkOffset(item.Prev));
  // Everything read before the first write: the writes go to the neighbours.
  const unsigned offset = PointerToOffset(item);
  const unsigned next = item.Next;
  const unsigned prev = item.Prev;
  const short type = item.Type;
  const unsigned size = item.AllocatedSize;
  if (next != 0) WritableRecord(next)->Prev = prev;
  if (prev != 0) WritableRecord(prev)->Next = next;
  if (type == TYPE_HOLE) {
    const uint32_t* head = &GetHeader()->HoleSlots[GetHoleSlotIndex(size)];
    if (*head == offset) *Writable(head) = next;
  } else {
    const TRecordInfo* info = GetItemInfo(type);
    if (info->First == offset) Writable(info)->First = next;
  }
}

void TDatabase::OptimizeSize(TBaseRecord& record) {
  unsigned spare = record.AllocatedSize - record.RealSize;
  if (spare < ALLOCATION_UNIT) return;
  spare &= ~(ALLOCATION_UNIT - 1);  // the record keeps fewer than 64 spare bytes
  const unsigned offset = PointerToOffset(record);
  const unsigned holeOffset = offset + record.AllocatedSize - spare;
  // The record before the new hole is no hole: only the item behind may merge with it.
  const THolePlan plan =
      PlanHole(holeOffset, spare, offset, false, GetHeader()->LastItem == offset);
  record.AllocatedSize -= spare;
  TBaseRecord* hole = WritableRecord(holeOffset);
  hole->Type = TYPE_HOLE;
  hole->AllocatedSize = hole->RealSize = spare;
  hole->PrevInChain = offset;
  hole->Next = hole->Prev = 0;
  hole->Checksum = hole->Flags = 0;
  if (holeOffset > GetHeader()->LastItem)
    WritableHeader()->LastItem = holeOffset;
  else
    WritableRecord(holeOffset + spare)->PrevInChain = holeOffset;
  ApplyHolePlan(plan);
}

}  // namespace jxdb
