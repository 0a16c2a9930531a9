// The tree checker: bounds-checked reads of the raw bytes, a map of the live records from the item
// chain, one walk per list with a visited map, then the links no list holds and the parents.
#include "jxdb/treedatabase/TreeChecker.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "jxdb/database/offline/ChainWalk.h"

namespace jxdb {

namespace {

template <class T>
std::string Num(T value) {
  return std::to_string(value);
}

// Holds the state of one check. The phases fill shared tables in turn: ReadLayout gives m_Types
// and m_Hierarchies, WalkChain gives m_Records, CheckLists gives m_Members, and the later phases
// read them. Offsets found in the file are looked up in m_Records or bounds-checked by Read before
// their bytes are used.
class TTreeCheck {
 public:
  // A budget of 0 becomes 1. With 0, Full() would hold from the start, Report would drop
  // everything, and a damaged file would give the same empty result as a sound one.
  TTreeCheck(const char* view, uint64_t size, const TTreeAnswers& answers, size_t budget)
      : m_View(view), m_Size(size), m_Answers(answers), m_Budget(budget ? budget : 1) {}

  // The order of the calls matters: CheckUnlisted and CheckParents rely on the memberships that
  // CheckLists records. The findings are moved out at the end, so an object serves for one run.
  std::vector<TCheckFinding> Run() {
    if (ReadLayout() && !Full()) {
      WalkChain();
      CheckAnswers();
      CheckLists();
      CheckUnlisted();
      CheckParents();
      CheckNames();
    }
    return std::move(m_Findings);
  }

 private:
  // The header fields of a record that WalkChain accepted. RealSize is at least ITEM_HEADER_SIZE
  // there, so StoredLinks can subtract the header without wrapping.
  struct TRecord {
    short Type;
    uint32_t RealSize;
    uint16_t BaseSize;
  };
  struct TType {
    bool Folder;
    int Links;  // 1 for a folder type, GetNumLinks (at least 0) otherwise
  };
  // Which list holds a record in one hierarchy: the offset of the owning folder, or 0 for the root
  // level.
  struct TMembership {
    uint32_t Owner;
  };

  // Once the budget is used up, Report drops further findings without a word. The loops test this
  // as well, but only to stop work whose result would be lost.
  bool Full() const { return m_Findings.size() >= m_Budget; }
  void Report(uint64_t offset, ECheckKind kind, const std::string& message) {
    if (!Full()) m_Findings.push_back({static_cast<unsigned>(offset), kind, message});
  }

  // Copies bytes out only when the whole range lies below m_Limit, and leaves out untouched
  // otherwise, so callers preset it. Subtracting after the first test keeps the comparison from
  // wrapping: with a limit of 100, offset 96 and 8 bytes, 8 > 4 refuses the read. The memcpy also
  // allows for offsets that are not aligned.
  bool Read(uint64_t offset, void* out, size_t bytes) const {
    if (m_View == nullptr || offset > m_Limit || bytes > m_Limit - offset) return false;
    std::memcpy(out, m_View + offset, bytes);
    return true;
  }
  // Gives 0 for a place that cannot be read. In a list slot 0 means no member, so CheckList then
  // walks nothing.
  uint32_t U32(uint64_t offset) const {
    uint32_t value = 0;
    Read(offset, &value, sizeof value);
    return value;
  }

