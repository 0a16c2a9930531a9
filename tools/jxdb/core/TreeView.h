// What the commands that only look (get, ls, find) read of a tree file, through one interface
// with two ways in:
//
// - the checked tree (TToolTree::Open): the whole file is read and both checkers run before
//   anything is shown, as every tree command does before it writes; --check asks for it.
// - the quick tree (TQuickTree): the store maps the file and nothing else is read up front.
//   The walk checks what it relies on as it goes: the header and the type table before the
//   file is opened; for every record it reaches, that it lies inside the file, is a folder or
//   an item of the tool, belongs to the list it was reached through (Parent and PrevBrother)
//   and is met once; that a folder's list ends at its last slot and matches its counters; for a
//   value read, its checksum. A failure stops the command with exit 2
//   and the offset (TDamageFound), as the checked tree refuses a damaged file; what the walk
//   never reaches is never looked at.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ToolTree.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

// Damage met by the quick tree's walk; what() says where and points to check and repair.
class TDamageFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TTreeView {
 public:
  virtual ~TTreeView() = default;
  virtual const TDatabase& Database() const = 0;
  // The members of the folder's list (0: root level), in list order: folders, then items.
  virtual std::vector<unsigned> GetChildren(unsigned folder) = 0;
  // The record's name, empty when it has none.
  virtual std::string GetName(unsigned offset) const = 0;
  virtual bool IsFolder(unsigned offset) const = 0;
  // The item's fixed fields, and its stored value (a copy).
  virtual TItemFields GetItemFields(unsigned offset) const = 0;
  virtual std::string GetItemValue(unsigned offset) const = 0;
  virtual void GetFolderCounts(unsigned folder, int& folders, int& items) const = 0;
};

// Opens file for reading: checked (withFullCheck) or quick. Null, with the reason printed, when
// it is refused (missing, no database, not the tool's, damaged where the opening looks).
std::unique_ptr<TTreeView> OpenTreeView(const std::string& file, bool withFullCheck);

// What path names in the view, as Resolve (TreePaths.h) does for the tree.
int ResolveInView(TTreeView& view, const std::string& path, TTarget& target);

}  // namespace jxdb::tool
