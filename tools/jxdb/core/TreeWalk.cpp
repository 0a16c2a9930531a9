/*
 * Visits members one by one from the top level of an explicit stack. A folder that the visit lets
 * through becomes the new top level, and its parent resumes at Next once that level runs out.
 */
#include "core/TreeWalk.h"

#include <utility>
#include <vector>

#include "core/TreeText.h"

namespace jxdb::tool {

bool WalkTree(TTreeView& tree, unsigned folder, EMemberOrder order, const TWalkVisit& visit,
              const std::string& prefix) {
  struct TLevel {
    std::vector<unsigned> Members;
    size_t Next;
    std::string Prefix;
  };
  // A folder is listed once, when its level is pushed, so members that a visit adds to it later
  // are not met.
  auto membersOf = [&](unsigned of) {
    return order == MEMBERS_SORTED ? SortedMembers(tree, of) : tree.GetChildren(of);
  };
  std::vector<TLevel> stack;
  stack.push_back({membersOf(folder), 0, prefix});
  while (!stack.empty()) {
    TLevel& level = stack.back();
    if (level.Next == level.Members.size()) {
      stack.pop_back();
      continue;
    }
    const unsigned member = level.Members[level.Next++];
    const std::string name = tree.GetName(member);
    const EWalkStep step = visit(member, name, level.Prefix);
    if (step == WALK_STOP) return false;
    if (step == WALK_ON && tree.IsFolder(member)) {
      std::string path = level.Prefix + name + "/";
      std::vector<unsigned> members = membersOf(member);
      stack.push_back({std::move(members), 0, std::move(path)});  // level is gone from here
    }
  }
  return true;
}

}  // namespace jxdb::tool
