// jxdb rm: an item, or a folder (-r: with all it holds).
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

int RunRm(const TRmOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = Resolve(*tree, options.Path, target)) return code;
  const short hierarchy = tree->Hierarchy();
  if (target.IsRoot || target.Folder) {
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    const bool empty = tree->GetFirstChild(folder, hierarchy) == 0;
    if (!empty && !options.Recursive)
      return Fail("'" + target.Shown + "' is not empty (-r removes it with all it holds)");
    if (target.IsRoot && !options.Recursive) return EXIT_OK;
    tree->DeleteTree(folder, hierarchy);
    return EXIT_OK;
  }
  if (!target.Item) return Fail("no folder or item '" + target.Shown + "'");
  tree->Erase(target.Item);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_RM, "rm", "Remove an item, or a folder (-r: with all it holds)", [](CLI::App& command) {
      auto options = std::make_shared<TRmOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      command.add_flag("-r,--recursive", options->Recursive,
                       "Remove a folder with everything below");
      return [options] { return RunRm(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
