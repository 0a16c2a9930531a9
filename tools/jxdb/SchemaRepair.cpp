#include "SchemaRepair.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ToolTree.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/treedatabase/TreeFormat.h"

namespace jxdb::tool {

namespace {

constexpr char LOST_AND_FOUND[] = "lost+found";

// A folder or item of the tool whose header and fixed part lie inside its item.
struct TToolRecord {
  // Link and Name are copies taken when the view is built, so they keep the old state while repair
  // overwrites the image.
  uint32_t Offset;
  bool Folder;
  TTreeLink Link;
  std::string Name;
  const char* Problem;  // why it cannot be mended (a checksum that fails, ...), null when sound

  // Not proof of being lost: a sole member of the root level has no parent and no brothers either.
  // Callers first find out whether a walk reached the record.
  bool Unlinked() const { return !Link.Parent && !Link.NextBrother && !Link.PrevBrother; }
};

// The tool's records of a sound store, their lists as they stand, and where each belongs.
class TSchemaView {
 public:
  // The order matters: the walk needs the records and the root slots, and Place needs to know what
  // the walk reached.
  TSchemaView(const char* bytes, uint64_t size, const TStoreScan& scan)
      : m_Bytes(bytes), m_Size(size), m_Types(FindSchemaTypes(scan)) {
    for (const TChainItem& item : scan.Items()) {
      if (item.Header.Type != m_Types.Folder && item.Header.Type != m_Types.Item) continue;
      const TBaseRecord& header = item.Header;
      // Demands 62 <= BaseSize <= RealSize <= AllocatedSize and an end inside the file. A record
      // that breaks this is left out of the view, so links to it count as links to nothing.
      if (header.RealSize < ITEM_BASE_SIZE || header.RealSize > header.AllocatedSize ||
          header.BaseSize < ITEM_BASE_SIZE || header.BaseSize > header.RealSize ||
          item.End() > m_Size)
        continue;
      TToolRecord record{item.Offset, header.Type == m_Types.Folder,
                         Read<TTreeLink>(item.Offset + ITEM_HEADER_SIZE),
                         ReadName(item.Offset, header), nullptr};
      // The checksum runs from the start of the client data to RealSize, and that start differs
      // between folders and items.
      const unsigned client = record.Folder ? FOLDER_CLIENT_DATA_OFFSET : ITEM_CLIENT_DATA_OFFSET;
      if (ComputeCrc16(bytes + item.Offset + client, header.RealSize - client) != header.Checksum)
        record.Problem = "its checksum fails";
      else if (!ChainFits(item.Offset, header))
        record.Problem = "a stored length runs past its record";
      // A record with a Problem is kept in the view, so its neighbours and children can still be
      // placed; it is taken out of the tree in the second stage.
      m_Order.push_back(item.Offset);
      m_Records.emplace(item.Offset, record);
    }
    const TDatabaseHeader& fileHeader = scan.Header();
    // The position of RootFirst in the folder type's entry of the type table. The slot for the
    // last root member is read and written 4 bytes further on.
    m_RootSlots = fileHeader.TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * m_Types.Folder +
                  offsetof(TRecordInfo, RootFirst);
    Walk();
    Place();
  }

  const TToolRecord* Find(uint32_t offset) const {
    auto found = m_Records.find(offset);
    return found == m_Records.end() ? nullptr : &found->second;
  }
  const std::vector<uint32_t>& Order() const { return m_Order; }
  bool IsReached(uint32_t offset) const { return m_Reached.count(offset) != 0; }
  // Where the record belongs: 0 the root level, else a folder; HOMELESS when that is unknown.
  static constexpr uint32_t HOMELESS = UINT32_MAX;
  uint32_t HomeOf(uint32_t offset) const {
    auto found = m_Home.find(offset);
    return found == m_Home.end() ? HOMELESS : found->second;
  }
  // The members of the folder's list (0: root level) that its walk reaches, in list order.
  const std::vector<uint32_t>& Walked(uint32_t owner) const {
    // A shared empty list, so that a reference can be returned for an owner that was not walked.
    static const std::vector<uint32_t> none;
    auto found = m_Walked.find(owner);
    return found == m_Walked.end() ? none : found->second;
  }
  uint32_t RootSlots() const { return m_RootSlots; }

