// TTreeDatabase: construction, the layout that the host's answers give, bounded reads of tree
// records and the argument checks of the modifying operations.
#include "jxdb/treedatabase/TreeDatabase.h"

#include <cstdint>
#include <string>

namespace jxdb {

// A deriving class can rely on the tree adding no state of its own to the object. What the tree
// remembers, the name index, is reached through GetNameIndex in a shared slot instead.
static_assert(sizeof(TTreeDatabase) == sizeof(TDatabase), "the tree adds no data members");

TTreeDatabase::TTreeDatabase(const TFileName& file, const char* name, int mode,
                             unsigned int growStep)
    : TDatabase(file, name, mode, growStep) {}

TTreeDatabase::TTreeDatabase(const TFileName& file, const char* name, int mode,
                             unsigned int growStep, const TOpenOptions& options)
    : TDatabase(file, name, mode, growStep, options) {}

TTreeDatabase::~TTreeDatabase() = default;

unsigned int TTreeDatabase::GetClientDataOffset(short type) const {
  if (IsFolderType(type)) return FOLDER_CLIENT_DATA_OFFSET;
  // A negative answer counts as no links; cast to unsigned as it stands, it would give a huge
  // offset. Two links give 28 + 2 * 12 = 52.
  int links = GetNumLinks(type);
  return ITEM_HEADER_SIZE + TREE_LINK_SIZE * static_cast<unsigned>(links > 0 ? links : 0);
}

short TTreeDatabase::RegisterHierarchy(const char* name) { return RegisterType(name, 0); }

bool TTreeDatabase::IsFolder(unsigned int offset) const { return IsFolderType(GetType(offset)); }

bool TTreeDatabase::IsInHierarchy(unsigned int offset, short hierarchy) const {
  // FindLink checks the offset and the link before anything is read, so a bad offset answers false
  // here instead of raising.
  const TTreeLink* link = FindLink(offset, hierarchy);
  return link != nullptr && link->Parent != 0;
}

// --- Bounded reads ------------------------------------------------------------------------------

unsigned int TTreeDatabase::GetRecordBound() const {
  // The 1 added puts the bound above the number of allocation units in the file: 8192 bytes in
  // units of 64 give 129. A walk up the parents that takes more steps than this must have met a
  // record twice.
  return GetHeader()->FileSize / ALLOCATION_UNIT + 1;
}

unsigned int TTreeDatabase::GetFolderBound(short hierarchy) const {
  const unsigned records = GetRecordBound();
  const TRecordInfo* info = FindHierarchy(hierarchy);
  if (info == nullptr) return 0;
  const int count = info->Count;
  // Count is read from the file and may be damaged. A negative or too large value falls back to
  // the record bound, so the result limits a loop in either case.
  return count >= 0 && static_cast<unsigned>(count) < records ? static_cast<unsigned>(count)
                                                              : records;
}

int TTreeDatabase::LinkCount(short type) const {
  if (IsFolderType(type)) return 1;
  const int links = GetNumLinks(type);
  return links > 0 ? links : 0;
}

int TTreeDatabase::StoredLinkCount(unsigned int offset) const {
  const int links = LinkCount(GetType(offset));
  // REQUIRES: IsRecordAt has accepted the offset. That guarantees a RealSize of at least the item
  // header, without which the subtraction would wrap and the room appear enormous.
  const unsigned room = (GetRecordPtr(offset)->RealSize - ITEM_HEADER_SIZE) / TREE_LINK_SIZE;
  return static_cast<unsigned>(links) < room ? links : static_cast<int>(room);
}

// The reason is written to *why on each path that returns -1 and left alone on success, so why
// must not be null. The record test comes first because everything after it reads the record's
// header.
int TTreeDatabase::FindLinkIndex(unsigned int offset, short hierarchy, const char** why) const {
  if (!IsRecordAt(offset)) {
    *why = "names no record";
    return -1;
  }
  const TBaseRecord* record = GetRecordPtr(offset);
  const short type = record->Type;
  int index = 0;
  if (IsFolderType(type)) {
    if (type != hierarchy) {
      *why = "is a folder of another hierarchy";
      return -1;
    }
    if (record->RealSize < FOLDER_CLIENT_DATA_OFFSET) {
      *why = "is too short for a folder";
      return -1;
    }
  } else {
    index = GetLinkIndex(type, hierarchy);
    // The host's index is tested against its own count and its own reverse answer before it is
    // used to address memory in the record.
    if (index < 0 || index >= GetNumLinks(type) || GetLinkHierarchy(type, index) != hierarchy) {
      *why = "has no link for the hierarchy";
      return -1;
    }
    // An item needs room up to the link asked for, not for all its links: index 1 needs 28 + 2 *
    // 12 = 52 bytes, so a 52-byte record of a type with 3 links still gives its link 1. A folder
    // must hold its complete fixed part.
    const uint64_t end = ITEM_HEADER_SIZE + TREE_LINK_SIZE * (static_cast<uint64_t>(index) + 1);
    if (record->RealSize < end) {
      *why = "is too short for its links";
      return -1;
    }
  }
  return index;
}

const TTreeLink* TTreeDatabase::FindLink(unsigned int offset, short hierarchy) const {
  const char* why = nullptr;
  const int index = FindLinkIndex(offset, hierarchy, &why);
  // The pointer leads into the view and is invalid once the file grows.
  return index < 0 ? nullptr : GetNodedItemPtr(offset)->GetLink(index);
}

TTreeDatabase::TTypeLink TTreeDatabase::GetTypeLink(short type, short hierarchy) const {
  // The answers FindLinkIndex asks for, in the same order.
  TTypeLink link;
  link.Type = type;
  // Set even when no link is found, so that a walk also remembers the answer "none" and does not
  // ask the host again for the next member of that type. MinSize is kept rather than a verdict
  // because records of one type can differ in RealSize.
  link.Known = true;
  if (IsFolderType(type)) {
    if (type == hierarchy) {
      link.Index = 0;
      link.MinSize = FOLDER_CLIENT_DATA_OFFSET;
    }
  } else {
    const int index = GetLinkIndex(type, hierarchy);
    if (index >= 0 && index < GetNumLinks(type) && GetLinkHierarchy(type, index) == hierarchy) {
      link.Index = index;
      link.MinSize = ITEM_HEADER_SIZE + TREE_LINK_SIZE * (static_cast<unsigned>(index) + 1);
    }
  }
  return link;
}

const TDatabaseFolder* TTreeDatabase::FindFolderRecord(unsigned int offset) const {
  // Callers may pass any offset found in the file: it is proved to be a record before its size and
  // type are read, and long enough for the folder fields before a folder pointer is given out.
  if (!IsRecordAt(offset)) return nullptr;
  const TBaseRecord* record = GetRecordPtr(offset);
  if (record->RealSize < FOLDER_CLIENT_DATA_OFFSET || !IsFolderType(record->Type)) return nullptr;
  return GetFolderPtr(offset);
}

const TRecordInfo* TTreeDatabase::FindHierarchy(short hierarchy) const {
  if (GetViewStart() == nullptr) return nullptr;
  if (hierarchy < 0 || hierarchy >= GetNumTypeSlot()) return nullptr;
  // The entry must lie inside the file: the table's offset and size are read from it.
  const TDatabaseHeader* header = GetHeader();
  // The sum is 64 bits wide so that a damaged TypeTable near the top of the 32-bit range cannot
  // wrap and appear to lie inside the file. For hierarchy h the end is that of entry h, hence the
  // 1 added.
  const uint64_t end = uint64_t{header->TypeTable} + ITEM_HEADER_SIZE +
                       uint64_t{RECORD_INFO_SIZE} * (static_cast<unsigned>(hierarchy) + 1);
  if (header->TypeTable < HEADER_SIZE || (header->TypeTable & 3) != 0 || end > header->FileSize ||
      !IsFolderType(hierarchy))
    return nullptr;
  return GetItemInfo(hierarchy);
}

bool TTreeDatabase::IsAttachedIn(unsigned int offset, short hierarchy,
                                 const TTreeLink& link) const {
  if (link.Parent != 0 || link.NextBrother != 0 || link.PrevBrother != 0) return true;
  // The only member of a root list has a zero link; the root slots name it.
  const TRecordInfo* info = FindHierarchy(hierarchy);
  return info != nullptr && (info->RootFirst == offset || info->RootLast == offset);
}

// --- Checks -------------------------------------------------------------------------------------

namespace {
std::string Num(unsigned value) { return std::to_string(value); }
std::string Num(int value) { return std::to_string(value); }
}  // namespace

void TTreeDatabase::RequireRecord(unsigned int offset) const {
  if (!IsRecordAt(offset))
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + Num(offset) + " names no record");
}

