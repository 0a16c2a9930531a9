/*
 * Turns one scanned image into a report in stages, each depending on the one before. The store
 * checker's findings get a text kind, then checksum findings shared by a whole record type are
 * folded into one that suggests another client-data start. Only if no finding is left, and the
 * file has the tool's schema, are the tree and then the schema checked. The stages share the
 * report's findings list, which folding rewrites and the later ones are handed to extend.
 */
#include "CheckRunner.h"

#include <algorithm>
#include <map>

#include "Schema.h"
#include "SchemaRepair.h"
#include "ToolTree.h"
#include "jxdb/common/Crc16.h"
#include "jxdb/database/DatabaseChecker.h"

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

// Where the client data of every record of the type would begin for all their checksums to
// match: the smallest such start from 28 up to the smallest BaseSize among them, 0 when none.
unsigned FindClientDataOffset(const TStoreScan& scan, short type) {
  const char* bytes = scan.Image().Data();
  unsigned highest = UINT32_MAX;
  std::vector<const TChainItem*> records;
  for (const TChainItem& item : scan.Items())
    if (item.Header.Type == type) {
      records.push_back(&item);
      highest = std::min<unsigned>(highest, item.Header.BaseSize);
    }
  // Without records the inner loop would leave all true and the first start would be returned, so
  // the emptiness test is what yields 0. With BaseSizes 40 and 36, starts 28 to 36 are tried.
  for (unsigned start = ITEM_HEADER_SIZE; !records.empty() && start <= highest; ++start) {
    bool all = true;
    for (const TChainItem* record : records) {
      const unsigned size = record->Header.RealSize;
      // The bounds come first: a start beyond RealSize would wrap the unsigned subtraction, and a
      // record reaching past the image would be read out of bounds. Either one rules out this
      // start.
      if (size < start || record->End() > scan.Image().Size() ||
          ComputeCrc16(bytes + record->Offset + start, size - start) != record->Header.Checksum) {
        all = false;
        break;
      }
    }
    if (all) return start;
  }
  return 0;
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

}  // namespace

TCheckReport CheckImage(const TStoreScan& scan, const std::vector<unsigned>& clientDataOffsets,
                        size_t maxFindings, bool withTree) {
  TCheckReport report;
  report.Readable = scan.HasHeader() && scan.HasSignature();
  auto offsetOf = [&clientDataOffsets](short type) -> unsigned {
    return type >= 0 && static_cast<size_t>(type) < clientDataOffsets.size()
               ? clientDataOffsets[type]
               : ITEM_HEADER_SIZE;
  };
  TDatabaseChecker checker(scan.Image().Data(), scan.Image().Size(), offsetOf);
  for (const TCheckFinding& finding : checker.Run(maxFindings))
    report.Findings.push_back({finding.Offset, KindName(finding.Kind), finding.Message});
  FoldClientOffsetFindings(scan, clientDataOffsets, report.Findings);
  const bool toolFile = FindSchemaTypes(scan).IsPresent();
  // A store with findings gets no tree check, since the tree is built on the store's items and
  // lists.
  if (report.Findings.empty() && withTree && toolFile) {
    CheckToolTreeImage(scan, maxFindings, report.Findings);
    // Skipped once the tree findings have used up the limit, as CheckToolSchema is given no limit
    // of its own.
    if (report.Findings.size() < maxFindings) CheckToolSchema(scan, report.Findings);
    report.TreeChecked = true;
  }
  if (toolFile) AddToolPaths(scan, report.Findings);
  return report;
}

}  // namespace jxdb::tool
