#include "CheckRunner.h"

#include <algorithm>
#include <map>

#include "HostTree.h"
#include "Schema.h"
#include "SchemaRepair.h"
#include "ToolTree.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/treedatabase/TreeChecker.h"

namespace jxdb::tool {

namespace {

// The text is more than display: FoldClientOffsetFindings picks its findings by comparing with
// "checksum", so changing that word here alone would stop the folding.
const char* KindName(ECheckKind kind) {
  switch (kind) {
    case CHECK_HEADER:
      return "header";
    case CHECK_CHAIN:
      return "chain";
    case CHECK_ITEM:
      return "item";
    case CHECK_HOLE:
      return "hole";
    case CHECK_LIST:
      return "list";
    case CHECK_UNLISTED:
      return "unlisted";
    case CHECK_COUNT:
      return "count";
    case CHECK_ORDER:
      return "order";
    case CHECK_TYPE_TABLE:
      return "type table";
    case CHECK_CHECKSUM:
      return "checksum";
  }
  return "other";
}

// Every start from 28 up to the smallest BaseSize among the type's records at which the
// checksums of all of them match, ascending; empty for a type without records.
std::vector<unsigned> FindClientDataOffsets(const TStoreScan& scan, short type) {
  const char* bytes = scan.Image().Data();
  unsigned highest = UINT32_MAX;
  std::vector<const TChainItem*> records;
  for (const TChainItem& item : scan.Items())
    if (item.Header.Type == type) {
      records.push_back(&item);
      highest = std::min<unsigned>(highest, item.Header.BaseSize);
    }
  std::vector<unsigned> starts;
  for (unsigned start = ITEM_HEADER_SIZE; !records.empty() && start <= highest; ++start) {
    bool all = true;
    for (const TChainItem* record : records) {
      const unsigned size = record->Header.RealSize;
      if (size < start || record->End() > scan.Image().Size() ||
          ComputeCrc16(bytes + record->Offset + start, size - start) != record->Header.Checksum) {
        all = false;
        break;
      }
    }
    if (all) starts.push_back(start);
  }
  return starts;
}

// The smallest start at which all the type's checksums match, 0 when none.
unsigned FindClientDataOffset(const TStoreScan& scan, short type) {
  const std::vector<unsigned> starts = FindClientDataOffsets(scan, type);
  return starts.empty() ? 0 : starts.front();
}

// Whether the type has a record in the chain.
bool HasRecords(const TStoreScan& scan, short type) {
  for (const TChainItem& item : scan.Items())
    if (item.IsRecord() && item.Header.Type == type) return true;
  return false;
}

// Settles the offsets of the types whose offset is not known (see CheckImage); returns the
// types whose checksums stay unverified, and notes what it decided. starts gets the run of
// starts of each type settled.
std::vector<short> SettleUnknownOffsets(const TStoreScan& scan, const std::vector<bool>& known,
                                        std::vector<unsigned>& offsets,
                                        std::vector<std::string>& notes,
                                        std::vector<std::vector<unsigned>>& settled) {
  std::vector<short> unverified;
  for (const TTypeSlot& slot : scan.Types()) {
    const short type = static_cast<short>(slot.Index);
    if (!slot.IsUsed() || static_cast<size_t>(type) >= offsets.size() ||
        (static_cast<size_t>(type) < known.size() && known[type]) || !HasRecords(scan, type))
      continue;
    const std::vector<unsigned> starts = FindClientDataOffsets(scan, type);
    const bool oneRun = !starts.empty() && starts.back() - starts.front() == starts.size() - 1;
    const std::string label = "type " + scan.TypeLabel(type);
    if (oneRun) {
      offsets[type] = starts.back();
      settled[type] = starts;
      const std::string from = std::to_string(starts.front());
      const std::string to = std::to_string(starts.back());
      if (starts.back() != ITEM_HEADER_SIZE)
        notes.push_back(
            label + ": its client data offset is not known; every record's checksum matches " +
            (starts.size() == 1 ? "from byte " + to
                                : "from each of bytes " + from + " to " + to +
                                      " (zero bytes before the data do not change a checksum)") +
            ", so it was checked from byte " + to + " (--client-offset " + slot.Name +
            "=BYTES sets it)");
    } else {
      unverified.push_back(type);
      notes.push_back(label + ": checksums unverified: " +
                      (starts.empty() ? std::string("no start up to its BaseSize")
                                      : std::to_string(starts.size()) + " starts apart") +
                      " make every record's checksum match, and its client data offset is not "
                      "known (--client-offset " +
                      slot.Name + "=BYTES checks them)");
    }
  }
  return unverified;
}

// When every record of a type fails its checksum, the findings say nothing of the records: the
// type's client data likely begins elsewhere (another host's file). They give way to one finding
// per such type with the --client-offset to try. Types with one record keep their finding unless
// another start makes it match.
void FoldClientOffsetFindings(const TStoreScan& scan,
                              const std::vector<unsigned>& clientDataOffsets,
                              std::vector<TReportedFinding>& findings) {
  std::map<short, size_t> failing, records;
  std::map<short, uint32_t> firstFailing;
  for (const TReportedFinding& finding : findings) {
    if (finding.Kind != "checksum") continue;
    const TChainItem* item = scan.FindItem(finding.Offset);
    if (!item || !item->IsRecord()) continue;
    // The count is still zero only at a type's first failing record, whose offset is kept as the
    // place for the folded finding.
    if (!failing[item->Header.Type]++) firstFailing[item->Header.Type] = finding.Offset;
  }
  if (failing.empty()) return;
  for (const TChainItem& item : scan.Items())
    if (item.IsRecord()) ++records[item.Header.Type];
  std::map<short, std::string> folded;
  for (const auto& [type, count] : failing) {
    // One record that passes shows that the start in use fits the type, so the failures are real:
    // 3 failing of 3 may fold, 3 of 4 stay as they are.
    if (count != records[type]) continue;
    const unsigned start = FindClientDataOffset(scan, type);
    // A lone failing record that no start can explain is more likely damaged than laid out
    // differently, so its own finding stays.
    if (count < 2 && !start) continue;
    // The same choice as offsetOf in CheckImage, so the message names the byte the checksums were
    // really taken from. A negative type becomes a huge size_t and falls back to the header size
    // too.
    const unsigned used = static_cast<size_t>(type) < clientDataOffsets.size()
                              ? clientDataOffsets[type]
                              : ITEM_HEADER_SIZE;
    const TTypeSlot* slot = scan.FindType(type);
    const std::string name = slot ? slot->Name : std::to_string(type);
    std::string message = "all " + std::to_string(count) + " records of type " +
                          scan.TypeLabel(type) + " fail their checksums taken from byte " +
                          std::to_string(used) +
                          ": the type's client data may start elsewhere (a host's own layout)";
    message += start ? "; try --client-offset " + name + "=" + std::to_string(start)
                     : "; no start up to its BaseSize makes them match";
    folded[type] = message;
  }
  if (folded.empty()) return;
  std::vector<TReportedFinding> kept;
  for (TReportedFinding& finding : findings) {
    const TChainItem* item = finding.Kind == "checksum" ? scan.FindItem(finding.Offset) : nullptr;
    const auto fold = item ? folded.find(item->Header.Type) : folded.end();
    if (fold == folded.end()) {
      kept.push_back(std::move(finding));
    } else if (firstFailing[fold->first] == finding.Offset) {
      // The folded finding takes the place of the type's first checksum finding and the rest are
      // dropped, so the order of the list is kept.
      kept.push_back({finding.Offset, "client offset", fold->second});
    }
  }
  findings = std::move(kept);
}

// A file of another host: its tree, when its layout tells one (HostTree.h), is checked with the
// answers derived from it once the store is sound. starts holds the runs settled for the types
// whose offsets were not known; a known offset is the one start of its type.
void CheckHostTree(const TStoreScan& scan, const std::vector<unsigned>& offsets,
                   const std::vector<bool>* known, std::vector<std::vector<unsigned>> starts,
                   size_t maxFindings, TCheckReport& report) {
  for (size_t t = 0; t < starts.size(); ++t) {
    const short type = static_cast<short>(t);
    if (!HasRecords(scan, type)) continue;
    if (!known || (t < known->size() && (*known)[t])) starts[t] = {offsets[t]};
  }
  const THostTreeLayout layout = RecogniseHostTree(scan, starts);
  if (!layout.Suggested) return;
  if (!layout.Recognised) {
    report.Notes.push_back("tree: the tree checker did not run: " + layout.Description);
    return;
  }
  if (!report.Findings.empty()) {
    report.Notes.push_back("tree: a host's tree was recognised (" + layout.Description +
                           "), but the tree checker did not run: the store has findings");
    return;
  }
  TTreeChecker checker(scan.Image().Data(), scan.Image().Size(), HostTreeAnswers(layout));
  for (const TCheckFinding& finding : checker.Run(maxFindings))
    report.Findings.push_back({finding.Offset, "tree", finding.Message});
  report.Notes.push_back("tree: a host's tree was recognised from its records (" +
                         layout.Description + ") and checked with the tree checker");
  report.TreeChecked = true;
  report.TreeSchema = "host";
}

}  // namespace

TCheckReport CheckImage(const TStoreScan& scan, std::vector<unsigned> clientDataOffsets,
                        size_t maxFindings, bool withTree, const std::vector<bool>* known) {
  TCheckReport report;
  report.Readable = scan.HasHeader() && scan.HasSignature();
  std::vector<std::vector<unsigned>> starts(clientDataOffsets.size());
  const std::vector<short> unverified =
      known ? SettleUnknownOffsets(scan, *known, clientDataOffsets, report.Notes, starts)
            : std::vector<short>();
  auto offsetOf = [&clientDataOffsets](short type) -> unsigned {
    return type >= 0 && static_cast<size_t>(type) < clientDataOffsets.size()
               ? clientDataOffsets[type]
               : ITEM_HEADER_SIZE;
  };
  TDatabaseChecker checker(scan.Image().Data(), scan.Image().Size(), offsetOf);
  for (const TCheckFinding& finding : checker.Run(maxFindings)) {
    const TChainItem* item =
        finding.Kind == CHECK_CHECKSUM ? scan.FindItem(finding.Offset) : nullptr;
    if (item &&
        std::find(unverified.begin(), unverified.end(), item->Header.Type) != unverified.end())
      continue;  // a checksum the check cannot know the range of
    report.Findings.push_back({finding.Offset, KindName(finding.Kind), finding.Message});
  }
  FoldClientOffsetFindings(scan, clientDataOffsets, report.Findings);
  const bool toolFile = FindSchemaTypes(scan).IsPresent();
  if (report.Findings.empty() && withTree && toolFile) {
    CheckToolTreeImage(scan, maxFindings, report.Findings);
    if (report.Findings.size() < maxFindings) CheckToolSchema(scan, report.Findings);
    report.TreeChecked = true;
    report.TreeSchema = "tool";
  }
  if (withTree && !toolFile)
    CheckHostTree(scan, clientDataOffsets, known, starts, maxFindings, report);
  if (toolFile) AddToolPaths(scan, report.Findings);
  return report;
}

}  // namespace jxdb::tool
