// jxdb ls: a folder's list, the tree below it (-R), or one item.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TreePaths.h"
#include "core/TreeText.h"
#include "jxdb/common/MbCompare.h"

namespace jxdb::tool {

namespace {

// One folder or item as JSON, at path (from the root level); a folder with the members below it
// down to maxDepth levels (-1: all, 0: none). Names, paths and link targets are escaped as every
// command prints them (EscapeName): lossless, and taken back by every path argument.
nlohmann::ordered_json EntryJson(TTreeView& tree, unsigned offset, const std::string& path,
                                 int maxDepth, int depth = 0) {
  // ordered_json keeps insertion order, so the keys are printed in the order they are assigned
  // here.
  nlohmann::ordered_json entry;
  entry["name"] = EscapeName(tree.GetName(offset));
  entry["path"] = EscapeName(path);
  if (tree.IsFolder(offset)) {
    entry["type"] = "folder";
    int folders = 0, items = 0;
    tree.GetFolderCounts(offset, folders, items);
    entry["folders"] = folders;
    entry["items"] = items;
    TFolderAttributes attributes;
    // A folder for which GetFolderAttributes returns false has no mode and mtime_ns keys at all,
    // unlike an item without a mode, which gets null.
    if (GetFolderAttributes(tree.Database(), offset, attributes)) {
      entry["mode"] = attributes.Mode;
      entry["mtime_ns"] = attributes.MTime;
    }
    // Two limits apply: maxDepth counts down and depth counts up, so MAX_TREE_DEPTH still ends the
    // recursion when maxDepth stays at -1. With maxDepth 2 the folder's members get 1 and their
    // members 0. A folder at the limit keeps its counts but has no "entries" key, while an empty
    // folder above it has an empty array.
    if (maxDepth != 0 && depth < MAX_TREE_DEPTH) {
      nlohmann::ordered_json members = nlohmann::ordered_json::array();
      // The path is handed down unescaped, because each call escapes the whole of it once; passing
      // on entry["path"] would escape the upper names again.
      for (unsigned child : SortedMembers(tree, offset))
        members.push_back(EntryJson(tree, child, path + "/" + tree.GetName(child),
                                    maxDepth < 0 ? -1 : maxDepth - 1, depth + 1));
      entry["entries"] = std::move(members);
    }
    return entry;
  }
  const TItemFields fields = tree.GetItemFields(offset);
  unsigned stored = 0;
  // Called for the length alone: the returned data is ignored, and stored keeps its 0 if the call
  // leaves it unset.
  tree.Database().GetVarData(offset, VAR_TAG_VALUE, &stored);
  entry["type"] = KindName(fields.Kind, fields.Mode);
  entry["size"] = fields.Size;
  entry["stored"] = stored;
  entry["mtime_ns"] = fields.MTime;
  // The permission bits; null for a value that is no file's.
  if (HasMode(fields.Mode))
    entry["mode"] = PermissionsOf(fields.Mode);
  else
    entry["mode"] = nullptr;
  if (fields.Kind == ITEM_KIND_SYMLINK || fields.Kind == ITEM_KIND_HARDLINK)
    entry["target"] = EscapeName(tree.GetItemValue(offset));
  // A special item with an empty value gets no "device" key.
  if (fields.Kind == ITEM_KIND_SPECIAL && !tree.GetItemValue(offset).empty())
    entry["device"] = tree.GetItemValue(offset);
  return entry;
}

// The root level as JSON, shaped like a folder's entry.
nlohmann::ordered_json RootJson(TTreeView& tree, int maxDepth) {
  // The root level carries no counts, mode or time, and its "entries" are written whatever
  // maxDepth is.
  nlohmann::ordered_json root;
  root["name"] = "";
  root["path"] = "";
  root["type"] = "folder";
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  // Members start at depth 1 with one level already spent, just as if EntryJson had been called
  // for a folder at depth 0. Their paths are their bare names, without a leading slash.
  for (unsigned child : SortedMembers(tree, 0))
    members.push_back(
        EntryJson(tree, child, tree.GetName(child), maxDepth < 0 ? -1 : maxDepth - 1, 1));
  root["entries"] = std::move(members);
  return root;
}

// The path of what the argument names, with the names as stored (their letter case).
std::string StoredPath(TTreeView& tree, const std::string& argument) {
  std::vector<std::string> components;
  // An argument that cannot be split is returned as it was typed.
  if (SplitPathArgument(argument, components) != EXIT_OK) return argument;
  std::string path;
  unsigned parent = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    unsigned found = 0;
    // The comparison ignores letter case, and a component before the last matches only a folder.
    // For a/b/note, a and b must be folders, while note may be a folder or an item. The loop has
    // no break, so the last match wins; found stays 0 without a match, and the component is then
    // kept as typed.
    for (unsigned child : tree.GetChildren(parent))
      if (MbsICompare(tree.GetName(child).c_str(), components[i].c_str()) == 0 &&
          (tree.IsFolder(child) || i + 1 == components.size()))
        found = child;
    path += (path.empty() ? "" : "/") + (found ? tree.GetName(found) : components[i]);
    parent = found;
  }
  return path;
}

// Needs a target that was found: whatever is neither the root level nor a folder is printed as an
// item. A maxDepth of 1 gives the folder's members, which get 0 themselves and so show no entries
// of their own.
int PrintLsJson(TTreeView& tree, const TLsOptions& options, const TTarget& target) {
  // Without -R a folder shows its members; with it, the levels asked for.
  const int maxDepth = options.Recursive ? options.MaxDepth : 1;
  if (target.IsRoot)
    PrintJson(RootJson(tree, maxDepth));
  else if (target.Folder)
    PrintJson(EntryJson(tree, target.Folder, StoredPath(tree, options.Path), maxDepth));
  else
    PrintJson(EntryJson(tree, target.Item, StoredPath(tree, options.Path), 0));
  return EXIT_OK;
}

}  // namespace

