// Linking, navigation and relocation: attaching records to lists and detaching them, the folder
// counters, the navigation queries, and OnMove. Nothing here allocates or grows the file, so
// pointers into the view stay valid within each operation. Links, slots and counters are found
// through const pointers and written through the store's write path (Writable).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jxdb/common/Assert.h"
#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

namespace {
// Reaches a field by its byte offset and returns it const, so that a caller can compare a slot
// freely and go through Writable only when it has to change it.
const unsigned* SlotAt(const void* base, size_t offset) {
  return reinterpret_cast<const unsigned*>(static_cast<const char*>(base) + offset);
}
// A counter read from the file plus 1 or minus 1 (~0u), wrapping: the counter may lie.
int32_t Counted(int32_t counter, uint32_t step) {
  // The sum is taken unsigned because signed overflow is undefined: 5 with ~0u gives 4, 0 with ~0u
  // gives -1, and the largest int32_t plus 1 wraps to the smallest.
  return static_cast<int32_t>(static_cast<uint32_t>(counter) + step);
}
}  // namespace

// Parent 0 stands for the root level, whose head and tail slots lie in the hierarchy's
// TRecordInfo; a folder carries its own, and hierarchy is then not consulted. Both pointers are
// set together or both stay null, so a caller need test only one of them.
void TTreeDatabase::GetParentSlots(unsigned int parent, short hierarchy, const unsigned int*& first,
                                   const unsigned int*& last) const {
  first = last = nullptr;
  if (parent != 0) {
    if (const TDatabaseFolder* folder = FindFolderRecord(parent)) {
      first = SlotAt(folder, offsetof(TDatabaseFolder, FirstChild));
      last = SlotAt(folder, offsetof(TDatabaseFolder, LastChild));
    }
  } else if (const TRecordInfo* info = FindHierarchy(hierarchy)) {
    first = SlotAt(info, offsetof(TRecordInfo, RootFirst));
    last = SlotAt(info, offsetof(TRecordInfo, RootLast));
  }
}

// The root level keeps no counters, hence the early return for parent 0. The child's own type
// picks the counter, so the child must still be readable as a record when this runs.
void TTreeDatabase::AddCounter(unsigned int parent, unsigned int child) {
  if (parent == 0) return;
  TDatabaseFolder* folder = Writable(FindFolderRecord(parent));
  JXDB_ASSERT(folder != nullptr);
  if (folder == nullptr) return;
  if (IsFolder(child))
    folder->NumFolderChildren = Counted(folder->NumFolderChildren, 1u);
  else
    folder->NumNonFolderChildren = Counted(folder->NumNonFolderChildren, 1u);
}

void TTreeDatabase::DecCounter(unsigned int parent, unsigned int child) {
  if (parent == 0) return;
  TDatabaseFolder* folder = Writable(FindFolderRecord(parent));
  JXDB_ASSERT(folder != nullptr);
  if (folder == nullptr) return;
  if (IsFolder(child))
    folder->NumFolderChildren = Counted(folder->NumFolderChildren, ~0u);
  else
    folder->NumNonFolderChildren = Counted(folder->NumNonFolderChildren, ~0u);
}

// Overwrites the link without looking at what it held, so the record must already be out of this
// hierarchy's list: SetParent refuses an attached one and ChangeParent unlinks first. With a list
// F1, I1, attaching folder F2 gives F2, F1, I1, and attaching item I2 then gives F2, F1, I1, I2.
// Folders thus stay ahead of items, an order the name index checks when it builds a table.
void TTreeDatabase::Attach(unsigned int offset, unsigned int parent, short hierarchy) {
  TTreeLink* link = Writable(FindLink(offset, hierarchy));
  const unsigned* firstSlot = nullptr;
  const unsigned* lastSlot = nullptr;
  GetParentSlots(parent, hierarchy, firstSlot, lastSlot);
  JXDB_ASSERT(link != nullptr && firstSlot != nullptr);
  // Nothing has been written up to here, so a missing link or parent leaves the list and the
  // counters as they were.
  if (link == nullptr || firstSlot == nullptr) return;
  unsigned* first = Writable(firstSlot);
  unsigned* last = Writable(lastSlot);

  link->Parent = parent;
  if (IsFolder(offset)) {  // folders lead the list, the newest first
    link->PrevBrother = 0;
    link->NextBrother = *first;
    // The slot must still hold the old head here, which is why it is overwritten last. In an empty
    // list the new folder becomes the tail as well.
    if (*first != 0) {
      if (TTreeLink* next = Writable(FindLink(*first, hierarchy))) next->PrevBrother = offset;
    } else {
      *last = offset;
    }
    *first = offset;
  } else {  // items follow in the order attached
    link->NextBrother = 0;
    link->PrevBrother = *last;
    // Mirror of the folder case at the other end: the old tail is joined to the item before the
    // tail slot changes, and in an empty list the item becomes the head too.
    if (*last != 0) {
      if (TTreeLink* prev = Writable(FindLink(*last, hierarchy))) prev->NextBrother = offset;
    } else {
      *first = offset;
    }
    *last = offset;
  }
  // The counter follows the links and comes before the observers, so these see the list and its
  // count already complete.
  AddCounter(parent, offset);
  NotifyTreeObservers(
      [&](TTreeObserver& observer) { observer.OnAttach(*this, offset, parent, hierarchy); });
}

