// TTreeDatabase: records of the store arranged in named folder hierarchies. The layout of links
// and folders and the rules every list obeys are documented in TreeFormat.h.
//
// A host derives from TTreeDatabase and answers four questions about its types (IsFolderType,
// GetLinkIndex, GetLinkHierarchy, GetNumLinks), or declares its types in a TTreeSchema and uses
// TSchemaTreeDatabase, which answers them (TreeSchema.h). Each hierarchy is registered with
// RegisterHierarchy; the returned index is the hierarchy and the type of its folders.
//
// The moving view: the linking, navigation, walking and erasing operations never allocate and
// never grow the file, so a pointer into the view taken before one of them stays valid after it
// (unless the operation freed that record, or a walk's callback grew the file). CreateFolder,
// CreatePath and RenameFolder add or update records and may grow the file: every pointer into the
// view (GetFolderName, GetFolderPtr, GetRecordPtr, ...) is invalid after them. RenameFolder may
// move the folder and takes its offset by address.
//
// Errors: every error is a TException (common/Exception.h), and every modifying operation raises
// it before it changes anything:
//   MSG_READ_ONLY            a modifying operation on a read-only database (whatever it would do)
//   MSG_BAD_ARGUMENT         an offset that names no record, a parent that is no folder of the
//                            hierarchy, a hierarchy that is no registered folder type, a record
//                            whose type has no link for the hierarchy, a folder used in another
//                            hierarchy than its own, or a link whose neighbours name no record of
//                            the hierarchy (a damaged list)
//   MSG_TREE_ATTACHED        SetParent of a record that is attached in that hierarchy already
//   MSG_TREE_CYCLE           a folder placed below itself or one of its descendants
//   MSG_TREE_NOT_EMPTY       Erase or EraseRecord of a folder that still has members
//   MSG_TREE_ERASE_ATTACHED  EraseRecord of a record that is attached in a hierarchy
//   MSG_DAMAGED              the file contradicts itself where the call reads it (see below)
// CreateFolder, CreatePath and RenameFolder may also raise what AddRecord and UpdateVarData raise
// (MSG_OUT_OF_MEMORY, MSG_FILE_NOT_GROWN, MSG_FILE_NOT_GROWN_NO_VIEW).
//
// A damaged file. Every offset the tree follows is checked to name a record (inside the file, at
// a multiple of 4, sizes within the file and a registered type) with a link for the hierarchy
// before its fields are read, and every walk of a list or a chain of parents is bounded: a list
// holds no more members than FileSize / 64, a chain of parents is no longer than the
// hierarchy's folders. Folder counters are read as counts of at most FileSize / 64 and changed
// with wrap-around. What a call does when it meets damage:
//  - raises MSG_DAMAGED ("the database is damaged at offset N: ...") before it changes anything:
//    ForEach, ForEachFolder, ForEachItem (a member that names no record of the hierarchy, or
//    whose Parent is not the list's owner, or a walk longer than the file can hold; damage the
//    callbacks have been shown records before), GetNumChildren (also a counter below 0 or above
//    what the file can hold), FindFolder, FindPath, FindItem, CreateFolder, CreatePath and
//    RenameFolder (a list they search or attach to), DeleteTree and Move2 (the whole subtree they
//    free or merge is checked first: members, PrevBrother, Parent, last slots, the members' other
//    links);
//  - raises MSG_BAD_ARGUMENT as before when the record the caller names cannot be detached (a
//    neighbour or parent of its own links names no record of the hierarchy): SetParent,
//    DetachFromParent, ChangeParent, Erase, Move2 of that record;
//  - never raises, and answers "none": GetPath (an empty path when a parent is no record of the
//    hierarchy or the chain of parents runs in a cycle), GetNumParent (0 then), GetItemParent
//    (0 when the chain ends in damage or level reaches the records the file can hold),
//    GetFirstItemInHierarchy, GetFirstChild, HasChildren, HasFolderChildren,
//    HasNonFolderChildren, IsInHierarchy (0 or false for what is no folder or no record), and
//    OnMove (stops where a neighbour names no record). A chain of parents shorter than the
//    file's records can still run in a cycle through GetItemParent with a small level: it
//    answers an ancestor of the cycle.
// Damage in the store beneath (hole lists, type lists, the type table) is the store's: see
// database/Database.h. Run the checkers on a file that WasClosedCleanly calls unclean.
//
// The name index: FindFolder, FindItem, FindPath, CreateFolder, CreatePath and RenameFolder find
// a member of a list of 8 or more members (and of a root level) by name without walking the list
// once it is indexed: the first lookup in a list builds a table of its members' names in memory,
// shared by every copy of the database object, and the tree's operations keep it in step. It is
// one tree observer (TreeObserver.h) in the list of observers, beside any the host adds. The
// answers are those of the walk, also among equal names. Nothing of it is stored in the file. It
// follows every change made through the store and the tree (UpdateRecord, the variable-data and
// rename calls, Relocate, EraseRecord, DeleteAllRecords, the raw Write calls, growth); it cannot
// see writes through pointers into the view (GetRecordPtr, GetFolderName, ...) nor writes by
// another process to the same file: after those, a host calls DropNameIndex.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jxdb/database/Database.h"
#include "jxdb/treedatabase/TreeFormat.h"
#include "jxdb/treedatabase/TreeObserver.h"

