// TDatabaseChecker: see DatabaseChecker.h. Every read of the bytes goes through TCheckRun::Read,
// which copies them out after checking that they lie inside the view; no field is used before
// it has been checked against what is known to be readable.
#include "jxdb/database/DatabaseChecker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <unordered_map>

#include "jxdb/common/Crc16.h"
#include "jxdb/database/offline/ChainWalk.h"

namespace jxdb {

std::string TCheckFinding::ToString() const {
  return "offset " + std::to_string(Offset) + ": " + Message;
}

// Each finding ends in a newline, the last one too, and an empty vector gives an empty string.
std::string FormatFindings(const std::vector<TCheckFinding>& findings) {
  std::string text;
  for (const TCheckFinding& finding : findings) text += finding.ToString() + "\n";
  return text;
}

namespace {

// The smallest FileSize the header check accepts: the file header and the header of one item.
constexpr uint32_t MIN_FILE_SIZE = HEADER_SIZE + ITEM_HEADER_SIZE;
constexpr size_t NOT_FOUND = static_cast<size_t>(-1);
// List ids: 0 to 20 are the hole classes, 21 + t is the list of type t.
constexpr int32_t NO_LIST = -1;
constexpr int32_t FIRST_TYPE_LIST = static_cast<int32_t>(NUM_HOLE_SLOTS);
// A type is a short: entries from 32768 on can hold no record.
constexpr size_t NUM_ADDRESSABLE_TYPES = 32768;

// The file header starts at byte 0, so these offsets within the struct are also file offsets and
// can be reported as the place of a finding.
constexpr unsigned OFFSET_SIGNATURE = offsetof(TDatabaseHeader, Signature);
constexpr unsigned OFFSET_DATABASE_NAME = offsetof(TDatabaseHeader, DatabaseName);
constexpr unsigned OFFSET_FILE_SIZE = offsetof(TDatabaseHeader, FileSize);
constexpr unsigned OFFSET_LAST_ITEM = offsetof(TDatabaseHeader, LastItem);
constexpr unsigned OFFSET_TYPE_TABLE = offsetof(TDatabaseHeader, TypeTable);
constexpr unsigned OFFSET_NUM_TYPE_SLOTS = offsetof(TDatabaseHeader, NumTypeSlots);
constexpr unsigned OFFSET_HOLE_SLOTS = offsetof(TDatabaseHeader, HoleSlots);

// For unsigned values. A signed field that may be negative is formatted with std::to_string
// instead, because here -1 would come out as 18446744073709551615.
std::string Num(uint64_t value) { return std::to_string(value); }

// An item that the chain walk found.
struct TItem {
  uint32_t Offset;
  uint32_t AllocatedSize;
  int16_t Type;
  int32_t List;  // the list whose walk reached the item, NO_LIST until then
};

// What the list checks need of a type-table entry.
struct TTypeEntry {
  // False for an entry with an empty name and for one that was never read; IsRegistered answers
  // from it.
  bool Used;
  uint32_t First;
  int32_t Count;
  uint16_t Flags;
};

// The state of one Run: the header, the items of the chain, the entries, the findings.
class TCheckRun {
 public:
  // A null view counts as zero bytes whatever size says, so CheckHeader ends the run before
  // anything is read. The budget is raised to at least 1: with 0, Full() would hold from the start
  // and the empty result would look like a file without findings. The offsets function is kept by
  // reference and has to outlive this object.
  TCheckRun(const char* view, uint64_t size, const TDatabaseChecker::TClientDataOffset& offsets,
            size_t budget, bool checkChains)
      : m_View(view),
        m_Size(view ? size : 0),
        m_ClientDataOffset(offsets),
        m_Budget(std::max<size_t>(budget, 1)),
        m_CheckChains(checkChains) {}

  // The order matters. CheckHeader fills m_Header and m_ChainEnd for the chain walk, WalkChain
  // fills m_Items, which CheckTypeTable searches, and CheckItems and CheckLists need the entries
  // from the type table. CheckUnlisted comes last because it reads the marks that the list walks
  // leave. The findings are moved out, so an object serves for one run.
  std::vector<TCheckFinding> Run() {
    if (!CheckHeader()) return std::move(m_Findings);
    WalkChain();
    CheckTypeTable();
    CheckItems();
    CheckLists();
    CheckUnlisted();
    return std::move(m_Findings);
  }

 private:
  // Once the budget is used up the passes stop at their next test of this, so a badly damaged file
  // does not cost a full check.
  bool Full() const { return m_Findings.size() >= m_Budget; }

