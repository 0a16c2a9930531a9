// TToolTree: the library's ready-made tree (TFolderTree, the tool's schema) as the tree commands
// open it: an existing file is checked before any tree call runs on it.
//
// Names are byte strings, compared as the tree database compares them (MbsICompare, letter case
// ignored). Lookups read the stored names directly, so a name is never narrowed or widened on
// its way in or out.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Schema.h"
#include "core/Files.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::tool {

// Folder levels that ls --json descends at most: it recurses, and deeper trees would exhaust the
// stack. ls -R, find, import and export keep their own stack and have no such limit.
constexpr int MAX_TREE_DEPTH = 1000;

enum EOpenAccess {
  ACCESS_READ,    // the file must exist; opened read-only
  ACCESS_WRITE,   // the file must exist
  ACCESS_CREATE,  // the file is created with the schema when it is missing
  // As ACCESS_CREATE, except that a missing file is made whole or not at all: unnamed and without
  // the journal, written in the base mode, and named only by Publish once the command is done
  // (TUnnamedFile). Where the system cannot make an unnamed file, where a log lies where the
  // file's would (FILE-log), or where path is a link without a target, it is made as
  // ACCESS_CREATE makes it.
  ACCESS_CREATE_AT_END
};

// The tool's schema: the library's ready-made tree's.
inline TTreeSchema ToolSchema() { return TFolderTree::MakeSchema(); }

// What a tree made in a new unnamed file holds before its database: the file, which the
// database opens through its storage, made first and closed last.
struct TUnnamedPart {
  std::unique_ptr<TUnnamedFile> Unnamed;
};

class TToolTree : private TUnnamedPart, public TFolderTree {
 public:
  // Opens path for the tree commands. An existing file is checked first (store and tree) and
  // refused when damaged or when it holds types but not the tool's; a new one is made with the
  // name DEFAULT_DATABASE_NAME and initial size growStep. Returns null, with the reason in error,
  // on refusal. Raises what the TDatabase constructor and RegisterType raise.
  static std::unique_ptr<TToolTree> Open(const std::string& path, EOpenAccess access,
                                         unsigned growStep, std::string& error);

  // Whether this is a new file that has no name yet (ACCESS_CREATE_AT_END): none of it lasts
  // until Publish.
  bool IsUnnamed() const { return Unnamed != nullptr; }
  // The end of a command that writes, after its last commit: a new unnamed file is closed (its
  // closed mark set), synced and named, never in the place of a file that took its name
  // meanwhile; nothing for any other file. False, with the reason in error, when the new file
  // could not be named: it vanishes as the tree goes. Raises what Close raises.
  bool Publish(std::string& error);

  short Hierarchy() const { return GetHierarchy(); }
  short ItemType() const { return GetItemType(); }

 private:
  TToolTree(const std::string& path, const std::string& name, int mode, unsigned growStep);
  // A new tree in the unnamed file, in the base mode.
  TToolTree(std::unique_ptr<TUnnamedFile> unnamed, const std::string& name, unsigned growStep);

  // A read-only tree holds the reader lock while it is open (core/Files.h).
  std::unique_ptr<TReadLock> m_ReadLock;
};

// The components of a path: separated by slashes or backslashes, empty ones dropped. False, with
// the reason in error, for a component "." or "..".
bool SplitPath(const std::string& path, std::vector<std::string>& components, std::string& error);
// Whether name is usable as one component: not empty, no separator, not "." or "..".
inline bool IsValidName(const std::string& name) { return TFolderTree::IsValidName(name); }

// The current time in nanoseconds since 1970 UTC.
int64_t NowNanoseconds();

// The tree checker over the scanned bytes of a file of the tool's schema. Adds its findings.
void CheckToolTreeImage(const TStoreScan& scan, size_t maxFindings,
                        std::vector<TReportedFinding>& findings);

}  // namespace jxdb::tool