namespace jxdb {

class TTreeNameIndex;

class JXDB_API TTreeDatabase : public TDatabase {
 public:
  // What GetNumChildren counts. Any other value counts as COUNT_ALL.
  enum ECountType : int { COUNT_ITEMS = 0, COUNT_FOLDERS = 1, COUNT_ALL = 2 };

  // Shares other's file and view, as TDatabase's copy does; for a deriving class's copy.
  TTreeDatabase(const TTreeDatabase& other) = default;
  TTreeDatabase& operator=(const TTreeDatabase& other) = default;
  ~TTreeDatabase() override;

  // The store's EraseRecord, refusing what would leave a link naming a freed offset: a record
  // with any non-zero link field or holding a root slot of one of its hierarchies raises
  // MSG_TREE_ERASE_ATTACHED, a folder with members MSG_TREE_NOT_EMPTY; nothing is changed then.
  // Attached records are freed with Erase, DeleteTree or Move2. DeleteAllRecords erases through
  // this function: over a type with attached records it raises at the first of them in list
  // order, after freeing the unattached ones before it. Offset 0 does nothing. Never allocates.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_TREE_ERASE_ATTACHED, MSG_TREE_NOT_EMPTY.
  void EraseRecord(unsigned int offset) override;

  // Detaches the record from every hierarchy (repairing each list and lowering each parent's
  // counter) and frees it with TDatabase::EraseRecord (not through the virtual slot). Offset 0
  // does nothing. Never allocates.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_TREE_NOT_EMPTY (a folder with members).
  virtual void Erase(unsigned int offset);

  // --- The host's answers -------------------------------------------------------------------
  // Asked at any time once TTreeDatabase's constructor has run (which asks nothing), for any type
  // a record in the file can carry, including TYPE_HOLE and TYPE_TYPE_TABLE. The answers decide
  // the layout of every record, so they must never change for a type while the file holds it.
  // True exactly for the types registered as hierarchies.
  virtual bool IsFolderType(short type) const = 0;
  // The index i, 0 <= i < GetNumLinks(type), of the type's link for the hierarchy; 0 for a folder
  // type asked with itself; anything outside that range when the type has no such link.
  virtual int GetLinkIndex(short type, short hierarchy) const = 0;
  // The hierarchy of link index, 0 <= index < GetNumLinks(type); a folder type for index 0:
  // itself.
  virtual short GetLinkHierarchy(short type, int index) const = 0;
  // 1 for a folder type, the number of hierarchies an item type can belong to, 0 for any other
  // type.
  virtual int GetNumLinks(short type) const = 0;

 protected:
  // Opens or creates the database exactly as TDatabase's constructor does; calls no virtual
  // function. Raises what that constructor raises.
  TTreeDatabase(const TFileName& file, const char* name, int mode, unsigned int growStep);
  // The same with TDatabase's options (a storage of the host's, say).
  TTreeDatabase(const TFileName& file, const char* name, int mode, unsigned int growStep,
                const TOpenOptions& options);

