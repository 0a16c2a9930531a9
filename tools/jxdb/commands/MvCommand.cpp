// jxdb mv: a folder or item into another folder (a folder merges into one of its name there),
// or to a new path, renamed on the way.
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

// Refuses the impossible cases before Move2, so a failed call leaves the tree unchanged. --force
// has no effect on a folder.
int MoveFolder(TToolTree& tree, const TMvOptions& options, const TTarget& source,
               unsigned destination) {
  const short hierarchy = tree.Hierarchy();
  // Climbs from the destination to the root level, whose offset 0 ends the loop. Moving a into
  // a/b/c visits c, b and then a, which is the source. The walk starts at the destination itself,
  // so moving a folder into itself is caught as well.
  for (unsigned at = destination; at; at = tree.GetItemParent(at, hierarchy, 0))
    if (at == source.Folder) return Fail("cannot move '" + source.Shown + "' into itself");
  if (FindChildItem(tree, destination, source.Name))
    return Fail("'" + options.Destination + "' holds an item named '" + source.Name + "'");
  // Looked up before the move, because afterwards the source itself could be found under that
  // name. It equals the source when the folder is already in the destination; nothing is merged
  // then, and no message is printed.
  const unsigned namesake = FindChildFolder(tree, destination, source.Name);
  tree.Move2(source.Folder, destination, hierarchy);
  if (namesake && namesake != source.Folder)
    std::printf("merged '%s' into the folder of that name in '%s'\n", source.Shown.c_str(),
                options.Destination.empty() ? "/" : options.Destination.c_str());
  return EXIT_OK;
}

int MoveItem(TToolTree& tree, const TMvOptions& options, const TTarget& source,
             unsigned destination) {
  // A folder of that name blocks the move even with --force, which replaces items only.
  if (FindChildFolder(tree, destination, source.Name))
    return Fail("'" + options.Destination + "' holds a folder named '" + source.Name + "'");
  const unsigned existing = FindChildItem(tree, destination, source.Name);
  // When the item already lies in the destination, the lookup finds the source itself, which must
  // be neither refused nor erased.
  if (existing && existing != source.Item) {
    if (!options.Force)
      return Fail("'" + options.Destination + "' holds an item named '" + source.Name +
                  "' (--force replaces it)");
    tree.Erase(existing);
  }
  tree.Move2(source.Item, destination, tree.Hierarchy());
  return EXIT_OK;
}

// A name for the record, free in both folders, that it carries between its two places.
std::string PassingName(TToolTree& tree, unsigned from, unsigned to, unsigned offset) {
  // Counts up until neither folder has a folder or item of the name: for offset 4096 it tries
  // .jxdb-mv-4096-0, then .jxdb-mv-4096-1. The offset keeps the names of different records apart.
  for (unsigned n = 0;; ++n) {
    const std::string name = ".jxdb-mv-" + std::to_string(offset) + "-" + std::to_string(n);
    bool taken = false;
    for (unsigned folder : {from, to})
      taken = taken || FindChildFolder(tree, folder, name) || FindChildItem(tree, folder, name);
    if (!taken) return name;
  }
}

// Moves the source into the folder destination under newName: renamed to a name free in both
// folders first, so that it neither meets a namesake where it is nor merges where it goes.
int MoveRenamed(TToolTree& tree, const TMvOptions& options, const TTarget& source,
                unsigned destination, const std::string& newName, unsigned existingItem) {
  // Like the other refusals, this comes before the first change to the tree.
  if (!IsValidName(newName)) return Fail("'" + newName + "' is not a name");
  // Only an identical stored name counts as being there already. If the lookup finds the source
  // under another spelling, the rename goes ahead and changes the spelling.
  if (existingItem && existingItem == source.Item && tree.GetName(source.Item) == newName)
    return Fail("'" + source.Shown + "' is there already");
  const short hierarchy = tree.Hierarchy();
  unsigned offset = source.Folder ? source.Folder : source.Item;
  if (source.Folder) {
    for (unsigned at = destination; at; at = tree.GetItemParent(at, hierarchy, 0))
      if (at == source.Folder) return Fail("cannot move '" + source.Shown + "' into itself");
    // Only items need checking here: RunMv calls this function only when the destination path
    // names no folder.
    if (existingItem)
      return Fail("an item '" + options.Destination + "' is there; a folder cannot replace it");
  } else if (existingItem && existingItem != source.Item) {
    if (!options.Force)
      return Fail("an item '" + options.Destination + "' is there (--force replaces it)");
    tree.Erase(existingItem);
  }
  // RenameItem takes the offset by pointer and may change it, so the steps after it must use
  // offset and no longer source.Folder or source.Item.
  tree.RenameItem(&offset, PassingName(tree, source.Parent, destination, offset));  // may move
  tree.Move2(offset, destination, hierarchy);
  tree.RenameItem(&offset, newName);
  return EXIT_OK;
}

}  // namespace

// The destination decides the mode. With a folder b, moving a/x to b gives b/x under the old name;
// moving it to b/y, where no folder y exists, goes through MoveRenamed and gives b/y.
int RunMv(const TMvOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget source;
  if (int code = Resolve(*tree, options.Path, source)) return code;
  if (source.IsRoot) return Fail("the root level cannot be moved");
  TTarget target;
  // A destination that does not exist passes this check: target then holds its parent folder and
  // last name, which MoveRenamed needs.
  if (int code = Resolve(*tree, options.Destination, target)) return code;
  if (!target.IsRoot && !target.Folder) {
    // No folder there: a new path, whose last component is the new name.
    if (!source.Folder && !source.Item) return Fail("no folder or item '" + source.Shown + "'");
    // target.Item is nonzero when an item already has the destination path, and MoveRenamed then
    // decides between refusing and replacing.
    return MoveRenamed(*tree, options, source, target.Parent, target.Name, target.Item);
  }
  const unsigned destination = target.IsRoot ? 0 : target.Folder;
  if (source.Folder) return MoveFolder(*tree, options, source, destination);
  // For an existing destination folder, a missing source is reported only here, after the folder
  // case.
  if (!source.Item) return Fail("no folder or item '" + source.Shown + "'");
  return MoveItem(*tree, options, source, destination);
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_MV, "mv",
    "Move a folder or item into a folder (a folder merges into one of the same name there), or "
    "to a new path in an existing folder, renamed on the way",
    [](CLI::App& command) {
      // The closure returned below shares these options, because parsing fills them after this
      // lambda has returned.
      auto options = std::make_shared<TMvOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("SRC", options->Path, "Folder or item to move")->required();
      command
          .add_option("DEST", options->Destination,
                      "Destination folder (/ for the root level), or a path whose folder exists: "
                      "the source moves there under the path's last name")
          ->required();
      command.add_flag("--force", options->Force,
                       "Replace an item of the same name at the destination");
      return [options] { return RunMv(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
