// TStoreScan: see StoreScan.h.
#include "jxdb/database/offline/StoreScan.h"

#include <algorithm>
#include <cstdlib>

namespace jxdb {

namespace {

// A type is a short: entries from 32768 on can hold no record.
constexpr long MAX_TYPE_SLOTS = 32768;

}  // namespace

std::string GetHoleClassRange(unsigned c) {
  if (c >= HOLE_CLASS_OTHER) return "65535+ or <64";
  // Each bound opens its own class and closes the one below, so the last size of class c is the
  // next bound less one: bounds 64 and 96 would print as "64-95". Reading c + 1 needs the check
  // above.
  return std::to_string(HOLE_SIZE_BOUNDS[c]) + "-" + std::to_string(HOLE_SIZE_BOUNDS[c + 1] - 1);
}

// Runs the steps in the order their results are needed: the walk sets the break offset that
// FindTail searches behind, and the type table is looked up among the items of both. A truncated
// chain gets no tail search. With no complete header the item and type lists stay empty.
TStoreScan::TStoreScan(const TFileImage& image) : m_Image(image) {
  ScanHeader();
  if (!m_HasHeader) {
    m_Problem = "the file is shorter than a database header (" + std::to_string(image.Size()) +
                " of 284 bytes)";
    return;
  }
  WalkChain();
  if (m_State == CHAIN_BROKEN) FindTail();
  ScanTypeTable();
}

void TStoreScan::ScanHeader() {
  m_HasHeader = m_Image.Read(0, m_Header);
  if (!m_HasHeader) return;
  // A mismatch is recorded but does not stop the scan; the chain and types are still read.
  m_HasSignature =
      std::memcmp(m_Header.Signature, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE) == 0;
}

std::string TStoreScan::DatabaseName() const {
  const char* name = m_Header.DatabaseName;
  // The name may fill the whole field without a zero byte, so its length is bounded by the field
  // size.
  return std::string(name, strnlen(name, DATABASE_NAME_SIZE));
}

bool TStoreScan::IsNameTerminated() const {
  return strnlen(m_Header.DatabaseName, DATABASE_NAME_SIZE) < DATABASE_NAME_SIZE;
}

namespace {

// Why a walk over the whole image stopped, in plain words; empty when it reached the end.
std::string DescribeStop(const TChainWalker& walker, uint64_t limit) {
  const std::string offset = std::to_string(walker.Offset());
  const std::string size = std::to_string(walker.StopItem().Header.AllocatedSize);
  switch (walker.Stop()) {
    case CHAIN_STOP_NONE:
      break;
    case CHAIN_STOP_NO_HEADER:
      return "the item header at " + offset + " passes the end of the file (" +
             std::to_string(limit) + " bytes)";
    case CHAIN_STOP_TOO_SMALL:
      return "the item at " + offset + " has AllocatedSize " + size + ", less than an item header";
    case CHAIN_STOP_PAST_LIMIT:
      return "the item at " + offset + " (AllocatedSize " + size +
             ") passes the end of the file (" + std::to_string(limit) + " bytes)";
  }
  return std::string();
}

// Whether at is a boundary of the walked items (284, or the end of one of them); count is then
// the number of items before it.
bool IsBoundary(const std::vector<TChainItem>& walked, uint64_t at, size_t& count) {
  // The empty chain: a database without items ends right behind its header.
  if (at == HEADER_SIZE) {
    count = 0;
    return true;
  }
  // Walked items lie end to end, so their ends ascend and can be searched by halves. With ends 384
  // and 484, at = 484 gives count 2, while 450 lands on the second item and fails the equality
  // test.
  auto it = std::lower_bound(walked.begin(), walked.end(), at,
                             [](const TChainItem& i, uint64_t o) { return i.End() < o; });
  if (it == walked.end() || it->End() != at) return false;
  count = static_cast<size_t>(it - walked.begin()) + 1;
  return true;
}

}  // namespace

void TStoreScan::WalkChain() {
  const uint64_t limit = m_Image.Size();
  // Walk as far as the bytes allow, past FileSize too: which boundary ends the chain is decided
  // afterwards, and a FileSize that is too small must not hide the items behind it.
  std::vector<TChainItem> walked;
  TChainWalker walker(m_Image.Data(), limit, limit);
  for (TChainItem item; walker.Next(item);) walked.push_back(item);
  const std::string problem = DescribeStop(walker, limit);
  uint64_t end = 0;
  size_t count = 0;
  // An empty problem text doubles as the sign that the walk reached the end of the image.
  if (FindChainEnd(walked, problem.empty(), end, count)) {
    // Items walked beyond the chosen end are dropped here, as they are not part of the chain.
    walked.resize(count);
    m_Items = std::move(walked);
    m_ForwardCount = m_Items.size();
    m_State = CHAIN_COMPLETE;
    m_ChainEnd = static_cast<uint32_t>(end);
    return;
  }
  m_Items = std::move(walked);
  // Marks where the forward items stop; FindTail appends behind them without changing it, so the
  // two groups stay distinguishable.
  m_ForwardCount = m_Items.size();
  TakeBreak(walker, problem);
}

// Picks the end from the header's two witnesses and takes the farther one that falls on a walked
// boundary. If FileSize is 500 and the item LastItem names ends at 700, the end is 700; if that
// item ends at 400, 500 stays. The image's end counts just when neither fits and the walk got
// there. Expects end to be 0 on entry, since the LastItem test compares with it.
bool TStoreScan::FindChainEnd(const std::vector<TChainItem>& walked, bool reachedLimit,
                              uint64_t& end, size_t& count) const {
  const uint64_t fileSize = m_Header.FileSize;
  bool found = false;
  size_t c = 0;
  if (fileSize >= HEADER_SIZE && IsBoundary(walked, fileSize, c)) {
    end = fileSize;
    count = c;
    found = true;
  }
  const TChainItem* last = nullptr;
  for (const TChainItem& item : walked)
    if (item.Offset == m_Header.LastItem) last = &item;
  if (last && last->End() > end && IsBoundary(walked, last->End(), c)) {
    end = last->End();
    count = c;
    found = true;
  }
  if (!found && reachedLimit) {
    end = m_Image.Size();
    count = walked.size();
    found = true;
  }
  return found;
}

void TStoreScan::TakeBreak(const TChainWalker& walker, const std::string& problem) {
  const uint64_t limit = m_Image.Size();
  const uint64_t fileSize = m_Header.FileSize;
  // The walker's offset is capped at the image size, so the break never points behind the bytes.
  m_BreakOffset = static_cast<uint32_t>(std::min<uint64_t>(walker.Offset(), limit));
  m_ChainEnd = m_BreakOffset;
  m_Problem = problem;
  if (m_Problem.empty())
    m_Problem = "the chain reaches neither FileSize (" + std::to_string(fileSize) +
                ") nor the end of the item LastItem names (" + std::to_string(m_Header.LastItem) +
                ")";
  // A cut file: the item that passes the end is one the header's FileSize still covers.
  const bool cut = walker.Stop() == CHAIN_STOP_PAST_LIMIT;
  // With 1000 bytes present and FileSize 1200, an item at 900 of size 300 ends at 1200 and counts
  // as truncated; at size 400 it would end at 1300, beyond FileSize, and the chain counts as
  // broken.
  if (cut && fileSize > limit && walker.StopItem().End() <= fileSize) {
    m_State = CHAIN_TRUNCATED;
    m_BrokenItem = walker.StopItem();
  } else {
    m_State = CHAIN_BROKEN;
  }
}

void TStoreScan::FindTail() {
  // The last item ends at FileSize, or at the end of the file.
  const uint64_t limit = m_Image.Size();
  // FileSize is tried first, and the first end that yields items wins. If neither does, the chain
  // end stays at the break. The state remains CHAIN_BROKEN even when a tail is found.
  for (uint64_t end : {uint64_t{m_Header.FileSize}, limit}) {
    if (end > limit) continue;
    std::vector<TChainItem> tail =
        WalkChainBack(m_Image.Data(), limit, m_Header.LastItem, end, m_BreakOffset);
    if (tail.empty()) continue;
    m_ChainEnd = static_cast<uint32_t>(end);
    m_Items.insert(m_Items.end(), tail.begin(), tail.end());
    return;
  }
}

const TChainItem* TStoreScan::FindItem(uint32_t offset) const {
  // Needs m_Items in ascending offset order. The pointer returned leads into that vector; null
  // means no item starts exactly at offset.
  auto it = std::lower_bound(m_Items.begin(), m_Items.end(), offset,
                             [](const TChainItem& i, uint32_t o) { return i.Offset < o; });
  return it != m_Items.end() && it->Offset == offset ? &*it : nullptr;
}

void TStoreScan::ScanTypeTable() {
  const TChainItem* named = m_Header.TypeTable ? FindItem(m_Header.TypeTable) : nullptr;
  if (named && named->IsTable()) {
    m_TypeTableIndex = named - m_Items.data();
  } else {
    long only = -1;
    for (size_t i = 0; i < m_Items.size(); ++i) {
      if (!m_Items[i].IsTable()) continue;
      only = only < 0 ? static_cast<long>(i) : -2;
    }
    if (only >= 0) m_TypeTableIndex = only;
  }
  if (m_TypeTableIndex < 0) return;
  const TChainItem& table = m_Items[m_TypeTableIndex];
  // Entries that fit in the table's space, and in the shorts that types are.
  long capacity = std::min<long>((table.Header.AllocatedSize - ITEM_HEADER_SIZE) / RECORD_INFO_SIZE,
                                 MAX_TYPE_SLOTS);
  long fromHeader = m_Header.NumTypeSlots;
  long fromRealSize = -1;
  // A RealSize that is not a header plus whole entries leaves -1, which the plausibility test
  // rejects.
  if (table.Header.RealSize >= ITEM_HEADER_SIZE &&
      (table.Header.RealSize - ITEM_HEADER_SIZE) % RECORD_INFO_SIZE == 0)
    fromRealSize = (table.Header.RealSize - ITEM_HEADER_SIZE) / RECORD_INFO_SIZE;
  // A slot count is believed if it is positive, fits the table's space and is a multiple of the
  // growth step. The header's count is preferred over the one RealSize gives.
  auto plausible = [&](long n) { return n > 0 && n <= capacity && n % TYPE_TABLE_GROWTH == 0; };
  long slots;
  if (plausible(fromHeader)) {
    slots = fromHeader;
  } else if (plausible(fromRealSize)) {
    slots = fromRealSize;
    m_SlotCountNote = "NumTypeSlots " + std::to_string(fromHeader) +
                      " does not fit the table; the table's RealSize gives " +
                      std::to_string(slots);
  } else {
    // Integer division rounds down to whole growth steps: with a step of 10, a capacity of 47
    // would give 40. A table smaller than one step gives no entries.
    slots = capacity / TYPE_TABLE_GROWTH * TYPE_TABLE_GROWTH;
    m_SlotCountNote = "neither NumTypeSlots " + std::to_string(fromHeader) +
                      " nor the table's RealSize fits the table; its space holds " +
                      std::to_string(slots) + " entries";
  }
  m_Types.reserve(static_cast<size_t>(slots));
  for (long i = 0; i < slots; ++i) {
    TTypeSlot slot{static_cast<short>(i), TRecordInfo(), std::string()};
    // Stops at the first unreadable entry instead of skipping it, because FindType uses the type
    // number as the index into m_Types.
    if (!m_Image.Read(uint64_t{table.Offset} + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * i, slot.Info))
      break;
    slot.Name.assign(slot.Info.Name, strnlen(slot.Info.Name, TYPE_NAME_SIZE));
    m_Types.push_back(slot);
  }
}

const TTypeSlot* TStoreScan::FindType(short type) const {
  if (type < 0 || static_cast<size_t>(type) >= m_Types.size()) return nullptr;
  return m_Types[type].IsUsed() ? &m_Types[type] : nullptr;
}

// Tries names before numbers, so a type named "12" hides type number 12.
const TTypeSlot* TStoreScan::FindType(const std::string& text) const {
  for (const TTypeSlot& slot : m_Types)
    if (slot.IsUsed() && slot.Name == text) return &slot;
  char* rest = nullptr;
  long index = std::strtol(text.c_str(), &rest, 10);
  // An empty text must be refused explicitly, since strtol would give 0 with nothing left over and
  // so select type 0. Trailing characters, as in "12x", are refused too. The range is checked
  // before the cast to short, where 65536 could otherwise turn into 0.
  if (text.empty() || *rest != 0 || index < 0 || index >= MAX_TYPE_SLOTS) return nullptr;
  return FindType(static_cast<short>(index));
}

std::string TStoreScan::TypeLabel(short type) const {
  if (type == TYPE_HOLE) return "hole";
  if (type == TYPE_TYPE_TABLE) return "type table";
  const TTypeSlot* slot = FindType(type);
  // Covers numbers outside the table as well as entries not in use, as FindType returns null for
  // both.
  if (!slot) return std::to_string(type) + " (unregistered)";
  return slot->Name + " (" + std::to_string(type) + ")";
}

}  // namespace jxdb