  // 62 for a folder type; otherwise 28 + 12 * GetNumLinks(type) (28 for a plain type).
  // IsFolderType is asked first, GetNumLinks only for other types.
  unsigned int GetClientDataOffset(short type) const override;
  // Called by UpdateRecord when a record moved from oldOffset to newOffset (both copies exist):
  // copies the links (and a folder's child slots and counters) from the old copy and re-points
  // every neighbour, slot and child Parent that named oldOffset. Never allocates or throws.
  void OnMove(unsigned int oldOffset, unsigned int newOffset) override;

  // The record's address in the view, unchecked; valid until the file grows. A const object
  // hands out const pointers; the tree itself writes only through the store's write path.
  const TDatabaseFolder* GetFolderPtr(unsigned int offset) const {
    return reinterpret_cast<const TDatabaseFolder*>(GetRecordPtr(offset));
  }
#ifndef JXDB_CHECK_WRITE_PATH
  TDatabaseFolder* GetFolderPtr(unsigned int offset) {
    return reinterpret_cast<TDatabaseFolder*>(GetRecordPtr(offset));
  }
#endif
  const TDatabaseNodedItem* GetNodedItemPtr(unsigned int offset) const {
    return reinterpret_cast<const TDatabaseNodedItem*>(GetRecordPtr(offset));
  }
#ifndef JXDB_CHECK_WRITE_PATH
  TDatabaseNodedItem* GetNodedItemPtr(unsigned int offset) {
    return reinterpret_cast<TDatabaseNodedItem*>(GetRecordPtr(offset));
  }
#endif

 public:
  // RegisterType(name, 0): the hierarchy, a name already registered giving its index; -1 when
  // the name does not fit. May allocate. Raises as RegisterType.
  short RegisterHierarchy(const char* name);
  // IsFolderType(GetType(offset)). REQUIRES: offset names a record.
  bool IsFolder(unsigned int offset) const;
  // Whether the record sits inside a folder of the hierarchy (its link's Parent is non-zero):
  // false at the root level, when not attached, and when its type has no link for hierarchy.
  bool IsInHierarchy(unsigned int offset, short hierarchy) const;

  // --- Linking ------------------------------------------------------------------------------
  // None of these allocate. REQUIRES for all: the record's type takes part in the hierarchy.

  // Attaches the record to folder parent of the hierarchy (0: its root level): a folder at the
  // head of the list, an item at the tail; parent's counter for the record's kind rises by 1.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_TREE_ATTACHED (its link is non-zero or a root
  // slot holds it), MSG_TREE_CYCLE (parent is the folder itself or lies below it).
  void SetParent(unsigned int offset, unsigned int parent, short hierarchy);
  // Detaches the record from its list in the hierarchy and zeroes its link; nothing happens to a
  // record that is not attached there. Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT.
  void DetachFromParent(unsigned int offset, short hierarchy);
  // DetachFromParent, then SetParent: within the one hierarchy only. Re-attaching to the same
  // parent puts an item last and a folder first.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_TREE_CYCLE.
  void ChangeParent(unsigned int offset, unsigned int parent, short hierarchy);

  // --- Navigation (const, never raising; 0 or false when the record has no such link) --------
  // RootFirst of the hierarchy: the first root-level member (a folder when there is one).
  unsigned int GetFirstItemInHierarchy(short hierarchy) const;
  // The folder's FirstChild; for folder 0, RootFirst of the hierarchy, which is used only then.
  unsigned int GetFirstChild(unsigned int folder, short hierarchy) const;
  // Whether the record is a folder with a first child / with folders / with items among its
  // members. False for offset 0 and for a record that is not a folder.
  bool HasChildren(unsigned int offset) const;
  bool HasFolderChildren(unsigned int offset) const;
  bool HasNonFolderChildren(unsigned int offset) const;
  // The ancestor level + 1 generations up (0: the parent); offset itself for a negative level;
  // 0 when the chain of parents ends first.
  unsigned int GetItemParent(unsigned int offset, short hierarchy, int level) const;
  // The number of folders above the record: 0 at the root level or when not attached.
  int GetNumParent(unsigned int offset, short hierarchy) const;

