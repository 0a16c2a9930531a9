// jxdb get: an item's value on standard output.
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

int RunGet(const TGetOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_READ);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = Resolve(*tree, options.Path, target)) return code;
  if (!target.Item)
    return Fail(target.Folder || target.IsRoot ? "'" + target.Shown + "' is a folder (see jxdb ls)"
                                               : "no item '" + target.Shown + "'");
  const TItemFields fields = tree->GetItemFields(target.Item);
  const std::string value = tree->GetItemValue(target.Item);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fflush(stdout);
  if (fields.Kind == ITEM_KIND_VALUE && fields.Size > static_cast<int64_t>(value.size()))
    PrintError("'" + target.Shown + "': only the first " + std::to_string(value.size()) + " of " +
               std::to_string(fields.Size) + " bytes were stored");
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_GET, "get", "Write an item's value to standard output", [](CLI::App& command) {
      auto options = std::make_shared<TGetOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      return [options] { return RunGet(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