  // Findings beyond the budget are dropped here, so callers may report without testing Full()
  // first.
  void Report(uint64_t offset, ECheckKind kind, std::string message) {
    if (Full()) return;
    m_Findings.push_back(
        TCheckFinding{static_cast<unsigned int>(offset), kind, std::move(message)});
  }

  template <class T>
  bool Read(uint64_t offset, T* value) const {
    // Compares with the bytes left instead of adding, so a huge offset cannot wrap around. With
    // m_Size 100 and offset 90, 10 bytes are left and a 16-byte T is refused. On false, *value is
    // left as it was.
    if (offset > m_Size || sizeof(T) > m_Size - offset) return false;
    // Copying also makes the read independent of alignment, since an offset taken from the file
    // may be any number.
    std::memcpy(value, m_View + offset, sizeof(T));
    return true;
  }

  static int HoleClass(uint32_t size) { return static_cast<int>(GetHoleClass(size)); }

  // Binary search, so m_Items must stay in ascending order of offset. Only the exact start of an
  // item matches: an offset in the middle of one gives NOT_FOUND.
  size_t Find(uint32_t offset) const {
    auto it = std::lower_bound(m_Items.begin(), m_Items.end(), offset,
                               [](const TItem& item, uint32_t o) { return item.Offset < o; });
    return it != m_Items.end() && it->Offset == offset ? static_cast<size_t>(it - m_Items.begin())
                                                       : NOT_FOUND;
  }

  // Bytes of the chain that no walk could account for; list members there are taken at their
  // word.
  bool InGap(uint32_t offset) const { return offset >= m_GapStart && offset < m_GapEnd; }

  // The sign is tested before the cast, which would turn a negative type into a huge index. While
  // the type table has not been read m_Entries is empty and no type counts as registered.
  bool IsRegistered(short type) const {
    return type >= 0 && static_cast<size_t>(type) < m_Entries.size() && m_Entries[type].Used;
  }

  // The entries lie packed behind the item header of the type table. The sum is made in 64 bits,
  // so a table offset near the 32-bit limit does not wrap.
  uint64_t EntryOffset(size_t index) const {
    return uint64_t{m_TableOffset} + ITEM_HEADER_SIZE + uint64_t{RECORD_INFO_SIZE} * index;
  }

  // REQUIRES: list is not NO_LIST. For example, 4 is the hole list of class 4 and 24 is the list
  // of type 3, as 24 - 21 = 3.
  static std::string ListName(int32_t list) {
    if (list < FIRST_TYPE_LIST) return "the hole list of class " + Num(static_cast<uint64_t>(list));
    return "the list of type " + Num(static_cast<uint64_t>(list - FIRST_TYPE_LIST));
  }

  // --- Header -------------------------------------------------------------------------------

  bool CheckHeader() {
    if (m_Size == 0) {
      Report(0, CHECK_HEADER, "there are no bytes to check");
      // False is returned only when the header cannot be read. Other header findings let the run
      // go on, as the later passes make their own bounds checks.
      return false;
    }
    if (!Read(0, &m_Header)) {
      Report(0, CHECK_HEADER,
             "the file has " + Num(m_Size) + " bytes, fewer than its header's " + Num(HEADER_SIZE));
      return false;
    }
    // The expected field in full, with zeros behind the text. strncmp stops at the NUL and so
    // tells a wrong signature from a right one; memcmp then compares the whole field and finds
    // stray bytes behind the NUL.
    char signature[SIGNATURE_SIZE] = {};
    std::memcpy(signature, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE);
    if (std::strncmp(m_Header.Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE) != 0)
      Report(OFFSET_SIGNATURE, CHECK_HEADER, "the signature is not \"JxDataBase1\"");
    else if (std::memcmp(m_Header.Signature, signature, SIGNATURE_SIZE) != 0)
      Report(OFFSET_SIGNATURE, CHECK_HEADER, "the bytes behind the signature are not zero");
    // The search is bounded by the field, so a name without a NUL does not lead it into the fields
    // behind.
    if (!std::memchr(m_Header.DatabaseName, 0, DATABASE_NAME_SIZE))
      Report(OFFSET_DATABASE_NAME, CHECK_HEADER,
             "the database name has no terminating NUL within its 32 bytes");

    const uint32_t fileSize = m_Header.FileSize;
    // The walk goes up to FileSize, not to the end of the view, which may be longer. If FileSize
    // is the larger one, the limit drops to the bytes really there.
    m_ChainEnd = fileSize;
    if (fileSize > m_Size) {
      Report(
          OFFSET_FILE_SIZE, CHECK_HEADER,
          "FileSize " + Num(fileSize) + " passes the end of the file, " + Num(m_Size) + " bytes");
      m_ChainEnd = m_Size;
    }
    if (fileSize < MIN_FILE_SIZE)
      Report(OFFSET_FILE_SIZE, CHECK_HEADER,
             "FileSize " + Num(fileSize) + " leaves no room for an item behind the header");

    const int32_t slots = m_Header.NumTypeSlots;
    // The sign needs its own test: -20 % 20 is 0 in C++, so the remainder alone would let -20
    // pass.
    if (slots < 0 || slots % TYPE_TABLE_GROWTH != 0)
      Report(OFFSET_NUM_TYPE_SLOTS, CHECK_HEADER,
             "NumTypeSlots " + std::to_string(slots) + " is not a multiple of 20");
    else if (m_Header.TypeTable == 0 && slots != 0)
      Report(OFFSET_NUM_TYPE_SLOTS, CHECK_HEADER,
             "NumTypeSlots is " + std::to_string(slots) + " but there is no type table");
    if (m_Header.TypeTable != 0 && slots == 0)
      Report(OFFSET_TYPE_TABLE, CHECK_HEADER,
             "TypeTable names offset " + Num(m_Header.TypeTable) + " but NumTypeSlots is 0");
    return true;
  }