  // --- Walks --------------------------------------------------------------------------------
  // Each walk visits the members of start's list (start: a folder of the hierarchy, 0 for its
  // root level; start itself is never visited), calling callback(offset, this, user) until it
  // returns true; it then returns that offset (also when found further down), else 0. A member
  // counts as a folder when its Type is the hierarchy. The neighbour to go on with is read before
  // the callback runs, so the callback may detach or erase the record it is given and everything
  // below it, but not that neighbour (the next member in ForEach and ForEachFolder, the previous
  // one in ForEachItem). Never allocate in the file; the path of folders descended is kept on
  // the heap, so any depth the file holds is walked. Raise MSG_DAMAGED (see the head of this
  // file), MSG_OUT_OF_MEMORY, and what the callback raises.
  // REQUIRES: start is 0 or a folder of the hierarchy; hierarchy is registered.

  // Head to tail; with recursive, each folder's contents before the folder (post-order).
  unsigned int ForEach(unsigned int start, short hierarchy, bool recursive, TWalkCallback callback,
                       void* user);
  // The folders only, head to tail, stopping at the first item; with recursive, the folders
  // below each folder before it.
  unsigned int ForEachFolder(unsigned int start, short hierarchy, bool recursive,
                             TWalkCallback callback, void* user);
  // The items only, tail to head (the last attached first); with recursive, then the items of
  // the list's folders, from the last folder to the first, each folder's own items before those
  // of its subfolders.
  unsigned int ForEachItem(unsigned int start, short hierarchy, bool recursive,
                           TWalkCallback callback, void* user);
  // The three walks with any callable: visit(offset) returns true to stop, or returns nothing.
  // It is called where the callback is, under the same rules.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, unsigned int>>>
  unsigned int ForEach(unsigned int start, short hierarchy, bool recursive, F&& visit) {
    return ForEach(start, hierarchy, recursive, &CallVisit<std::remove_reference_t<F>>,
                   VisitorAddress(visit));
  }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, unsigned int>>>
  unsigned int ForEachFolder(unsigned int start, short hierarchy, bool recursive, F&& visit) {
    return ForEachFolder(start, hierarchy, recursive, &CallVisit<std::remove_reference_t<F>>,
                         VisitorAddress(visit));
  }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, unsigned int>>>
  unsigned int ForEachItem(unsigned int start, short hierarchy, bool recursive, F&& visit) {
    return ForEachItem(start, hierarchy, recursive, &CallVisit<std::remove_reference_t<F>>,
                       VisitorAddress(visit));
  }
  // Counts from the folder counters. Starting from 0 it adds:
  //   - for COUNT_ITEMS and COUNT_ALL, when start is 0: one for each root-level item;
  //   - for COUNT_ITEMS and COUNT_ALL: NumNonFolderChildren of every folder that
  //     ForEachFolder(start, hierarchy, recursive) visits;
  //   - for COUNT_FOLDERS and COUNT_ALL: NumFolderChildren of every such folder.
  // So start's own counters are never added and root-level folders never counted: with start 0,
  // recursion and COUNT_ITEMS the result is every item of the hierarchy, with COUNT_FOLDERS every
  // folder below the root level; without recursion the sum covers the members of start's child
  // folders, the level below start's own members. Never allocates in the file. Raises
  // MSG_DAMAGED as the walks, and for a counter below 0 or above FileSize / 64.
  // REQUIRES as for the walks.
  int GetNumChildren(unsigned int start, short hierarchy, bool recursive, ECountType countType);

  // --- Names and paths ----------------------------------------------------------------------
  // Names are wide strings, narrowed by TString<char> and compared with MbsICompare (letter case
  // ignored). A record without a name entry equals no name.