  // --- Layout ----------------------------------------------------------------------------------
  bool ReadLayout() {
    // The header is read against the full size first. After that the limit shrinks to the smaller
    // of the header's FileSize and the bytes at hand, so neither a too large FileSize nor unused
    // space behind the file is read.
    m_Limit = m_Size;
    TDatabaseHeader header;
    if (!Read(0, &header, sizeof header)) {
      Report(0, CHECK_HEADER, "the file is too short to hold a header: " + Num(m_Size) + " bytes");
      return false;
    }
    m_FileSize = std::min<uint64_t>(header.FileSize, m_Size);
    m_Limit = m_FileSize;
    m_TypeTable = header.TypeTable;
    const int slots = header.NumTypeSlots;
    // Type numbers are shorts, so a slot count above 32767 could not be indexed. A bad table
    // leaves zero types but does not end the run: WalkChain then accepts no record, yet still
    // reports a broken chain.
    if (slots < 0 || slots > 32767) {
      Report(68, CHECK_TYPE_TABLE, "NumTypeSlots " + Num(slots) + " cannot be checked");
      m_NumTypes = 0;
    } else if (slots > 0 && static_cast<uint64_t>(m_TypeTable) + ITEM_HEADER_SIZE +
                                    static_cast<uint64_t>(RECORD_INFO_SIZE) * slots >
                                m_FileSize) {
      Report(m_TypeTable, CHECK_TYPE_TABLE,
             "the type table of " + Num(slots) + " entries does not fit in the file");
      m_NumTypes = 0;
    } else {
      m_NumTypes = slots;
    }
    // Asks the answers once for each type and keeps the result in m_Types, indexed by type number.
    // A negative link count is stored as 0.
    for (int t = 0; t < m_NumTypes; ++t) {
      char name = 0;
      Read(EntryOffset(static_cast<short>(t)) + offsetof(TRecordInfo, Name), &name, 1);
      const bool folder = m_Answers.IsFolderType(static_cast<short>(t));
      int links = folder ? 1 : m_Answers.GetNumLinks(static_cast<short>(t));
      m_Types.push_back({folder, links > 0 ? links : 0});
      // Only a folder type whose name is not empty counts as a hierarchy with a root list to walk.
      if (folder && name != 0) m_Hierarchies.push_back(static_cast<short>(t));
    }
    return true;
  }

  // The entries follow the item header of the type table, one per type. The sum is made in 64 bits
  // so that a large m_TypeTable cannot wrap it round to a low offset.
  uint64_t EntryOffset(short type) const {
    return static_cast<uint64_t>(m_TypeTable) + ITEM_HEADER_SIZE +
           static_cast<uint64_t>(RECORD_INFO_SIZE) * static_cast<uint16_t>(type);
  }
  bool IsHierarchy(short h) const {
    return std::find(m_Hierarchies.begin(), m_Hierarchies.end(), h) != m_Hierarchies.end();
  }

  // Builds the map of records that every list member is looked up in. An item refused here is
  // unknown to the later phases, and a list that names it gets a finding.
  void WalkChain() {
    TChainWalker walker(m_View, m_Size, m_FileSize);
    TChainItem item;
    while (walker.Next(item)) {
      const TBaseRecord& header = item.Header;
      // Later code indexes m_Types with the record's type unchecked, so this range test must stay
      // in front of the map.
      if (header.Type >= 0 && header.Type < m_NumTypes && header.RealSize >= ITEM_HEADER_SIZE &&
          header.RealSize <= header.AllocatedSize)
        m_Records[item.Offset] = {header.Type, header.RealSize, header.BaseSize};
    }
    // A break does not end the run: the records collected before it are still checked.
    if (walker.Stop() != CHAIN_STOP_NONE)
      Report(walker.Offset(), CHECK_CHAIN,
             "the item chain breaks here; tree records behind it count as missing");
  }

  const TRecord* RecordAt(uint32_t offset) const {
    auto found = m_Records.find(offset);
    return found == m_Records.end() ? nullptr : &found->second;
  }

