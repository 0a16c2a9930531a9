// How the tree commands show folders and items: lists, tree views and single entries.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "core/TreeView.h"

namespace jxdb::tool {

// The members of the folder (0: root level) in the order the commands show them: folders first,
// each group by name as the tree compares names.
std::vector<unsigned> SortedMembers(TTreeView& tree, unsigned folder);

class TTreePrinter {
 public:
  // longFormat adds sizes and modification times.
  TTreePrinter(TTreeView& tree, std::ostream& out, bool longFormat)
      : m_Tree(tree), m_Out(out), m_Long(longFormat) {}

  // One line per member of the folder (0: root level): folders first, each group by name.
  void PrintList(unsigned folder);
  // A tree view below the folder under the title line; maxDepth levels (-1: all), a folder
  // below the last level shown with the numbers it holds.
  void PrintTree(unsigned folder, const std::string& title, int maxDepth);
  // The line of one folder or item.
  void PrintEntry(unsigned offset);

 private:
  std::vector<unsigned> Sorted(unsigned folder);
  std::string Label(unsigned offset);
  void PrintLevel(unsigned folder, const std::string& prefix, int depth, int maxDepth);

  TTreeView& m_Tree;
  std::ostream& m_Out;
  bool m_Long;
};

}  // namespace jxdb::tool