  // The first folder of the hierarchy in parent's list (0: root level), head first, whose name
  // equals name; 0 when none. Unnamed folders are passed over; the first item ends the search
  // (folders lead every list). By the name index (see above) once the list is indexed.
  // REQUIRES: parent is 0 or a folder of the hierarchy.
  unsigned int FindFolder(const TString<wchar_t>& name, unsigned int parent, short hierarchy);
  // FindFolder with a name already narrow (the bytes as stored, without their NUL), passing over
  // the folder at skip (0: none). Never allocates in the file; building the index allocates on
  // the heap, and a heap that refuses leaves the list to the walk. (A call with three arguments
  // and a narrow name takes the wide overload, which widens it.)
  // REQUIRES: name is NUL-terminated; parent as for FindFolder.
  unsigned int FindFolder(const char* name, unsigned int parent, short hierarchy,
                          unsigned int skip) const;
  // FindFolder, or when nothing is found a new folder (BaseSize 62, links and folder fields zero,
  // the narrowed name under VAR_TAG_NAME, none for an empty name) attached at the head of
  // parent's list. Returns the found or new folder. May allocate.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, and what AddRecord raises.
  unsigned int CreateFolder(const TString<wchar_t>& name, unsigned int parent, short hierarchy);
  // Gives the folder the new name, unless a folder of its list (itself included) already bears
  // it in any letter case; then nothing happens. An empty name removes the name. May allocate
  // and move the folder: *offset then holds the new offset, and every link follows.
  // REQUIRES: offset lies outside the view.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT (no folder), and what UpdateVarData raises.
  void RenameFolder(unsigned int* offset, const TString<wchar_t>& name);
  // Splits the path (backslash or slash; empty components dropped) and finds or creates each
  // folder below the one before, starting at parent. Returns the innermost folder, or parent for
  // a path without components. Folders made before an exception stay. May allocate.
  // Raises as CreateFolder.
  unsigned int CreatePath(const TString<wchar_t>& path, short hierarchy, unsigned int parent);
  // The innermost folder of the path below parent, 0 when a component is missing or the path has
  // none. Never allocates in the file; a path of ASCII components of up to 254 characters
  // is split and narrowed on the stack. Raises MSG_NAME_NOT_CONVERTIBLE for a path that has no
  // narrow form (String.h).
  unsigned int FindPath(const TString<wchar_t>& path, short hierarchy, unsigned int parent);
  // The record's name (its VAR_TAG_NAME entry) in the view, or null. Valid until the record is
  // updated or erased or the file grows; const from a const object.
  // REQUIRES: offset names a record with a chain.
  const char* GetFolderName(unsigned int offset) const;
#ifndef JXDB_CHECK_WRITE_PATH
  char* GetFolderName(unsigned int offset);
#endif
  // The item attached last among the items of parent's own list (0: root level) whose name
  // equals name; 0 when none. Folders and subfolders are not searched.
  // REQUIRES: name is a valid wide string; parent as for FindFolder.
  unsigned int FindItem(const wchar_t* name, unsigned int parent, short hierarchy);
  // FindItem with a name already narrow. Never allocates in the file.
  // REQUIRES: name is NUL-terminated; parent as for FindFolder.
  unsigned int FindItem(const char* name, unsigned int parent, short hierarchy);
  // The names of the record's ancestors, outermost first, joined by backslashes; with
  // withOwnName a folder's own name is appended (an item never adds its own). Empty for a
  // root-level or unattached record. An unnamed record contributes an empty name.
  TString<char> GetPath(unsigned int offset, short hierarchy, bool withOwnName) const;

  // RenameFolder that says whether it renamed: false when a folder of its list (itself
  // included) already bears the name in any letter case, and nothing happened; true when the
  // folder has the new name. Raises as RenameFolder.
  bool TryRenameFolder(unsigned int* offset, const TString<wchar_t>& name);

  // --- The same with names and paths as bytes -------------------------------------------------
  // Each std::string_view form (a std::string converts) is the call above given that narrow
  // string, which it widens for the wide form; FindFolder and FindItem compare the bytes as
  // they are. The const char* forms keep a call with a literal on the form it took before (the
  // wide one). A name or path holding a NUL is found nowhere (0), and the forms that store it
  // raise MSG_BAD_ARGUMENT, changing nothing; RegisterHierarchy returns -1 for it.
  unsigned int FindFolder(std::string_view name, unsigned int parent, short hierarchy) const;
  unsigned int FindFolder(const char* name, unsigned int parent, short hierarchy);
  unsigned int CreateFolder(std::string_view name, unsigned int parent, short hierarchy);
  unsigned int CreateFolder(const char* name, unsigned int parent, short hierarchy);
  void RenameFolder(unsigned int* offset, std::string_view name);
  void RenameFolder(unsigned int* offset, const char* name);
  bool TryRenameFolder(unsigned int* offset, std::string_view name);
  bool TryRenameFolder(unsigned int* offset, const char* name);
  unsigned int CreatePath(std::string_view path, short hierarchy, unsigned int parent);
  unsigned int CreatePath(const char* path, short hierarchy, unsigned int parent);
  unsigned int FindPath(std::string_view path, short hierarchy, unsigned int parent);
  unsigned int FindPath(const char* path, short hierarchy, unsigned int parent);
  unsigned int FindItem(std::string_view name, unsigned int parent, short hierarchy);
  short RegisterHierarchy(std::string_view name);