  // The links of the record that lie inside it.
  int StoredLinks(const TRecord& record) const {
    // A type may promise more links than a short record has room for. With a 28-byte header and
    // 12-byte links, a RealSize of 45 leaves 17 bytes, so one link counts even if the type has
    // two.
    const int links = m_Types[record.Type].Links;
    const uint32_t room = (record.RealSize - ITEM_HEADER_SIZE) / TREE_LINK_SIZE;
    return static_cast<uint32_t>(links) < room ? links : static_cast<int>(room);
  }
  short HierarchyOfLink(short type, int index) const {
    // A folder type has a single link, and it serves the type's own hierarchy, so index plays no
    // part.
    return m_Types[type].Folder ? type : m_Answers.GetLinkHierarchy(type, index);
  }
  // The index of the type's link for h, or -1.
  int LinkIndex(short type, short h) const {
    if (m_Types[type].Folder) return type == h ? 0 : -1;
    // The answer is taken only when it is in range and GetLinkHierarchy agrees with it. Otherwise
    // the two would lead CheckList to read a link that belongs to another hierarchy.
    const int index = m_Answers.GetLinkIndex(type, h);
    if (index < 0 || index >= m_Types[type].Links) return -1;
    return m_Answers.GetLinkHierarchy(type, index) == h ? index : -1;
  }
  TTreeLink ReadLink(uint32_t offset, int index) const {
    // Links lie one after another behind the header: link 1 of a record at 1000 starts at 1000 +
    // 28 + 12 = 1040. The link stays all zero when it cannot be read.
    TTreeLink link{0, 0, 0};
    Read(offset + ITEM_HEADER_SIZE + static_cast<uint64_t>(TREE_LINK_SIZE) * index, &link,
         sizeof link);
    return link;
  }

  // --- Checks ----------------------------------------------------------------------------------
  void CheckAnswers() {
    // Asked only for the types and links that records of the file carry.
    std::vector<int> stored(m_Types.size(), 0);
    // For each type, the largest number of links that any of its records really stores.
    for (const auto& entry : m_Records)
      stored[entry.second.Type] = std::max(stored[entry.second.Type], StoredLinks(entry.second));
    for (size_t t = 0; t < m_Types.size() && !Full(); ++t) {
      if (m_Types[t].Folder) continue;
      const short type = static_cast<short>(t);
      for (int i = 0; i < stored[t]; ++i) {
        const short h = m_Answers.GetLinkHierarchy(type, i);
        const int back = m_Answers.GetLinkIndex(type, h);
        // Going from link to hierarchy and back must give the same index. Two links of a type for
        // one hierarchy fail here too, since GetLinkIndex can name only one of them. The first
        // mismatch ends the type, which keeps it to one finding.
        if (back != i) {
          Report(EntryOffset(type), CHECK_TYPE_TABLE,
                 "type " + Num(type) + ": link " + Num(i) + " serves hierarchy " + Num(h) +
                     " but GetLinkIndex answers " + Num(back));
          break;
        }
      }
    }
    for (const auto& entry : m_Records) {
      if (Full()) return;
      const TRecord& record = entry.second;
      const TType& type = m_Types[record.Type];
      const uint64_t need =
          type.Folder ? FOLDER_CLIENT_DATA_OFFSET
                      : ITEM_HEADER_SIZE + static_cast<uint64_t>(TREE_LINK_SIZE) * type.Links;
      // For an item type with one link the need is 28 + 12 = 40 bytes, so a record of 36 is
      // reported. A folder must hold its whole folder part, not just its link.
      if (type.Links > 0 && record.RealSize < need)
        Report(entry.first, CHECK_ITEM,
               "record of " + Num(record.RealSize) + " bytes is too short for its links (" +
                   Num(need) + " bytes)");
    }
  }

  // Root lists are walked before folder lists. The order decides who owns a record that two lists
  // reach: the first walk claims it, and the second gets the finding.
  void CheckLists() {
    for (short h : m_Hierarchies) {
      if (Full()) return;
      const uint64_t entry = EntryOffset(h);
      CheckList(0, h, U32(entry + offsetof(TRecordInfo, RootFirst)),
                U32(entry + offsetof(TRecordInfo, RootLast)), entry);
    }
    for (const auto& entry : m_Records) {
      if (Full()) return;
      const TRecord& record = entry.second;
      // The list slots of a folder this short may lie outside the record. CheckAnswers looks at
      // its size, so it is passed over here.
      if (!m_Types[record.Type].Folder || record.RealSize < FOLDER_CLIENT_DATA_OFFSET) continue;
      CheckList(entry.first, record.Type, U32(entry.first + FOLDER_FIELDS_OFFSET),
                U32(entry.first + FOLDER_FIELDS_OFFSET + 4), entry.first);
    }
  }

