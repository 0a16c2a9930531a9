// The repair of a database image; see Repair.h.
#include "jxdb/database/offline/Repair.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace jxdb {

namespace {

constexpr size_t MAX_LISTED = 8;  // offsets named in one line of the report
// Zero bytes a cut file is extended by at most, unless the file is larger.
constexpr uint64_t MAX_PADDING = uint64_t{16} << 20;
// AllocatedSizes mended from the chain at most, each found in a scan of its own.
constexpr size_t MAX_SIZE_MENDS = 64;
// How far behind an item's RealSize its successor is sought.
constexpr uint64_t MAX_SPARE_SOUGHT = uint64_t{64} << 10;

class TRepair {
 public:
  TRepair(const TStoreScan& scan, bool fillGaps, bool hasTree)
      : m_Scan(scan),
        m_FillGaps(fillGaps),
        m_HasTree(hasTree),
        m_Work(std::vector<char>(scan.Image().Data(), scan.Image().Data() + scan.Image().Size())) {}

  void Run() {
    TakeChain();
    MergeHoles();
    // Members of each list, in file order: 0..20 hole classes, then one per type entry.
    std::vector<std::vector<size_t>> lists = FixItems();
    RelinkLists(lists);
    FixTypeTable();
    for (const TChainItem& item : m_Items) m_Work.Write(item.Offset, item.Header);
    RebuildHeader();
    NoteTreeLinks();
  }

  TFileImage& Work() { return m_Work; }
  const std::vector<std::string>& Changes() const { return m_Changes; }
  const std::vector<std::string>& Notes() const { return m_Notes; }

 private:
  static std::string Offsets(const std::vector<uint32_t>& offsets) {
    std::string text;
    for (size_t i = 0; i < offsets.size() && i < MAX_LISTED; ++i)
      text += (i ? ", " : "") + std::to_string(offsets[i]);
    if (offsets.size() > MAX_LISTED) text += ", ...";
    return text;
  }

  void Change(std::string text) { m_Changes.push_back(std::move(text)); }
  void Note(std::string text) { m_Notes.push_back(std::move(text)); }

  // The items the repaired chain holds, and where it ends.
  void TakeChain() {
    m_Items = m_Scan.Items();
    const uint64_t diskSize = m_Scan.Image().Size();
    const uint32_t fileSize = m_Scan.Header().FileSize;
    if (m_Scan.State() == CHAIN_COMPLETE) {
      m_End = m_Scan.ChainEnd();
      m_EndKnown = true;
      return;
    }
    if (m_Scan.State() == CHAIN_TRUNCATED && TakeCutItem(diskSize, fileSize)) return;
    const uint32_t from = m_Scan.BreakOffset();
    const bool hasTail = m_Scan.ForwardCount() < m_Items.size();
    uint64_t to;
    if (hasTail)
      to = m_Items[m_Scan.ForwardCount()].Offset;
    else
      to = fileSize > from && fileSize <= diskSize ? fileSize : diskSize;
    std::string where = "the chain is broken at " + std::to_string(from) + " (" + m_Scan.Problem() +
                        "); the " + std::to_string(to - from) + " bytes up to " +
                        std::to_string(to) + " hold no readable item";
    if (hasTail) where += ", the items from there on were found backwards from LastItem";
    if (!m_FillGaps || to == from) {
      Note(where +
           "; left as they are: repair --fill-gaps makes them free space (what they "
           "held is lost then; FILE.bak keeps it)");
      if (hasTail) {
        m_End = m_Scan.ChainEnd();
        m_EndKnown = true;
      }
      return;
    }
    const uint32_t gap = static_cast<uint32_t>(to - from);
    if (gap >= ITEM_HEADER_SIZE) {
      TChainItem hole{from, TBaseRecord()};
      hole.Header.Type = TYPE_HOLE;
      hole.Header.AllocatedSize = gap;
      hole.Header.RealSize = gap;
      m_Items.insert(m_Items.begin() + static_cast<long>(m_Scan.ForwardCount()), hole);
      m_NewItems.push_back(from);
      Change(where + ": made them a hole");
    } else if (m_Scan.ForwardCount() > 0) {
      TChainItem& before = m_Items[m_Scan.ForwardCount() - 1];
      before.Header.AllocatedSize += gap;
      Change(where + ": the item at " + std::to_string(before.Offset) +
             " takes them as spare space");
    } else {
      Note(where + "; too few to make an item of: left as they are");
      return;
    }
    m_End = hasTail ? m_Scan.ChainEnd() : static_cast<uint32_t>(to);
    m_EndKnown = true;
  }

