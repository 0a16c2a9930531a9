// What the commands that only read (get, ls, find, export) read of a tree file, through one
// interface with two ways in:
//
// - the checked tree (TToolTree::Open): the whole file is read and both checkers run before
//   anything is shown, as every tree command does before it writes. --check asks for it, and so
//   does a file that was not closed cleanly (its last writer died or still writes: it may be
//   half written anywhere).
// - the quick tree (TQuickTree), for a file that was closed cleanly: the store maps the file and
//   nothing else is read up front. The walk checks what it relies on as it goes: the header and
//   the type table before the file is opened; for every record it reaches, that it lies inside
//   the file, is a folder or an item of the tool, belongs to the list it was reached through
//   (Parent and PrevBrother) and is met once; that a folder's list ends at its last slot and
//   matches its counters; for a value read, its checksum and that its variable data lie inside
//   the record. A failure stops the command with exit 2 and the offset (TDamageFound), as the
//   checked tree refuses a damaged file; what the walk never reaches is never looked at.
//
// Salvage (--ignore-damage) reads through the quick tree however the file was closed, and damage
// does not stop it: a record that fails the walk's checks is skipped with what lies below it, a
// list broken in the middle is read from both ends up to the break, the members between two
// breaks from the chain (the records of the item chain that name the folder as their parent and
// pass the checks), an item whose value fails is left out, and each is noted (by path where the
// tree can tell it) for the command to report.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // The stored value in the view, checked as GetItemValue checks it: valid until the view
  // closes (the commands that read never write).
  virtual std::string_view GetItemValueView(unsigned offset) const = 0;
  virtual void GetFolderCounts(unsigned folder, int& folders, int& items) const = 0;

  // Whether the item's value can be read whole: true, or under salvage false with the item noted
  // as skipped under path. Without salvage a damaged value stops the command (TDamageFound).
  virtual bool CheckItem(unsigned item, const std::string& path) {
    (void)item;
    (void)path;
    return true;
  }
  // What salvage skipped or found wrong, one line each, in the order met; empty otherwise.
  const std::vector<std::string>& Skipped() const { return m_Skipped; }

 protected:
  std::vector<std::string> m_Skipped;
};

struct TViewOptions {
  bool FullCheck = false;     // --check: both checkers over the whole file first
  bool IgnoreDamage = false;  // --ignore-damage: salvage (see above)
};

// Opens file for reading: checked (--check, or a file not closed cleanly), quick, or for salvage.
// Null, with the reason printed, when it is refused (missing, no database, not the tool's,
// damaged where the opening looks).
std::unique_ptr<TTreeView> OpenTreeView(const std::string& file, const TViewOptions& options);

// Prints what salvage skipped, one line each on standard error, and gives the exit code it
// makes of code: EXIT_FINDINGS at least when anything was skipped.
int ReportSkipped(const TTreeView& view, int code);

// Why the record's variable data does not lie inside it (an entry whose head or data runs past
// RealSize), or null when it does. REQUIRES: the record's header lies inside the file.
const char* VarDataProblem(const TDatabase& database, unsigned offset);

// What path names in the view, as Resolve (TreePaths.h) does for the tree.
int ResolveInView(TTreeView& view, const std::string& path, TTarget& target);

// The item that holds the content a hard link names (its value, a path from the root level),
// found without a message; 0 when the path names no stored file.
unsigned HardLinkContent(TTreeView& view, unsigned link);

}  // namespace jxdb::tool
