// jxdb find: the paths of the folders and items below a folder whose names match a pattern.
#include <fnmatch.h>

#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"
#include "core/TreeText.h"
#include "core/TreeView.h"

namespace jxdb::tool {

namespace {

class TFinder {
 public:
  TFinder(TTreeView& tree, const std::string& pattern) : m_Tree(tree), m_Pattern(pattern) {}

  // Prints every match below the folder, depth first, in the order ls shows members. The levels
  // are kept on a stack of their own: any depth is searched.
  void Walk(unsigned folder, const std::string& prefix) {
    struct TLevel {
      std::vector<unsigned> Members;
      size_t Next;
      size_t PrefixLength;
    };
    std::string path = prefix.empty() ? std::string() : prefix + "/";
    std::vector<TLevel> stack;
    stack.push_back({SortedMembers(m_Tree, folder), 0, path.size()});
    while (!stack.empty()) {
      TLevel& level = stack.back();
      if (level.Next == level.Members.size()) {
        stack.pop_back();
        continue;
      }
      const unsigned child = level.Members[level.Next++];
      const std::string name = m_Tree.GetName(child);
      path.resize(level.PrefixLength);
      path += name;
      // Names compare without regard to letter case, and so do patterns (under the tool's UTF-8
      // locale, for every letter that has a case).
      if (m_Pattern.empty() || ::fnmatch(m_Pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) {
        std::fwrite(path.data(), 1, path.size(), stdout);
        std::fputc('\n', stdout);
      }
      if (!m_Tree.IsFolder(child)) continue;
      path += "/";
      std::vector<unsigned> members = SortedMembers(m_Tree, child);  // level may move below
      stack.push_back({std::move(members), 0, path.size()});
    }
  }

 private:
  TTreeView& m_Tree;
  const std::string& m_Pattern;
};

}  // namespace

int RunFind(const TFindOptions& options) {
  std::unique_ptr<TTreeView> tree = OpenTreeView(options.File, TViewOptions{options.Check, false});
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = ResolveInView(*tree, options.Path, target)) return code;
  if (!target.IsRoot && !target.Folder)
    return Fail(target.Item ? "'" + options.Path + "' is an item, not a folder"
                            : "no folder '" + options.Path + "'");
  const unsigned folder = target.Folder;
  std::vector<std::string> components;
  SplitPathArgument(options.Path, components);
  std::string prefix;
  for (const std::string& component : components) prefix += (prefix.empty() ? "" : "/") + component;
  TFinder finder(*tree, options.Name);
  finder.Walk(folder, prefix);
  std::fflush(stdout);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_FIND, "find",
    "Print the paths of the folders and items below PATH whose names match --name",
    [](CLI::App& command) {
      auto options = std::make_shared<TFindOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, "Folder to search (default: the root level)");
      command.add_option("--name", options->Name,
                         "Glob pattern (*, ?, [...]) matched without regard to letter case; "
                         "default: every name");
      command.add_flag("--check", options->Check,
                       "Check the whole file (store and tree) before searching");
      return [options] { return RunFind(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
