// One walk over every path of a tree, for the commands that go through a whole tree (dump --text,
// export to a tar stream, find): depth first, each folder before its members.
#pragma once
#include <functional>
#include <string>

#include "core/TreeView.h"

namespace jxdb::tool {

// What a visit tells the walk: on (into a folder's members too), past this member (not into
// its members), or stop.
enum EWalkStep { WALK_ON, WALK_PAST, WALK_STOP };

// The order of a folder's members: as stored, or as ls shows them (SortedMembers).
enum EMemberOrder { MEMBERS_STORED, MEMBERS_SORTED };

// A member met by the walk, its name, and the path of its folder ending in '/' (prefix at the
// walk's folder).
using TWalkVisit =
    std::function<EWalkStep(unsigned member, const std::string& name, const std::string& folder)>;

// Visits every member below folder (0: the root level) in order, a folder's members after the
// folder. The levels are kept on a stack of their own: any depth is walked. False when a visit
// stopped the walk.
bool WalkTree(TTreeView& tree, unsigned folder, EMemberOrder order, const TWalkVisit& visit,
              const std::string& prefix = std::string());

}  // namespace jxdb::tool
