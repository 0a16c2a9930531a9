// Compaction: records moved down into holes through the move path, then the free tail cut off.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb {

namespace {

unsigned RoundUpToUnit(unsigned size) {
  return (size + ALLOCATION_UNIT - 1) & ~(ALLOCATION_UNIT - 1);
}

// The holes of the file in ascending offset, with a tree of the largest size over each range of
// them, so that the lowest hole of a range that holds a request is found in logarithmic time.
// Holes only shrink or move up within their own place while the index is used, so the order by
// offset never changes.
class THoleIndex {
 public:
  // REQUIRES: offsets ascend. May raise std::bad_alloc.
  void Add(unsigned offset, unsigned size) {
    m_Offsets.push_back(offset);
    m_Sizes.push_back(size);
  }
  // Builds the tree once every hole is added. May raise std::bad_alloc.
  void Build() {
    m_Leaves = 1;
    while (m_Leaves < m_Offsets.size()) m_Leaves *= 2;
    m_Max.assign(2 * m_Leaves, 0);
    for (size_t i = 0; i < m_Sizes.size(); ++i) m_Max[m_Leaves + i] = m_Sizes[i];
    for (size_t node = m_Leaves - 1; node >= 1; --node)
      m_Max[node] = std::max(m_Max[2 * node], m_Max[2 * node + 1]);
  }

  size_t Count() const { return m_Offsets.size(); }
  unsigned Offset(size_t i) const { return m_Offsets[i]; }
  unsigned Size(size_t i) const { return m_Sizes[i]; }
  // The number of holes that start below offset.
  size_t CountBelow(unsigned offset) const {
    return static_cast<size_t>(std::lower_bound(m_Offsets.begin(), m_Offsets.end(), offset) -
                               m_Offsets.begin());
  }
  // The lowest of the holes from .. to - 1 of at least size bytes; false when none is.
  bool FindFirst(size_t from, size_t to, unsigned size, size_t& found) const {
    if (from >= to || m_Max.empty()) return false;
    return Find(1, 0, m_Leaves, from, to, size, found);
  }
  // Hole i now starts at offset with size bytes; size 0: it is gone.
  void Set(size_t i, unsigned offset, unsigned size) {
    JXDB_ASSERT(offset >= m_Offsets[i] && (i + 1 == m_Offsets.size() || offset < m_Offsets[i + 1]));
    m_Offsets[i] = offset;
    m_Sizes[i] = size;
    size_t node = m_Leaves + i;
    m_Max[node] = size;
    for (node /= 2; node >= 1; node /= 2)
      m_Max[node] = std::max(m_Max[2 * node], m_Max[2 * node + 1]);
  }

 private:
  bool Find(size_t node, size_t lo, size_t hi, size_t from, size_t to, unsigned size,
            size_t& found) const {
    if (hi <= from || lo >= to || m_Max[node] < size) return false;
    if (hi - lo == 1) {
      found = lo;
      return true;
    }
    const size_t mid = lo + (hi - lo) / 2;
    return Find(2 * node, lo, mid, from, to, size, found) ||
           Find(2 * node + 1, mid, hi, from, to, size, found);
  }

  std::vector<unsigned> m_Offsets;
  std::vector<unsigned> m_Sizes;
  std::vector<unsigned> m_Max;  // node 1 is the root; leaf i is node m_Leaves + i
  size_t m_Leaves = 0;
};

}  // namespace