  // The file ends inside the item at the break: a hole ends with the file, a record is given
  // back its bytes as zeros. False when that would add more than the file holds (the item's
  // size is then no more to be trusted than the rest), leaving the break to TakeChain.
  bool TakeCutItem(uint64_t diskSize, uint32_t fileSize) {
    const TChainItem& cut = m_Scan.BrokenItem();
    const uint64_t kept = diskSize - cut.Offset;
    if (cut.IsHole() && kept >= ITEM_HEADER_SIZE) {
      TChainItem hole = cut;
      hole.Header.AllocatedSize = hole.Header.RealSize = static_cast<uint32_t>(kept);
      m_Items.push_back(hole);
      m_End = static_cast<uint32_t>(diskSize);
      m_EndKnown = true;
      Change("the file ended inside the hole at " + std::to_string(cut.Offset) +
             ": the hole now ends with the file, at " + std::to_string(m_End));
      NoteLostTail(cut, fileSize);
      return true;
    }
    const uint64_t missing = cut.End() - diskSize;
    if (missing > std::max<uint64_t>(MAX_PADDING, diskSize)) return false;
    m_Work.Bytes().resize(cut.End(), 0);
    m_Items.push_back(cut);
    m_End = static_cast<uint32_t>(cut.End());
    m_EndKnown = true;
    Change("the file ended inside the item at " + std::to_string(cut.Offset) + "; appended " +
           std::to_string(missing) + " zero bytes up to its end at " + std::to_string(m_End));
    if (cut.IsRecord())
      Note("the record at " + std::to_string(cut.Offset) + " (" +
           m_Scan.TypeLabel(cut.Header.Type) + ") lost its last " + std::to_string(missing) +
           " bytes when the file was cut; they read as zero now");
    NoteLostTail(cut, fileSize);
    return true;
  }

  // Items that lay behind the cut one are gone with the cut.
  void NoteLostTail(const TChainItem& cut, uint32_t fileSize) {
    if (fileSize > cut.End())
      Note("the " + std::to_string(fileSize - cut.End()) + " bytes from " +
           std::to_string(cut.End()) + " to the old FileSize " + std::to_string(fileSize) +
           " were cut off with whatever they held");
  }

  void MergeHoles() {
    std::vector<TChainItem> merged;
    std::vector<uint32_t> absorbed;
    for (const TChainItem& item : m_Items) {
      if (!merged.empty() && merged.back().IsHole() && item.IsHole() &&
          merged.back().End() == item.Offset &&
          merged.back().End() + item.Header.AllocatedSize <= 0xFFFFFFFFull) {
        merged.back().Header.AllocatedSize += item.Header.AllocatedSize;
        absorbed.push_back(item.Offset);
        continue;
      }
      merged.push_back(item);
    }
    if (!absorbed.empty())
      Change("merged " + std::to_string(absorbed.size()) +
             " hole(s) into the hole before them: " + Offsets(absorbed));
    m_Items = std::move(merged);
  }

  // The old header of the item at offset, as the file had it (zero for a new item).
  TBaseRecord OldHeader(uint32_t offset) const {
    TBaseRecord header;
    if (std::find(m_NewItems.begin(), m_NewItems.end(), offset) == m_NewItems.end())
      m_Scan.Image().Read(offset, header);
    return header;
  }

