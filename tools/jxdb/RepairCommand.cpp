// jxdb repair: the repair of Repair.h applied to a file, with FILE.bak written first and the
// checker run over the result.
#include <unistd.h>

#include <cstdio>

#include "CheckRunner.h"
#include "Commands.h"
#include "Repair.h"
#include "Schema.h"

namespace jxdb::tool {

namespace {

// Tests for existence alone, whatever the permissions of the file; it also answers false when the
// path cannot be looked up.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// Repairs in memory, then saves the backup, then replaces the file, then checks the result. The
// exit code reflects that last check: a repair that was written still returns EXIT_FINDINGS when
// something remains.
int RunRepair(const TRepairOptions& options) {
  const std::string backup = options.File + ".bak";
  // Asked before any work is done. A dry run writes no backup, so an existing one does not stop
  // it.
  if (!options.DryRun && !options.Force && Exists(backup)) {
    PrintError(backup + " exists; remove it or repair with --force");
    return EXIT_ERROR;
  }
  TFileImage image;
  if (!image.LoadOrReport(options.File)) return EXIT_ERROR;
  std::string error;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature()) {
    PrintError(options.File + ": not a jxdb database (" +
               (scan.HasHeader() ? "no signature" : scan.Problem()) + "); nothing repaired");
    return EXIT_ERROR;
  }
  // The overrides are checked before the repair, so a mistyped one ends the command with nothing
  // written.
  std::vector<unsigned> offsets;
  if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error)) {
    PrintError(error);
    return EXIT_ERROR;
  }
  TRepairResult repair = RepairImage(scan, options.FillGaps);
  const bool changed = !repair.Changes.empty();
  for (const std::string& change : repair.Changes) std::printf("changed: %s\n", change.c_str());
  for (const std::string& note : repair.Notes) std::printf("not rebuilt: %s\n", note.c_str());
  if (!changed) std::printf("%s: nothing to change\n", options.File.c_str());

  if (changed && !options.DryRun) {
    // The backup has to succeed before the file is replaced; otherwise the old contents could be
    // lost.
    if (!CopyFile(options.File, backup, options.Force, error)) {
      PrintError(error + "; nothing repaired");
      return EXIT_ERROR;
    }
    const TFileImage& work = repair.Repaired;
    if (!WriteFileAtomically(options.File, work.Data(), work.Size(), error)) {
      PrintError(error + "; the file is unchanged");
      return EXIT_ERROR;
    }
    std::printf("%s: repaired, the old file is %s\n", options.File.c_str(), backup.c_str());
  } else if (changed) {
    std::printf("%s: dry run, nothing written\n", options.File.c_str());
  }

  // The checker over the result, as it is on disk (or would be).
  TStoreScan after(repair.Repaired);
  // Worked out again because the offsets are indexed by the types of the scanned image, and that
  // is now the repaired one.
  GetClientDataOffsets(after, options.ClientOffsets, offsets, error);
  TCheckReport report = CheckImage(after, offsets, 1000, true);
  for (const TReportedFinding& finding : report.Findings)
    std::printf("remaining: offset %u: %s\n", finding.Offset, finding.Message.c_str());
  std::printf("check after repair: %s\n",
              report.Findings.empty()
                  ? "clean"
                  : (std::to_string(report.Findings.size()) + " finding(s)").c_str());
  return report.Findings.empty() ? EXIT_OK : EXIT_FINDINGS;
}

}  // namespace jxdb::tool
