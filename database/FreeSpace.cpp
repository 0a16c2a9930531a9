// The free-space manager: holes in 21 size-class lists, splitting, merging and growth.
// The file grows only in GrowFile, so GetHole is the only call here that may move the view.
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "jxdb/common/Assert.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb {

namespace {
constexpr unsigned MAX_OFFSET = 0xFFFFFFFFu;
constexpr unsigned LOOKS_IN_EXACT_CLASS = 4;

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
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(heads + 4 * group));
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
  if (size < s_tabHoleSize[0] || size >= s_tabHoleSize[HOLE_CLASS_OTHER])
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

TBaseRecord* TDatabase::GetHole(unsigned int size) {
  if (size > MAX_OFFSET - (ALLOCATION_UNIT - 1))
    ThrowMessage(MSG_FILE_NOT_GROWN, "a request of " + std::to_string(size) + " bytes");
  size = (size + ALLOCATION_UNIT - 1) & ~(ALLOCATION_UNIT - 1);
  if (size == 0) size = ALLOCATION_UNIT;  // no caller asks for nothing; never hand out 0 bytes
  const int c = GetHoleSlotIndex(size);
  const TDatabaseHeader* header = GetHeader();
  unsigned found = 0;
  if (c != static_cast<int>(HOLE_CLASS_OTHER)) {
    unsigned o = header->HoleSlots[c];
    for (unsigned looks = 0; o != 0 && looks < LOOKS_IN_EXACT_CLASS; ++looks) {
      if (GetRecordPtr(o)->AllocatedSize >= size) {
        found = o;
        break;
      }
      o = GetRecordPtr(o)->Next;
    }
    // Every hole of a higher class is larger than the request: take the first head.
    if (found == 0) found = FirstHeadAbove(header->HoleSlots, c);
  }
  for (unsigned o = header->HoleSlots[HOLE_CLASS_OTHER]; found == 0 && o != 0;
       o = GetRecordPtr(o)->Next)
    if (GetRecordPtr(o)->AllocatedSize >= size) found = o;
  if (found == 0) {
    GrowFile(size);  // the view may have moved
    header = GetHeader();
    found = header->LastItem;
  }

  return TakeHole(found, size);
}

TBaseRecord* TDatabase::TakeHole(unsigned int offset, unsigned int size) {
  JXDB_ASSERT(GetRecordPtr(offset)->IsHole() && GetRecordPtr(offset)->AllocatedSize >= size);
  JXDB_ASSERT(size % ALLOCATION_UNIT == 0 && size != 0);
  TBaseRecord* hole = WritableRecord(offset);
  Unlink(*hole);
  const unsigned rest = hole->AllocatedSize - size;
  if (rest < ALLOCATION_UNIT) return hole;  // handed out whole, up to 63 bytes more than asked

  const unsigned restOffset = offset + size;
  TBaseRecord* piece = WritableRecord(restOffset);
  piece->Type = TYPE_HOLE;
  piece->AllocatedSize = piece->RealSize = rest;
  piece->PrevInChain = offset;
  piece->Checksum = piece->Flags = 0;
  if (restOffset > GetHeader()->LastItem)
    WritableHeader()->LastItem = restOffset;
  else
    WritableRecord(restOffset + rest)->PrevInChain = restOffset;
  // The taken piece in front is still typed as a hole: it must not swallow the rest.
  RegisterHole(piece, false);
  hole->AllocatedSize = hole->RealSize = size;
  return hole;
}

void TDatabase::GrowFile(unsigned int size) {
  const TDatabaseHeader* header = GetHeader();
  const uint64_t step = m_GrowSize;
  const uint64_t inc = size > m_GrowSize ? (static_cast<uint64_t>(size) + FILE_GROWTH_UNIT - 1) &
                                               ~static_cast<uint64_t>(FILE_GROWTH_UNIT - 1)
                                         : step;
  const unsigned old = header->FileSize;
  if (static_cast<uint64_t>(old) + inc > MAX_OFFSET)
    ThrowMessage(MSG_FILE_NOT_GROWN, "the file would pass 4 GiB, the reach of its 32-bit offsets");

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
  const TDatabaseHeader* header = GetHeader();
  unsigned offset = PointerToOffset(*hole);
  JXDB_ASSERT(hole->IsHole() && hole->RealSize == hole->AllocatedSize);

  if (mergePrev && hole->PrevInChain != 0 && GetRecordPtr(hole->PrevInChain)->IsHole()) {
    const unsigned prevOffset = hole->PrevInChain;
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

  if (header->LastItem != offset) {
    const unsigned nextOffset = offset + hole->AllocatedSize;
    const TBaseRecord* next = GetRecordPtr(nextOffset);
    if (next->IsHole()) {
      Unlink(*WritableRecord(nextOffset));
      const bool nextWasLast = header->LastItem == nextOffset;
      hole->AllocatedSize += next->AllocatedSize;
      hole->RealSize = hole->AllocatedSize;
      if (nextWasLast)
        WritableHeader()->LastItem = offset;
      else
        WritableRecord(offset + hole->AllocatedSize)->PrevInChain = offset;
    }
  }

  const int c = GetHoleSlotIndex(hole->AllocatedSize);
  hole->Prev = 0;
  hole->Next = header->HoleSlots[c];
  if (hole->Next != 0) WritableRecord(hole->Next)->Prev = offset;
  WritableHeader()->HoleSlots[c] = offset;
  return hole;
}

void TDatabase::Unlink(const TBaseRecord& item) {
  JXDB_ASSERT(!item.IsTypeHeader());
  const unsigned offset = PointerToOffset(item);
  if (item.Next != 0) WritableRecord(item.Next)->Prev = item.Prev;
  if (item.Prev != 0) WritableRecord(item.Prev)->Next = item.Next;
  if (item.IsHole()) {
    const int c = GetHoleSlotIndex(item.AllocatedSize);
    const uint32_t* head = &GetHeader()->HoleSlots[c];
    if (*head == offset) *Writable(head) = item.Next;
  } else {
    const TRecordInfo* info = GetItemInfo(item.Type);
    if (info->First == offset) Writable(info)->First = item.Next;
  }
}

void TDatabase::OptimizeSize(TBaseRecord& record) {
  unsigned spare = record.AllocatedSize - record.RealSize;
  if (spare < ALLOCATION_UNIT) return;
  spare &= ~(ALLOCATION_UNIT - 1);  // the record keeps fewer than 64 spare bytes
  const unsigned offset = PointerToOffset(record);
  record.AllocatedSize -= spare;
  const unsigned holeOffset = offset + record.AllocatedSize;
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
  RegisterHole(hole, true);
}

}  // namespace jxdb