unsigned int TDatabase::Compact() {
  RequireWritable();

  // The holes of the chain, in file order.
  auto indexHoles = [this](THoleIndex& holes) {
    const unsigned fileSize = GetHeader()->FileSize;
    for (unsigned o = HEADER_SIZE; o < fileSize;) {
      const TBaseRecord* item = GetRecordPtr(o);
      if (item->AllocatedSize == 0) break;  // a damaged chain must not hold us here
      if (item->IsHole()) holes.Add(o, item->AllocatedSize);
      o = GetOffsetOfNextPhysicalItem(*item);
    }
    holes.Build();
  };
  // One pass from the last item down; returns whether anything moved. Moving never allocates,
  // so the view stays where it is. Holes at or above the cursor are never targets, so only the
  // targets' entries need keeping up: the places that moves free lie above the cursor.
  auto movePass = [this](THoleIndex& holes) {
    bool any = false;
    unsigned moved = 0;  // where the item last moved lies now
    for (unsigned cursor = GetHeader()->LastItem; cursor != 0;) {
      const TBaseRecord* item = GetRecordPtr(cursor);
      const unsigned before = item->PrevInChain;
      if (item->IsHole() || cursor == moved) {  // moved: into the hole just below its old place
        cursor = before;
        continue;
      }
      const size_t below = holes.CountBelow(cursor);
      if (below == 0) break;  // no hole below: everything lower is packed
      const unsigned size = RoundUpToUnit(item->RealSize);
      const bool table = item->IsTypeHeader();
      // A record of a sequential type stays above the record of its type before it.
      const size_t from = !table && IsOptimisedSequential(item->Type) && item->Prev != 0
                              ? holes.CountBelow(item->Prev)
                              : 0;
      size_t i = 0;
      if (!holes.FindFirst(from, below, size, i)) {
        cursor = before;
        continue;
      }
      const unsigned target = holes.Offset(i);
      const unsigned rest = holes.Size(i) - size;
      JXDB_ASSERT(GetRecordPtr(target)->IsHole() &&
                  GetRecordPtr(target)->AllocatedSize == holes.Size(i));
      // TakeHole keeps a rest of 64 bytes or more as a hole behind the record, else hands it all.
      if (rest >= ALLOCATION_UNIT)
        holes.Set(i, target + size, rest);
      else
        holes.Set(i, target, 0);
      if (table) {
        TBaseRecord* hole = TakeHole(target, size);
        moved = MoveRecord(cursor, *GetRecordPtr(cursor), *hole, TListPlace{0, 0});  // in no list
        WritableHeader()->TypeTable = moved;
      } else {
        moved = cursor;
        Relocate(&moved, target);
      }
      JXDB_ASSERT(moved == target);
      any = true;
      cursor = before;
    }
    return any;
  };

  // The first index is made before anything changes, so that a lack of memory changes nothing.
  auto holes = std::make_unique<THoleIndex>();
  try {
    indexHoles(*holes);
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, "the hole index of a compaction");
  }
  // A pass leaves holes where lower records moved out, below records it has passed: passes
  // follow until one moves nothing. Without memory for another index the moves stop there.
  while (movePass(*holes)) {
    try {
      holes = std::make_unique<THoleIndex>();
      indexHoles(*holes);
    } catch (const std::bad_alloc&) {
      break;
    }
  }

  // The cut. The header says the new length before the storage is asked for it, and is written
  // back first: a crash in between leaves a file longer than its FileSize, which opens.
  const unsigned oldSize = GetHeader()->FileSize;
  const unsigned last = GetHeader()->LastItem;
  const TBaseRecord* tail = GetRecordPtr(last);
  if (!tail->IsHole()) return 0;
  const bool keepHole = last == HEADER_SIZE;  // the chain must keep an item
  const unsigned newSize = keepHole ? FILE_GROWTH_UNIT : last;
  if (newSize >= oldSize) return 0;
  const TBaseRecord saved = *tail;  // the hole's header as it was listed
  Unlink(*tail);
  if (keepHole) {
    TBaseRecord* hole = WritableRecord(last);
    hole->AllocatedSize = hole->RealSize = newSize - last;
    RegisterHole(hole, false);
  } else {
    WritableHeader()->LastItem = saved.PrevInChain;
  }
  WritableHeader()->FileSize = newSize;

  char* const start = m_Start;
  try {
    // Journaled, the moves and the cut reach the file together at the next commit.
    if (!m_Journaled) m_Storage->Flush();
    m_Storage->Shrink(newSize);
  } catch (const std::exception& e) {
    SetView(m_Storage->GetStart());
    if (m_Start != start) NotifyChange(TLayerCache::VIEW_MOVED, 0, 0);
    if (m_Start == nullptr) ThrowMessage(MSG_FILE_NOT_GROWN_NO_VIEW, e.what());
    // The old length and bytes: the hole goes back into its place in its list.
    if (keepHole) Unlink(*GetRecordPtr(last));
    Copy(last, &saved, ITEM_HEADER_SIZE);
    if (saved.Prev != 0)
      WritableRecord(saved.Prev)->Next = last;
    else
      WritableHeader()->HoleSlots[GetHoleSlotIndex(saved.AllocatedSize)] = last;
    if (saved.Next != 0) WritableRecord(saved.Next)->Prev = last;
    WritableHeader()->LastItem = last;
    WritableHeader()->FileSize = oldSize;
    throw;
  }
  SetView(m_Storage->GetStart());
  if (m_Start != start) NotifyChange(TLayerCache::VIEW_MOVED, 0, 0);
  return oldSize - newSize;
}

}  // namespace jxdb
