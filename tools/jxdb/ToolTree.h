// TToolTree: the tree database of the tool's own schema (Schema.h): one hierarchy of folders and
// one item type with one link. The tree commands open files through it.
//
// Names are byte strings, compared as the tree database compares them (MbsICompare, letter case
// ignored). Lookups here read the stored names directly, so a name is never narrowed or widened
// on its way in or out.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Schema.h"
#include "core/Files.h"
#include "treedatabase/TreeSchema.h"

namespace jxdb::tool {

// Folder levels the recursive commands (ls -R, import, export) descend at most: deeper trees
// would exhaust the stack.
constexpr int MAX_TREE_DEPTH = 1000;

enum EOpenAccess {
  ACCESS_READ,   // the file must exist; opened read-only
  ACCESS_WRITE,  // the file must exist
  ACCESS_CREATE  // the file is created with the schema when it is missing
};

// The tool's schema (Schema.h): the hierarchy FOLDER_TYPE_NAME, then the item type
// ITEM_TYPE_NAME with one link into it, registered in that order.
TTreeSchema ToolSchema();

class TToolTree : public TSchemaTreeDatabase {
 public:
  // Opens path for the tree commands. An existing file is checked first (store and tree) and
  // refused when damaged or when it holds types but not the tool's; a new one is made with the
  // name DEFAULT_DATABASE_NAME and initial size growStep. Returns null, with the reason in error,
  // on refusal. Raises what the TDatabase constructor and RegisterType raise.
  static std::unique_ptr<TToolTree> Open(const std::string& path, EOpenAccess access,
                                         unsigned growStep, std::string& error);

  short Hierarchy() const { return m_Folder; }
  short ItemType() const { return m_Item; }

  // --- Reading ------------------------------------------------------------------------------
  // The members of the folder's list (0: root level), in list order: folders, then items.
  std::vector<unsigned> GetChildren(unsigned folder);
  // The record's name, empty when it has none.
  std::string GetName(unsigned offset) const;
  // The folder of that name in parent's list, 0 when none.
  unsigned FindChildFolder(unsigned parent, const std::string& name);
  // The item of that name in parent's list (the one attached last), 0 when none.
  unsigned FindChildItem(unsigned parent, const std::string& name);
  // The item's fixed fields and its stored value (a copy).
  TItemFields GetItemFields(unsigned offset) const;
  std::string GetItemValue(unsigned offset) const;
  // The folder's counters.
  void GetFolderCounts(unsigned folder, int& folders, int& items) const;

  // --- Writing (each may allocate: pointers into the view are invalid afterwards) -----------
  // The folder of that name in parent's list, made when missing.
  unsigned MakeFolder(unsigned parent, const std::string& name);
  // A new item at the tail of parent's list. Returns its offset.
  unsigned AddItem(unsigned parent, const std::string& name, const TItemFields& fields,
                   const std::string& value);
  // Gives the item new fields and value; it may move, *offset then holds the new offset.
  void SetItem(unsigned* offset, const TItemFields& fields, const std::string& value);

 private:
  // Finds the schema's types, registering them in a file that has no types yet.
  TToolTree(const std::string& path, const std::string& name, int mode, unsigned growStep);

  short m_Folder;
  short m_Item;
  // A read-only tree holds the reader lock while it is open (core/Files.h).
  std::unique_ptr<TReadLock> m_ReadLock;
};

// The components of a path: separated by slashes or backslashes, empty ones dropped. False, with
// the reason in error, for a component "." or "..".
bool SplitPath(const std::string& path, std::vector<std::string>& components, std::string& error);
// Whether name is usable as one component: not empty, no separator, not "." or "..".
bool IsValidName(const std::string& name);

// The current time in nanoseconds since 1970 UTC.
int64_t NowNanoseconds();

// The tree checker over the scanned bytes of a file of the tool's schema. Adds its findings.
void CheckToolTreeImage(const TStoreScan& scan, size_t maxFindings,
                        std::vector<TReportedFinding>& findings);

}  // namespace jxdb::tool