  // The list owned by owner (0: the root level of h, whose slots lie at slotsAt).
  void CheckList(uint32_t owner, short h, uint32_t first, uint32_t last, uint64_t slotsAt) {
    const std::string name =
        owner ? "the list of folder " + Num(owner) : "the root list of hierarchy " + Num(h);
    uint32_t prev = 0;
    int32_t folders = 0;
    int32_t items = 0;
    bool seenItem = false;
    bool complete = true;
    // The walk ends even when NextBrother leads back into the list: each member is entered in
    // m_Members before the next one is fetched, so a second arrival is caught.
    for (uint32_t c = first; c != 0;) {
      if (Full()) return;
      const TRecord* record = RecordAt(c);
      if (record == nullptr) {
        // The finding is placed where the bad offset is stored: in the member before it, or in the
        // list's own slots when the first offset is wrong.
        Report(prev ? prev : slotsAt, CHECK_LIST,
               name + " names offset " + Num(c) + ", which is no live record");
        complete = false;
        break;
      }
      const int index = LinkIndex(record->Type, h);
      // The link must also lie inside this record, or the bytes read as NextBrother would not be a
      // link.
      if (index < 0 || index >= StoredLinks(*record)) {
        Report(c, CHECK_LIST,
               "member of " + name + ", but its type " + Num(record->Type) +
                   " has no link for hierarchy " + Num(h) + " inside the record");
        complete = false;
        break;
      }
      // The key joins record and hierarchy, because a record with several links may properly be in
      // one list of each hierarchy.
      const uint64_t key = Key(c, h);
      if (m_Members.count(key) != 0) {
        Report(c, CHECK_LIST,
               "reached twice in the lists of hierarchy " + Num(h) + " (again from " + name + ")");
        complete = false;
        break;
      }
      // Entered before the Parent and PrevBrother tests, which report but do not stop the walk. A
      // member with a wrong Parent therefore still counts as listed, and CheckUnlisted does not
      // report it again.
      m_Members[key] = {owner};
      const TTreeLink link = ReadLink(c, index);
      if (link.Parent != owner)
        Report(
            c, CHECK_LIST,
            "member of " + name + " whose Parent is " + Num(link.Parent) + ", not " + Num(owner));
      if (link.PrevBrother != prev)
        Report(c, CHECK_LIST,
               "PrevBrother is " + Num(link.PrevBrother) + ", but the member before it in " + name +
                   " is " + Num(prev));
      if (m_Types[record->Type].Folder) {
        // Folders come before items in a list. In the order folder, item, folder, the last one is
        // reported.
        if (seenItem) Report(c, CHECK_ORDER, "folder after an item in " + name);
        ++folders;
      } else {
        seenItem = true;
        ++items;
      }
      prev = c;
      c = link.NextBrother;
    }
    // After an early stop prev and the counts cover only part of the list, and comparing them
    // would add findings that merely follow from the first.
    if (!complete) return;
    // For an empty list prev is still 0, so the last slot must be 0 as well.
    if (last != prev)
      Report(slotsAt, CHECK_LIST,
             name + " ends at " + Num(prev) + " but its last slot names " + Num(last));
    // Only folders have their counters compared; for the root level the walk itself is the whole
    // check.
    if (owner != 0) {
      int32_t numFolders = 0;
      int32_t numItems = 0;
      Read(owner + offsetof(TDatabaseFolder, NumFolderChildren), &numFolders, 4);
      Read(owner + offsetof(TDatabaseFolder, NumNonFolderChildren), &numItems, 4);
      if (numFolders != folders)
        Report(owner, CHECK_COUNT,
               "NumFolderChildren is " + Num(numFolders) + ", the list holds " + Num(folders));
      if (numItems != items)
        Report(owner, CHECK_COUNT,
               "NumNonFolderChildren is " + Num(numItems) + ", the list holds " + Num(items));
    }
  }

