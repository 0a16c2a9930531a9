// jxdb repair: the library's repair (database/Repair.h) applied to a file, with FILE.bak written
// first and the checker run over the result.
#include <cstdio>
#include <memory>

#include "CheckRunner.h"
#include "Schema.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "jxdb/database/Repair.h"

namespace jxdb::tool {

int RunRepair(const TRepairOptions& options) {
  const std::string backup = options.File + ".bak";
  if (!options.DryRun && !options.Force && FileExists(backup)) {
    PrintError(backup + " exists; remove it or repair with --force");
    return EXIT_ERROR;
  }
  // The writer would go on with its own view of the old file, and its change in progress is
  // no damage: a file in use is left alone.
  if (IsOpenForWritingElsewhere(options.File)) {
    PrintError(options.File +
               " is in use by a writer (open for writing elsewhere); nothing "
               "repaired: run check again once the writer has closed it");
    return EXIT_ERROR;
  }
  // A commit left complete in the log is completed first (an incomplete log is discarded),
  // as the next writable open would: the file is then whole, and may need nothing else.
  if (HasPendingLog(options.File)) {
    if (options.DryRun) {
      std::printf("%s: a commit is pending in its log; repair would complete it\n",
                  options.File.c_str());
    } else {
      bool completed = false;
      std::string reason;
      if (!RecoverPendingLog(options.File, completed, reason)) return Refuse(reason);
      std::printf("%s: completed the commit pending in its log\n", options.File.c_str());
    }
  }
  TFileImage image;
  if (!LoadImage(options.File, image)) return EXIT_ERROR;
  std::string error;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature()) {
    PrintError(options.File + ": not a jxdb database (" +
               (scan.HasHeader() ? "no signature" : scan.Problem()) + "); nothing repaired");
    return EXIT_ERROR;
  }
  std::vector<unsigned> offsets;
  if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error)) return Refuse(error);
  TRepairResult repair = RepairImage(scan, options.FillGaps, FindSchemaTypes(scan).IsPresent());
  const bool changed = !repair.Changes.empty();
  for (const std::string& change : repair.Changes) std::printf("changed: %s\n", change.c_str());
  for (const std::string& note : repair.Notes) std::printf("not rebuilt: %s\n", note.c_str());
  if (!changed) std::printf("%s: nothing to change\n", options.File.c_str());

  if (changed && !options.DryRun) {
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

namespace {

const TRegisterCommand REGISTER{
    ORDER_REPAIR, "repair",
    "Rebuild hole lists, type lists, counts, LastItem and FileSize from the item chain "
    "(the file is copied to FILE.bak first); exit 0 when clean afterwards",
    [](CLI::App& command) {
      auto options = std::make_shared<TRepairOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_flag("--force", options->Force, "Overwrite an existing FILE.bak");
      command.add_flag("--fill-gaps", options->FillGaps,
                       "Make bytes that hold no readable item free space");
      command.add_flag("--dry-run", options->DryRun, "Report what would change, write nothing");
      command.add_option("--client-offset", options->ClientOffsets, "TYPE=BYTES, as for check");
      return [options] { return RunRepair(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
