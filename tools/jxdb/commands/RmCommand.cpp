// jxdb rm: items, or folders (-r: with all they hold).
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Output.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

// Handles one path and returns its code, leaving it to the caller to go on with the next.
int RemoveOne(TToolTree& tree, const std::string& path, bool recursive) {
  TTarget target;
  if (int code = Resolve(tree, path, target)) return code;
  const short hierarchy = tree.Hierarchy();
  if (target.IsRoot || target.Folder) {
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    // A first child of 0 means the folder holds nothing; such a folder goes without -r.
    const bool empty = tree.GetFirstChild(folder, hierarchy) == 0;
    if (!empty && !recursive)
      return Fail("'" + target.Shown + "' is not empty (-r removes it with all it holds)");
    // The root level cannot be removed itself, so when it is empty there is nothing to do, and no
    // "removed" line is printed.
    if (target.IsRoot && !recursive) return EXIT_OK;
    tree.DeleteTree(folder, hierarchy);
  } else if (target.Item) {
    tree.Erase(target.Item);
  } else {
    return Fail("no folder or item '" + target.Shown + "'");
  }
  if (GetVerbosity() > 0) std::printf("removed %s\n", target.Shown.c_str());
  return EXIT_OK;
}

}  // namespace

// All paths are checked before the file is opened, so a malformed one refuses the command before
// anything is removed. After that each path is resolved in the tree as the earlier removals left
// it: naming the same item twice removes it once and fails the second time, while the remaining
// paths are still handled.
int RunRm(const TRmOptions& options) {
  if (int code = CheckPathArguments(options.Paths)) return code;
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  int result = EXIT_OK;
  for (const std::string& path : options.Paths)
    result = WorseCode(result, RemoveOne(*tree, path, options.Recursive));
  return result;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_RM, "rm", "Remove items, or folders (-r: with all they hold)", [](CLI::App& command) {
      auto options = std::make_shared<TRmOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Paths, PATH_HELP)->required();
      command.add_flag("-r,--recursive", options->Recursive,
                       "Remove a folder with everything below");
      return [options] { return RunRm(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
