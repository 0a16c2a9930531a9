/*
 * Derives a tree layout from a scan in two passes and turns it into callbacks for the tree
 * checker. Records are first grouped by type, then the folder types are settled, and only then the
 * links of the remaining types, because a link is tied to a hierarchy by the folder records that
 * its Parent fields name. Both passes write into one shared layout and stop at the first type that
 * does not fit, leaving the reason in its description. A type judged plain keeps an empty link
 * list, which the callbacks answer as zero links.
 */
#include "HostTree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "jxdb/treedatabase/TreeFormat.h"

namespace jxdb::tool {

namespace {

// Bounds the item layouts considered: a start above 28 + 12 * 255 = 3088 is not read as the end of
// a link array.
constexpr int MAX_LINKS = 255;

// The layouts a type's starts allow.
struct TLayouts {
  bool Folder = false;
  bool Plain = false;
  std::vector<int> Items;  // the numbers of links n >= 1 with 28 + 12n among the starts
};

// A run of starts can allow several layouts at once: 28 to 40 gives Plain and one link, 40 to 52
// gives one or two links. Choosing between them is left to the passes below.
TLayouts LayoutsOf(const std::vector<unsigned>& starts) {
  TLayouts layouts;
  for (unsigned start : starts) {
    // 62 - 28 = 34 is not a multiple of 12, so this start never counts as an item layout as well.
    if (start == FOLDER_CLIENT_DATA_OFFSET) layouts.Folder = true;
    if (start == ITEM_HEADER_SIZE) layouts.Plain = true;
    if (start > ITEM_HEADER_SIZE && (start - ITEM_HEADER_SIZE) % TREE_LINK_SIZE == 0 &&
        (start - ITEM_HEADER_SIZE) / TREE_LINK_SIZE <= MAX_LINKS)
      layouts.Items.push_back(static_cast<int>((start - ITEM_HEADER_SIZE) / TREE_LINK_SIZE));
  }
  return layouts;
}

// Good for one Run, which moves the layout out at the end. It keeps references to the scan and the
// starts, so both must outlive it.
class TRecogniser {
 public:
  TRecogniser(const TStoreScan& scan, const std::vector<std::vector<unsigned>>& starts)
      : m_Scan(scan), m_Starts(starts) {}

  THostTreeLayout Run() {
    const size_t count = m_Starts.size();
    m_Layout.Folder.assign(count, false);
    m_Layout.Links.assign(count, {});
    m_Records.assign(count, {});
    // Records of types beyond the starts table, or running past the end of the image, are left out
    // here and so give no evidence in either pass.
    for (const TChainItem& item : m_Scan.Items())
      if (item.IsRecord() && item.Header.Type >= 0 &&
          static_cast<size_t>(item.Header.Type) < count && item.End() <= m_Scan.Image().Size())
        m_Records[item.Header.Type].push_back(item.Offset);
    // FindFolderTypes sets Suggested before any of its failures, so a reason it leaves reaches the
    // caller, while a file without hierarchies returns with no description at all.
    if (!FindFolderTypes() || !m_Layout.Suggested) return std::move(m_Layout);
    // Needs the complete Folder table: an item type may link to a hierarchy with a higher type
    // index than its own.
    for (size_t t = 0; t < count; ++t)
      if (!m_Layout.Folder[t] && !m_Records[t].empty() && !FindItemLinks(static_cast<short>(t)))
        return std::move(m_Layout);
    m_Layout.Recognised = true;
    Describe();
    return std::move(m_Layout);
  }

 private:
  std::string Label(short type) const { return "type " + m_Scan.TypeLabel(type); }
  // Returns false so that a caller can record the reason and give up in one statement.
  bool Fail(const std::string& why) {
    m_Layout.Description = why;
    return false;
  }
  // Four bytes that would pass the end of the image read as 0, the same as an empty link. The
  // offset is 64 bits wide so that record plus field cannot wrap, and the copy allows unaligned
  // offsets such as 46.
  uint32_t U32(uint64_t at) const {
    uint32_t value = 0;
    if (at + 4 <= m_Scan.Image().Size()) std::memcpy(&value, m_Scan.Image().Data() + at, 4);
    return value;
  }
  const TTypeSlot* Slot(short type) const { return m_Scan.FindType(type); }
  bool HasRootLevel(short type) const {
    const TTypeSlot* slot = Slot(type);
    return slot && slot->IsUsed() && (slot->Info.RootFirst != 0 || slot->Info.RootLast != 0);
  }
  // The type of the record that starts at offset, -1 when none does.
  short RecordType(uint32_t offset) const {
    const TChainItem* item = offset ? m_Scan.FindItem(offset) : nullptr;
    return item && item->IsRecord() ? item->Header.Type : -1;
  }
  // 0 stands for no neighbour; any other value must be the exact start of a record, not merely lie
  // inside one.
  bool IsLinkField(uint32_t value) const { return value == 0 || RecordType(value) >= 0; }