  // Drops the name index of this object and its copies (nothing when there is none); the next
  // lookup builds what it needs again. For a host that wrote names or links through pointers
  // into the view, or shares the file with another process that writes. The other observers
  // stay. Never raises.
  void DropNameIndex();
  // What the name index holds now: lists with a table, members in them, and the bytes of memory
  // it takes.
  struct TNameIndexStats {
    size_t Lists = 0;
    size_t Members = 0;
    size_t Bytes = 0;
  };
  TNameIndexStats GetNameIndexStats() const;

  // --- Erasing and moving -------------------------------------------------------------------
  // Frees every record below start (0: the root level of the hierarchy), depth first, each
  // through the virtual Erase, and then start itself. Items leave all their hierarchies. Never
  // allocates in the file; any depth works. Checks the whole subtree before it frees anything.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_DAMAGED, MSG_OUT_OF_MEMORY, and what Erase
  // raises.
  void DeleteTree(unsigned int start, short hierarchy);
  // Moves the record to parent's list (0: root level). An item is detached from every hierarchy
  // and attached at the tail in this one alone. A folder goes to the head with all it holds,
  // unless parent's list holds another folder of the same name (letter case ignored; an unnamed
  // folder has no namesake): then its members are moved into that folder one by one, by the same
  // rule, and the emptied folder is freed through the virtual Erase. When the moved folder lies
  // inside that folder, a member can merge back into the moved folder, whose members are then
  // walked again until it is empty. Never allocates in the file; merges of any depth work, and
  // both subtrees are checked before the first member moves.
  // Raises MSG_READ_ONLY, MSG_BAD_ARGUMENT, MSG_TREE_CYCLE (parent is the folder or lies below
  // it), MSG_DAMAGED, MSG_OUT_OF_MEMORY, and what Erase raises.
  void Move2(unsigned int offset, unsigned int parent, short hierarchy);

 private:
  friend class TTreeNameIndex;

  // The name index: the observer of the shared list that the tree added under its key, added
  // when create is set and there is none; null when there is none (or it could not be made) or
  // the database is closed.
  TTreeNameIndex* GetNameIndex(bool create) const;
  // Calls notify(observer) for every tree observer of the shared list, in the order added.
  template <class F>
  void NotifyTreeObservers(F&& notify) const {
    const std::vector<TObserverEntry>* list = GetObserverList();
    if (list == nullptr) return;
    const void* const tree = TTreeObserver::InterfaceOfTree();
    for (const TObserverEntry& entry : *list)
      if (entry.Interface == tree) notify(static_cast<TTreeObserver&>(*entry.Observer));
  }
  // FindFolder by walking parent's list, folders only, head first.
  unsigned int WalkFolders(const char* name, unsigned int parent, short hierarchy,
                           unsigned int skip) const;
  // FindPath by the general split, for paths that are not short ASCII.
  unsigned int FindPathBySplit(const TString<wchar_t>& path, short hierarchy, unsigned int parent);

  // Detaches link linkIndex of the record, every link for a negative index: repairs the list,
  // lowers the parent's counter, zeroes the link. REQUIRES: checked by RequireDetachable.
  void Unlink(unsigned int offset, int linkIndex);
  // Counts child in or out of parent's counters; nothing for parent 0.
  void AddCounter(unsigned int parent, unsigned int child);
  void DecCounter(unsigned int parent, unsigned int child);
  // The addresses of the first and last slots of parent's list (0: root level of hierarchy,
  // which is used only then); both null when parent is no folder or hierarchy no registered
  // type.
  void GetParentSlots(unsigned int parent, short hierarchy, const unsigned int*& first,
                      const unsigned int*& last) const;
  // The last member of the folder's list (0: root level of hierarchy), 0 when empty.
  unsigned int GetLastChild(unsigned int folder, short hierarchy) const;
  // The neighbours of the record in the hierarchy; 0 when it has no such link.
  unsigned int GetNextBrother(unsigned int offset, short hierarchy) const;
  unsigned int GetPrevBrother(unsigned int offset, short hierarchy) const;
  // Stores the folder image and attaches it to parent in the hierarchy of its type.
  unsigned int AddFolder(const TDatabaseNodedItem& record, unsigned int parent);

