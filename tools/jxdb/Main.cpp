// jxdb: the command-line tool. Parses the command line and runs one command.
#include <CLI/CLI.hpp>
#include <clocale>
#include <cstdlib>

#include "Commands.h"
#include "common/Exception.h"

using namespace jxdb::tool;

namespace {

// Names are bytes of the current locale's multibyte encoding; the tree database widens and
// narrows them on some paths. A locale that cannot encode everything (the C locale) would turn
// non-ASCII names into '?', so UTF-8 is used then.
void SetUpLocale() {
  std::setlocale(LC_ALL, "");
  if (MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
}

CLI::App* AddCommand(CLI::App& app, const char* name, const char* description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->fallthrough(false);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  SetUpLocale();
  CLI::App app{
      "jxdb: look inside jxdb database files, check and repair them, and keep a tree of folders "
      "and items in one.\n"
      "Exit codes: 0 success, 1 findings or a partial failure, 2 an error (unreadable file, "
      "bad arguments).",
      "jxdb"};
  app.set_version_flag("--version", "jxdb 0.1.0");
  app.require_subcommand(1, 1);

  // --- Store-level commands -------------------------------------------------------------------
  TInfoOptions info;
  CLI::App* infoCommand = AddCommand(
      app, "info",
      "Header, types, holes by size class, free space and record sizes (reads the file only)");
  infoCommand->add_option("FILE", info.File, "Database file")->required();
  infoCommand->add_option("--name", info.Name,
                          "Expected database name (read from the file when not given)");
  infoCommand->add_flag("--json", info.Json, "Machine-readable output");

  TCheckOptions check;
  CLI::App* checkCommand = AddCommand(
      app, "check",
      "Run the integrity checker (and the tree checker on the tool's own files); exit 0 clean, "
      "1 findings, 2 unreadable");
  checkCommand->add_option("FILE", check.File, "Database file")->required();
  checkCommand->add_flag("--json", check.Json, "Machine-readable output");
  checkCommand->add_option("--max-findings", check.MaxFindings, "Stop after this many findings")
      ->capture_default_str();
  checkCommand->add_option("--client-offset", check.ClientOffsets,
                           "TYPE=BYTES: where a host type's checksummed client data begins "
                           "(default 28)");

  TDumpOptions dump;
  std::string dumpOffset;
  CLI::App* dumpCommand = AddCommand(
      app, "dump", "The item chain, one line per item, with records' variable data decoded");
  dumpCommand->add_option("FILE", dump.File, "Database file")->required();
  dumpCommand->add_option("--type", dump.Type, "Only records of this type (index or name)");
  CLI::Option* offsetOption =
      dumpCommand->add_option("--offset", dumpOffset, "Only the item at this offset");
  dumpCommand->add_option("--max-bytes", dump.MaxBytes, "Bytes of each entry shown")
      ->capture_default_str();

  TRepairOptions repair;
  CLI::App* repairCommand = AddCommand(
      app, "repair",
      "Rebuild hole lists, type lists, counts, LastItem and FileSize from the item chain "
      "(the file is copied to FILE.bak first); exit 0 when clean afterwards");
  repairCommand->add_option("FILE", repair.File, "Database file")->required();
  repairCommand->add_flag("--force", repair.Force, "Overwrite an existing FILE.bak");
  repairCommand->add_flag("--fill-gaps", repair.FillGaps,
                          "Make bytes that hold no readable item free space");
  repairCommand->add_flag("--dry-run", repair.DryRun, "Report what would change, write nothing");
  repairCommand->add_option("--client-offset", repair.ClientOffsets, "TYPE=BYTES, as for check");

  TMapOptions map;
  CLI::App* mapCommand =
      AddCommand(app, "map", "Draw the file's layout as an SVG picture, coloured by item kind");
  mapCommand->add_option("FILE", map.File, "Database file")->required();
  mapCommand->add_option("--svg", map.Svg, "The picture to write")->required();
  mapCommand->add_option("--max-cells", map.MaxCells, "Cells of the picture at most")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1u << 20));

  // --- Tree commands --------------------------------------------------------------------------
  const char* pathHelp = "Path of folders, separated by / or \\";
  TMkdirOptions mkdir;
  CLI::App* mkdirCommand = AddCommand(app, "mkdir", "Make a folder and the folders above it");
  mkdirCommand->add_option("FILE", mkdir.File, "Database file (made when missing)")->required();
  mkdirCommand->add_option("PATH", mkdir.Path, pathHelp)->required();

  TPutOptions put;
  std::string putValue;
  CLI::App* putCommand =
      AddCommand(app, "put", "Store an item: VALUE, the contents of --file, or standard input");
  putCommand->add_option("FILE", put.File, "Database file (made when missing)")->required();
  putCommand->add_option("PATH", put.Path, pathHelp)->required();
  CLI::Option* valueOption = putCommand->add_option("VALUE", putValue, "The value");
  putCommand->add_option("--file", put.FromFile, "Take the value from this file");

  TGetOptions get;
  CLI::App* getCommand = AddCommand(app, "get", "Write an item's value to standard output");
  getCommand->add_option("FILE", get.File, "Database file")->required();
  getCommand->add_option("PATH", get.Path, pathHelp)->required();