  // Hierarchies: types with a root level, and types whose records' data begin at 62 (and
  // nowhere else a tree record's could) whose folder fields read as lists of them. Any other
  // type whose data begin at 62 is a plain type of the host's.
  bool FindFolderTypes() {
    for (size_t t = 0; t < m_Starts.size(); ++t) {
      const short type = static_cast<short>(t);
      const TLayouts layouts = LayoutsOf(m_Starts[t]);
      const bool root = HasRootLevel(type);
      if (root) m_Layout.Suggested = true;
      if (m_Records[t].empty()) {
        m_Layout.Folder[t] = root;  // a hierarchy whose root level holds items only
        continue;
      }
      // Records without starts mean that the checksums fitted no single run, so there is nothing
      // to confirm a folder layout with.
      if (root && m_Starts[t].empty())
        return Fail(Label(type) +
                    " has a root level, but its records' checksums do not tell "
                    "where their client data begins");
      if (root && !layouts.Folder)
        return Fail(Label(type) +
                    " has a root level, but its records' client data cannot begin "
                    "at 62, where a folder's does");
      if (!layouts.Folder || (!root && !HasFolderFields(type))) continue;
      m_Layout.Suggested = true;
      // A root level settles the ambiguity in favour of a folder. Without one, a run such as 52 to
      // 62 fits both a folder and an item with two links (28 + 24 = 52), so the type is refused
      // rather than guessed.
      if ((layouts.Plain || !layouts.Items.empty()) && !root)
        return Fail(Label(type) +
                    ": its records' checksums match from 62, a folder's start, "
                    "and from " +
                    std::to_string(layouts.Plain ? ITEM_HEADER_SIZE
                                                 : ITEM_HEADER_SIZE +
                                                       TREE_LINK_SIZE * layouts.Items.front()) +
                    ", where other records' data begin, and no root level tells them apart");
      m_Layout.Folder[t] = true;
    }
    return true;
  }

  // Whether every record of the type reads as a folder of its own hierarchy: Parent 0 or one of
  // its records, brothers and child slots 0 or records, the reserved bytes zero.
  bool HasFolderFields(short type) const {
    // Compares parents with the type itself and not with the Folder table, so the result does not
    // depend on the order in which types are visited. The caller has already dealt with types
    // without records, for which this loop would pass trivially.
    for (uint32_t record : m_Records[type]) {
      const uint32_t parent = U32(uint64_t{record} + ITEM_HEADER_SIZE);
      if (parent != 0 && RecordType(parent) != type) return false;
      for (unsigned at : {32u, 36u, 40u, 44u})
        if (!IsLinkField(U32(uint64_t{record} + at))) return false;
      // The read at 46 is shifted to drop its low half, which on a little-endian machine leaves
      // bytes 48 and 49. Bytes 58 to 61 are the last four before the client data at 62.
      if (U32(uint64_t{record} + 46) >> 16 != 0 || U32(uint64_t{record} + 58) != 0) return false;
    }
    return true;
  }

