// The name index of the tree's lists; the design is in TreeNameIndex.h.
#include "jxdb/treedatabase/TreeNameIndex.h"

#include <cstring>
#include <new>

#include "jxdb/common/MbCompare.h"
#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

TTreeNameIndex::TTableMap::TEntry* TTreeNameIndex::TTableMap::find(uint64_t key) {
  if (m_Entries.empty()) return nullptr;
  for (size_t i = Home(key);; i = (i + 1) & (m_Entries.size() - 1)) {
    TEntry& e = m_Entries[i];
    if (e.first == key) return &e;
    if (e.first == 0) return nullptr;
  }
}

TTreeNameIndex::TTable& TTreeNameIndex::TTableMap::operator[](uint64_t key) {
  if (TEntry* e = find(key)) return e->second;
  if ((m_Used + 1) * 2 > m_Entries.size()) {
    std::vector<TEntry> old = std::move(m_Entries);
    m_Entries = std::vector<TEntry>(old.empty() ? 16 : old.size() * 2);
    for (TEntry& e : old) {
      if (e.first == 0) continue;
      size_t i = Home(e.first);
      while (m_Entries[i].first != 0) i = (i + 1) & (m_Entries.size() - 1);
      m_Entries[i].first = e.first;
      m_Entries[i].second = std::move(e.second);
    }
  }
  size_t i = Home(key);
  while (m_Entries[i].first != 0) i = (i + 1) & (m_Entries.size() - 1);
  m_Entries[i].first = key;
  m_Entries[i].second = TTable();
  ++m_Used;
  return m_Entries[i].second;
}

void TTreeNameIndex::TTableMap::erase(TEntry* entry) {
  if (entry == nullptr) return;
  const size_t mask = m_Entries.size() - 1;
  size_t i = static_cast<size_t>(entry - m_Entries.data());
  for (size_t j = (i + 1) & mask; m_Entries[j].first != 0; j = (j + 1) & mask) {
    const size_t k = Home(m_Entries[j].first);
    const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
    if (stays) continue;
    m_Entries[i].first = m_Entries[j].first;
    m_Entries[i].second = std::move(m_Entries[j].second);
    i = j;
  }
  m_Entries[i].first = 0;
  m_Entries[i].second = TTable();
  --m_Used;
}

void TTreeNameIndex::TTableMap::Rekey(uint64_t from, uint64_t to) {
  erase(to);
  TEntry* e = find(from);
  if (e == nullptr) return;
  TTable table = std::move(e->second);
  erase(e);
  (*this)[to] = std::move(table);
}

void TTreeNameIndex::TTableMap::clear() {
  m_Entries.clear();
  m_Used = 0;
}

uint64_t TTreeNameIndex::Key(unsigned parent, short hierarchy) {
  // A folder's list is known by the folder; a root level by its hierarchy.
  if (parent != 0) return parent;
  return (uint64_t{1} << 32) | static_cast<uint16_t>(hierarchy);
}

uint32_t TTreeNameIndex::HashOf(const char* name, bool item) {
  // The kind is the hash's low bit, so that a folder and an item of one name differ in it.
  return (MbsIHash(name) & ~FLAGS) | (item ? ITEM : 0u);
}

uint32_t TTreeNameIndex::Home(const TTable& table, uint32_t hash) const {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash & ~FLAGS) * table.Capacity) >> 32);
}

const char* TTreeNameIndex::NameOf(const TTreeDatabase& tree, unsigned offset, std::string& spare) {
  unsigned length = 0;
  const char* stored = static_cast<const char*>(tree.GetVarData(offset, VAR_TAG_NAME, &length));
  if (stored == nullptr) return nullptr;
  // As HasName reads it: up to the NUL, or the whole entry when it holds none.
  if ((length != 0 && stored[length - 1] == 0) || std::memchr(stored, 0, length) != nullptr)
    return stored;
  spare.assign(stored, length);
  return spare.c_str();
}