  // --- Chain --------------------------------------------------------------------------------

  void WalkChain() {
    // Names the limit that m_ChainEnd stands for, so that the messages below say which of the two
    // an item runs into.
    const char* end = m_ChainEnd == m_Header.FileSize ? "FileSize" : "the end of the file";
    TChainWalker walker(m_View, m_Size, m_ChainEnd);
    TChainItem item;
    // The first item has no predecessor, so its PrevInChain is expected to be 0.
    uint32_t prev = 0;
    while (!Full() && walker.Next(item)) {
      // A wrong back link is reported but does not stop the walk, which goes forward by the sizes
      // of the items.
      if (item.Header.PrevInChain != prev)
        Report(item.Offset, CHECK_CHAIN,
               "PrevInChain is " + Num(item.Header.PrevInChain) + " but the item before is at " +
                   Num(prev));
      m_Items.push_back(TItem{item.Offset, item.Header.AllocatedSize, item.Header.Type, NO_LIST});
      prev = item.Offset;
    }
    // The loop may have been left in the middle of the chain, so the walker's stop reason would
    // say nothing about how the chain ends.
    if (Full()) return;
    const uint64_t offset = walker.Offset();
    const uint32_t size = walker.StopItem().Header.AllocatedSize;
    switch (walker.Stop()) {
      case CHAIN_STOP_NONE:
        // The walk reached the limit exactly, so LastItem can be compared with the last item
        // found. Returning from here leaves the gap empty, and InGap is then false for every
        // offset.
        if (!m_Items.empty() && m_Header.LastItem != m_Items.back().Offset)
          Report(OFFSET_LAST_ITEM, CHECK_CHAIN,
                 "LastItem is " + Num(m_Header.LastItem) + " but the last item is at " +
                     Num(m_Items.back().Offset));
        return;
      case CHAIN_STOP_NO_HEADER:
        Report(offset, CHECK_CHAIN,
               "the " + Num(m_ChainEnd - offset) + " bytes before " + end +
                   " are too few for an item header");
        break;
      case CHAIN_STOP_TOO_SMALL:
        Report(offset, CHECK_CHAIN,
               "AllocatedSize " + Num(size) +
                   " is smaller than an item header: the chain cannot go on");
        break;
      case CHAIN_STOP_PAST_LIMIT:
        // For example, an item at 1000 with AllocatedSize 500 and a limit of 1200 runs 300 bytes
        // past. offset has 64 bits, so the sum does not wrap.
        Report(offset, CHECK_CHAIN,
               "the item's AllocatedSize " + Num(size) + " runs " +
                   Num(offset + size - m_ChainEnd) + " bytes past " + end);
        break;
    }
    // Reached only when the forward walk broke off; what lies behind the break can then be found
    // only from the other end.
    RecoverTail(offset);
  }