  // Sets each item's PrevInChain, clears Flags and makes holes whole, notes what it cannot mend,
  // and sorts the items into the lists they belong in.
  std::vector<std::vector<size_t>> FixItems() {
    const TChainItem* table = m_Scan.TypeTable();
    std::vector<uint32_t> prevFixed, holesFixed, flagsFixed, unregistered, unknown, otherTables,
        oversized;
    std::vector<std::vector<size_t>> lists(NUM_HOLE_SLOTS + m_Scan.Types().size());
    for (size_t i = 0; i < m_Items.size(); ++i) {
      TChainItem& item = m_Items[i];
      TBaseRecord& h = item.Header;
      const TBaseRecord old = OldHeader(item.Offset);
      if (i == 0 && item.Offset == HEADER_SIZE)
        h.PrevInChain = 0;
      else if (i > 0 && m_Items[i - 1].End() == item.Offset)
        h.PrevInChain = m_Items[i - 1].Offset;
      if (h.PrevInChain != old.PrevInChain && !IsNew(item.Offset)) prevFixed.push_back(item.Offset);
      if (h.Flags) {
        h.Flags = 0;
        flagsFixed.push_back(item.Offset);
      }
      if (item.IsHole()) {
        if (h.RealSize != h.AllocatedSize || h.Checksum) {
          if (!IsNew(item.Offset) && old.AllocatedSize == h.AllocatedSize)
            holesFixed.push_back(item.Offset);
          h.RealSize = h.AllocatedSize;
          h.Checksum = 0;
        }
        lists[GetHoleClass(h.AllocatedSize)].push_back(i);
      } else if (item.IsTable()) {
        if (table && item.Offset != table->Offset) otherTables.push_back(item.Offset);
      } else if (item.IsRecord()) {
        if (h.RealSize > h.AllocatedSize || h.BaseSize > h.RealSize)
          oversized.push_back(item.Offset);
        if (m_Scan.FindType(h.Type)) {
          lists[NUM_HOLE_SLOTS + static_cast<size_t>(h.Type)].push_back(i);
        } else {
          unregistered.push_back(item.Offset);
          h.Next = h.Prev = 0;
        }
      } else {
        unknown.push_back(item.Offset);
      }
    }
    if (!prevFixed.empty())
      Change("PrevInChain set on " + std::to_string(prevFixed.size()) +
             " item(s): " + Offsets(prevFixed));
    if (!holesFixed.empty())
      Change("RealSize and Checksum of " + std::to_string(holesFixed.size()) +
             " hole(s) set: " + Offsets(holesFixed));
    if (!flagsFixed.empty())
      Change("Flags cleared on " + std::to_string(flagsFixed.size()) +
             " item(s): " + Offsets(flagsFixed));
    if (!unregistered.empty())
      Note(std::to_string(unregistered.size()) +
           " record(s) of types the type table does not hold are in no list: " +
           Offsets(unregistered));
    if (!unknown.empty())
      Note(std::to_string(unknown.size()) +
           " item(s) of no known kind left as they are: " + Offsets(unknown));
    if (!otherTables.empty())
      Note("type-table items besides the one in use left as they are: " + Offsets(otherTables));
    if (!oversized.empty())
      Note(
          "record(s) whose RealSize passes AllocatedSize or whose BaseSize passes RealSize, "
          "left as they are: " +
          Offsets(oversized));
    return lists;
  }