bool TTreeNameIndex::Grow(TTable& table, uint32_t capacity) {
  if (capacity < 8) capacity = 8;
  std::unique_ptr<TSlot[]> slots(new (std::nothrow) TSlot[capacity]);
  if (!slots) return false;
  std::memset(slots.get(), 0, sizeof(TSlot) * capacity);
  std::unique_ptr<TSlot[]> old = std::move(table.Slots);
  const uint32_t oldCapacity = table.Capacity;
  table.Slots = std::move(slots);
  table.Capacity = capacity;
  for (uint32_t i = 0; i < oldCapacity; ++i) {
    const TSlot& s = old[i];
    if (s.Value == 0) continue;
    uint32_t j = Home(table, s.Hash);
    while (table.Slots[j].Value != 0) j = j + 1 == capacity ? 0 : j + 1;
    table.Slots[j] = s;
  }
  return true;
}

void TTreeNameIndex::Insert(TTable& table, uint32_t value, uint32_t hash) {
  // At most 80% full; growing by half keeps it above 53%: 10 to 15 bytes a member.
  if ((uint64_t{table.Used} + 1) * 5 > uint64_t{table.Capacity} * 4 &&
      !Grow(table, table.Capacity + table.Capacity / 2 + 1)) {
    table.Unusable = true;  // no room: the list is walked until the table is built again
    return;
  }
  uint32_t i = Home(table, hash);
  while (table.Slots[i].Value != 0) i = i + 1 == table.Capacity ? 0 : i + 1;
  table.Slots[i] = {value, hash};
  ++table.Used;
}

void TTreeNameIndex::Remove(TTable& table, TSlot* slot) {
  // Linear probing without tombstones: later slots of the run move back over the hole when
  // their home lies at or before it.
  uint32_t i = static_cast<uint32_t>(slot - table.Slots.get());
  uint32_t j = i;
  for (;;) {
    j = j + 1 == table.Capacity ? 0 : j + 1;
    const TSlot& s = table.Slots[j];
    if (s.Value == 0) break;
    const uint32_t k = Home(table, s.Hash);
    const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
    if (stays) continue;
    table.Slots[i] = s;
    i = j;
  }
  table.Slots[i] = {0, 0};
  --table.Used;
}

TTreeNameIndex::TSlot* TTreeNameIndex::FindSlot(const TTreeDatabase& tree, TTable& table,
                                                const char* name, bool item) {
  if (table.Capacity == 0) return nullptr;
  const uint32_t hash = HashOf(name, item);
  for (uint32_t i = Home(table, hash);; i = i + 1 == table.Capacity ? 0 : i + 1) {
    TSlot& s = table.Slots[i];
    if (s.Value == 0) return nullptr;
    if ((s.Hash & ~SHADOWS) == hash && tree.HasName(s.Value, name)) return &s;
  }
}

bool TTreeNameIndex::Build(const TTreeDatabase& tree, unsigned parent, short hierarchy,
                           TTable& table) {
  // The walk of FindFolder and FindItem, once: head to tail, checking what they rely on (every
  // member readable, folders before items, each neighbour naming the other, the tail where the
  // list's slot says). A list that fails is walked instead.
  if (parent != 0) {
    const TDatabaseFolder* folder = tree.FindFolderRecord(parent);
    const int64_t members =
        static_cast<int64_t>(folder->NumFolderChildren) + folder->NumNonFolderChildren;
    if (members > 0 && members < (1 << 26) &&
        !Grow(table, static_cast<uint32_t>(members + members / 3 + 1)))
      return false;
  }
  const unsigned bound = tree.GetRecordBound();
  unsigned steps = 0;
  unsigned prev = 0;
  bool seenItem = false;
  std::string spare;
  TTreeDatabase::TTypeLink known;
  for (unsigned c = tree.GetFirstChild(parent, hierarchy); c != 0; ++steps) {
    if (steps >= bound || !tree.IsRecordAt(c)) return false;
    const TTreeLink* link = tree.FindLinkOfRecord(c, hierarchy, known);
    if (link == nullptr || link->Parent != parent || link->PrevBrother != prev) return false;
    const bool item = tree.GetType(c) != hierarchy;
    if (!item && seenItem) return false;
    seenItem = seenItem || item;
    if (const char* name = NameOf(tree, c, spare)) {
      if (TSlot* s = FindSlot(tree, table, name, item)) {
        // Folders: the first head to tail wins; items: the last.
        if (item) s->Value = c;
        s->Hash |= SHADOWS;
      } else {
        Insert(table, c, HashOf(name, item));
        if (table.Unusable) return false;
      }
    }
    prev = c;
    c = link->NextBrother;
  }
  return tree.GetLastChild(parent, hierarchy) == prev;
}