  TLsOptions ls;
  CLI::App* lsCommand = AddCommand(app, "ls", "List a folder, or show the tree below it (-R)");
  lsCommand->add_option("FILE", ls.File, "Database file")->required();
  lsCommand->add_option("PATH", ls.Path, "Folder or item (default: the root level)");
  lsCommand->add_flag("-R,--recursive", ls.Recursive, "Tree view of everything below");
  lsCommand->add_option("--max-depth", ls.MaxDepth, "With -R: levels shown")
      ->check(CLI::Range(1, 1 << 20));
  lsCommand->add_flag("-l,--long", ls.Long, "Sizes, times and counts");

  TMvOptions mv;
  CLI::App* mvCommand = AddCommand(
      app, "mv",
      "Move a folder or item into a folder; a folder merges into one of the same name there");
  mvCommand->add_option("FILE", mv.File, "Database file")->required();
  mvCommand->add_option("SRC", mv.Path, "Folder or item to move")->required();
  mvCommand->add_option("DSTFOLDER", mv.Destination, "Destination folder (/ for the root level)")
      ->required();
  mvCommand->add_flag("--force", mv.Force, "Replace an item of the same name at the destination");

  TRenameOptions rename;
  CLI::App* renameCommand = AddCommand(app, "rename", "Rename a folder or item in its folder");
  renameCommand->add_option("FILE", rename.File, "Database file")->required();
  renameCommand->add_option("PATH", rename.Path, pathHelp)->required();
  renameCommand->add_option("NEWNAME", rename.NewName, "The new name")->required();

  TRmOptions rm;
  CLI::App* rmCommand =
      AddCommand(app, "rm", "Remove an item, or a folder (-r: with all it holds)");
  rmCommand->add_option("FILE", rm.File, "Database file")->required();
  rmCommand->add_option("PATH", rm.Path, pathHelp)->required();
  rmCommand->add_flag("-r,--recursive", rm.Recursive, "Remove a folder with everything below");

  TImportOptions import;
  CLI::App* importCommand =
      AddCommand(app, "import",
                 "Read a directory tree into folders and items (symbolic links are recorded, never "
                 "followed)");
  importCommand->add_option("FILE", import.File, "Database file (made when missing)")->required();
  importCommand->add_option("DIR", import.Directory, "Directory to import")
      ->required()
      ->check(CLI::ExistingDirectory);
  importCommand->add_option("--into", import.Into, "Folder that receives DIR's contents");
  importCommand
      ->add_option("--max-content", import.MaxContent,
                   "Bytes of each file's content stored (suffixes K, M, G)")
      ->transform(CLI::AsSizeValue(false))
      ->capture_default_str();
  importCommand->add_option("--exclude", import.Excludes,
                            "Leave out entries whose name matches this pattern (repeatable)");
  importCommand->add_flag("-q,--quiet", import.Quiet, "No summary");

  TExportOptions exportOptions;
  CLI::App* exportCommand =
      AddCommand(app, "export", "Write the tree back as directories and files");
  exportCommand->add_option("FILE", exportOptions.File, "Database file")->required();
  exportCommand
      ->add_option("DIR", exportOptions.Directory, "Directory to write (made when missing)")
      ->required();
  exportCommand->add_option("--from", exportOptions.From, "Folder whose contents are written");

  TDemoOptions demo;
  CLI::App* demoCommand = AddCommand(
      app, "demo",
      "Import a directory tree (this project's sources by default) into a new database, show "
      "part of it, run info and check");
  demoCommand->add_option("DIR", demo.Directory, "Directory to import");
  demoCommand->add_option("--db", demo.Database,
                          "New database file (default: one in a new temporary directory)");

  try {
    app.parse(argc, argv);
    if (offsetOption->count()) {
      char* rest = nullptr;
      unsigned long long value = std::strtoull(dumpOffset.c_str(), &rest, 0);
      if (dumpOffset.empty() || *rest || dumpOffset[0] == '-' || value > 0xFFFFFFFFull)
        throw CLI::ValidationError("--offset", "'" + dumpOffset + "' is no file offset");
      dump.Offset = static_cast<uint32_t>(value);
    }
    if (valueOption->count()) put.Value = putValue;
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? EXIT_OK : EXIT_ERROR;
  }

  try {
    if (infoCommand->parsed()) return RunInfo(info);
    if (checkCommand->parsed()) return RunCheck(check);
    if (dumpCommand->parsed()) return RunDump(dump);
    if (repairCommand->parsed()) return RunRepair(repair);
    if (mapCommand->parsed()) return RunMap(map);
    if (mkdirCommand->parsed()) return RunMkdir(mkdir);
    if (putCommand->parsed()) return RunPut(put);
    if (getCommand->parsed()) return RunGet(get);
    if (lsCommand->parsed()) return RunLs(ls);
    if (mvCommand->parsed()) return RunMv(mv);
    if (renameCommand->parsed()) return RunRename(rename);
    if (rmCommand->parsed()) return RunRm(rm);
    if (importCommand->parsed()) return RunImport(import);
    if (exportCommand->parsed()) return RunExport(exportOptions);
    if (demoCommand->parsed()) return RunDemo(demo);
  } catch (const jxdb::TException& error) {
    PrintError(std::string(error.what()) + " (message " + std::to_string(error.GetMessageId()) +
               ")");
    return EXIT_ERROR;
  } catch (const std::exception& error) {
    PrintError(error.what());
    return EXIT_ERROR;
  }
  return EXIT_ERROR;
}
