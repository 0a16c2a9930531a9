// A host's tree recognised from a file's bytes alone: which types are folders (hierarchies),
// how many links each item type carries and which hierarchy each link serves, so that the tree
// checker can run on files of hosts whose schema the tool does not know.
//
// The evidence, per type with records (layouts in treedatabase/TreeFormat.h):
//  - where its client data may begin: the starts at which every record's checksum matches (one
//    run, since zero bytes before the data do not change a checksum). 62 is a folder's start,
//    28 + 12 * n an item's with n links, 28 a plain type's;
//  - its type-table entry's RootFirst/RootLast: only a hierarchy has a root level; without
//    one, a type whose data begin at 62 is a hierarchy only when its folder fields read as
//    lists of its records (Parent 0 or one of them, the reserved bytes zero);
//  - the Parent fields of each link: they name folders of the hierarchy the link serves, and
//    the root slots name the records of the hierarchy's root level.
// A type whose starts allow more than one layout, a link no record's fields tie to one
// hierarchy, or evidence that contradicts itself leaves the layout unrecognised, with the reason:
// the tree checker then does not run, and nothing is reported as damage on that account. A few
// Parent fields against the majority are taken as damage for the checker to report.
#pragma once
#include <string>
#include <vector>

#include "jxdb/database/offline/StoreScan.h"
#include "jxdb/treedatabase/TreeChecker.h"

namespace jxdb::tool {

struct THostTreeLayout {
  // Some type looks like a folder type, so the file may hold a tree.
  bool Suggested = false;
  // The layout was derived: Folder and Links are the host's answers.
  bool Recognised = false;
  // Why it was not, when Suggested and not Recognised; what was, when Recognised.
  std::string Description;
  std::vector<bool> Folder;               // per type index: a hierarchy
  std::vector<std::vector<short>> Links;  // per item type: the hierarchy of each link
};

// Recognises the tree of the scanned file. starts[t] holds the client-data starts of type t at
// which all its records' checksums match (the one start known for it when its offset is known),
// empty for a type without records and for one whose records no single run of starts fits.
THostTreeLayout RecogniseHostTree(const TStoreScan& scan,
                                  const std::vector<std::vector<unsigned>>& starts);

// The four answers of a recognised layout, for TTreeChecker. The answers hold a copy of it.
TTreeAnswers HostTreeAnswers(const THostTreeLayout& layout);

}  // namespace jxdb::tool