  // The number of links of an item type and the hierarchy each serves.
  bool FindItemLinks(short type) {
    // True means the type is settled, either with its links stored or as a plain type whose list
    // stays empty; false means the whole layout is given up.
    const TLayouts layouts = LayoutsOf(m_Starts[type]);
    const std::vector<uint32_t>& records = m_Records[type];
    // A root slot naming one of the type's records proves that the type has links, which decides
    // several of the cases below.
    const bool inRoot = InSomeRootSlot(type);
    if (m_Starts[type].empty())
      return Fail(Label(type) +
                  ": no single run of starts makes its records' checksums match, so where its "
                  "links end is not known");
    if (layouts.Folder)
      return Fail(Label(type) +
                  ": its records' checksums match from 62, but it has no root level "
                  "as a hierarchy would");
    if (layouts.Items.empty()) {
      if (inRoot)
        return Fail(Label(type) +
                    ": a root level names its records, but they have no room for "
                    "links before their client data");
      return true;  // a plain type
    }
    if (layouts.Plain && !inRoot) return true;  // zero bytes where links could be: no links
    // More than one count is still possible, so none is picked: starts 40 to 52 report "1, 2", and
    // 28 to 40 on a type named by a root slot report "0, 1".
    if (layouts.Items.size() > 1 || layouts.Plain) {
      std::string counts = layouts.Plain ? "0" : "";
      for (int n : layouts.Items) counts += (counts.empty() ? "" : ", ") + std::to_string(n);
      return Fail(Label(type) + ": its records' checksums allow " + counts +
                  " links (zero bytes before the data do not change a checksum)");
    }
    const int links = layouts.Items.front();
    // Bytes that hold values no link field can hold are the host's own, not links.
    if (!inRoot) {
      // Checked only without a root slot. With one, the type surely has links, and a bad field is
      // left for the tree checker to report.
      bool linkFields = true;
      for (uint32_t record : records)
        for (int i = 0; i < links && linkFields; ++i)
          for (unsigned field = 0; field < 3 && linkFields; ++field)
            linkFields = IsLinkField(U32(uint64_t{record} + ITEM_HEADER_SIZE +
                                         uint64_t{TREE_LINK_SIZE} * i + 4 * field));
      if (!linkFields) return true;  // a plain type with bytes of its own below its data
    }
    std::vector<short> hierarchies(static_cast<size_t>(links), -1);
    for (int i = 0; i < links; ++i) {
      // Each record votes with the Parent of link i, the first field of its 12 bytes. A Parent of
      // 0, or one that names no folder record, casts no vote.
      std::map<short, size_t> votes;
      for (uint32_t record : records) {
        const uint64_t link = uint64_t{record} + ITEM_HEADER_SIZE + uint64_t{TREE_LINK_SIZE} * i;
        const short parent = RecordType(U32(link));
        if (parent >= 0 && IsFolder(parent)) ++votes[parent];
      }
      // Root slots are consulted only when no Parent in this link names a folder, as when all the
      // items sit at the root level.
      if (votes.empty()) RootVotes(type, links, i, votes);
      size_t total = 0;
      std::pair<short, size_t> best{-1, 0};
      for (const auto& [h, n] : votes) {
        total += n;
        if (n > best.second) best = {h, n};
      }
      if (best.first < 0)
        return Fail(Label(type) + ": no Parent field or root level ties its link " +
                    std::to_string(i) + " to a hierarchy");
      // Demands a strict majority: 3 votes against 1 pass (6 > 4), while 2 against 2 fail (4 <=
      // 4), so which of two tied types the loop above kept does not matter.
      if (2 * best.second <= total)
        return Fail(Label(type) + ": the Parent fields of its link " + std::to_string(i) +
                    " name folders of several hierarchies");
      // One link per hierarchy is what lets GetLinkIndex map a hierarchy back to a single index.
      if (std::find(hierarchies.begin(), hierarchies.end(), best.first) != hierarchies.end())
        return Fail(Label(type) + ": two of its links serve " + Label(best.first));
      hierarchies[static_cast<size_t>(i)] = best.first;
    }
    // Stored only once every link has its hierarchy, so a failure leaves no partial list behind.
    m_Layout.Links[type] = std::move(hierarchies);
    return true;
  }

  bool IsFolder(short type) const {
    // RecordType's -1 becomes a huge size_t here and fails the range test before the table is
    // indexed.
    return static_cast<size_t>(type) < m_Layout.Folder.size() && m_Layout.Folder[type];
  }

  bool InSomeRootSlot(short type) const {
    for (const TTypeSlot& slot : m_Scan.Types())
      if (slot.IsUsed() && IsFolder(slot.Index) &&
          (RecordType(slot.Info.RootFirst) == type || RecordType(slot.Info.RootLast) == type))
        return true;
    return false;
  }