  // Takes the chain up again from LastItem backwards, item by item through PrevInChain, as long
  // as each item ends where the one after it starts.
  void RecoverTail(uint64_t gapStart) {
    // The tail must come in ascending order: its front is taken as the end of the gap, and its
    // items are appended to m_Items, which Find searches by halves.
    const std::vector<TChainItem> tail =
        WalkChainBack(m_View, m_Size, m_Header.LastItem, m_ChainEnd, gapStart);
    // LastItem itself is blamed only if it lies before the break or leaves no room for an item
    // header before the limit. Otherwise an empty tail is covered by the finding about the gap
    // below.
    if (tail.empty() && (m_Header.LastItem < gapStart ||
                         uint64_t{m_Header.LastItem} + ITEM_HEADER_SIZE > m_ChainEnd))
      Report(OFFSET_LAST_ITEM, CHECK_CHAIN,
             "LastItem " + Num(m_Header.LastItem) + " cannot be the last item");
    // If the walk broke off at 5000 and the way back found items at 9000 and 8000, the gap is 5000
    // up to but not including 8000. With no tail it reaches to the chain's end.
    const uint64_t end = tail.empty() ? m_ChainEnd : tail.front().Offset;
    m_GapStart = gapStart;
    m_GapEnd = end;
    Report(gapStart, CHECK_CHAIN,
           "no item could be found from offset " + Num(gapStart) + " up to " + Num(end) +
               (tail.empty() ? std::string()
                             : "; the items from there on were found backwards from LastItem"));
    for (const TChainItem& item : tail)
      m_Items.push_back(TItem{item.Offset, item.Header.AllocatedSize, item.Header.Type, NO_LIST});
  }

  // --- Type table ---------------------------------------------------------------------------

  void CheckTypeTable() {
    const uint32_t table = m_Header.TypeTable;
    const int32_t slots = m_Header.NumTypeSlots;
    // Done before the early returns below, so that a type-table item the header does not name is
    // found even if TypeTable is 0 or wrong.
    for (const TItem& item : m_Items) {
      if (item.Type != TYPE_TYPE_TABLE || item.Offset == table) continue;
      Report(item.Offset, CHECK_TYPE_TABLE,
             table == 0 ? std::string("a type-table item, but the header names no type table")
                        : "a second type-table item; TypeTable names " + Num(table));
    }
    if (table == 0) {
      m_TypesKnown = slots == 0;  // no table and no types: every record is unregistered
      return;
    }
    const size_t index = Find(table);
    if (index == NOT_FOUND) {
      // A table inside the gap gets no finding of its own, since the gap is already reported. On
      // this and the next return m_TypesKnown stays false, so CheckRecord does not call every
      // record unregistered, and no type lists are walked.
      if (!InGap(table))
        Report(OFFSET_TYPE_TABLE, CHECK_TYPE_TABLE,
               "TypeTable " + Num(table) + " names no item of the chain");
      return;
    }
    if (m_Items[index].Type != TYPE_TYPE_TABLE) {
      Report(OFFSET_TYPE_TABLE, CHECK_TYPE_TABLE,
             "TypeTable " + Num(table) + " names an item of type " +
                 std::to_string(m_Items[index].Type) + ", not the type table");
      return;
    }
    TBaseRecord header;
    // A negative slot count was reported with the header; cast to unsigned below it would become
    // an enormous number of entries.
    if (slots < 0 || !Read(table, &header)) return;
    const uint64_t needed =
        ITEM_HEADER_SIZE + uint64_t{RECORD_INFO_SIZE} * static_cast<uint64_t>(slots);
    if (header.RealSize != needed)
      Report(table, CHECK_TYPE_TABLE,
             "RealSize " + Num(header.RealSize) + " but " + std::to_string(slots) +
                 " entries need " + Num(needed));
    if (header.BaseSize != TYPE_TABLE_BASE_SIZE)
      Report(table, CHECK_TYPE_TABLE,
             "BaseSize " + Num(header.BaseSize) + ", not " + Num(TYPE_TABLE_BASE_SIZE));

    // Only entries inside the item are read, whatever NumTypeSlots claims.
    const uint64_t fit = (m_Items[index].AllocatedSize - ITEM_HEADER_SIZE) / RECORD_INFO_SIZE;
    // The smaller of what is claimed and what fits: with 40 slots claimed and room for 25 entries,
    // 25 are read.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(slots), fit));
    m_TableOffset = table;
    m_TypesKnown = true;
    // All entries start as unused, so those the loop skips or does not reach count as
    // unregistered.
    m_Entries.assign(count, TTypeEntry{false, 0, 0, 0});
    // Maps each name to the index of the first entry that has it.
    std::unordered_map<std::string, size_t> names;
    bool seenFree = false;
    for (size_t i = 0; i < count && !Full(); ++i) {
      TRecordInfo entry;
      const uint64_t at = EntryOffset(i);
      if (!Read(at, &entry)) break;
      // An empty name is what marks an entry as free.
      if (entry.Name[0] == 0) {
        seenFree = true;
        if (entry.First != 0 || entry.Count != 0)
          Report(at, CHECK_TYPE_TABLE,
                 "free entry " + Num(i) + " has First " + Num(entry.First) + " and Count " +
                     std::to_string(entry.Count) + "; a free entry has no records");
        // Entries are zero until registered: root slots left in a free entry would become a
        // hierarchy's root list the moment the entry is taken.
        else if (entry.RootFirst != 0 || entry.RootLast != 0)
          Report(at, CHECK_TYPE_TABLE,
                 "free entry " + Num(i) + " has root slots " + Num(entry.RootFirst) + " and " +
                     Num(entry.RootLast) + "; a free entry has no root level");
        // Leaves the entry unused in m_Entries, so its list is not walked even if First is set.
        continue;
      }
      // seenFree is never reset, so each used entry behind the first free one is reported: with
      // entry 1 free and 2 and 3 used there are two findings.
      if (seenFree) Report(at, CHECK_TYPE_TABLE, "entry " + Num(i) + " is used after a free entry");
      // Must come before the std::string is built, which would read on past the field if there
      // were no NUL. An entry with such a name still counts as registered, so that its records and
      // its list are checked.
      if (!std::memchr(entry.Name, 0, TYPE_NAME_SIZE)) {
        Report(at, CHECK_TYPE_TABLE,
               "the name of entry " + Num(i) + " has no terminating NUL within 22 bytes");
      } else {
        // emplace keeps the index already stored, so a third entry of the same name is also
        // compared with the first one.
        auto inserted = names.emplace(std::string(entry.Name), i);
        if (!inserted.second)
          Report(at, CHECK_TYPE_TABLE,
                 "entry " + Num(i) + " has the same name as entry " + Num(inserted.first->second));
      }
      m_Entries[i] = TTypeEntry{true, entry.First, entry.Count, entry.Flags};
    }
  }