void TTreeDatabase::RequireHierarchy(short hierarchy) const {
  if (FindHierarchy(hierarchy) == nullptr)
    ThrowMessage(MSG_BAD_ARGUMENT,
                 "hierarchy " + Num(static_cast<int>(hierarchy)) + " is no registered folder type");
}

void TTreeDatabase::RequireParent(unsigned int parent, short hierarchy) const {
  RequireHierarchy(hierarchy);
  // FindFolderRecord must run before GetType, which reads the header at parent without a check.
  // Parent 0 stands for the root level and needs no record.
  if (parent != 0 && (FindFolderRecord(parent) == nullptr || GetType(parent) != hierarchy))
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + Num(parent) + " is no folder of hierarchy " +
                                       Num(static_cast<int>(hierarchy)));
}

int TTreeDatabase::RequireLink(unsigned int offset, short hierarchy) const {
  const char* why = nullptr;
  const int index = FindLinkIndex(offset, hierarchy, &why);
  if (index < 0)
    ThrowMessage(MSG_BAD_ARGUMENT, "record " + Num(offset) + " " + why + " (hierarchy " +
                                       Num(static_cast<int>(hierarchy)) + ")");
  return index;
}

void TTreeDatabase::RequireNoCycle(unsigned int folder, unsigned int parent,
                                   short hierarchy) const {
  const unsigned bound = GetRecordBound();
  unsigned steps = 0;
  // The climb starts at parent itself, so placing a folder directly into itself is caught on the
  // first step. If 348 lies in 284, moving 284 under 348 visits 348, then 284, and raises.
  for (unsigned a = parent; a != 0; ++steps) {
    if (a == folder)
      ThrowMessage(MSG_TREE_CYCLE,
                   "folder " + Num(folder) + " would lie below itself (under " + Num(parent) + ")");
    // A cycle among the ancestors that does not contain folder would never reach 0, so the steps
    // are bounded.
    if (steps > bound) ThrowDamaged(parent, "the parents of the folder run in a cycle");
    const TDatabaseFolder* ancestor = FindFolderRecord(a);
    // A parent that is no folder of this hierarchy ends the climb without an error; this function
    // answers for cycles alone.
    if (ancestor == nullptr || ancestor->Header.Type != hierarchy) break;
    a = ancestor->Link.Parent;
  }
}

