// jxdb rename: a folder or item gets a new name in its folder.
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

// The new name is checked before the file is opened. The target is then resolved and renamed under
// the parent it already has, so nothing moves between folders.
int RunRename(const TRenameOptions& options) {
  if (!IsValidName(options.NewName))
    return Refuse("'" + options.NewName + "' is not a name (no separators, not . or ..)");
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = Resolve(*tree, options.Path, target)) return code;
  if (target.IsRoot) return Fail("the root level has no name");
  // Offset 0 means no record, so a zero here says that the path names neither a folder nor an
  // item.
  unsigned offset = target.Folder ? target.Folder : target.Item;
  if (!offset) return Fail("no folder or item '" + target.Shown + "'");
  const unsigned folder = FindChildFolder(*tree, target.Parent, options.NewName);
  const unsigned item = FindChildItem(*tree, target.Parent, options.NewName);
  // Folders and items share one set of names within a folder, so both kinds are searched. A hit at
  // the target's own offset is no conflict, which lets a record be renamed to the name it has.
  if ((folder && folder != offset) || (item && item != offset))
    return Fail("'" + options.NewName + "' exists already beside '" + target.Shown + "'");
  tree->RenameItem(&offset, TString<char>(options.NewName.c_str()));
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_RENAME, "rename", "Rename a folder or item in its folder", [](CLI::App& command) {
      auto options = std::make_shared<TRenameOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      command.add_option("NEWNAME", options->NewName, "The new name")->required();
      return [options] { return RunRename(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