  // --- Items --------------------------------------------------------------------------------

  void CheckItems() {
    for (size_t i = 0; i < m_Items.size() && !Full(); ++i) {
      const TItem& item = m_Items[i];
      TBaseRecord header;
      if (!Read(item.Offset, &header)) continue;
      if (item.Type == TYPE_HOLE) {
        // The index is passed, not just the offset, because a hole is also compared with the item
        // before it.
        CheckHole(i, header);
      } else if (item.Type == TYPE_TYPE_TABLE) {
        CheckSizesAndFlags(item.Offset, header);
      } else if (item.Type >= 0) {
        CheckRecord(item.Offset, header);
      } else {
        // What gets here has a negative type that is neither of the two special ones.
        Report(item.Offset, CHECK_ITEM,
               "Type " + std::to_string(item.Type) +
                   " is neither a record type, a hole nor the type table");
      }
    }
  }

  void CheckHole(size_t index, const TBaseRecord& hole) {
    const uint32_t offset = m_Items[index].Offset;
    if (hole.RealSize != hole.AllocatedSize)
      Report(offset, CHECK_HOLE,
             "hole with RealSize " + Num(hole.RealSize) + " and AllocatedSize " +
                 Num(hole.AllocatedSize) + "; the two are equal in a hole");
    if (hole.Checksum != 0)
      Report(offset, CHECK_HOLE, "hole with Checksum " + Num(hole.Checksum) + ", not 0");
    if (hole.Flags != 0)
      Report(offset, CHECK_HOLE, "hole with Flags " + Num(hole.Flags) + ", not 0");
    if (index > 0) {
      const TItem& before = m_Items[index - 1];
      // Neighbours in m_Items need not touch, as the gap may lie between them, so the end of the
      // one before is compared too. A hole at 1000 of 200 bytes and one at 1200 touch; if the
      // second starts at 1600 they do not.
      if (before.Type == TYPE_HOLE && uint64_t{before.Offset} + before.AllocatedSize == offset)
        Report(offset, CHECK_HOLE,
               "hole right behind the hole at " + Num(before.Offset) +
                   "; neighbouring holes are merged");
    }
  }

  // Fields every item but a hole shares; false when RealSize is no size to read data by.
  bool CheckSizesAndFlags(uint32_t offset, const TBaseRecord& item) {
    // Wrong flags do not make the result false, as they have no bearing on how much data can be
    // read.
    if (item.Flags != 0) Report(offset, CHECK_ITEM, "Flags " + Num(item.Flags) + ", not 0");
    if (item.RealSize > item.AllocatedSize) {
      Report(
          offset, CHECK_ITEM,
          "RealSize " + Num(item.RealSize) + " exceeds AllocatedSize " + Num(item.AllocatedSize));
      return false;
    }
    if (item.RealSize < ITEM_HEADER_SIZE) {
      Report(offset, CHECK_ITEM,
             "RealSize " + Num(item.RealSize) + " is smaller than an item header");
      return false;
    }
    return true;
  }