  // Needs the complete m_Members from CheckLists. When a list walk stopped early, the members
  // behind the break were never entered, so their links turn up here too.
  void CheckUnlisted() {
    for (const auto& entry : m_Records) {
      const TRecord& record = entry.second;
      const int links = StoredLinks(record);
      for (int i = 0; i < links; ++i) {
        if (Full()) return;
        const short h = HierarchyOfLink(record.Type, i);
        if (IsHierarchy(h) && m_Members.count(Key(entry.first, h)) != 0) continue;
        const TTreeLink link = ReadLink(entry.first, i);
        // A link of zeros claims no place in a list and passes. Any other value says the record is
        // attached somewhere, though no walk came upon it.
        if (link.Parent != 0 || link.NextBrother != 0 || link.PrevBrother != 0)
          Report(entry.first, CHECK_LIST,
                 "link " + Num(i) + " (hierarchy " + Num(h) + ") names Parent " + Num(link.Parent) +
                     ", NextBrother " + Num(link.NextBrother) + ", PrevBrother " +
                     Num(link.PrevBrother) + ", but no list of the hierarchy holds the record");
      }
    }
  }

  // Folders whose chain of parents comes back to them.
  void CheckParents() {
    // Maps each folder to the folder whose list holds it, taken from the walks and not from the
    // stored Parent. CheckList lets a record into one list per hierarchy, so there is one parent
    // at most. Folders at the root level are left out, which is where a climb ends.
    std::unordered_map<uint32_t, uint32_t> parentOf;
    for (const auto& member : m_Members) {
      // Takes apart what Key built: the offset above, the hierarchy in the low 16 bits.
      const uint32_t offset = static_cast<uint32_t>(member.first >> 16);
      const short h = static_cast<short>(member.first & 0xFFFF);
      const TRecord* record = RecordAt(offset);
      if (record && record->Type == h && m_Types[h].Folder && member.second.Owner != 0)
        parentOf[offset] = member.second.Owner;
    }
    enum : char { UNSEEN = 0, ON_PATH, DONE };
    std::unordered_map<uint32_t, char> state;
    // Climbs from each folder until a finished one, the top, or a folder of the same climb. If 100
    // lies in 200, 200 in 300 and 300 in 100, the climb from 100 returns to 100 and reports it.
    // All three are then DONE, so starting from 200 or 300 stops at once and the ring is reported
    // once.
    for (const auto& start : parentOf) {
      if (Full()) return;
      std::vector<uint32_t> path;
      uint32_t a = start.first;
      while (true) {
        char& s = state[a];
        if (s == DONE) break;
        if (s == ON_PATH) {
          Report(a, CHECK_LIST, "folder is its own ancestor");
          break;
        }
        s = ON_PATH;
        path.push_back(a);
        auto up = parentOf.find(a);
        if (up == parentOf.end()) break;
        a = up->second;
      }
      // Marked only after the climb, so that ON_PATH always means a folder of the current one.
      for (uint32_t p : path) state[p] = DONE;
    }
  }

  // Folders and items keep their names in their variable-data chains: a chain that runs past
  // its record hides the name and everything behind it.
  void CheckNames() {
    for (const auto& entry : m_Records) {
      if (Full()) return;
      const TRecord& record = entry.second;
      // Types without links are in no tree and are left alone. When BaseSize reaches RealSize
      // there is no variable data to follow.
      if (m_Types[record.Type].Links == 0 || record.BaseSize >= record.RealSize) continue;
      const uint64_t end = uint64_t{entry.first} + record.RealSize;
      uint64_t at = uint64_t{entry.first} + record.BaseSize;
      bool named = false;
      // Each entry is a 2-byte tag, a length and that many bytes; a tag of 0 ends the chain. A
      // step moves on by at least the entry header and never past end, so the loop terminates and
      // end - at cannot wrap.
      for (;;) {
        int16_t tag = 0;
        uint32_t length = 0;
        if (end - at < VAR_STOP_SIZE || !Read(at, &tag, sizeof tag)) {
          Report(entry.first, CHECK_ITEM,
                 std::string(named ? "the variable data behind the name"
                                   : "the chain that holds "
                                     "the name") +
                     " has no stop marker before RealSize " + Num(record.RealSize));
          break;
        }
        if (tag == 0) break;
        // The length is compared with the room left behind the entry header, not added to at. With
        // 20 bytes left, it may be at most 20 less VAR_ENTRY_HEADER_SIZE.
        if (end - at < VAR_ENTRY_HEADER_SIZE || !Read(at + 2, &length, sizeof length) ||
            length > end - at - VAR_ENTRY_HEADER_SIZE) {
          Report(entry.first, CHECK_ITEM,
                 (tag == VAR_TAG_NAME ? std::string("the name entry")
                                      : "variable-data entry of tag " + Num(tag)) +
                     " at byte " + Num(at - entry.first) + " of length " + Num(length) +
                     " runs past RealSize " + Num(record.RealSize) +
                     (named || tag == VAR_TAG_NAME ? "" : ", before any name"));
          break;
        }
        // Affects only the wording of later findings: damage behind the name leaves the name
        // readable, damage before it does not.
        if (tag == VAR_TAG_NAME) named = true;
        at += VAR_ENTRY_HEADER_SIZE + uint64_t{length};
      }
    }
  }