  // Links the members of every list and sets the heads: hole slots for the header, First and
  // Count in the type entries. A list that holds exactly its members, linked both ways (and in
  // file order for a sequential type), keeps its order. Others are rebuilt: holes and sequential
  // types in file order, other types newest (highest offset) first.
  void RelinkLists(std::vector<std::vector<size_t>>& lists) {
    const std::vector<TTypeSlot>& slots = m_Scan.Types();
    std::unordered_map<uint32_t, size_t> indexOf;
    for (size_t i = 0; i < m_Items.size(); ++i) indexOf[m_Items[i].Offset] = i;
    bool seenFree = false;
    for (size_t l = 0; l < lists.size(); ++l) {
      std::vector<size_t>& members = lists[l];
      const bool isType = l >= NUM_HOLE_SLOTS;
      const TTypeSlot* slot = isType ? &slots[l - NUM_HOLE_SLOTS] : nullptr;
      if (slot && !slot->IsUsed()) {
        ClearFreeEntry(*slot);
        seenFree = true;
        continue;
      }
      // Types take the lowest free entry: one used after a free one was never registered (a
      // stray bit in a free entry). Holding no records and no root level, it is cleared.
      if (slot && seenFree && members.empty() && !slot->Info.RootFirst && !slot->Info.RootLast) {
        m_Work.Write(EntryOffset(*slot), TRecordInfo{});
        Change("type entry " + std::to_string(slot->Index) +
               ", used after a free entry and holding no records: cleared");
        continue;
      }
      const bool sequential = slot && (slot->Info.Flags & RECORD_INFO_SEQUENTIAL);
      const uint32_t oldHead = slot ? uint32_t{slot->Info.First} : OldHoleSlot(l);
      std::vector<size_t> kept;
      if (KeepsItsOrder(members, oldHead, sequential, indexOf, kept))
        members = kept;
      else if (slot && !sequential)
        std::reverse(members.begin(), members.end());
      const bool changed = LinkMembers(members) || oldHead != Head(members);
      if (slot) {
        SetTypeList(*slot, members, changed);
        continue;
      }
      m_HoleSlots[l] = Head(members);
      if (changed)
        Change("hole list of class " + std::to_string(l) + " (" + GetHoleClassRange(l) +
               "): rebuilt with " + std::to_string(members.size()) + " hole(s)");
    }
  }

  uint32_t Head(const std::vector<size_t>& members) const {
    return members.empty() ? 0 : m_Items[members.front()].Offset;
  }

  // Sets Prev and Next of the members in their order; whether any of them changed.
  bool LinkMembers(const std::vector<size_t>& members) {
    bool changed = false;
    for (size_t k = 0; k < members.size(); ++k) {
      TBaseRecord& h = m_Items[members[k]].Header;
      h.Prev = k ? m_Items[members[k - 1]].Offset : 0;
      h.Next = k + 1 < members.size() ? m_Items[members[k + 1]].Offset : 0;
      const TBaseRecord old = OldHeader(m_Items[members[k]].Offset);
      changed |= h.Prev != old.Prev || h.Next != old.Next;
    }
    return changed;
  }

  uint64_t EntryOffset(const TTypeSlot& slot) const {
    return uint64_t{m_Scan.TypeTable()->Offset} + ITEM_HEADER_SIZE +
           RECORD_INFO_SIZE * static_cast<uint64_t>(slot.Index);
  }

  // A free entry holds no records and no root level.
  void ClearFreeEntry(const TTypeSlot& slot) {
    const uint64_t entry = EntryOffset(slot);
    if (slot.Info.First || slot.Info.Count) {
      m_Work.Write(entry + offsetof(TRecordInfo, First), uint32_t{0});
      m_Work.Write(entry + offsetof(TRecordInfo, Count), int32_t{0});
      Change("free type entry " + std::to_string(slot.Index) + ": First and Count cleared");
    }
    if (slot.Info.RootFirst || slot.Info.RootLast) {
      m_Work.Write(entry + offsetof(TRecordInfo, RootFirst), uint32_t{0});
      m_Work.Write(entry + offsetof(TRecordInfo, RootLast), uint32_t{0});
      Change("free type entry " + std::to_string(slot.Index) + ": root slots cleared");
    }
  }

  void SetTypeList(const TTypeSlot& slot, const std::vector<size_t>& members, bool changed) {
    const uint32_t head = Head(members);
    const std::string label = "type " + m_Scan.TypeLabel(slot.Index);
    if (changed)
      Change(label + ": list rebuilt with " + std::to_string(members.size()) + " record(s)" +
             (slot.Info.Flags & RECORD_INFO_SEQUENTIAL ? " in file order" : ", newest first"));
    if (slot.Info.Count != static_cast<int32_t>(members.size()))
      Change(label + ": Count " + std::to_string(slot.Info.Count) + " -> " +
             std::to_string(members.size()));
    const uint64_t entry = EntryOffset(slot);
    m_Work.Write(entry + offsetof(TRecordInfo, First), head);
    m_Work.Write(entry + offsetof(TRecordInfo, Count), static_cast<int32_t>(members.size()));
  }