TTreeNameIndex::TTable* TTreeNameIndex::GetTable(const TTreeDatabase& tree, unsigned parent,
                                                 short hierarchy, bool build) {
  const uint64_t key = Key(parent, hierarchy);
  // Lookups come in runs on one list: the last table found is kept at hand.
  if (m_LastTable != nullptr && m_LastKey == key)
    return m_LastTable->Unusable ? nullptr : m_LastTable;
  auto it = m_Tables.find(key);
  if (it != m_Tables.end()) {
    if (it->second.Unusable) return nullptr;
    m_LastKey = key;
    m_LastTable = &it->second;
    return m_LastTable;
  }
  if (!build) return nullptr;
  if (parent != 0) {
    const TDatabaseFolder* folder = tree.FindFolderRecord(parent);
    if (folder == nullptr || folder->Header.Type != hierarchy) return nullptr;
    if (static_cast<int64_t>(folder->NumFolderChildren) + folder->NumNonFolderChildren <
        MIN_INDEXED_MEMBERS)
      return nullptr;
  } else if (tree.FindHierarchy(hierarchy) == nullptr) {
    return nullptr;
  }
  try {
    m_LastTable = nullptr;  // a new entry may move the others
    TTable& table = m_Tables[key];
    if (!Build(tree, parent, hierarchy, table)) {
      // Kept, empty, so that the list is not read again on every lookup; the next change of
      // the list drops it.
      table = TTable();
      table.Unusable = true;
      return nullptr;
    }
    return &table;
  } catch (const std::bad_alloc&) {
    m_LastTable = nullptr;
    m_Tables.erase(key);
    return nullptr;
  }
}

unsigned TTreeNameIndex::FindUnguarded(const TTreeDatabase& tree, unsigned parent, short hierarchy,
                                       bool folder, const char* name, unsigned skip) {
  Settle(tree);
  TTable* table = GetTable(tree, parent, hierarchy, true);
  if (table == nullptr) return NOT_INDEXED;
  const TSlot* s = FindSlot(tree, *table, name, !folder);
  if (s == nullptr) return 0;
  const unsigned found = s->Value;
  const bool shadows = (s->Hash & SHADOWS) != 0;
  // The hit is checked against the record: what the table says must still stand in the file
  // (FindSlot has compared the name). A folder's link is its first; an item's is looked up.
  bool standing = tree.IsRecordAt(found) && (tree.GetType(found) == hierarchy) == folder;
  if (standing && folder) {
    standing = tree.GetRecordPtr(found)->RealSize >= FOLDER_CLIENT_DATA_OFFSET &&
               tree.GetFolderPtr(found)->Link.Parent == parent;
  } else if (standing) {
    const TTreeLink* link = tree.FindLink(found, hierarchy);
    standing = link != nullptr && link->Parent == parent;
  }
  if (!standing) {
    Drop(parent, hierarchy);
    return NOT_INDEXED;
  }
  if (found == skip) return shadows ? NOT_INDEXED : 0;
  return found;
}

