// jxdb mkdir: folders and the folders above them.
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Output.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

// Makes each given folder path in two passes. The first checks all the arguments, before OpenTree
// with ACCESS_CREATE can make the file, so a bad path leaves nothing behind. The second splits
// each path again, since both passes reuse one components vector, and hands it to MakeFolders.
int RunMkdir(const TMkdirOptions& options) {
  if (int code = CheckPathArguments(options.Paths)) return code;
  std::vector<std::string> components;
  for (const std::string& path : options.Paths) {
    SplitPathArgument(path, components);
    if (components.empty()) return Refuse("mkdir needs a folder path");
  }
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  int result = EXIT_OK;
  for (const std::string& path : options.Paths) {
    SplitPathArgument(path, components);
    unsigned folder = 0;
    const int code = MakeFolders(*tree, components, components.size(), folder);
    if (code == EXIT_OK && GetVerbosity() > 0) std::printf("made %s\n", path.c_str());
    // A path that fails does not stop the ones after it; WorseCode carries the failure into the
    // exit code.
    result = WorseCode(result, code);
  }
  return result;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_MKDIR, "mkdir", "Make folders and the folders above them", [](CLI::App& command) {
      auto options = std::make_shared<TMkdirOptions>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command.add_option("PATH", options->Paths, PATH_HELP)->required();
      return [options] { return RunMkdir(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
