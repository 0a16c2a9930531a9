// jxdb mkdir: a folder and the folders above it.
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

int RunMkdir(const TMkdirOptions& options) {
  std::vector<std::string> components;
  if (int code = SplitPathArgument(options.Path, components)) return code;
  if (components.empty()) return Refuse("mkdir needs a folder path");
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  unsigned folder = 0;
  return MakeFolders(*tree, components, components.size(), folder);
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_MKDIR, "mkdir", "Make a folder and the folders above it", [](CLI::App& command) {
      auto options = std::make_shared<TMkdirOptions>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      return [options] { return RunMkdir(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