TTreeNameIndex::TTableMap::TEntry* TTreeNameIndex::UsableEntry(uint64_t key) {
  TTableMap::TEntry* entry = m_Tables.find(key);
  if (entry == m_Tables.end()) return nullptr;
  if (entry->second.Unusable) {  // the list changes: its next lookup may build a table again
    EraseTable(entry);
    return nullptr;
  }
  return entry;
}

void TTreeNameIndex::AttachUnguarded(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                                     short hierarchy) {
  Settle(tree);
  TTableMap::TEntry* it = UsableEntry(Key(parent, hierarchy));
  if (it == nullptr) return;
  TTable& table = it->second;
  std::string spare;
  const char* name = NameOf(tree, offset, spare);
  if (name == nullptr) return;
  const bool item = tree.GetType(offset) != hierarchy;
  // A folder goes to the head and an item to the tail: either way the walk finds it first.
  if (TSlot* s = FindSlot(tree, table, name, item)) {
    s->Value = offset;
    s->Hash |= SHADOWS;
    return;
  }
  Insert(table, offset, HashOf(name, item));
  if (table.Unusable) EraseTable(it);
}

void TTreeNameIndex::DetachUnguarded(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                                     short hierarchy) {
  Settle(tree);
  TTableMap::TEntry* it = UsableEntry(Key(parent, hierarchy));
  if (it == nullptr) return;
  TTable& table = it->second;
  std::string spare;
  const char* name = NameOf(tree, offset, spare);
  if (name == nullptr) return;
  TSlot* s = FindSlot(tree, table, name, tree.GetType(offset) != hierarchy);
  if (s != nullptr && s->Value == offset && (s->Hash & SHADOWS) == 0) {
    Remove(table, s);
    return;
  }
  // A shadowed member leaves (the winner keeps SHADOWS: there may be others still), or the
  // winner leaves and the next one is not known.
  if (s != nullptr && s->Value != offset && (s->Hash & SHADOWS) != 0) return;
  EraseTable(it);
}

void TTreeNameIndex::MoveInList(const TTreeDatabase& tree, uint64_t key, unsigned oldOffset,
                                unsigned newOffset, bool item) {
  TTableMap::TEntry* it = UsableEntry(key);
  if (it == nullptr) return;
  TTable& table = it->second;
  std::string oldSpare, newSpare;
  const char* oldName = NameOf(tree, oldOffset, oldSpare);
  const char* newName = NameOf(tree, newOffset, newSpare);
  const bool sameName =
      oldName != nullptr && newName != nullptr && MbsICompare(oldName, newName) == 0;
  if (oldName != nullptr) {
    TSlot* s = FindSlot(tree, table, oldName, item);
    if (s == nullptr) {
      EraseTable(it);  // the table does not know the member: out of step
      return;
    }
    const bool winner = s->Value == oldOffset;
    if (sameName) {
      if (winner) s->Value = newOffset;
      return;  // a shadowed member stays shadowed under its new offset
    }
    if (winner) {
      if ((s->Hash & SHADOWS) != 0) {
        EraseTable(it);
        return;
      }
      Remove(table, s);
    }
  }
  if (newName == nullptr) return;
  if (FindSlot(tree, table, newName, item) != nullptr) {
    EraseTable(it);  // a namesake elsewhere in the list: which comes first is not known
    return;
  }
  Insert(table, newOffset, HashOf(newName, item));
  if (table.Unusable) EraseTable(it);
}

