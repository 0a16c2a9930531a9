// jxdb check: the integrity checker over a file's bytes, and the tree checker over files of the
// tool's schema and over other hosts' trees that their records' layout tells.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "CheckRunner.h"
#include "Schema.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/Output.h"

namespace jxdb::tool {

// Runs the checkers over a snapshot of the file and reports the result as one JSON object or as
// lines of text. The snapshot is scanned, the client-data offsets are settled from the scan and
// the command line, and CheckImage turns both into a report. Whether a writer has the file open
// and whether a log is pending are asked of the file itself and only add to the output. The exit
// code follows from the report alone.
int RunCheck(const TCheckOptions& options) {
  TFileImage image;
  std::string error;
  if (!LoadSnapshotImage(options.File, image, error)) {
    // This object has only these three keys, so a JSON reader must look at "readable" before the
    // others.
    if (options.Json)
      PrintJson({{"file", options.File}, {"readable", false}, {"error", error}});
    else
      PrintError(error);
    return EXIT_ERROR;
  }
  TStoreScan scan(image);
  std::vector<unsigned> offsets;
  std::vector<bool> known;
  // Offsets and known are filled together and go on to CheckImage as a pair; an unusable
  // --client-offset ends the command before any check runs.
  if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error, &known))
    return Refuse(error);
  TCheckReport report = CheckImage(scan, offsets, options.MaxFindings, true, &known);
  // Findings in a file that a writer holds may be its change in progress, not damage.
  const bool inUse = !report.Findings.empty() && IsOpenForWritingElsewhere(options.File);
  // A commit a journaled writer left complete in its log: the file is not yet what it holds.
  const bool pendingLog = HasPendingLog(options.File);
  if (options.Json) {
    nlohmann::ordered_json out;
    out["file"] = options.File;
    out["readable"] = report.Readable;
    out["clean"] = report.Findings.empty();
    out["tree_checked"] = report.TreeChecked;
    // The key is written either way, null when no tree was checked, so readers need not test for
    // its presence.
    if (report.TreeChecked)
      out["tree_schema"] = report.TreeSchema;
    else
      out["tree_schema"] = nullptr;
    out["in_use_by_writer"] = inUse;
    out["pending_log"] = pendingLog;
    out["notes"] = report.Notes;
    // Set as an array first: without it, a report with no findings would print null instead of [].
    out["findings"] = nlohmann::ordered_json::array();
    for (const TReportedFinding& finding : report.Findings)
      out["findings"].push_back(
          {{"offset", finding.Offset}, {"kind", finding.Kind}, {"message", finding.Message}});
    PrintJson(out);
  } else {
    for (const std::string& note : report.Notes) std::printf("note: %s\n", note.c_str());
    for (const TReportedFinding& finding : report.Findings)
      std::printf("offset %u: %s\n", finding.Offset, finding.Message.c_str());
    // Unreadable is tested before the empty list, so a file that could not be read is not called
    // clean for having no findings.
    if (!report.Readable)
      std::printf("%s: not a readable database\n", options.File.c_str());
    else if (report.Findings.empty())
      std::printf("%s: clean%s\n", options.File.c_str(),
                  report.TreeChecked ? " (store and tree)" : "");
    else
      std::printf("%s: %zu finding%s\n", options.File.c_str(), report.Findings.size(),
                  report.Findings.size() == 1 ? "" : "s");
    if (pendingLog)
      std::printf(
          "%s: a commit is pending in %s-log (a journaled writer stopped during a "
          "commit); the next open for writing, or jxdb repair, completes it\n",
          options.File.c_str(), options.File.c_str());
    if (inUse)
      std::printf(
          "%s: in use by a writer (open for writing elsewhere): the findings may be a "
          "change in progress; check again once the writer has closed it, and do not "
          "repair it while it is open\n",
          options.File.c_str());
  }
  // Readable comes first here too. A readable file with 0 findings gives EXIT_OK and one with 3
  // gives EXIT_FINDINGS; a pending log alone does not change the code.
  if (!report.Readable) return EXIT_ERROR;
  return report.Findings.empty() ? EXIT_OK : EXIT_FINDINGS;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_CHECK, "check",
    "Run the integrity checker (and the tree checker on the tool's own files and on trees "
    "recognised in other hosts' files); exit 0 clean, 1 findings, 2 unreadable",
    [](CLI::App& command) {
      auto options = std::make_shared<TCheckOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_flag("--json", options->Json, "Machine-readable output");
      // The default shown in the help is taken from the field's initial value, 1000, so the two
      // cannot drift apart.
      command.add_option("--max-findings", options->MaxFindings, "Stop after this many findings")
          ->capture_default_str();
      command.add_option("--client-offset", options->ClientOffsets,
                         "TYPE=BYTES: where a host type's checksummed client data begins "
                         "(default 28)");
      return [options] { return RunCheck(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
