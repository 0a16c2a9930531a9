// jxdb mv: a folder or item into another folder; a folder merges into one of its name there.
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

// Moves one folder or item below another folder. RunMv resolves source and destination to offsets,
// with 0 for the root level, and hands over to MoveFolder or MoveItem. Both look for name clashes
// first and call Move2 last, so a refused move leaves the tree unchanged.
int MoveFolder(TToolTree& tree, const TMvOptions& options, const TTarget& source,
               unsigned destination) {
  const short hierarchy = tree.Hierarchy();
  // Climbs from the destination to the root level. Moving a into a/b/c visits c, b and then a, and
  // is refused because the folder would end up below itself.
  for (unsigned at = destination; at; at = tree.GetItemParent(at, hierarchy, 0))
    if (at == source.Folder) return Fail("cannot move '" + source.Shown + "' into itself");
  if (FindChildItem(tree, destination, source.Name))
    return Fail("'" + options.Destination + "' holds an item named '" + source.Name + "'");
  // Has to be looked up before the move, since afterwards the name would be found at the
  // destination in any case.
  const unsigned namesake = FindChildFolder(tree, destination, source.Name);
  tree.Move2(source.Folder, destination, hierarchy);
  // A folder moved to where it already is finds itself as the namesake, which is no merge.
  if (namesake && namesake != source.Folder)
    std::printf("merged '%s' into the folder of that name in '%s'\n", source.Shown.c_str(),
                options.Destination.empty() ? "/" : options.Destination.c_str());
  return EXIT_OK;
}

int MoveItem(TToolTree& tree, const TMvOptions& options, const TTarget& source,
             unsigned destination) {
  if (FindChildFolder(tree, destination, source.Name))
    return Fail("'" + options.Destination + "' holds a folder named '" + source.Name + "'");
  const unsigned existing = FindChildItem(tree, destination, source.Name);
  // An item already in the destination finds itself here. Without the second test, --force would
  // erase the very item to be moved.
  if (existing && existing != source.Item) {
    if (!options.Force)
      return Fail("'" + options.Destination + "' holds an item named '" + source.Name +
                  "' (--force replaces it)");
    // Frees the name before the move puts the source there.
    tree.Erase(existing);
  }
  tree.Move2(source.Item, destination, tree.Hierarchy());
  return EXIT_OK;
}

}  // namespace

int RunMv(const TMvOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget source;
  if (int code = Resolve(*tree, options.Path, source)) return code;
  if (source.IsRoot) return Fail("the root level cannot be moved");
  unsigned destination = 0;
  if (int code = ResolveFolder(*tree, options.Destination, destination)) return code;
  // Folders are tried before items, so MoveItem is reached only with a nonzero item offset.
  if (source.Folder) return MoveFolder(*tree, options, source, destination);
  if (!source.Item) return Fail("no folder or item '" + source.Shown + "'");
  return MoveItem(*tree, options, source, destination);
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_MV, "mv",
    "Move a folder or item into a folder; a folder merges into one of the same name there",
    [](CLI::App& command) {
      auto options = std::make_shared<TMvOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("SRC", options->Path, "Folder or item to move")->required();
      command
          .add_option("DSTFOLDER", options->Destination,
                      "Destination folder (/ for the root level)")
          ->required();
      command.add_flag("--force", options->Force,
                       "Replace an item of the same name at the destination");
      return [options] { return RunMv(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