  // The type table's own sizes; without one, records cannot be listed.
  void FixTypeTable() {
    const TChainItem* table = m_Scan.TypeTable();
    if (!table) {
      bool records = std::any_of(m_Items.begin(), m_Items.end(),
                                 [](const TChainItem& i) { return i.IsRecord(); });
      if (records) Note("no type table was found: records cannot be listed");
      return;
    }
    TChainItem* ours = FindItem(table->Offset);
    if (!ours) return;
    const uint32_t realSize =
        ITEM_HEADER_SIZE + RECORD_INFO_SIZE * static_cast<uint32_t>(m_Scan.Types().size());
    if (ours->Header.RealSize != realSize) {
      Change("type table RealSize " + std::to_string(ours->Header.RealSize) + " -> " +
             std::to_string(realSize));
      ours->Header.RealSize = realSize;
    }
    if (ours->Header.BaseSize != TYPE_TABLE_BASE_SIZE) {
      Change("type table BaseSize " + std::to_string(ours->Header.BaseSize) + " -> 1148");
      ours->Header.BaseSize = TYPE_TABLE_BASE_SIZE;
    }
  }

  // Whether the list from head holds exactly members, each once, with Prev naming the one
  // before (ascending when sequential); its members in list order in order.
  bool KeepsItsOrder(const std::vector<size_t>& members, uint32_t head, bool sequential,
                     const std::unordered_map<uint32_t, size_t>& indexOf,
                     std::vector<size_t>& order) const {
    std::unordered_set<size_t> wanted(members.begin(), members.end());
    order.clear();
    uint32_t prev = 0;
    for (uint32_t at = head; at != 0;) {
      auto found = indexOf.find(at);
      if (found == indexOf.end() || !wanted.erase(found->second)) return false;
      const TBaseRecord& h = m_Items[found->second].Header;
      if (h.Prev != prev || (sequential && prev && at < prev)) return false;
      order.push_back(found->second);
      prev = at;
      at = h.Next;
    }
    return wanted.empty();
  }

  uint32_t OldHoleSlot(size_t c) const {
    uint32_t slot;
    std::memcpy(&slot,
                reinterpret_cast<const char*>(&m_Scan.Header()) +
                    offsetof(TDatabaseHeader, HoleSlots) + sizeof slot * c,
                sizeof slot);
    return slot;
  }

  bool IsNew(uint32_t offset) const {
    return std::find(m_NewItems.begin(), m_NewItems.end(), offset) != m_NewItems.end();
  }

  TChainItem* FindItem(uint32_t offset) {
    for (TChainItem& item : m_Items)
      if (item.Offset == offset) return &item;
    return nullptr;
  }