  // SetParent after its checks.
  void Attach(unsigned int offset, unsigned int parent, short hierarchy);

  // Bounded reads: null or -1 instead of reading outside a record.
  // Whether offset names a record: inside the file, at a multiple of 4 (items start at 284 and
  // have sizes of whole 64-byte units or end where the file grew, a multiple of 4096, so every
  // item offset is one, and so is every slot in one), sizes within the file, a type of the
  // table. Inline: every step of every walk asks it.
  bool IsRecordAt(unsigned int offset) const {
    const char* view = GetViewStart();
    if (view == nullptr) return false;
    // Each range in one unsigned compare: a value below its floor wraps past the top. An open
    // file holds at least the header and one item, so FileSize - 312 does not wrap.
    const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(view);
    const unsigned fileSize = header->FileSize;
    if (offset - HEADER_SIZE > fileSize - (HEADER_SIZE + ITEM_HEADER_SIZE) || (offset & 3) != 0)
      return false;
    const TBaseRecord* record = GetRecordPtr(offset);
    const unsigned allocated = record->AllocatedSize;
    if (allocated - ITEM_HEADER_SIZE > fileSize - offset - ITEM_HEADER_SIZE) return false;
    if (record->RealSize - ITEM_HEADER_SIZE > allocated - ITEM_HEADER_SIZE) return false;
    // A negative type wraps past every count of slots (0 to 32767 in an open file).
    return static_cast<unsigned>(record->Type) < static_cast<unsigned>(header->NumTypeSlots);
  }
  // More records than the file can hold: a chain of parents that long runs in a cycle.
  unsigned int GetRecordBound() const;
  // The most ancestors a record can have in the hierarchy: its number of folders (Count of its
  // entry), at most GetRecordBound; 0 for no hierarchy.
  unsigned int GetFolderBound(short hierarchy) const;
  // 1 for a folder type, GetNumLinks (at least 0) otherwise.
  int LinkCount(short type) const;
  // The links of a record that lie inside it.
  int StoredLinkCount(unsigned int offset) const;
  // The index of the record's link for the hierarchy, or -1 (with the reason in why).
  int FindLinkIndex(unsigned int offset, short hierarchy, const char** why) const;
  const TTreeLink* FindLink(unsigned int offset, short hierarchy) const;
  // The host's answer for one type, kept by a walk over a list: the members of a list are of few
  // types, and the answers never change for a type. Index -1: no link for the hierarchy.
  struct TTypeLink {
    short Type = 0;
    bool Known = false;
    int Index = -1;
    unsigned MinSize = 0;  // RealSize that the link needs
  };
  // FindLink for a record that IsRecordAt has accepted, with the answer for its type taken from
  // known when it is of that type (and stored there otherwise).
  const TTreeLink* FindLinkOfRecord(unsigned int offset, short hierarchy, TTypeLink& known) const {
    const TBaseRecord* record = GetRecordPtr(offset);
    if (!known.Known || known.Type != record->Type) known = GetTypeLink(record->Type, hierarchy);
    if (known.Index < 0 || record->RealSize < known.MinSize) return nullptr;
    return GetNodedItemPtr(offset)->GetLink(known.Index);
  }
  TTypeLink GetTypeLink(short type, short hierarchy) const;
  const TDatabaseFolder* FindFolderRecord(unsigned int offset) const;
  const TRecordInfo* FindHierarchy(short hierarchy) const;
  // Whether the record's link for the hierarchy is non-zero or a root slot holds the record.
  bool IsAttachedIn(unsigned int offset, short hierarchy, const TTreeLink& link) const;
  bool HasName(unsigned int offset, const char* name) const;
  // The record's name in the view as GetVarString reads it; empty for none or no record there.
  std::string_view GetNameView(unsigned int offset) const;
  // The same for a record that IsRecordAt has accepted.
  std::string_view NameViewOfRecord(unsigned int offset) const;