  // For a link whose Parent is 0 everywhere: the hierarchies whose root slots name a record of
  // the type that has Parent 0 in that link alone.
  void RootVotes(short type, int links, int index, std::map<short, size_t>& votes) const {
    for (const TTypeSlot& slot : m_Scan.Types()) {
      if (!slot.IsUsed() || !IsFolder(slot.Index)) continue;
      for (uint32_t named : {slot.Info.RootFirst, slot.Info.RootLast}) {
        if (RecordType(named) != type) continue;
        // With two links whose Parents are 0 and a folder, only the first can belong to the root
        // level, so it gets the vote. If both are 0 the record cannot tell them apart and votes
        // for neither.
        int atRoot = -1;
        int rootLinks = 0;
        for (int i = 0; i < links; ++i)
          if (U32(uint64_t{named} + ITEM_HEADER_SIZE + uint64_t{TREE_LINK_SIZE} * i) == 0) {
            atRoot = i;
            ++rootLinks;
          }
        if (rootLinks == 1 && atRoot == index) ++votes[slot.Index];
      }
    }
  }

  void Describe() {
    std::string folders;
    std::string items;
    for (size_t t = 0; t < m_Layout.Folder.size(); ++t) {
      const short type = static_cast<short>(t);
      if (m_Layout.Folder[t]) folders += (folders.empty() ? "" : ", ") + m_Scan.TypeLabel(type);
      // Skips plain types and folder types alike, since FindItemLinks does not run for folders.
      if (m_Layout.Links[t].empty()) continue;
      std::string served;
      for (short h : m_Layout.Links[t]) {
        const TTypeSlot* slot = Slot(h);
        served += (served.empty() ? "" : ", ") + (slot ? slot->Name : std::to_string(h));
      }
      items += (items.empty() ? "" : "; ") + m_Scan.TypeLabel(type) + " with " +
               std::to_string(m_Layout.Links[t].size()) + " link" +
               (m_Layout.Links[t].size() == 1 ? "" : "s") + " (" + served + ")";
    }
    m_Layout.Description = "hierarchies " + folders + (items.empty() ? "" : "; items " + items);
  }

  const TStoreScan& m_Scan;
  const std::vector<std::vector<unsigned>>& m_Starts;
  std::vector<std::vector<uint32_t>> m_Records;  // per type, in file order
  THostTreeLayout m_Layout;
};

}  // namespace

THostTreeLayout RecogniseHostTree(const TStoreScan& scan,
                                  const std::vector<std::vector<unsigned>>& starts) {
  return TRecogniser(scan, starts).Run();
}

TTreeAnswers HostTreeAnswers(const THostTreeLayout& layout) {
  // The callbacks share one constant copy, which lives as long as any of them, so the caller's
  // layout may go away first.
  auto shared = std::make_shared<const THostTreeLayout>(layout);
  auto inRange = [shared](short type) {
    return type >= 0 && static_cast<size_t>(type) < shared->Folder.size();
  };
  TTreeAnswers answers;
  answers.IsFolderType = [shared, inRange](short type) {
    return inRange(type) && shared->Folder[type];
  };
  // A folder counts as having one link, at index 0, that serves its own hierarchy; the next two
  // answers keep to the same convention.
  answers.GetNumLinks = [shared, inRange](short type) {
    if (!inRange(type)) return 0;
    return shared->Folder[type] ? 1 : static_cast<int>(shared->Links[type].size());
  };
  answers.GetLinkHierarchy = [shared, inRange](short type, int index) -> short {
    if (!inRange(type) || index < 0) return -1;
    if (shared->Folder[type]) return index == 0 ? type : -1;
    const std::vector<short>& links = shared->Links[type];
    return static_cast<size_t>(index) < links.size() ? links[index] : -1;
  };
  // The inverse of GetLinkHierarchy: for links serving types 5 and 9, hierarchy 9 gives index 1,
  // and a hierarchy the type does not belong to gives -1.
  answers.GetLinkIndex = [shared, inRange](short type, short hierarchy) {
    if (!inRange(type) || hierarchy < 0) return -1;
    if (shared->Folder[type]) return hierarchy == type ? 0 : -1;
    const std::vector<short>& links = shared->Links[type];
    const auto found = std::find(links.begin(), links.end(), hierarchy);
    return found == links.end() ? -1 : static_cast<int>(found - links.begin());
  };
  return answers;
}

}  // namespace jxdb::tool