  // Offset 0x100 in hierarchy 3 gives 0x1000003. The cast to uint16_t keeps a negative h from
  // spreading sign bits over the offset.
  static uint64_t Key(uint32_t offset, short h) {
    return (static_cast<uint64_t>(offset) << 16) | static_cast<uint16_t>(h);
  }

  const char* m_View;
  uint64_t m_Size;
  // A reference to the answers TTreeChecker holds, so the checker must outlive the run.
  const TTreeAnswers& m_Answers;
  size_t m_Budget;
  // The end of what Read may touch; ReadLayout sets it before the first read.
  uint64_t m_Limit = 0;
  uint64_t m_FileSize = 0;
  uint32_t m_TypeTable = 0;
  int m_NumTypes = 0;
  std::vector<TType> m_Types;
  std::vector<short> m_Hierarchies;
  std::map<uint32_t, TRecord> m_Records;  // in file order, so findings come in file order
  // Keyed by Key(offset, hierarchy); it serves both as the visited map of the list walks and as
  // the source of the parents.
  std::unordered_map<uint64_t, TMembership> m_Members;
  std::vector<TCheckFinding> m_Findings;
};

}  // namespace

// The bytes are not copied: view must stay valid until the last Run.
TTreeChecker::TTreeChecker(const char* view, uint64_t size, TTreeAnswers answers)
    : m_Database(nullptr), m_View(view), m_Size(size), m_Answers(std::move(answers)) {}

// Keeps a pointer to the database, here and in each answer, so the database must outlive this
// object.
TTreeChecker::TTreeChecker(const TTreeDatabase& database)
    : m_Database(&database), m_View(nullptr), m_Size(0) {
  const TTreeDatabase* db = &database;
  m_Answers.IsFolderType = [db](short type) { return db->IsFolderType(type); };
  m_Answers.GetLinkIndex = [db](short type, short h) { return db->GetLinkIndex(type, h); };
  m_Answers.GetLinkHierarchy = [db](short type, int index) {
    return db->GetLinkHierarchy(type, index);
  };
  m_Answers.GetNumLinks = [db](short type) { return db->GetNumLinks(type); };
}

// Each call starts a fresh TTreeCheck, so runs do not share findings. A null view gives a finding
// of its own, since an empty result would read as a tree without damage.
std::vector<TCheckFinding> TTreeChecker::Run(size_t maxFindings) const {
  const char* view = m_View;
  uint64_t size = m_Size;
  if (m_Database != nullptr) {  // the view as it is now: it may have moved since construction
    view = m_Database->GetViewStart();
    size = m_Database->GetMappedSize();
  }
  if (view == nullptr) {
    std::vector<TCheckFinding> findings;
    findings.push_back({0, CHECK_HEADER, "there are no bytes to check"});
    return findings;
  }
  return TTreeCheck(view, size, m_Answers, maxFindings).Run();
}

}  // namespace jxdb
