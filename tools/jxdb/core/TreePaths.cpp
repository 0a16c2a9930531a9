/*
 * Turns the path arguments of commands into places in an open tree. StartTarget splits a path,
 * Resolve walks it from the root, and ResolveFolder adds the demand that a folder be there. Offset
 * 0 means the root where a walk starts, but "not found" when a lookup returns it. The int results
 * are exit codes: anything but zero ends the caller's work and is handed on unchanged.
 */
#include "core/TreePaths.h"

#include "core/ExitCodes.h"

namespace jxdb::tool {

namespace {

constexpr unsigned SMALL_GROWTH = 64 * 1024;

}  // namespace

int SplitPathArgument(const std::string& path, std::vector<std::string>& components) {
  std::string error;
  return SplitPath(path, components, error) ? EXIT_OK : Refuse(error);
}

int CheckPathArguments(const std::vector<std::string>& paths) {
  std::vector<std::string> components;
  for (const std::string& path : paths)
    if (int code = SplitPathArgument(path, components)) return code;
  return EXIT_OK;
}

int StartTarget(const std::string& path, std::vector<std::string>& components, TTarget& target) {
  if (int code = SplitPathArgument(path, components)) return code;
  // Clears what an earlier path left, so that a reused target holds no old offsets.
  target = TTarget();
  target.Shown = path.empty() ? "/" : path;
  target.IsRoot = components.empty();
  return EXIT_OK;
}

int Resolve(TToolTree& tree, const std::string& path, TTarget& target) {
  std::vector<std::string> components;
  if (int code = StartTarget(path, components, target)) return code;
  if (target.IsRoot) return EXIT_OK;
  unsigned parent = 0;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    parent = FindChildFolder(tree, parent, components[i]);
    if (!parent) return Fail("no folder '" + components[i] + "' on the way to '" + path + "'");
  }
  target.Parent = parent;
  target.Name = components.back();
  // A missing last component is no error: Folder and Item then both stay 0, and the caller
  // decides. For components a, b, c a missing a or b has already failed above.
  target.Folder = FindChildFolder(tree, parent, target.Name);
  target.Item = FindChildItem(tree, parent, target.Name);
  return EXIT_OK;
}

int ResolveFolder(TToolTree& tree, const std::string& path, unsigned& folder) {
  TTarget target;
  if (int code = Resolve(tree, path, target)) return code;
  if (target.IsRoot) {
    folder = 0;
    return EXIT_OK;
  }
  if (!target.Folder)
    return Fail(target.Item ? "'" + path + "' is an item, not a folder"
                            : "no folder '" + path + "'");
  folder = target.Folder;
  return EXIT_OK;
}

int MakeFolders(TToolTree& tree, const std::vector<std::string>& components, size_t count,
                unsigned& folder) {
  folder = 0;
  for (size_t i = 0; i < count; ++i) {
    // An item blocks the walk when no folder shares its name. Folders made for earlier components
    // are not undone here.
    if (!FindChildFolder(tree, folder, components[i]) && FindChildItem(tree, folder, components[i]))
      return Fail("'" + components[i] + "' is an item, not a folder");
    folder = tree.MakeFolder(folder, components[i]);
  }
  return EXIT_OK;
}

std::unique_ptr<TToolTree> OpenTree(const std::string& file, EOpenAccess access) {
  std::string error;
  std::unique_ptr<TToolTree> tree = TToolTree::Open(file, access, SMALL_GROWTH, error);
  if (!tree) PrintError(error);
  return tree;
}

}  // namespace jxdb::tool