  // Climbs the stored Parent fields, not the homes, and gives an empty string when a parent is
  // missing or is no folder. The step limit ends a loop of parents. Names are gathered from the
  // bottom up and joined in reverse: c, b, a becomes 'a/b/c'.
  std::string PathOf(uint32_t offset) const {
    std::vector<std::string> names;
    for (size_t steps = 0; offset && steps <= m_Records.size(); ++steps) {
      const TToolRecord* record = Find(offset);
      if (!record) return std::string();
      names.push_back(record->Name);
      offset = record->Link.Parent;
      if (offset && (!Find(offset) || !Find(offset)->Folder)) return std::string();
    }
    if (offset) return std::string();
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
      path += (path.empty() ? "" : "/") + *name;
    return path;
  }

  // A read past the end gives a zero value, which callers take as no link or as a stop tag. The
  // copy through memcpy allows offsets that are not aligned for T.
  template <class T>
  T Read(uint64_t at) const {
    T value{};
    if (at + sizeof(T) <= m_Size) std::memcpy(&value, m_Bytes + at, sizeof(T));
    return value;
  }

 private:
  // Whether every variable-data entry lies inside the record.
  bool ChainFits(uint32_t offset, const TBaseRecord& header) const {
    // Held in 64 bits, so that adding a stored length cannot wrap round and appear to fit.
    uint64_t at = offset + uint64_t{header.BaseSize};
    const uint64_t end = offset + uint64_t{header.RealSize};
    while (at + VAR_STOP_SIZE <= end) {
      if (Read<int16_t>(at) == 0) return true;
      // Has to come before the length test, whose subtraction would go below zero if the entry
      // header did not fit.
      if (at + VAR_ENTRY_HEADER_SIZE > end) return false;
      const uint32_t length = Read<uint32_t>(at + 2);
      if (length > end - at - VAR_ENTRY_HEADER_SIZE) return false;
      at += VAR_ENTRY_HEADER_SIZE + length;
    }
    // Reaching the end without a stop tag is accepted, as long as the entries before it fit.
    return true;
  }

  // Runs before the record is checked, so it tests the lengths itself and gives up at the first
  // entry that does not fit. A record without a name entry gets an empty name.
  std::string ReadName(uint32_t offset, const TBaseRecord& header) const {
    uint64_t at = offset + uint64_t{header.BaseSize};
    const uint64_t end = offset + uint64_t{header.RealSize};
    while (at + VAR_ENTRY_HEADER_SIZE <= end) {
      const int16_t tag = Read<int16_t>(at);
      const uint32_t length = Read<uint32_t>(at + 2);
      if (tag == 0 || length > end - at - VAR_ENTRY_HEADER_SIZE) break;
      if (tag == VAR_TAG_NAME) {
        const char* name = m_Bytes + at + VAR_ENTRY_HEADER_SIZE;
        // The name ends at its first zero byte, or at the entry's length when it has none.
        return std::string(name, strnlen(name, length));
      }
      at += VAR_ENTRY_HEADER_SIZE + length;
    }
    return std::string();
  }