  // Checks; each raises MSG_BAD_ARGUMENT unless named otherwise.
  void RequireRecord(unsigned int offset) const;
  void RequireHierarchy(short hierarchy) const;
  void RequireParent(unsigned int parent, short hierarchy) const;
  // The index of the record's link for the hierarchy.
  int RequireLink(unsigned int offset, short hierarchy) const;
  // MSG_TREE_CYCLE when parent is folder or one of its descendants.
  void RequireNoCycle(unsigned int folder, unsigned int parent, short hierarchy) const;
  // That Unlink(offset, linkIndex) will find every neighbour, parent and slot it writes.
  // reached: the record was reached through the file, not named by the caller; what is wrong
  // then raises MSG_DAMAGED.
  void RequireDetachable(unsigned int offset, int linkIndex, bool reached = false) const;
  // That attaching a record of that kind to parent's list finds the member it links to.
  void RequireAttachable(unsigned int parent, short hierarchy, bool folder) const;

  // Counts the steps of a walk: a sound file holds no more records than FileSize / 64 (times
  // perRecord for a walk that may meet a record again), so a walk that takes more runs in a
  // cycle. Step is a compare on the walk's path; past the bound it raises MSG_DAMAGED.
  class TWalkBound {
   public:
    explicit TWalkBound(const TTreeDatabase& database, unsigned perRecord = 1);
    void Step(unsigned int offset) {
      if (++m_Steps > m_Limit) Exceeded(offset);
    }

   private:
    void Exceeded(unsigned int offset);
    const TTreeDatabase& m_Database;
    unsigned m_PerRecord;
    uint64_t m_Steps = 0;
    uint64_t m_Limit;
  };
  // The link for the hierarchy of member, a record that the list of owner (0: the root level)
  // reached; raises MSG_DAMAGED when member names no record, has no such link or names another
  // Parent.
  const TTreeLink* LinkOfMember(unsigned int member, unsigned int owner, short hierarchy,
                                TTypeLink& known) const {
    // On the path of every walk: the checks inline, the message out of the way.
    const TTreeLink* link =
        IsRecordAt(member) ? FindLinkOfRecord(member, hierarchy, known) : nullptr;
    if (link == nullptr || link->Parent != owner) ThrowDamagedMember(member, owner, hierarchy);
    return link;
  }
  [[noreturn]] void ThrowDamagedMember(unsigned int member, unsigned int owner,
                                       short hierarchy) const;
  // Where the slots of owner's list lie: the folder, or the hierarchy's type-table entry.
  unsigned int SlotOwnerOffset(unsigned int owner, short hierarchy) const;
  static std::string ListName(unsigned int owner, short hierarchy);
  // The folder of parent's list that the folder at offset merges into (its namesake), or 0 for
  // an item, an unnamed folder or no namesake. With checkCycle, raises MSG_TREE_CYCLE as
  // RequireNoCycle.
  unsigned int FindMergeTarget(unsigned int offset, unsigned int parent, short hierarchy,
                               bool checkCycle) const;
  // Move2 of a record that merges into nothing: detach from every hierarchy, attach to parent.
  void MoveRecord(unsigned int offset, unsigned int parent, short hierarchy);

  // Raises MSG_DAMAGED unless start's list and every list below it are sound enough to be
  // emptied: each member a record with a link for the hierarchy, its PrevBrother the member
  // before and its Parent the list's owner, each list ending where its last slot says, the
  // record's other links detachable, and no more members than the file can hold; with freeing,
  // also each member freeable (RequireFreeable), for a call that frees them all.
  void RequireSoundSubtree(unsigned int start, short hierarchy, bool freeing = false) const;
  static bool AddFolderCounters(unsigned int offset, const TDatabase* database, void* user);
  static bool CountOne(unsigned int offset, const TDatabase* database, void* user);
  static bool NameMatches(unsigned int offset, const TDatabase* database, void* user);
};

}  // namespace jxdb
