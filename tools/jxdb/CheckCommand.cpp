// jxdb check: the integrity checker over a file's bytes, and the tree checker over files of the
// tool's schema.
#include <cstdio>

#include "CheckRunner.h"
#include "Commands.h"
#include "Output.h"
#include "Schema.h"

namespace jxdb::tool {

// An image that cannot be loaded, or client offsets that cannot be worked out, end the run with
// EXIT_ERROR before any check is made. After that the exit code depends on the report alone and is
// the same for JSON and plain output.
int RunCheck(const TCheckOptions& options) {
  TFileImage image;
  std::string error;
  if (!image.Load(options.File, error)) {
    if (options.Json)
      PrintJson({{"file", options.File}, {"readable", false}, {"error", error}});
    else
      PrintError(error);
    return EXIT_ERROR;
  }
  TStoreScan scan(image);
  std::vector<unsigned> offsets;
  if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error)) {
    PrintError(error);
    return EXIT_ERROR;
  }
  TCheckReport report = CheckImage(scan, offsets, options.MaxFindings, true);
  if (options.Json) {
    nlohmann::ordered_json out;
    out["file"] = options.File;
    out["readable"] = report.Readable;
    out["clean"] = report.Findings.empty();
    out["tree_checked"] = report.TreeChecked;
    // Made an array before the loop, so that a file without findings prints an empty list;
    // otherwise the key would be missing from the output.
    out["findings"] = nlohmann::ordered_json::array();
    for (const TReportedFinding& finding : report.Findings)
      out["findings"].push_back(
          {{"offset", finding.Offset}, {"kind", finding.Kind}, {"message", finding.Message}});
    PrintJson(out);
  } else {
    for (const TReportedFinding& finding : report.Findings)
      std::printf("offset %u: %s\n", finding.Offset, finding.Message.c_str());
    if (!report.Readable)
      std::printf("%s: not a readable database\n", options.File.c_str());
    else if (report.Findings.empty())
      std::printf("%s: clean%s\n", options.File.c_str(),
                  report.TreeChecked ? " (store and tree)" : "");
    else
      std::printf("%s: %zu finding%s\n", options.File.c_str(), report.Findings.size(),
                  report.Findings.size() == 1 ? "" : "s");
  }
  // Tested before the findings: a file without a header or signature gives EXIT_ERROR even when
  // findings were listed for it, which alone would give EXIT_FINDINGS.
  if (!report.Readable) return EXIT_ERROR;
  return report.Findings.empty() ? EXIT_OK : EXIT_FINDINGS;
}

}  // namespace jxdb::tool
