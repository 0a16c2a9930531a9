#include "CheckRunner.h"

#include "Schema.h"
#include "ToolTree.h"
#include "jxdb/database/DatabaseChecker.h"

namespace jxdb::tool {

namespace {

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
  if (!report.Findings.empty() || !withTree || !FindSchemaTypes(scan).IsPresent()) return report;
  CheckToolTreeImage(scan, maxFindings, report.Findings);
  report.TreeChecked = true;
  return report;
}

}  // namespace jxdb::tool
