// jxdb ls: a folder's list, the tree below it (-R), or one item.
#include <iostream>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"
#include "core/TreeText.h"

namespace jxdb::tool {

int RunLs(const TLsOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_READ);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = Resolve(*tree, options.Path, target)) return code;
  TTreePrinter printer(*tree, std::cout, options.Long);
  if (target.IsRoot || target.Folder) {
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    if (options.Recursive)
      printer.PrintTree(folder, target.Shown, options.MaxDepth);
    else
      printer.PrintList(folder);
    return EXIT_OK;
  }
  if (!target.Item) return Fail("no folder or item '" + target.Shown + "'");
  printer.PrintEntry(target.Item);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_LS, "ls", "List a folder, or show the tree below it (-R)", [](CLI::App& command) {
      auto options = std::make_shared<TLsOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, "Folder or item (default: the root level)");
      command.add_flag("-R,--recursive", options->Recursive, "Tree view of everything below");
      command.add_option("--max-depth", options->MaxDepth, "With -R: levels shown")
          ->check(CLI::Range(1, 1 << 20));
      command.add_flag("-l,--long", options->Long, "Sizes, times and counts");
      return [options] { return RunLs(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
