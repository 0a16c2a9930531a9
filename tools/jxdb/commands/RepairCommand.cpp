// jxdb repair: the library's repair (database/offline/Repair.h) applied to a file, with FILE.bak
// written first and the checker run over the result.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "CheckRunner.h"
#include "Schema.h"
#include "SchemaRepair.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "jxdb/database/offline/Repair.h"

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
  std::string signature;
  if (TStoreScan(image).HasHeader() && !TStoreScan(image).HasSignature())
    MendSignature(image, signature);
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature()) {
    PrintError(options.File + ": not a jxdb database (" +
               (scan.HasHeader() ? "no signature" : scan.Problem()) + "); nothing repaired");
    return EXIT_ERROR;
  }
  std::vector<unsigned> offsets;
  if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error)) return Refuse(error);
  bool toolFile = FindSchemaTypes(scan).IsPresent();
  // A type name of the tool's with a flipped bit, told by the records of that type.
  std::vector<std::string> named;
  TFileImage renamed;
  if (options.Tree && !toolFile) {
    renamed = image;
    named = MendToolTypeNames(renamed);
    toolFile = !named.empty();
  }
  if (options.Tree && !toolFile)
    return Refuse(options.File + " holds no tree of the jxdb tool: --tree rebuilds only its links");
  const TStoreScan renamedScan(named.empty() ? image : renamed);
  TRepairResult repair = RepairImage(renamedScan, options.FillGaps, toolFile && !options.Tree);
  repair.Changes.insert(repair.Changes.begin(), named.begin(), named.end());
  if (!signature.empty()) repair.Changes.insert(repair.Changes.begin(), signature);
  TSchemaRepair tree;
  if (options.Tree) {
    // The headers of the tool's records that their own bytes determine (a flipped bit in a
    // size or type), mended over the repaired chain; the store is then repaired again, so that
    // the records mended take their place in its lists and counts.
    std::vector<std::string> mended = MendToolRecordHeaders(repair.Repaired);
    if (!mended.empty()) {
      TStoreScan again(repair.Repaired);
      TRepairResult second = RepairImage(again, options.FillGaps, false);
      repair.Changes.insert(repair.Changes.end(), mended.begin(), mended.end());
      repair.Changes.insert(repair.Changes.end(), second.Changes.begin(), second.Changes.end());
      repair.Notes = second.Notes;
      repair.Repaired = std::move(second.Repaired);
    }
    // The tree is rebuilt over a sound store only: its lists are walked through the chain.
    TStoreScan repaired(repair.Repaired);
    GetClientDataOffsets(repaired, options.ClientOffsets, offsets, error);
    // Records whose checksum fails are the tree repair's to move out of the way.
    const std::vector<TReportedFinding> findings =
        CheckImage(repaired, offsets, 1000, false).Findings;
    if (std::all_of(findings.begin(), findings.end(),
                    [](const TReportedFinding& finding) { return finding.Kind == "checksum"; })) {
      // The store's note that it leaves tree links alone: here they are rebuilt.
      repair.Notes.erase(std::remove_if(repair.Notes.begin(), repair.Notes.end(),
                                        [](const std::string& note) {
                                          return note.rfind("tree links (", 0) == 0;
                                        }),
                         repair.Notes.end());
      tree = RepairToolSchema(repair.Repaired);
      repair.Changes.insert(repair.Changes.end(), tree.Changes.begin(), tree.Changes.end());
    } else {
      repair.Notes.push_back(
          "tree links: the store is not sound after its repair, so the tree "
          "was left as it is");
    }
  }
  const bool pending = !tree.Homeless.empty() || !tree.Damaged.empty();
  const bool changed = !repair.Changes.empty() || pending;
  for (const std::string& change : repair.Changes) std::printf("changed: %s\n", change.c_str());
  if (options.DryRun) {
    for (unsigned offset : tree.Homeless)
      std::printf("would put under lost+found: the %s, attached nowhere\n",
                  tree.Shown.at(offset).c_str());
    for (unsigned offset : tree.Damaged)
      std::printf("would %s: the damaged %s\n",
                  options.DropDamaged ? "free" : "move out of the way, into lost+found",
                  tree.Shown.at(offset).c_str());
  }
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
    if (pending) {
      std::vector<std::string> moved;
      FinishToolSchemaRepair(options.File, tree, options.DropDamaged, moved);
      for (const std::string& change : moved) std::printf("changed: %s\n", change.c_str());
    }
    std::printf("%s: repaired, the old file is %s\n", options.File.c_str(), backup.c_str());
  } else if (changed) {
    std::printf("%s: dry run, nothing written\n", options.File.c_str());
  }

  // The checker over the result, as it is on disk (or would be, short of what lost+found takes).
  TFileImage written;
  if (changed && !options.DryRun && pending && !written.Load(options.File, error))
    return Refuse(error);
  TStoreScan after(changed && !options.DryRun && pending ? written : repair.Repaired);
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
      auto* tree = command.add_flag(
          "--tree", options->Tree,
          "On the tool's own files: rebuild the tree links from the Parent fields, put what is "
          "attached nowhere under lost+found, move damaged records out of the way");
      command
          .add_flag("--drop-damaged", options->DropDamaged,
                    "With --tree: free damaged records instead of keeping their bytes in "
                    "lost+found")
          ->needs(tree);
      return [options] { return RunRepair(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