  void CheckRecord(uint32_t offset, const TBaseRecord& record) {
    // Kept for later instead of returning at once: the checks of BaseSize and of the type need no
    // valid RealSize.
    const bool sized = CheckSizesAndFlags(offset, record);
    if (record.BaseSize > record.RealSize)
      Report(offset, CHECK_ITEM,
             "BaseSize " + Num(record.BaseSize) + " exceeds RealSize " + Num(record.RealSize));
    // Without a readable type table neither the registration nor the client-data offset can be
    // judged, so the checksum is left out as well.
    if (!m_TypesKnown) return;
    if (!IsRegistered(record.Type)) {
      Report(offset, CHECK_ITEM,
             "a record of type " + std::to_string(record.Type) + ", which is not registered");
      return;
    }
    if (!sized) return;
    // The subclass is asked only about registered types.
    const unsigned int clientData =
        m_ClientDataOffset ? m_ClientDataOffset(record.Type) : ITEM_HEADER_SIZE;
    // Returning here also keeps the subtraction for the checksum from wrapping below zero.
    if (clientData > record.RealSize) {
      Report(offset, CHECK_ITEM,
             "RealSize " + Num(record.RealSize) + " is below the client-data offset " +
                 Num(clientData) + " of type " + std::to_string(record.Type));
      return;
    }
    // The chain starts behind the fixed part, and with chains behind the store's and the
    // subclass's bytes too: a BaseSize below them would read links as variable data.
    const unsigned lowest = m_CheckChains ? clientData : ITEM_HEADER_SIZE;
    // The chain is followed only if BaseSize lies between the client-data offset and RealSize,
    // which is what CheckChain requires. Either way the checksum is still compared, as it does not
    // depend on BaseSize.
    if (record.BaseSize < lowest)
      Report(offset, CHECK_ITEM,
             "BaseSize " + Num(record.BaseSize) + " is below " +
                 (m_CheckChains ? "the client-data offset " : "the item header's ") + Num(lowest) +
                 " of type " + std::to_string(record.Type));
    else if (m_CheckChains && record.BaseSize <= record.RealSize)
      CheckChain(offset, record);
    // Readable: offset + RealSize <= offset + AllocatedSize, which the chain walk checked.
    const uint32_t length = record.RealSize - clientData;
    // The checksum covers the client data up to RealSize, not the unused rest of the item: with
    // RealSize 100 and client data at 40 it runs over 60 bytes. With no client data the expected
    // value is 0.
    const uint16_t checksum = length == 0 ? 0 : ComputeCrc16(m_View + offset + clientData, length);
    if (checksum != record.Checksum)
      Report(offset, CHECK_CHECKSUM,
             "Checksum " + Num(record.Checksum) + " but the client data give " + Num(checksum));
  }

  // The variable-data chain from BaseSize: entries whose head and data end inside RealSize,
  // then the stop marker. REQUIRES: BaseSize <= RealSize <= AllocatedSize, so that every byte
  // read lies inside the item.
  void CheckChain(uint32_t offset, const TBaseRecord& record) {
    // An entry is a 2-byte tag, a 4-byte length and then the data; a tag of 0 is the stop marker
    // and has no length. Positions are file offsets in 64 bits, and the messages turn them back
    // into bytes from the item's start.
    const uint64_t end = uint64_t{offset} + record.RealSize;
    uint64_t at = uint64_t{offset} + record.BaseSize;
    if (at == end) return;  // no chain at all
    // Ends on any bytes, as each pass moves at least an entry header forward and never beyond end.
    for (unsigned index = 0;; ++index) {
      int16_t tag = 0;
      // at never exceeds end, so the difference cannot wrap. The test asks only for room for a
      // stop marker, because the tag has to be known before a length can be expected.
      if (end - at < VAR_STOP_SIZE || !Read(at, &tag)) {
        Report(offset, CHECK_ITEM,
               "the variable-data chain has no stop marker: entry " + Num(index) + " at byte " +
                   Num(at - offset) + " would run past RealSize " + Num(record.RealSize));
        return;
      }
      // Bytes between the stop marker and RealSize are not looked at.
      if (tag == 0) return;
      // The order of the three tests matters: only once a whole entry header is known to fit can
      // its size be subtracted without wrapping. length starts at 0 so that the message has a
      // value if the field could not be read.
      uint32_t length = 0;
      if (end - at < VAR_ENTRY_HEADER_SIZE || !Read(at + 2, &length) ||
          length > end - at - VAR_ENTRY_HEADER_SIZE) {
        Report(offset, CHECK_ITEM,
               "variable-data entry " + Num(index) + " (tag " + std::to_string(tag) + ") at byte " +
                   Num(at - offset) + " of length " + Num(length) + " runs past RealSize " +
                   Num(record.RealSize));
        return;
      }
      at += VAR_ENTRY_HEADER_SIZE + uint64_t{length};
    }
  }