  void RebuildHeader() {
    TDatabaseHeader header = m_Scan.Header();
    const TDatabaseHeader old = header;
    if (m_EndKnown && !m_Items.empty()) {
      header.FileSize = m_End;
      header.LastItem = m_Items.back().Offset;
    }
    std::memcpy(header.HoleSlots, m_HoleSlots, sizeof m_HoleSlots);
    if (const TChainItem* table = m_Scan.TypeTable()) {
      header.TypeTable = table->Offset;
      header.NumTypeSlots = static_cast<int32_t>(m_Scan.Types().size());
    } else {
      header.TypeTable = 0;
      header.NumTypeSlots = 0;
    }
    header.HeaderSize = HEADER_SIZE;
    // The signature is padded with zero bytes.
    char signature[SIGNATURE_SIZE] = {};
    std::memcpy(signature, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
    if (std::memcmp(header.Signature, signature, SIGNATURE_SIZE) != 0) {
      std::memcpy(header.Signature, signature, SIGNATURE_SIZE);
      Change("header: the bytes behind the signature set to zero");
    }
    auto report = [this](const char* name, int64_t before, int64_t after) {
      if (before != after)
        Change(std::string("header ") + name + " " + std::to_string(before) + " -> " +
               std::to_string(after));
    };
    report("FileSize", old.FileSize, header.FileSize);
    report("LastItem", old.LastItem, header.LastItem);
    report("TypeTable", old.TypeTable, header.TypeTable);
    report("NumTypeSlots", old.NumTypeSlots, header.NumTypeSlots);
    report("HeaderSize", old.HeaderSize, header.HeaderSize);
    m_Work.Write(0, header);
  }

  void NoteTreeLinks() {
    bool tree = m_HasTree;
    for (const TTypeSlot& slot : m_Scan.Types())
      tree |= slot.IsUsed() && (slot.Info.RootFirst || slot.Info.RootLast);
    if (tree)
      Note(
          "tree links (parents, brothers, children and root slots), which depend on the host's "
          "types");
  }

  const TStoreScan& m_Scan;
  bool m_FillGaps;
  bool m_HasTree;
  TFileImage m_Work;
  std::vector<TChainItem> m_Items;
  std::vector<uint32_t> m_NewItems;
  uint32_t m_End = 0;
  bool m_EndKnown = false;
  uint32_t m_HoleSlots[NUM_HOLE_SLOTS] = {};
  std::vector<std::string> m_Changes;
  std::vector<std::string> m_Notes;
};

}  // namespace

namespace {

// Whether the header at offset is one an item can have with the successor at next: a hole, the
// type table or a record, its RealSize inside the space up to next.
bool FitsBefore(const TFileImage& image, uint32_t offset, uint32_t next) {
  TBaseRecord header;
  if (next <= offset || !image.Read(offset, header)) return false;
  if (header.Type < TYPE_TYPE_TABLE) return false;
  return header.RealSize >= ITEM_HEADER_SIZE && header.RealSize <= next - offset;
}

// The item that the PrevInChain fields before next name as the one that ends where they begin:
// the item at successor, which ends at next (or next itself), names owner as its PrevInChain,
// with every item between owner and next found backwards from next. 0 when they name none
// above floor.
uint32_t SuccessorOf(const TFileImage& image, uint32_t owner, uint32_t next, uint32_t floor) {
  TBaseRecord header;
  if (!image.Read(next, header)) return 0;
  if (header.PrevInChain == owner) return next;
  if (header.PrevInChain <= floor || header.PrevInChain >= next) return 0;
  const std::vector<TChainItem> back =
      WalkChainBack(image.Data(), image.Size(), header.PrevInChain, next, floor);
  return !back.empty() && back.front().Header.PrevInChain == owner ? back.front().Offset : 0;
}

// Whether the sizes of an item's header can be those of an item: RealSize inside the space and
// not below the header (a record's BaseSize inside RealSize too).
bool IsPlausible(const TBaseRecord& header) {
  if (header.Type < TYPE_TYPE_TABLE || header.RealSize < ITEM_HEADER_SIZE ||
      header.RealSize > header.AllocatedSize)
    return false;
  return header.Type == TYPE_HOLE || header.BaseSize <= header.RealSize;
}

// The first item at or after from (up to last, inside limit) that names owner as its PrevInChain
// and is itself named by the item after it, or ends at limit; 0 when there is none. A stale header
// that an item absorbed does not pass: the item after it names the one that absorbed it.
uint32_t NamedSuccessor(const TFileImage& image, uint32_t owner, uint64_t from, uint64_t limit,
                        uint64_t last) {
  // Items lie at multiples of 4 and take multiples of 4 (the tree's records rely on it).
  for (uint64_t at = (from + 3) & ~uint64_t{3}; at + ITEM_HEADER_SIZE <= limit && at <= last;
       at += 4) {
    uint32_t prev = 0;
    image.Read(at + offsetof(TBaseRecord, PrevInChain), prev);
    if (prev != owner) continue;
    TBaseRecord next;
    image.Read(at, next);
    if (next.AllocatedSize < ITEM_HEADER_SIZE || next.AllocatedSize % 4 != 0 ||
        next.Type < TYPE_TYPE_TABLE || at + next.AllocatedSize > limit)
      continue;
    const uint64_t afterAt = at + next.AllocatedSize;
    TBaseRecord after;
    if (afterAt == limit || (image.Read(afterAt, after) && after.PrevInChain == at))
      return static_cast<uint32_t>(at);
    // The item after it may have a damaged PrevInChain of its own: it is taken when it is an
    // item that the one after it names, and names not owner (as the item after a stale header
    // names the item that absorbed it).
    TBaseRecord second;
    // Both must be items in their own right then (bytes of an item read four bytes late, say,
    // give a RealSize no item has).
    if (image.Contains(afterAt, ITEM_HEADER_SIZE) && after.PrevInChain != owner &&
        IsPlausible(next) && IsPlausible(after) && after.AllocatedSize % 4 == 0 &&
        afterAt + after.AllocatedSize <= limit &&
        (afterAt + after.AllocatedSize == limit ||
         (image.Read(afterAt + after.AllocatedSize, second) && second.PrevInChain == afterAt)))
      return static_cast<uint32_t>(at);
  }
  return 0;
}

// One AllocatedSize that the chain's own PrevInChain fields show to be wrong, mended in image.
// Where the item after an item does not name it as its PrevInChain (or the walk breaks there),
// its true successor is the item that does: found backwards from the item after it (or from
// the tail found backwards from LastItem), else sought in the bytes behind its RealSize. The
// item's RealSize must fit its new size. False when there is none.
bool MendOneAllocatedSize(TFileImage& image, std::vector<std::string>& changes) {
  const TStoreScan scan(image);
  const std::vector<TChainItem>& items = scan.Items();
  const uint64_t fileSize = scan.Header().FileSize;
  const uint64_t end = fileSize > HEADER_SIZE && fileSize <= image.Size() ? fileSize : image.Size();
  auto mend = [&](uint32_t offset, uint32_t next, const char* why) {
    TBaseRecord header;
    image.Read(offset, header);
    changes.push_back("the item at " + std::to_string(offset) + " had AllocatedSize " +
                      std::to_string(header.AllocatedSize) + ", but " + why + " at " +
                      std::to_string(next) + ": AllocatedSize set to " +
                      std::to_string(next - offset));
    header.AllocatedSize = next - offset;
    image.Write(offset, header);
    return true;
  };
  // The successor that the bytes behind the item's RealSize hold, up to limit: within
  // MAX_SPARE_SOUGHT of it (a record gives back a larger tail as a hole).
  auto sought = [&](uint32_t owner, uint64_t limit) -> uint32_t {
    TBaseRecord header;
    if (limit <= owner || !image.Read(owner, header) || header.Type < TYPE_TYPE_TABLE ||
        header.RealSize < ITEM_HEADER_SIZE || header.RealSize > limit - owner)
      return 0;
    const uint64_t from = uint64_t{owner} + header.RealSize;
    const uint32_t found = NamedSuccessor(image, owner, from, limit, from + MAX_SPARE_SOUGHT);
    return found;
  };
  for (size_t i = 0; i + 1 < scan.ForwardCount(); ++i) {
    const TChainItem& item = items[i];
    const TChainItem& after = items[i + 1];
    if (after.Header.PrevInChain == item.Offset) continue;
    uint32_t next = SuccessorOf(image, item.Offset, after.Offset, item.Offset);
    if (next && next != after.Offset && FitsBefore(image, item.Offset, next))
      return mend(item.Offset, next, "the items it covered lead back to it from");
    next = sought(item.Offset, end);
    if (next && next != after.Offset && FitsBefore(image, item.Offset, next))
      return mend(item.Offset, next, "the first item behind its bytes that names it is");
    // The item itself may be none: a wrong size before it can land the walk on bytes that read
    // as a header naming the item before (a type list's Next often names it). When its sizes
    // cannot be an item's, the true successor of the item before is sought behind that one.
    if (i > 0 && !IsPlausible(item.Header)) {
      const uint32_t earlier = items[i - 1].Offset;
      next = sought(earlier, end);
      if (next && next != item.Offset && FitsBefore(image, earlier, next))
        return mend(earlier, next, "the first item behind its bytes that names it is");
    }
  }
  if (scan.State() != CHAIN_BROKEN) return false;
  const bool hasTail = scan.ForwardCount() < items.size();
  const uint32_t broken = scan.BreakOffset();
  const uint32_t before = scan.ForwardCount() ? items[scan.ForwardCount() - 1].Offset : 0;
  // Where the items behind the break begin: the tail found backwards, else the end of the file.
  uint32_t tail = hasTail ? items[scan.ForwardCount()].Offset : static_cast<uint32_t>(end);
  // An item whose size runs past LastItem breaks the walk behind it: the tail is then found
  // backwards from LastItem down to the item before the break.
  const uint32_t lastItem = scan.Header().LastItem;
  if (!hasTail && before && lastItem > before && lastItem < broken) {
    const std::vector<TChainItem> back =
        WalkChainBack(image.Data(), image.Size(), lastItem, end, before);
    if (!back.empty()) tail = back.front().Offset;
  }
  if (tail != end) {
    for (uint32_t owner : {broken, before}) {
      if (!owner) continue;
      const uint32_t next = SuccessorOf(image, owner, tail, owner);
      if (next && FitsBefore(image, owner, next))
        return mend(owner, next, "the items found backwards from LastItem lead back to it from");
    }
  } else if (before) {
    // A hole's RealSize is its size: the last hole whose RealSize ends with the file.
    TBaseRecord header;
    image.Read(before, header);
    if (header.Type == TYPE_HOLE && uint64_t{before} + header.RealSize == tail)
      return mend(before, tail, "its RealSize, as a hole's, ends it where the file ends,");
  }
  // The items backwards from LastItem do not reach back (a second break lies between); the
  // item before the break may be none either (see above).
  const uint32_t earlier =
      scan.ForwardCount() > 1 && !IsPlausible(items[scan.ForwardCount() - 1].Header)
          ? items[scan.ForwardCount() - 2].Offset
          : 0;
  for (uint32_t owner : {broken, before, earlier}) {
    if (!owner) continue;
    const uint32_t next = sought(owner, tail);
    if (next && FitsBefore(image, owner, next))
      return mend(owner, next, "the first item behind its bytes that names it is");
  }
  return false;
}

}  // namespace

bool MendSignature(TFileImage& image, std::string& change) {
  TDatabaseHeader header;
  if (!image.Read(0, header)) return false;
  char signature[SIGNATURE_SIZE] = {};
  std::memcpy(signature, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
  int bits = 0;
  for (size_t i = 0; i < SIGNATURE_SIZE; ++i)
    bits += __builtin_popcount(static_cast<unsigned char>(header.Signature[i] ^ signature[i]));
  if (bits == 0 || bits > 2) return false;
  TFileImage mended(std::vector<char>(image.Data(), image.Data() + image.Size()));
  mended.Write(0, signature);
  const TStoreScan scan(mended);
  if (!scan.HasSignature() || !scan.TypeTable() || scan.TypeTable()->Offset != header.TypeTable)
    return false;
  image = std::move(mended);
  change = "header: the signature, " + std::to_string(bits) +
           " bit(s) off, restored (the type table lies where the header says)";
  return true;
}

TRepairResult RepairImage(const TStoreScan& scan, bool fillGaps, bool hasTree) {
  // Sizes that the chain itself shows to be wrong are mended first (each found in a new scan);
  // the rest of the repair runs on the chain they give.
  TFileImage mended(
      std::vector<char>(scan.Image().Data(), scan.Image().Data() + scan.Image().Size()));
  std::vector<std::string> sizes;
  for (size_t round = 0; round < MAX_SIZE_MENDS && MendOneAllocatedSize(mended, sizes); ++round) {
  }
  if (sizes.empty()) {
    TRepair repair(scan, fillGaps, hasTree);
    repair.Run();
    return TRepairResult{std::move(repair.Work()), repair.Changes(), repair.Notes()};
  }
  const TStoreScan rescan(mended);
  TRepair repair(rescan, fillGaps, hasTree);
  repair.Run();
  TRepairResult result{std::move(repair.Work()), sizes, repair.Notes()};
  result.Changes.insert(result.Changes.end(), repair.Changes().begin(), repair.Changes().end());
  return result;
}

}  // namespace jxdb