// A negative linkIndex takes the record out of every hierarchy it has a link for; otherwise one
// link is handled. With three stored links, -1 covers 0 to 2, 1 covers just 1, and 5 gives an
// empty range.
void TTreeDatabase::Unlink(unsigned int offset, int linkIndex) {
  const short type = GetType(offset);
  const bool folder = IsFolderType(type);
  const int stored = StoredLinkCount(offset);
  const int from = linkIndex < 0 ? 0 : linkIndex;
  const int to = linkIndex < 0 ? stored : (linkIndex < stored ? linkIndex + 1 : stored);
  JXDB_ASSERT(linkIndex < stored);
  const TTreeDatabase* self = this;  // reads through const pointers
  const bool observed = GetObserverList() != nullptr;
  for (int i = from; i < to; ++i) {
    const TTreeLink* link = self->GetNodedItemPtr(offset)->GetLink(i);
    // A folder's hierarchy is its own type; an item's depends on which of its links this is.
    const short h = folder ? type : GetLinkHierarchy(type, i);
    // Observers are told while the link, the neighbours and the counters still stand, since the
    // parent's number is lost once the link is cleared. A link that is in no list is not reported.
    if (observed && IsAttachedIn(offset, h, *link)) {
      const unsigned parent = link->Parent;
      NotifyTreeObservers(
          [&](TTreeObserver& observer) { observer.OnDetach(*this, offset, parent, h); });
    }
    const unsigned* first = nullptr;
    const unsigned* last = nullptr;
    GetParentSlots(link->Parent, h, first, last);
    DecCounter(link->Parent, offset);
    // Both neighbours are read first and then joined to each other: taking B out of A, B, C sets
    // A's NextBrother to C and C's PrevBrother to A.
    const unsigned next = link->NextBrother;
    const unsigned prev = link->PrevBrother;
    if (prev != 0) {
      if (TTreeLink* p = Writable(FindLink(prev, h))) p->NextBrother = next;
    }
    if (next != 0) {
      if (TTreeLink* n = Writable(FindLink(next, h))) n->PrevBrother = prev;
    }
    // The slots are compared with offset instead of inferring the ends from zero neighbours: a
    // link that was never attached has zeros too and must not empty the root list. When the only
    // member leaves, both slots become 0.
    if (first != nullptr && *first == offset) *Writable(first) = next;
    if (last != nullptr && *last == offset) *Writable(last) = prev;
    // Cleared last, because the steps above still read the link. The zeros let a later Attach
    // start afresh.
    TTreeLink* cleared = Writable(link);
    cleared->Parent = cleared->NextBrother = cleared->PrevBrother = 0;
  }
}

// All checks come before Attach, which returns silently when something is missing and has no way
// to undo a half-made change.
void TTreeDatabase::SetParent(unsigned int offset, unsigned int parent, short hierarchy) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  const int index = RequireLink(offset, hierarchy);
  // Attaching a second time would overwrite the link while the old neighbours or slots still named
  // the record, leaving it in two lists.
  if (IsAttachedIn(offset, hierarchy, *GetNodedItemPtr(offset)->GetLink(index)))
    ThrowMessage(MSG_TREE_ATTACHED, "record " + std::to_string(offset) +
                                        " is attached in hierarchy " + std::to_string(hierarchy));
  const bool folder = IsFolder(offset);
  // Only a folder can have descendants, so only a folder could be placed beneath itself.
  if (folder) RequireNoCycle(offset, parent, hierarchy);
  RequireAttachable(parent, hierarchy, folder);
  Attach(offset, parent, hierarchy);
}