  // The list of owner as it stands: forwards from its first slot, then backwards from its last
  // up to a break, each member a record of the tool that names owner as its parent, met once.
  std::vector<uint32_t> WalkList(uint32_t owner) {
    const uint32_t first =
        Read<uint32_t>(owner ? owner + offsetof(TDatabaseFolder, FirstChild) : m_RootSlots);
    const uint32_t last =
        Read<uint32_t>(owner ? owner + offsetof(TDatabaseFolder, LastChild) : m_RootSlots + 4);
    std::vector<uint32_t> members;
    // A member names owner as its parent, or (its Parent field damaged) both its neighbours
    // name it: the one it was reached from, and the one on its other side (or the slot there).
    auto fits = [&](uint32_t member, uint32_t from, bool forwards) {
      const TToolRecord* record = Find(member);
      if (!record || m_Reached.count(member)) return false;
      if (record->Link.Parent == owner) return true;
      const uint32_t back = forwards ? record->Link.PrevBrother : record->Link.NextBrother;
      const uint32_t on = forwards ? record->Link.NextBrother : record->Link.PrevBrother;
      if (back != from || on == member) return false;
      if (!on) return member == (forwards ? last : first);
      const TToolRecord* other = Find(on);
      return other && other->Link.Parent == owner &&
             (forwards ? other->Link.PrevBrother : other->Link.NextBrother) == member;
    };
    uint32_t from = 0;
    for (uint32_t member = first; member && fits(member, from, true);
         member = Find(member)->Link.NextBrother) {
      m_Reached.insert(member);
      members.push_back(member);
      from = member;
    }
    std::vector<uint32_t> tail;
    from = 0;
    for (uint32_t member = last; member && fits(member, from, false);
         member = Find(member)->Link.PrevBrother) {
      m_Reached.insert(member);
      tail.push_back(member);
      from = member;
    }
    members.insert(members.end(), tail.rbegin(), tail.rend());
    return members;
  }

  // Uses a stack of folders still to be walked, beginning with 0 for the root level. A member is
  // accepted once over all lists, so a folder is pushed once and the loop ends even when links run
  // in circles.
  void Walk() {
    std::vector<uint32_t> owners{0};
    while (!owners.empty()) {
      const uint32_t owner = owners.back();
      owners.pop_back();
      std::vector<uint32_t> members = WalkList(owner);
      for (uint32_t member : members)
        if (Find(member)->Folder) owners.push_back(member);
      m_Walked[owner] = std::move(members);
    }
  }

  // Where each record belongs: where its walk reached it, else where its Parent field says when
  // that names a folder (or the root level, for a record with brothers); unknown for a record
  // attached nowhere, or below a folder whose chain of parents never reaches the root level.
  void Place() {
    // Being reached by a walk outranks what the links say, so these homes are set first; the next
    // loop skips records that have one.
    for (const auto& [owner, members] : m_Walked)
      for (uint32_t member : members) m_Home[member] = owner;
    for (uint32_t offset : m_Order) {
      const TToolRecord& record = m_Records.at(offset);
      // The home is tested first, because a lone root member has no links and would otherwise be
      // taken for unattached.
      if (m_Home.count(offset) || record.Unlinked()) continue;
      const uint32_t parent = record.Link.Parent;
      const TToolRecord* folder = Find(parent);
      if (parent == 0 || (folder && folder->Folder && parent != offset)) m_Home[offset] = parent;
    }
    // A folder whose chain of homes loops never reaches the root level.
    for (uint32_t offset : m_Order) {
      // Follows the homes upwards; a chain still going after more steps than there are records
      // must be looping. Once a record on the loop loses its home, the rest lead to a homeless
      // record and keep theirs. If A and B are each other's home and A comes first, A becomes
      // homeless and B stays in A.
      uint32_t at = offset;
      size_t steps = 0;
      while (at && at != HOMELESS && steps++ <= m_Records.size()) at = HomeOf(at);
      if (at != 0 && at != HOMELESS) m_Home.erase(offset);
    }
  }