  // --- Lists --------------------------------------------------------------------------------

  void CheckLists() {
    // The head of a hole list lies in the file header, so a bad head is reported at its slot
    // there, 4 bytes per class.
    for (unsigned c = 0; c < NUM_HOLE_SLOTS && !Full(); ++c)
      WalkList(static_cast<int32_t>(c), OFFSET_HOLE_SLOTS + 4 * c, m_Header.HoleSlots[c]);
    // WalkList casts the index to short; 32768 would become a negative type.
    const size_t types = std::min(m_Entries.size(), NUM_ADDRESSABLE_TYPES);
    for (size_t t = 0; t < types && !Full(); ++t) {
      const TTypeEntry& entry = m_Entries[t];
      if (!entry.Used) continue;
      const int64_t length =
          WalkList(FIRST_TYPE_LIST + static_cast<int32_t>(t), EntryOffset(t), entry.First);
      // A length of -1 means the walk broke off, and a partial length says nothing about Count. A
      // negative Count differs from every length and is reported.
      if (length >= 0 && length != entry.Count)
        Report(EntryOffset(t), CHECK_COUNT,
               "Count of type " + Num(t) + " is " + std::to_string(entry.Count) +
                   " but its list holds " + std::to_string(length) + " records");
    }
  }

  // Follows one list from its head, read at headAt. Returns its length, or -1 when the walk had
  // to stop before the list's end. Every item it reaches is marked, so it ends on any bytes.
  int64_t WalkList(int32_t list, uint64_t headAt, uint32_t head) {
    const bool holeList = list < FIRST_TYPE_LIST;
    const short type = holeList ? TYPE_HOLE : static_cast<short>(list - FIRST_TYPE_LIST);
    // The index is valid because CheckLists passes only types below m_Entries.size().
    const bool sequential =
        !holeList && (m_Entries[static_cast<size_t>(type)].Flags & RECORD_INFO_SEQUENTIAL) != 0;
    uint64_t linkAt = headAt;  // where the link to the current item was read
    uint32_t prev = 0;
    uint32_t offset = head;
    int64_t length = 0;
    // 0 ends a list. It cannot be an item's offset, as the file header lies there.
    while (offset != 0) {
      if (Full()) return -1;
      TBaseRecord header;
      int32_t* mark;
      const size_t index = Find(offset);
      if (index != NOT_FOUND && Read(offset, &header)) {
        // The pointer stays valid during the walk, as m_Items no longer grows once the chain has
        // been walked.
        mark = &m_Items[index].List;
      } else if (index == NOT_FOUND && InGap(offset) && Read(offset, &header)) {
        // A member in the part of the chain that could not be walked is taken at its word, so
        // that the rest of its list can still be checked.
        mark = &m_GapMarks.emplace(offset, NO_LIST).first->second;
      } else {
        Report(linkAt, CHECK_LIST,
               ListName(list) + " goes on to offset " + Num(offset) +
                   ", where no item of the chain starts");
        return -1;
      }
      // For the list 1000, 2000, 1000 the second arrival at 1000 finds this list's own mark. The
      // finding is placed at 2000, which holds the link back.
      if (*mark == list) {
        Report(linkAt, CHECK_LIST,
               ListName(list) + " has a cycle: it comes back to " + Num(offset));
        return -1;
      }
      // The list walked first keeps the item. Hole lists are walked before type lists, and those
      // in order of type.
      if (*mark != NO_LIST) {
        Report(offset, CHECK_LIST,
               "the item is in " + ListName(*mark) + " and also in " + ListName(list));
        return -1;
      }
      // Stops before the mark is set, so the list the item really belongs to can still claim it.
      // Its Next is not followed, as it may lead through another list.
      if (header.Type != type) {
        Report(offset, CHECK_LIST,
               ListName(list) + " holds an item of type " + std::to_string(header.Type) +
                   (holeList ? ", which is no hole" : ""));
        return -1;
      }
      // A hole in the wrong class is reported, but it is still marked and the walk goes on, so
      // CheckUnlisted does not report it a second time.
      if (holeList && HoleClass(header.AllocatedSize) != list)
        Report(offset, CHECK_LIST,
               "a hole of " + Num(header.AllocatedSize) + " bytes, class " +
                   Num(static_cast<uint64_t>(HoleClass(header.AllocatedSize))) + ", is in " +
                   ListName(list));
      *mark = list;
      // The head must have Prev 0 and every later item must name the one it was reached from. The
      // walk needs only Next, so a wrong Prev does not end it.
      if (header.Prev != prev)
        Report(offset, CHECK_LIST,
               prev == 0 ? "Prev is " + Num(header.Prev) + " but the item heads " + ListName(list)
                         : "Prev is " + Num(header.Prev) + " but the item follows " + Num(prev) +
                               " in " + ListName(list));
      if (sequential && prev != 0 && offset < prev)
        Report(offset, CHECK_ORDER,
               ListName(list) + " is kept in file order, but goes back from " + Num(prev) + " to " +
                   Num(offset));
      ++length;
      // From here on the link comes from this item, so a bad Next is reported at the item that
      // holds it.
      linkAt = offset;
      prev = offset;
      offset = header.Next;
    }
    return length;
  }