// Passes the one link index on, so the record keeps its place in its other hierarchies.
void TTreeDatabase::DetachFromParent(unsigned int offset, short hierarchy) {
  RequireWritable();
  RequireHierarchy(hierarchy);
  const int index = RequireLink(offset, hierarchy);
  RequireDetachable(offset, index);
  Unlink(offset, index);
}

// The old place and the new one are both checked before Unlink; a refusal between Unlink and
// Attach would leave the record in no list. Giving the present parent again still moves the
// record: a folder to the head, an item to the tail.
void TTreeDatabase::ChangeParent(unsigned int offset, unsigned int parent, short hierarchy) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  const int index = RequireLink(offset, hierarchy);
  const bool folder = IsFolder(offset);
  if (folder) RequireNoCycle(offset, parent, hierarchy);
  RequireDetachable(offset, index);
  RequireAttachable(parent, hierarchy, folder);
  Unlink(offset, index);
  Attach(offset, parent, hierarchy);
}

// --- Navigation ---------------------------------------------------------------------------------

unsigned int TTreeDatabase::GetFirstItemInHierarchy(short hierarchy) const {
  const TRecordInfo* info = FindHierarchy(hierarchy);
  // An unknown hierarchy and an empty root level both give 0.
  return info ? info->RootFirst : 0;
}

unsigned int TTreeDatabase::GetFirstChild(unsigned int folder, short hierarchy) const {
  if (folder == 0) return GetFirstItemInHierarchy(hierarchy);
  const TDatabaseFolder* record = FindFolderRecord(folder);
  return record ? record->FirstChild : 0;
}

unsigned int TTreeDatabase::GetLastChild(unsigned int folder, short hierarchy) const {
  if (folder == 0) {
    const TRecordInfo* info = FindHierarchy(hierarchy);
    return info ? info->RootLast : 0;
  }
  const TDatabaseFolder* record = FindFolderRecord(folder);
  return record ? record->LastChild : 0;
}

bool TTreeDatabase::HasChildren(unsigned int offset) const {
  const TDatabaseFolder* folder = FindFolderRecord(offset);
  // Asks the head slot, not the counters, so the answer holds even where the counters are off.
  return folder != nullptr && folder->FirstChild != 0;
}

bool TTreeDatabase::HasFolderChildren(unsigned int offset) const {
  const TDatabaseFolder* folder = FindFolderRecord(offset);
  // Relies on the counter kept by Attach and Unlink, without walking the list; it covers direct
  // children only.
  return folder != nullptr && folder->NumFolderChildren != 0;
}

bool TTreeDatabase::HasNonFolderChildren(unsigned int offset) const {
  const TDatabaseFolder* folder = FindFolderRecord(offset);
  return folder != nullptr && folder->NumNonFolderChildren != 0;
}

unsigned int TTreeDatabase::GetNextBrother(unsigned int offset, short hierarchy) const {
  const TTreeLink* link = FindLink(offset, hierarchy);
  // 0 means the end of the list or no link in this hierarchy. The last folder's next brother may
  // be an item, as both kinds share one list.
  return link ? link->NextBrother : 0;
}

unsigned int TTreeDatabase::GetPrevBrother(unsigned int offset, short hierarchy) const {
  const TTreeLink* link = FindLink(offset, hierarchy);
  return link ? link->PrevBrother : 0;
}

// Level 0 is the parent, 1 the grandparent, and a negative level the record itself. Going past the
// root gives 0.
unsigned int TTreeDatabase::GetItemParent(unsigned int offset, short hierarchy, int level) const {
  if (level < 0) return offset;
  // No record has as many ancestors as the file can hold records: only a chain that runs in a
  // cycle would go on that far.
  if (level > 0 && static_cast<unsigned>(level) >= GetRecordBound()) return 0;
  unsigned current = offset;
  // Takes level + 1 steps: for level 1, step 0 reaches the parent and step 1 the grandparent.
  for (unsigned step = 0; step <= static_cast<unsigned>(level); ++step) {
    if (current == 0) return 0;
    const TTreeLink* link = FindLink(current, hierarchy);
    current = link ? link->Parent : 0;
  }
  return current;
}