void TTreeDatabase::RequireDetachable(unsigned int offset, int linkIndex, bool reached) const {
  // A record the caller named is refused as an argument; one a walk reached through the file
  // shows that the file is damaged.
  auto refuse = [&](const std::string& why) {
    if (reached) ThrowDamaged(offset, why);
    ThrowMessage(MSG_BAD_ARGUMENT, why);  // neither returns
  };
  const short type = GetType(offset);
  const bool folder = IsFolderType(type);
  const int stored = StoredLinkCount(offset);
  // The half-open range from..to covers one link or, for a negative linkIndex, every link of the
  // type. Index 1 gives 1..2. Comparing to with the stored links before the loop keeps GetLink
  // inside the record.
  const int from = linkIndex < 0 ? 0 : linkIndex;
  const int to = linkIndex < 0 ? LinkCount(type) : linkIndex + 1;
  if (to > stored) refuse("record " + Num(offset) + " is too short for its links");
  for (int i = from; i < to; ++i) {
    const TTreeLink* link = GetNodedItemPtr(offset)->GetLink(i);
    const short h = folder ? type : GetLinkHierarchy(type, i);
    const bool zero = link->Parent == 0 && link->NextBrother == 0 && link->PrevBrother == 0;
    if (FindHierarchy(h) == nullptr) {
      if (zero) continue;  // nothing can hold it in a hierarchy that does not exist
      refuse("link " + Num(i) + " of record " + Num(offset) + " serves " +
             Num(static_cast<int>(h)) + ", which is no registered hierarchy");
    }
    // Unlink writes to the parent's slots and counters and to both neighbours, so each offset
    // named by the link is resolved here first. Zero means there is none to write to.
    if (link->Parent != 0 &&
        (FindFolderRecord(link->Parent) == nullptr || GetType(link->Parent) != h))
      refuse("record " + Num(offset) + " names parent " + Num(link->Parent) +
             ", which is no folder of its list");
    if ((link->NextBrother != 0 && FindLink(link->NextBrother, h) == nullptr) ||
        (link->PrevBrother != 0 && FindLink(link->PrevBrother, h) == nullptr))
      refuse("a neighbour of record " + Num(offset) + " in hierarchy " + Num(static_cast<int>(h)) +
             " is no member of that hierarchy");
  }
}

void TTreeDatabase::RequireAttachable(unsigned int parent, short hierarchy, bool folder) const {
  const unsigned* first = nullptr;
  const unsigned* last = nullptr;
  // GetParentSlots leaves both pointers null when parent has no list in the hierarchy, which is
  // told apart here from an empty list, whose slots exist and hold 0.
  GetParentSlots(parent, hierarchy, first, last);
  if (first == nullptr)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + Num(parent) + " has no list in hierarchy " +
                                       Num(static_cast<int>(hierarchy)));
  // A folder is attached at the head and an item at the tail, so the one existing member whose
  // link will change is the first or the last. Bad ends are the file's fault, not the caller's,
  // and are raised as damage.
  const unsigned end = folder ? *first : *last;
  if (end != 0 && FindLink(end, hierarchy) == nullptr)
    ThrowDamaged(SlotOwnerOffset(parent, hierarchy),
                 "the list of " + ListName(parent, hierarchy) + " names " + Num(end) +
                     ", which is no member of hierarchy " + Num(static_cast<int>(hierarchy)));
}

}  // namespace jxdb
