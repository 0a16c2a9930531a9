// jxdb get: items' values on standard output, one after the other.
#include <cstdio>
#include <memory>
#include <string_view>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"
#include "core/TreeView.h"

namespace jxdb::tool {

namespace {

// Writes the values of the items named by the paths to standard output, in the order given and
// with nothing between them. RunGet opens one tree view for the whole run and hands each path to
// GetOne, which resolves it, goes from a hard link to the item that holds the content, and writes
// the bytes. The exit codes of the paths are folded into one, which passes through ReportSkipped.
int GetOne(TTreeView& tree, const std::string& path) {
  TTarget target;
  if (int code = ResolveInView(tree, path, target)) return code;
  if (!target.Item)
    return Fail(target.Folder || target.IsRoot ? "'" + target.Shown + "' is a folder (see jxdb ls)"
                                               : "no item '" + target.Shown + "'");
  if (!tree.CheckItem(target.Item, target.Shown)) return EXIT_FINDINGS;  // reported at the end
  TItemFields fields = tree.GetItemFields(target.Item);
  if (fields.Kind == ITEM_KIND_SPECIAL)
    return Fail("'" + target.Shown + "' is a " + KindName(fields.Kind, fields.Mode) +
                ", which has no content");
  if (fields.Kind == ITEM_KIND_HARDLINK) {
    // Another name of a file stored once: the content is the item's it names.
    const std::string linked = tree.GetItemValue(target.Item);
    // One step only: the item named must itself be a stored value, so a hard link to another hard
    // link fails here.
    TTarget content;
    if (ResolveInView(tree, linked, content) != EXIT_OK || !content.Item ||
        tree.GetItemFields(content.Item).Kind != ITEM_KIND_VALUE)
      return Fail("'" + target.Shown + "' is a hard link to '" + linked +
                  "', which is no stored file");
    // The check above covered the link's own record; the content is another record.
    if (!tree.CheckItem(content.Item, content.Shown)) return EXIT_FINDINGS;
    target = content;
    fields = tree.GetItemFields(target.Item);
  }
  // Written straight from the database's view, never copied: a value may be gigabytes.
  const std::string_view value = tree.GetItemValueView(target.Item);
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fflush(stdout);
  // A file cut at import keeps its full length in Size: with Size 10 and 4 bytes held, the 4 are
  // written and reported, and the code stays EXIT_OK.
  if (fields.Kind == ITEM_KIND_VALUE && fields.Size > static_cast<int64_t>(value.size()))
    PrintError("'" + target.Shown + "': only the first " + std::to_string(value.size()) + " of " +
               std::to_string(fields.Size) + " bytes were stored");
  return EXIT_OK;
}

}  // namespace

int RunGet(const TGetOptions& options) {
  if (int code = CheckPathArguments(options.Paths)) return code;
  std::unique_ptr<TTreeView> tree =
      OpenTreeView(options.File, TViewOptions{options.Check, options.IgnoreDamage});
  if (!tree) return EXIT_ERROR;
  int result = EXIT_OK;
  // A path that fails does not stop those after it.
  for (const std::string& path : options.Paths) result = WorseCode(result, GetOne(*tree, path));
  return ReportSkipped(*tree, result);
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_GET, "get", "Write items' values to standard output, one after the other",
    [](CLI::App& command) {
      // Shared with the returned lambda, which reads the parsed fields after this function has
      // returned.
      auto options = std::make_shared<TGetOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Paths, PATH_HELP)->required();
      command.add_flag("--check", options->Check,
                       "Check the whole file (store and tree) before reading");
      command
          .add_flag("--ignore-damage", options->IgnoreDamage,
                    "Read past damage: skip damaged records and what lies below them, report "
                    "each (exit code 1)")
          ->excludes("--check");
      return [options] { return RunGet(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