// Gives the depth: 0 at the root level, 2 for a record in a folder that lies in a root folder.
int TTreeDatabase::GetNumParent(unsigned int offset, short hierarchy) const {
  // No record has more ancestors than the hierarchy has folders: a longer chain runs in a
  // cycle, and a damaged chain counts as none.
  const unsigned bound = GetFolderBound(hierarchy);
  unsigned count = 0;
  // With a bound of 3, the fourth ancestor met ends the walk with 0.
  for (unsigned a = GetItemParent(offset, hierarchy, 0); a != 0; a = GetItemParent(a, hierarchy, 0))
    if (++count > bound) return 0;
  return static_cast<int>(count);
}

// --- Relocation ---------------------------------------------------------------------------------

void TTreeDatabase::OnMove(unsigned int oldOffset, unsigned int newOffset) {
  // Before the links are re-pointed: the name index reads the old copy's lists and name.
  NotifyTreeObservers(
      [&](TTreeObserver& observer) { observer.OnMove(*this, oldOffset, newOffset); });
  // From here both copies must be readable: the old one supplies the links, the new one receives
  // them.
  if (!IsRecordAt(oldOffset) || !IsRecordAt(newOffset)) return;
  const short type = GetType(oldOffset);
  const bool folder = IsFolderType(type);
  int links = StoredLinkCount(oldOffset);
  const int room = StoredLinkCount(newOffset);
  // The new copy may have room for fewer links; copying 3 into room for 2 would run over what
  // follows them.
  if (room < links) links = room;
  const unsigned bound = GetRecordBound();

  const TTreeDatabase* self = this;  // reads through const pointers
  for (int i = 0; i < links; ++i) {
    const short h = folder ? type : GetLinkHierarchy(type, i);
    // Points into the new copy, so the reads below see the values that Copy puts there.
    const TTreeLink* link = self->GetNodedItemPtr(newOffset)->GetLink(i);
    Copy(newOffset + ITEM_HEADER_SIZE + TREE_LINK_SIZE * static_cast<unsigned>(i),
         self->GetNodedItemPtr(oldOffset)->GetLink(i), TREE_LINK_SIZE);
    const TDatabaseFolder* moved = folder ? FindFolderRecord(newOffset) : nullptr;
    const TDatabaseFolder* old = folder ? FindFolderRecord(oldOffset) : nullptr;
    if (moved != nullptr && old != nullptr)
      Copy(newOffset + FOLDER_FIELDS_OFFSET,
           reinterpret_cast<const char*>(old) + FOLDER_FIELDS_OFFSET, FOLDER_FIELDS_SIZE);

    const unsigned* first = nullptr;
    const unsigned* last = nullptr;
    // The parent's counters need no change: the same member stays in the same list under another
    // offset.
    GetParentSlots(link->Parent, h, first, last);
    // A zero neighbour means an end of the list or no list at all; only a slot that still names
    // oldOffset tells them apart, and only then is it rewritten.
    if (link->NextBrother != 0) {
      if (TTreeLink* next = Writable(FindLink(link->NextBrother, h))) next->PrevBrother = newOffset;
    } else if (last != nullptr && *last == oldOffset) {
      *Writable(last) = newOffset;
    }
    if (link->PrevBrother != 0) {
      if (TTreeLink* prev = Writable(FindLink(link->PrevBrother, h))) prev->NextBrother = newOffset;
    } else if (first != nullptr && *first == oldOffset) {
      *Writable(first) = newOffset;
    }
    // Each child names its folder by offset, so all of them are re-pointed; their brother links
    // stay as they are. The step bound ends the walk if a damaged list runs in a cycle.
    if (moved != nullptr) {
      unsigned steps = 0;
      for (unsigned c = moved->FirstChild; c != 0 && steps < bound; ++steps) {
        TTreeLink* child = Writable(FindLink(c, type));
        if (child == nullptr) break;
        child->Parent = newOffset;
        c = child->NextBrother;
      }
    }
  }
}

}  // namespace jxdb