  // Reports what no walk has marked. A walk that broke off leaves the members behind the break
  // unmarked, so one broken link may bring many findings here. Members in the gap are not in
  // m_Items and do not appear.
  void CheckUnlisted() {
    for (const TItem& item : m_Items) {
      if (Full()) return;
      if (item.List != NO_LIST) continue;
      // The type table belongs to no list and falls through both branches, as do records of
      // unregistered types, which CheckRecord deals with.
      if (item.Type == TYPE_HOLE)
        Report(item.Offset, CHECK_UNLISTED,
               "a hole of " + Num(item.AllocatedSize) + " bytes is not in " +
                   ListName(HoleClass(item.AllocatedSize)));
      else if (IsRegistered(item.Type))
        Report(item.Offset, CHECK_UNLISTED,
               "a record of type " + std::to_string(item.Type) + " is not in its type's list");
    }
  }

  const char* m_View;
  uint64_t m_Size;
  const TDatabaseChecker::TClientDataOffset& m_ClientDataOffset;
  size_t m_Budget;
  bool m_CheckChains;
  std::vector<TCheckFinding> m_Findings;

  TDatabaseHeader m_Header{};
  uint64_t m_ChainEnd = 0;     // min(FileSize, size): where the chain walk must stop
  std::vector<TItem> m_Items;  // ascending offsets
  // The gap runs from m_GapStart up to but not including m_GapEnd; both at 0 mean that there is
  // none.
  uint64_t m_GapStart = 0;
  uint64_t m_GapEnd = 0;
  std::unordered_map<uint32_t, int32_t> m_GapMarks;  // list marks of members found in the gap
  bool m_TypesKnown = false;  // whether the type table could be read (or there is none)
  uint32_t m_TableOffset = 0;
  // Indexed by type number. Stays empty if there is no type table or it could not be read.
  std::vector<TTypeEntry> m_Entries;
};

}  // namespace

// The bytes are not copied: view has to stay valid for as long as Run may be called.
TDatabaseChecker::TDatabaseChecker(const char* view, uint64_t size,
                                   TClientDataOffset clientDataOffset)
    : m_Database(nullptr),
      m_View(view),
      m_Size(size),
      m_ClientDataOffset(std::move(clientDataOffset)) {}

// Both the pointer and the lambda refer to the database, so it has to outlive the checker.
TDatabaseChecker::TDatabaseChecker(const TDatabase& database)
    : m_Database(&database),
      m_View(nullptr),
      m_Size(0),
      m_ClientDataOffset([&database](short type) { return database.GetClientDataOffset(type); }) {}

// Each call works on a fresh TCheckRun, so runs share no findings or marks. At most maxFindings
// are returned, and 0 is treated as 1.
std::vector<TCheckFinding> TDatabaseChecker::Run(size_t maxFindings) const {
  // The view of a database is taken at each run: it moves when the file grows.
  const char* view = m_Database ? m_Database->GetViewStart() : m_View;
  const uint64_t size = m_Database ? m_Database->GetMappedSize() : m_Size;
  try {
    return TCheckRun(view, size, m_ClientDataOffset, maxFindings, m_CheckChains).Run();
  } catch (const std::bad_alloc&) {
    // Turns the standard exception into the library's own out-of-memory message; the findings
    // gathered so far are lost with the run.
    ThrowMessage(MSG_OUT_OF_MEMORY, "the integrity check ran out of memory");
  }
}

}  // namespace jxdb
