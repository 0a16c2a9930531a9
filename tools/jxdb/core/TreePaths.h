// Paths of the tree commands: what a path names in a file of the tool's schema, and the folders
// of a path made where missing. Within one folder the tool keeps a folder and an item from
// sharing a name, so a path names one record. Each function that can fail prints why and
// returns the exit code that calls for (ExitCodes.h): EXIT_ERROR for a path that is no path,
// EXIT_FINDINGS for one that the file's contents do not let through; EXIT_OK otherwise.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ToolTree.h"

namespace jxdb::tool {

// What a path names: the folder holding its last component, and the folder or item of that
// name there (0 when missing). The root level is parent 0 with IsRoot set.
struct TTarget {
  bool IsRoot = false;
  unsigned Parent = 0;
  unsigned Folder = 0;
  unsigned Item = 0;
  std::string Name;
  std::string Shown;  // the path as the user gave it
};

// The folder of that name in parent's list (0: root level), 0 when none.
inline unsigned FindChildFolder(TToolTree& tree, unsigned parent, const std::string& name) {
  return tree.FindFolder(name.c_str(), parent, tree.Hierarchy(), 0);
}
// The item of that name in parent's list (the one attached last), 0 when none.
inline unsigned FindChildItem(TToolTree& tree, unsigned parent, const std::string& name) {
  return tree.FindItem(name.c_str(), parent, tree.Hierarchy());
}

// The worse of two exit codes.
inline int WorseCode(int left, int right) { return left > right ? left : right; }
// SplitPathArgument of each path, so that a command taking several refuses a bad one before
// any work.
int CheckPathArguments(const std::vector<std::string>& paths);

// SplitPath (ToolTree.h); a "." or ".." component is a bad argument.
int SplitPathArgument(const std::string& path, std::vector<std::string>& components);
// The start of a resolution: path split into components, target reset to name it as given, and
// IsRoot set when it has no component.
int StartTarget(const std::string& path, std::vector<std::string>& components, TTarget& target);
// What path names; a folder missing on the way names nothing.
int Resolve(TToolTree& tree, const std::string& path, TTarget& target);
// The folder path names (0 for the root level).
int ResolveFolder(TToolTree& tree, const std::string& path, unsigned& folder);
// The folders of the first count components, made where missing; folder is the innermost (0
// for none). An item standing in the way fails. May allocate.
int MakeFolders(TToolTree& tree, const std::vector<std::string>& components, size_t count,
                unsigned& folder);
// TToolTree::Open with the tree commands' growth step, printing the reason when it refuses.
std::unique_ptr<TToolTree> OpenTree(const std::string& file, EOpenAccess access);

}  // namespace jxdb::tool