// Once the view is open, every way out passes its exit code through ReportSkipped, so that records
// skipped under --ignore-damage are reported on failures too. A new return must do the same.
int RunLs(const TLsOptions& options) {
  std::unique_ptr<TTreeView> tree =
      OpenTreeView(options.File, TViewOptions{options.Check, options.IgnoreDamage});
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = ResolveInView(*tree, options.Path, target)) return ReportSkipped(*tree, code);
  // A path that names nothing is let through here even with --json, so that both output forms end
  // in the same error below.
  if (options.Json && (target.IsRoot || target.Folder || target.Item))
    return ReportSkipped(*tree, PrintLsJson(*tree, options, target));
  TTreePrinter printer(*tree, std::cout, options.Long);
  if (target.IsRoot || target.Folder) {
    // Offset 0 stands for the root level in calls that take a folder.
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    if (options.Recursive)
      printer.PrintTree(folder, target.Shown, options.MaxDepth);
    else
      printer.PrintList(folder);
    // The listing is flushed before ReportSkipped runs, so it is already written out when the
    // skipped records are reported.
    std::cout.flush();
    return ReportSkipped(*tree, EXIT_OK);
  }
  if (!target.Item) return ReportSkipped(*tree, Fail("no folder or item '" + target.Shown + "'"));
  printer.PrintEntry(target.Item);
  std::cout.flush();
  return ReportSkipped(*tree, EXIT_OK);
}

namespace {

// A namespace-scope object: its constructor registers the command during static initialisation,
// without a call from elsewhere.
const TRegisterCommand REGISTER{
    ORDER_LS, "ls", "List a folder, or show the tree below it (-R)", [](CLI::App& command) {
      // CLI11 keeps references to the bound fields and fills them while parsing, after this lambda
      // has returned. The closure returned at the end shares ownership and so keeps them alive
      // until the command runs.
      auto options = std::make_shared<TLsOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, "Folder or item (default: the root level)");
      command.add_flag("-R,--recursive", options->Recursive, "Tree view of everything below");
      command.add_option("--max-depth", options->MaxDepth, "With -R: levels shown")
          ->check(CLI::Range(1, 1 << 20));
      command.add_flag("-l,--long", options->Long, "Sizes, times and counts");
      command.add_flag("--check", options->Check,
                       "Check the whole file (store and tree) before listing");
      // The parser refuses both flags together. excludes looks its option up by name, so --check
      // has to be added first.
      command
          .add_flag("--ignore-damage", options->IgnoreDamage,
                    "Read past damage: skip damaged records and what lies below them, report "
                    "each (exit code 1)")
          ->excludes("--check");
      command.add_flag("--json", options->Json,
                       "One JSON object: the folder with its members (all levels below with -R), "
                       "or the item");
      return [options] { return RunLs(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