void TTreeNameIndex::MovedUnguarded(const TTreeDatabase& tree, unsigned oldOffset,
                                    unsigned newOffset) {
  Settle(tree);
  m_SeenMoveFrom = oldOffset;
  m_SeenMoveTo = newOffset;
  if (m_Tables.empty()) return;
  if (!tree.IsRecordAt(oldOffset) || !tree.IsRecordAt(newOffset) ||
      tree.GetType(oldOffset) != tree.GetType(newOffset)) {
    Clear();  // a move that changes the type leaves lists the links no longer describe
    return;
  }
  const short type = tree.GetType(oldOffset);
  const bool folder = tree.IsFolderType(type);
  const int links = tree.StoredLinkCount(oldOffset);
  for (int i = 0; i < links; ++i) {
    const short h = folder ? type : tree.GetLinkHierarchy(type, i);
    const TTreeLink* link = tree.GetNodedItemPtr(oldOffset)->GetLink(i);
    if (!tree.IsAttachedIn(oldOffset, h, *link)) continue;
    MoveInList(tree, Key(link->Parent, h), oldOffset, newOffset, type != h);
  }
  // The folder's own list is now known by its new offset.
  m_LastTable = nullptr;
  m_Tables.Rekey(oldOffset, newOffset);
}

void TTreeNameIndex::Resync(const TTreeDatabase& tree, uint64_t key, unsigned offset, bool item) {
  TTableMap::TEntry* it = UsableEntry(key);
  if (it == nullptr) return;
  TTable& table = it->second;
  std::string spare;
  const char* name = NameOf(tree, offset, spare);
  if (name != nullptr && table.Capacity != 0) {
    // Unchanged when the member's slot is found under its present name and stands alone.
    const uint32_t hash = HashOf(name, item);
    const TSlot* mine = nullptr;
    bool other = false;
    for (uint32_t i = Home(table, hash); table.Slots[i].Value != 0;
         i = i + 1 == table.Capacity ? 0 : i + 1) {
      const TSlot& s = table.Slots[i];
      if ((s.Hash & ~SHADOWS) != hash) continue;
      if (s.Value == offset)
        mine = &s;
      else if (tree.HasName(s.Value, name))
        other = true;
    }
    if (mine != nullptr && (mine->Hash & SHADOWS) == 0 && !other) return;
  }
  // The name changed: the member's slot is looked for by its offset.
  TSlot* mine = nullptr;
  bool anyShadows = false;
  for (uint32_t i = 0; i < table.Capacity; ++i) {
    TSlot& s = table.Slots[i];
    if (s.Value == offset) mine = &s;
    anyShadows = anyShadows || (s.Hash & SHADOWS) != 0;
  }
  // A winner that shadowed others, or a member that may have been shadowed: the next winner
  // is not known.
  if ((mine != nullptr && (mine->Hash & SHADOWS) != 0) || (mine == nullptr && anyShadows)) {
    EraseTable(it);
    return;
  }
  if (mine != nullptr) Remove(table, mine);
  if (name == nullptr) return;
  if (FindSlot(tree, table, name, item) != nullptr) {
    EraseTable(it);
    return;
  }
  Insert(table, offset, HashOf(name, item));
  if (table.Unusable) EraseTable(it);
}

void TTreeNameIndex::SettleOne(const TTreeDatabase& tree, unsigned offset) {
  if (!tree.IsRecordAt(offset)) return;  // the type table, or no record: in no list
  const short type = tree.GetType(offset);
  const bool folder = tree.IsFolderType(type);
  const int links = tree.StoredLinkCount(offset);
  for (int i = 0; i < links; ++i) {
    const short h = folder ? type : tree.GetLinkHierarchy(type, i);
    const TTreeLink* link = tree.GetNodedItemPtr(offset)->GetLink(i);
    if (!tree.IsAttachedIn(offset, h, *link)) continue;
    Resync(tree, Key(link->Parent, h), offset, type != h);
  }
}

void TTreeNameIndex::Settle(const TTreeDatabase& tree) {
  if (m_NumNotes == 0) return;
  const size_t count = m_NumNotes;
  m_NumNotes = 0;
  for (size_t i = 0; i < count && !m_Tables.empty(); ++i) SettleOne(tree, m_Notes[i]);
}