  const char* m_Bytes;
  uint64_t m_Size;
  TSchemaTypes m_Types;
  std::unordered_map<uint32_t, TToolRecord> m_Records;
  std::vector<uint32_t> m_Order;  // file order
  // Shared by all the list walks, which is what makes a record count for one list at most.
  std::unordered_set<uint32_t> m_Reached;
  std::map<uint32_t, std::vector<uint32_t>> m_Walked;
  // A record without an entry is homeless.
  std::unordered_map<uint32_t, uint32_t> m_Home;
  uint32_t m_RootSlots = 0;
};

// The tops of what hangs nowhere: the homeless records, each with the number of records below
// it that no walk reaches.
std::map<uint32_t, size_t> HomelessTops(const TSchemaView& view) {
  // The homeless records are entered first, with a count of 0, since the second pass climbs from
  // the others until it meets one of them. The step limit ends a climb that circles without
  // meeting a top.
  std::map<uint32_t, size_t> tops;
  for (uint32_t offset : view.Order())
    if (view.HomeOf(offset) == TSchemaView::HOMELESS) tops[offset] = 0;
  for (uint32_t offset : view.Order()) {
    if (tops.count(offset)) continue;
    uint32_t at = offset;
    size_t steps = 0;
    while (at && !tops.count(at) && steps++ <= view.Order().size()) {
      const TToolRecord* record = view.Find(at);
      at = record ? record->Link.Parent : 0;
    }
    if (at && tops.count(at) && view.HomeOf(offset) != TSchemaView::HOMELESS &&
        !view.IsReached(offset))
      ++tops[at];
  }
  return tops;
}

std::string Describe(const TToolRecord& record) {
  return std::string(record.Folder ? "folder" : "item") + " '" + record.Name + "'";
}

// A name usable in lost+found for what the record was.
std::string SafeName(std::string name) {
  // Matters for descriptions that contain a path: 'a/b' becomes 'a_b'.
  for (char& c : name)
    if (c == '/' || c == '\\' || c == 0) c = '_';
  return name;
}

// The library's tree with the raw reads repair needs.
class TRepairTree : public TFolderTree {
 public:
  using TFolderTree::TFolderTree;
  // Copies RealSize bytes from the start of the record, header included, so the result outlives
  // the record.
  std::string RecordBytes(unsigned offset) const {
    const TBaseRecord* record = GetRecordPtr(offset);
    return std::string(reinterpret_cast<const char*>(record), record->RealSize);
  }
};

}  // namespace

namespace {

// Where the variable-data chain that starts at 62 ends (after its stop marker) inside the
// record's space, or 0 when it runs past that space.
uint32_t ChainEndAt62(const TFileImage& image, uint32_t offset, uint32_t space) {
  uint64_t at = ITEM_BASE_SIZE;
  while (at + VAR_STOP_SIZE <= space) {
    int16_t tag = 0;
    image.Read(offset + at, tag);
    if (tag == 0) return static_cast<uint32_t>(at + VAR_STOP_SIZE);
    uint32_t length = 0;
    if (at + VAR_ENTRY_HEADER_SIZE > space || !image.Read(offset + at + 2, length) ||
        length > space - at - VAR_ENTRY_HEADER_SIZE)
      return 0;
    at += VAR_ENTRY_HEADER_SIZE + length;
  }
  return 0;
}

}  // namespace

std::vector<std::string> MendToolTypeNames(TFileImage& image) {
  std::vector<std::string> changes;
  const TStoreScan scan(image);
  if (FindSchemaTypes(scan).IsPresent() || !scan.TypeTable()) return changes;
  // The number of bits in which the entry's name field differs from name.
  auto distance = [](const TTypeSlot& slot, const char* name) {
    char wanted[TYPE_NAME_SIZE] = {};
    std::memcpy(wanted, name, std::strlen(name));
    int bits = 0;
    for (size_t i = 0; i < TYPE_NAME_SIZE; ++i)
      bits += __builtin_popcount(static_cast<unsigned char>(slot.Info.Name[i] ^ wanted[i]));
    return bits;
  };
  // Whether the type's records are the tool's, by their checksums.
  auto recordsFit = [&](short type, unsigned client) {
    size_t records = 0, fitting = 0;
    for (const TChainItem& item : scan.Items()) {
      if (item.Header.Type != type) continue;
      ++records;
      const TBaseRecord& h = item.Header;
      if (h.RealSize >= client && h.RealSize <= h.AllocatedSize && item.End() <= image.Size() &&
          ComputeCrc16(image.Data() + item.Offset + client, h.RealSize - client) == h.Checksum)
        ++fitting;
    }
    return records > 0 && (records - fitting) * 10 <= records;
  };
  struct TWanted {
    const char* Name;
    unsigned Client;
  };
  const TWanted wanted[] = {{FOLDER_TYPE_NAME, FOLDER_CLIENT_DATA_OFFSET},
                            {ITEM_TYPE_NAME, ITEM_CLIENT_DATA_OFFSET}};
  std::vector<std::pair<const TTypeSlot*, const char*>> renames;
  for (const TWanted& type : wanted) {
    const TTypeSlot* exact = scan.FindType(std::string(type.Name));
    if (exact) continue;
    const TTypeSlot* near = nullptr;
    int candidates = 0;
    for (const TTypeSlot& slot : scan.Types())
      if (slot.IsUsed() && distance(slot, type.Name) <= 2) {
        near = &slot;
        ++candidates;
      }
    if (candidates != 1 || !recordsFit(near->Index, type.Client)) return changes;
    renames.emplace_back(near, type.Name);
  }
  for (const auto& [slot, name] : renames) {
    const uint64_t at = uint64_t{scan.TypeTable()->Offset} + ITEM_HEADER_SIZE +
                        RECORD_INFO_SIZE * static_cast<uint64_t>(slot->Index) +
                        offsetof(TRecordInfo, Name);
    char field[TYPE_NAME_SIZE] = {};
    std::memcpy(field, name, std::strlen(name));
    for (size_t i = 0; i < TYPE_NAME_SIZE; ++i) image.Write(at + i, field[i]);
    changes.push_back("type entry " + std::to_string(slot->Index) + ": name '" + slot->Name +
                      "' -> '" + name + "' (a bit off the tool's; its records' checksums hold)");
  }
  return changes;
}

std::vector<std::string> MendToolRecordHeaders(TFileImage& image) {
  std::vector<std::string> changes;
  std::vector<TChainItem> items;
  TSchemaTypes types;
  std::set<short> registered;
  {
    const TStoreScan scan(image);
    types = FindSchemaTypes(scan);
    items = scan.Items();
    for (const TTypeSlot& slot : scan.Types())
      if (slot.IsUsed()) registered.insert(slot.Index);
  }
  if (!types.IsPresent()) return changes;
  const char* bytes = image.Data();
  for (size_t i = 0; i < items.size(); ++i) {
    const TChainItem& item = items[i];
    const TBaseRecord& header = item.Header;
    // Whether the chain on both sides names the item: it is no header read out of place.
    const bool inChain =
        (i == 0 ? header.PrevInChain == 0
                : items[i - 1].End() == item.Offset && items[i - 1].Offset == header.PrevInChain) &&
        (i + 1 == items.size() || items[i + 1].Header.PrevInChain == item.Offset);
    if (item.IsHole() || item.IsTable() || item.End() > image.Size()) continue;
    const bool toolType = header.Type == types.Folder || header.Type == types.Item;
    // A record of another registered type is a host's, whatever its bytes say.
    if (!toolType && registered.count(header.Type)) continue;
    const uint32_t end = ChainEndAt62(image, item.Offset, header.AllocatedSize);
    if (end == 0) continue;
    // The types under which the checksum holds over the chain's extent.
    std::vector<short> fitting;
    for (short type : {types.Folder, types.Item}) {
      const unsigned client =
          type == types.Folder ? FOLDER_CLIENT_DATA_OFFSET : ITEM_CLIENT_DATA_OFFSET;
      if (ComputeCrc16(bytes + item.Offset + client, end - client) == header.Checksum)
        fitting.push_back(type);
    }
    TBaseRecord mended = header;
    if (fitting.size() == 1) {
      mended.Type = fitting.front();
      mended.RealSize = end;
      mended.BaseSize = ITEM_BASE_SIZE;
    } else if (toolType && inChain &&
               (end == header.RealSize || header.RealSize > header.AllocatedSize)) {
      // The checksum fails (the record is damaged): its own sizes agree on the chain at 62, or
      // its RealSize cannot be, and the chain gives it (the damage is then left to the repair
      // of damaged records, which keeps its bytes).
      mended.RealSize = end;
      mended.BaseSize = ITEM_BASE_SIZE;
    } else {
      continue;
    }
    std::string what;
    auto field = [&](const char* name, long long before, long long after) {
      if (before != after)
        what += std::string(what.empty() ? "" : ", ") + name + " " + std::to_string(before) +
                " -> " + std::to_string(after);
    };
    field("Type", header.Type, mended.Type);
    field("RealSize", header.RealSize, mended.RealSize);
    field("BaseSize", header.BaseSize, mended.BaseSize);
    if (what.empty()) continue;
    image.Write(item.Offset, mended);
    changes.push_back("the " + std::string(mended.Type == types.Folder ? "folder" : "item") +
                      " at " + std::to_string(item.Offset) + ": " + what +
                      " (its variable data run from 62 to " + std::to_string(end) +
                      (fitting.size() == 1 ? ", where its checksum holds)" : ")"));
  }
  return changes;
}

void CheckToolSchema(const TStoreScan& scan, std::vector<TReportedFinding>& findings) {
  // Every folder and item of the tool keeps its variable data at 62: another BaseSize reads
  // its name and value from the wrong bytes (the store's checks pass one from 28 on).
  const TSchemaTypes types = FindSchemaTypes(scan);
  for (const TChainItem& item : scan.Items())
    if ((item.Header.Type == types.Folder || item.Header.Type == types.Item) &&
        item.Header.BaseSize != ITEM_BASE_SIZE)
      findings.push_back({item.Offset, "schema",
                          "BaseSize " + std::to_string(item.Header.BaseSize) + " of a " +
                              (item.Header.Type == types.Folder ? "folder" : "item") +
                              ", whose variable data begin at " + std::to_string(ITEM_BASE_SIZE) +
                              "; repair --tree mends it"});
  TSchemaView view(scan.Image().Data(), scan.Image().Size(), scan);
  for (const auto& [offset, below] : HomelessTops(view)) {
    const TToolRecord& record = *view.Find(offset);
    if (!record.Unlinked()) continue;  // the tree checker reports links no list holds
    findings.push_back(
        {offset, "schema",
         "the " + Describe(record) +
             (below ? " and the " + std::to_string(below) + " records below it are"
                    : std::string(" is")) +
             " attached nowhere (what an interrupted move leaves); repair --tree puts it under " +
             LOST_AND_FOUND});
  }
}

// The view is keyed by where records start, so the finding's offset is first turned into the start
// of its item. A finding on something else, or on a record whose parents do not lead to the root
// level, keeps its message unchanged.
void AddToolPaths(const TStoreScan& scan, std::vector<TReportedFinding>& findings) {
  TSchemaView view(scan.Image().Data(), scan.Image().Size(), scan);
  for (TReportedFinding& finding : findings) {
    const TChainItem* item = scan.FindItem(finding.Offset);
    if (!item || !view.Find(item->Offset)) continue;
    const std::string path = view.PathOf(item->Offset);
    if (!path.empty()) finding.Message += " [" + path + "]";
  }
}

// Builds a whole view for one path; for many offsets it is cheaper to build one view and ask it
// repeatedly.
std::string ToolRecordPath(const TStoreScan& scan, uint32_t offset) {
  TSchemaView view(scan.Image().Data(), scan.Image().Size(), scan);
  return view.PathOf(offset);
}

// Changes the image in place. The scan and the view describe the state before that, and the member
// lists are settled before the first write, so no decision depends on a half-rewritten list.
TSchemaRepair RepairToolSchema(TFileImage& image) {
  TSchemaRepair repair;
  std::map<uint32_t, std::vector<uint32_t>> lists;  // owner -> members, as rebuilt
  {
    TStoreScan scan(image);
    repair.DatabaseName = scan.DatabaseName();
    TSchemaView view(image.Data(), image.Size(), scan);
    // Creates the root entry even if nothing belongs there, so that stale root slots are cleared.
    // Folders with a home get an entry for the same reason: an empty one must end with zero links
    // and counts.
    lists[0];
    for (uint32_t offset : view.Order())
      if (view.Find(offset)->Folder && view.HomeOf(offset) != TSchemaView::HOMELESS) lists[offset];
    for (auto& [owner, members] : lists) {
      // Members the walk found keep their order, and those it missed follow in file order. Folders
      // then move to the front with the order otherwise kept: item i, folder f, plus the missed
      // folder g, becomes f, g, i.
      members = view.Walked(owner);
      std::unordered_set<uint32_t> listed(members.begin(), members.end());
      for (uint32_t offset : view.Order())
        if (view.HomeOf(offset) == owner && !listed.count(offset)) members.push_back(offset);
      std::stable_partition(members.begin(), members.end(),
                            [&](uint32_t member) { return view.Find(member)->Folder; });
    }
    for (uint32_t offset : view.Order()) {
      const TToolRecord& record = *view.Find(offset);
      if (view.HomeOf(offset) == TSchemaView::HOMELESS) repair.Homeless.push_back(offset);
      if (record.Problem) {
        repair.Damaged.push_back(offset);
        repair.Problems[offset] = record.Problem;
      }
      // Recorded for every record in the view, while the old parents can still be read; the second
      // stage looks the texts up after the records have moved.
      repair.Shown[offset] = Describe(record);
      const std::string path = view.PathOf(offset);
      if (!path.empty()) repair.Shown[offset] += " (" + path + ")";
    }
    for (auto& [owner, members] : lists) {
      // What the owner and its members hold now, to say what changes.
      auto set = [&](uint64_t at, uint32_t value, bool& changed) {
        // Compares before writing, so a list that was already right is not reported as rebuilt.
        uint32_t old = 0;
        image.Read(at, old);
        if (old == value) return;
        image.Write(at, value);
        changed = true;
      };
      bool changed = false;
      int folders = 0;
      // Writes parent, next and previous into three 4-byte fields after the item header. For
      // members 100, 200, 300 the middle one gets next 300 and previous 100; the outer ends get 0.
      for (size_t i = 0; i < members.size(); ++i) {
        const uint32_t member = members[i];
        if (view.Find(member)->Folder) ++folders;
        set(member + ITEM_HEADER_SIZE, owner, changed);
        set(member + ITEM_HEADER_SIZE + 4, i + 1 < members.size() ? members[i + 1] : 0, changed);
        set(member + ITEM_HEADER_SIZE + 8, i ? members[i - 1] : 0, changed);
      }
      const uint32_t first = members.empty() ? 0 : members.front();
      const uint32_t last = members.empty() ? 0 : members.back();
      // Folders also store how many folders and other members they hold; for the root level just
      // the first and last slots are written.
      if (owner) {
        set(owner + offsetof(TDatabaseFolder, FirstChild), first, changed);
        set(owner + offsetof(TDatabaseFolder, LastChild), last, changed);
        set(owner + offsetof(TDatabaseFolder, NumFolderChildren), folders, changed);
        set(owner + offsetof(TDatabaseFolder, NumNonFolderChildren),
            static_cast<uint32_t>(members.size()) - folders, changed);
      } else {
        set(view.RootSlots(), first, changed);
        set(view.RootSlots() + 4, last, changed);
      }
      if (changed) {
        const std::string path = owner ? view.PathOf(owner) : std::string("/");
        repair.Changes.push_back(
            "rebuilt the list of " +
            (owner ? "folder '" + (path.empty() ? view.Find(owner)->Name : path) + "'"
                   : std::string("the root level")) +
            " from its members' Parent fields (" + std::to_string(members.size()) + " members)");
      }
    }
    // Clears parent and both brothers, so the second stage receives these records as plainly
    // unattached and can use SetParent on them.
    for (uint32_t offset : repair.Homeless)
      for (unsigned field = 0; field < 3; ++field)
        image.Write(offset + ITEM_HEADER_SIZE + 4 * field, uint32_t{0});
  }
  return repair;
}

// Homeless records are placed first, then damaged ones are replaced by a copy of their bytes or
// dropped. The changes made are appended to the list the caller passes in.
void FinishToolSchemaRepair(const std::string& file, const TSchemaRepair& repair, bool dropDamaged,
                            std::vector<std::string>& changes) {
  // With nothing to move, the file is not opened for writing and no lost+found is made.
  if (repair.Homeless.empty() && repair.Damaged.empty()) return;
  TRepairTree tree(TFileName(file.c_str()), repair.DatabaseName.c_str(), OPEN_WRITE);
  const short hierarchy = tree.GetHierarchy();
  // A folder left by an earlier repair is used again.
  unsigned found = tree.FindChildFolder(0, LOST_AND_FOUND);
  if (!found) {
    found = tree.MakeFolder(0, LOST_AND_FOUND);  // may allocate: offsets stay
    changes.push_back(std::string("made the folder ") + LOST_AND_FOUND);
  }
  // Puts the record under lost+found, in a folder of its own when its name is taken there or is
  // no name.
  auto place = [&](unsigned offset, bool attached) {
    // The offset makes the extra folder's name distinct within one repair. If 'a' is already in
    // lost+found, the record at 500 goes to 'lost+found/from offset 500/a'.
    const std::string name = tree.GetName(offset);
    unsigned target = found;
    if (!IsValidName(name) || tree.FindChildFolder(found, name) || tree.FindChildItem(found, name))
      target = tree.MakeFolder(found, "from offset " + std::to_string(offset));
    // A record still held in a list is moved with ChangeParent; one whose links were cleared is
    // attached with SetParent.
    if (attached)
      tree.ChangeParent(offset, target, hierarchy);
    else
      tree.SetParent(offset, target, hierarchy);
    return target == found ? std::string(LOST_AND_FOUND) + "/" + name
                           : std::string(LOST_AND_FOUND) + "/from offset " +
                                 std::to_string(offset) + "/" + name;
  };
  for (unsigned offset : repair.Homeless) {
    if (std::find(repair.Damaged.begin(), repair.Damaged.end(), offset) != repair.Damaged.end())
      continue;  // handled below
    const std::string where = place(offset, false);
    changes.push_back("put the " + repair.Shown.at(offset) + ", attached nowhere, at " + where);
  }
  for (unsigned offset : repair.Damaged) {
    // The members of a damaged folder are moved out before the folder is erased. One that is
    // damaged itself is moved here too and then dealt with on its own turn.
    if (tree.GetType(offset) == hierarchy)
      for (unsigned member : tree.GetChildren(offset)) place(member, true);
    // Copied before Erase, since the record is gone afterwards.
    const std::string bytes = tree.RecordBytes(offset);
    tree.Erase(offset);  // detached first when attached
    if (dropDamaged) {
      changes.push_back("freed the damaged " + repair.Shown.at(offset) + " at offset " +
                        std::to_string(offset) + " (" + repair.Problems.at(offset) + ")");
      continue;
    }
    // The offset keeps two damaged records of the same name apart. Item 'c' in folder a at 500
    // becomes "damaged item 'c' (a_c) from offset 500".
    const std::string name =
        SafeName("damaged " + repair.Shown.at(offset) + " from offset " + std::to_string(offset));
    // The new item's value is the old record's raw bytes, header included, so its size is their
    // number and not the size of the former value.
    TFolderItemFields fields{static_cast<int64_t>(bytes.size()), NowNanoseconds(), 0,
                             ITEM_KIND_VALUE};
    tree.AddItem(found, name, fields, bytes);
    changes.push_back("moved the damaged " + repair.Shown.at(offset) + " (" +
                      repair.Problems.at(offset) + ") out of the way: its bytes are " +
                      LOST_AND_FOUND + "/" + name);
  }
}

}  // namespace jxdb::tool
