// The commands of the jxdb tool, one file each in this folder, where each registers itself
// (core/CommandRegistry.h). Each takes its parsed options, writes its results to standard output
// and its errors to standard error, and returns the process's exit code under the one policy of
// core/ExitCodes.h. The Run functions are declared here for commands that run others (demo).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ExitCodes.h"

namespace jxdb::tool {

// The help text of a PATH argument.
constexpr const char PATH_HELP[] = "Path of folders, separated by / or \\";

// --- Store-level commands, for any database file ---------------------------------------------

// Where records of a host type begin their checksummed client data, "TYPE=BYTES" with a type
// index or name; types not named use the tool's own schema when the file has it, else 28.
typedef std::vector<std::string> TClientOffsets;

struct TInfoOptions {
  std::string File;
  std::string Name;  // when given, the file's database name must be this
  bool Json = false;
};
int RunInfo(const TInfoOptions& options);

struct TCheckOptions {
  std::string File;
  bool Json = false;
  size_t MaxFindings = 1000;
  TClientOffsets ClientOffsets;
};
int RunCheck(const TCheckOptions& options);

struct TDumpOptions {
  std::string File;
  std::string Type;                // only records of this type (index or name)
  std::optional<uint32_t> Offset;  // only the item at this offset
  unsigned MaxBytes = 64;          // bytes of an entry's data shown
  // --text: the tree in its text form (core/TextForm.h) in place of the item chain.
  bool Text = false;
  std::string Output;  // with Text: the file written (through a temporary); "" or "-": stdout
  bool Check = false;  // with Text: check the whole file first
  bool IgnoreDamage = false;  // with Text: salvage, as export does
};
int RunDump(const TDumpOptions& options);
// dump --text.
int RunDumpText(const TDumpOptions& options);

struct TRepairOptions {
  std::string File;
  bool Force = false;        // overwrite FILE.bak
  bool FillGaps = false;     // turn bytes that hold no readable item into free space
  bool DryRun = false;       // report what would change, write nothing
  bool Tree = false;         // rebuild the tree links of the tool's schema too
  bool DropDamaged = false;  // with Tree: free damaged records instead of keeping their bytes
  TClientOffsets ClientOffsets;
};
int RunRepair(const TRepairOptions& options);

struct TMapOptions {
  std::string File;
  std::string Svg;
  unsigned MaxCells = 4096;
};
int RunMap(const TMapOptions& options);

// --- Tree commands, on files with the tool's own schema --------------------------------------

struct TTreeOptions {
  std::string File;
  std::string Path;
};

// Commands that take several paths run them in order, each as if alone, and exit with the worst
// code (ExitCodes.h); a path that is no path stops the command before any work.
struct TPathsOptions {
  std::string File;
  std::vector<std::string> Paths;
};

struct TMkdirOptions : TPathsOptions {};
int RunMkdir(const TMkdirOptions& options);

struct TPutOptions : TTreeOptions {
  std::optional<std::string> Value;    // the value; else --file, else standard input
  std::vector<std::string> FromFiles;  // several: PATH is a folder, each stored by its name
};
int RunPut(const TPutOptions& options);

struct TGetOptions : TPathsOptions {
  bool Check = false;         // check the whole file first, not only what the walk reaches
  bool IgnoreDamage = false;  // salvage: skip damaged records, report them, exit 1
};
int RunGet(const TGetOptions& options);

struct TLsOptions : TTreeOptions {
  bool Recursive = false;
  int MaxDepth = -1;          // with Recursive: levels shown below PATH, -1 for all
  bool Long = false;          // sizes and modification times
  bool Json = false;          // one JSON object instead of text
  bool Check = false;         // check the whole file first, not only what the walk reaches
  bool IgnoreDamage = false;  // salvage: skip damaged records, report them, exit 1
};
int RunLs(const TLsOptions& options);

struct TFindOptions : TTreeOptions {
  std::string Name;     // a glob pattern matched without regard to letter case; empty: everything
  bool Check = false;   // check the whole file first, not only what the walk reaches
  std::string Type;     // kinds, as letters (f d l h p c b s), any of which matches; empty: all
  std::string Size;     // [+-]N[KMG]: more than, fewer than, or exactly N bytes; empty: any
  std::string Newer;    // a file on disk or a time (YYYY-MM-DD[THH:MM[:SS]]): modified after it
  std::string MTime;    // [+-]N: modified more than, less than, or N whole days ago
  bool Print0 = false;  // paths as stored, each ended by a NUL, in place of escaped lines
};
int RunFind(const TFindOptions& options);

struct TMvOptions : TTreeOptions {
  std::string Destination;
  bool Force = false;  // an item replaces an item of its name at the destination
};
int RunMv(const TMvOptions& options);

struct TRenameOptions : TTreeOptions {
  std::string NewName;
};
int RunRename(const TRenameOptions& options);

struct TRmOptions : TPathsOptions {
  bool Recursive = false;
};
int RunRm(const TRmOptions& options);

struct TImportOptions {
  std::string File;
  std::string Directory;
  std::string Into;                   // the folder that receives DIR's contents; root if empty
  uint64_t MaxContent = UINT64_MAX;   // bytes of a file's content stored
  std::vector<std::string> Excludes;  // names (glob patterns) left out, at any depth
  bool Update = false;                // skip files the stored items match
  bool Delete = false;                // remove entries the directory no longer holds
};
int RunImport(const TImportOptions& options);

struct TExportOptions {
  std::string File;
  std::string Directory;
  std::string From;           // the folder whose contents are written; root if empty
  bool Overwrite = false;     // replace existing files and links
  bool Check = false;         // check the whole file first, not only what the walk reaches
  bool IgnoreDamage = false;  // salvage: skip damaged records, report them, exit 1
};
int RunExport(const TExportOptions& options);

struct TLoadOptions {
  std::string File;    // the new database
  std::string Text;    // the text form to read; "" or "-": standard input
  bool Force = false;  // replace an existing database file
};
int RunLoad(const TLoadOptions& options);

struct TDiffOptions {
  std::string A, B;          // each a directory, a database file, or FILE:PATH
  bool Json = false;         // one JSON array of changes
  bool ContentOnly = false;  // kinds and contents only, no modes or times
  bool FolderTimes = false;  // folders whose times differ are changes too
};
int RunDiff(const TDiffOptions& options);

struct TDemoOptions {
  std::string Directory;  // the tree to import; the project's source tree when empty
  std::string Database;   // the new database file; one in a new temporary directory when empty
  bool Keep = false;      // keep the temporary directory (it is removed at the end otherwise)
};
int RunDemo(const TDemoOptions& options);

}  // namespace jxdb::tool