void TTreeNameIndex::EraseTable(TTableMap::TEntry* it) {
  m_LastTable = nullptr;
  m_Tables.erase(it);
}

// The calls of the tree: nothing escapes them. The heap may refuse a name's copy; then the
// index forgets everything, and the lists are walked until they are indexed again.
unsigned TTreeNameIndex::Find(const TTreeDatabase& tree, unsigned parent, short hierarchy,
                              bool folder, const char* name, unsigned skip) noexcept {
  try {
    return FindUnguarded(tree, parent, hierarchy, folder, name, skip);
  } catch (const std::bad_alloc&) {
    Clear();
    return NOT_INDEXED;
  }
}

void TTreeNameIndex::OnAttach(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                              short hierarchy) noexcept {
  try {
    AttachUnguarded(tree, offset, parent, hierarchy);
  } catch (const std::bad_alloc&) {
    Clear();
  }
}

void TTreeNameIndex::OnDetach(const TTreeDatabase& tree, unsigned offset, unsigned parent,
                              short hierarchy) noexcept {
  try {
    DetachUnguarded(tree, offset, parent, hierarchy);
  } catch (const std::bad_alloc&) {
    Clear();
  }
}

void TTreeNameIndex::OnMove(const TTreeDatabase& tree, unsigned oldOffset,
                            unsigned newOffset) noexcept {
  try {
    MovedUnguarded(tree, oldOffset, newOffset);
  } catch (const std::bad_alloc&) {
    Clear();
    m_SeenMoveFrom = oldOffset;
    m_SeenMoveTo = newOffset;
  }
}

void TTreeNameIndex::Clear() {
  m_LastTable = nullptr;
  m_Tables.clear();
  m_NumNotes = 0;
}

void TTreeNameIndex::OnChange(EChange change, unsigned int offset, unsigned int other) {
  switch (change) {
    case RECORD_ADDED:  // a new record is in no list
    case VIEW_MOVED:    // the index holds offsets only
      return;
    case RECORD_UPDATED:
      if (m_Tables.empty()) return;
      for (size_t i = 0; i < m_NumNotes; ++i)
        if (m_Notes[i] == offset) return;
      if (m_NumNotes == MAX_NOTES) {
        Clear();
        return;
      }
      m_Notes[m_NumNotes++] = offset;
      return;
    case RECORD_MOVED:
      // The tree's OnMove has handled it; a move by another class of object has not re-pointed
      // the links, and the lists are no longer what the table says.
      if (offset == m_SeenMoveFrom && other == m_SeenMoveTo) {
        m_SeenMoveFrom = m_SeenMoveTo = 0;
        return;
      }
      if (!m_Tables.empty()) Clear();
      return;
    case RECORD_ERASED:
      if (offset == m_ExpectedErase) {
        m_ExpectedErase = 0;
        m_LastTable = nullptr;
        m_Tables.erase(offset);
        size_t kept = 0;
        for (size_t i = 0; i < m_NumNotes; ++i)
          if (m_Notes[i] != offset) m_Notes[kept++] = m_Notes[i];
        m_NumNotes = kept;
        return;
      }
      Clear();
      return;
    case BYTES_WRITTEN:
    case ROLLED_BACK:  // every record may be what it was at the last commit
    case REFRESHED:    // every record may be what a newer commit left
      Clear();
      return;
  }
  Clear();
}

TTreeNameIndex::TStats TTreeNameIndex::GetStats() const {
  TStats stats;
  for (const TTableMap::TEntry& e : m_Tables.Entries()) {
    if (e.first == 0 || e.second.Unusable) continue;
    ++stats.Lists;
    stats.Members += e.second.Used;
    stats.Bytes += sizeof(TSlot) * e.second.Capacity;
  }
  stats.Bytes += m_Tables.capacity() * sizeof(TTableMap::TEntry);
  return stats;
}

}  // namespace jxdb
