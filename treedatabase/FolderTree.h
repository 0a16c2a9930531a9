// TFolderTree: a ready-made tree database with one hierarchy of folders and one item type that
// carries a name and a value, reached by path. It is the schema of the jxdb tool's files, so a
// file written here is read by `jxdb ls` and `jxdb get`, and a file the tool wrote opens here.
//
//   TFolderTree tree("notes.jxdb");
//   tree.Put("letters/2024/hello.txt", "hello world");
//   std::optional<std::string_view> value = tree.Get("Letters/2024/HELLO.TXT");
//   for (const TFolderTree::TEntry& entry : tree.List("letters")) ...
//
// The schema: two registered types, in this order.
//   "jxdb.folder"  the hierarchy; its records are the folders: the 62-byte folder part
//                  (TreeFormat.h), then the name under VAR_TAG_NAME (1)
//   "jxdb.item"    items with one link, in that hierarchy:
//                    off size field
//                      0   28 record header
//                     28   12 link (Parent, NextBrother, PrevBrother)
//                     40    8 Size    int64: the size of the value (of its source, when the
//                                     value holds only the first bytes of it)
//                     48    8 MTime   int64: modification time, nanoseconds since 1970 UTC
//                     56    4 Mode    uint32: the file's mode, its type bits (MODE_TYPE_MASK)
//                                     and its permission bits (07777, setuid, setgid and
//                                     sticky included); 0 when the value is no file's. Files
//                                     written before the type bits were stored hold the
//                                     permission bits alone, and 0 for a file of mode 0
//                     60    2 Kind    uint16: EItemKind
//                     62      variable data: the name under VAR_TAG_NAME (1), the value under
//                             VAR_TAG_VALUE (2)
// The kinds: ITEM_KIND_VALUE a file's content (or any value); ITEM_KIND_SYMLINK a symbolic
// link, the value its target; ITEM_KIND_HARDLINK another name of a file stored once, the value
// the path from the root level of the item that holds the content (Size 0); ITEM_KIND_SPECIAL a
// FIFO, a device or a socket, which one told by Mode's type bits, the value a device's number
// as "MAJOR,MINOR" (empty for the others).
// Client data, and so the checksum, begins at 62 for folders and at 40 for items.
//
// Paths: components separated by '/' or '\', empty components dropped; a path without
// components ("", "/") names the root level. A component "." or ".." is refused with
// MSG_BAD_ARGUMENT by every path call. Names are the library's narrow strings (UTF-8 on POSIX)
// and compare as the tree compares them (MbsICompare: letter case ignored). Within one folder
// this class keeps a folder and an item from sharing a name, and no two items share one, so a
// path names at most one record.
//
// The moving view: Put, MakeFolders, Rename and the offset-level writers (MakeFolder, AddItem,
// SetItem) may allocate: every pointer into the view, and every view Get returned, is invalid
// after them. Remove, Move and the reading calls never allocate in the file.
//
// Errors are TExceptions. Besides what the tree database raises (TreeDatabase.h), the path calls
// raise MSG_BAD_ARGUMENT, changing nothing, for a path or name they refuse; each call says when.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "jxdb/treedatabase/TreeSchema.h"

namespace jxdb {

#pragma pack(push, 1)
// The fixed fields of an item, at TFolderTree::ITEM_CLIENT_DATA_OFFSET.
struct TFolderItemFields {
  int64_t Size;
  int64_t MTime;
  uint32_t Mode;
  uint16_t Kind;
};
#pragma pack(pop)
static_assert(sizeof(TFolderItemFields) == 22, "item fields are 22 bytes");
static_assert(offsetof(TFolderItemFields, MTime) == 8, "layout");
static_assert(offsetof(TFolderItemFields, Mode) == 16, "layout");
static_assert(offsetof(TFolderItemFields, Kind) == 20, "layout");

class JXDB_API TFolderTree : public TSchemaTreeDatabase {
 public:
  static constexpr char FOLDER_TYPE_NAME[] = "jxdb.folder";
  static constexpr char ITEM_TYPE_NAME[] = "jxdb.item";
  static constexpr char DEFAULT_DATABASE_NAME[] = "jxdb";
  static constexpr unsigned int DEFAULT_GROW_STEP = 64 * 1024;
  static constexpr short VAR_TAG_VALUE = 2;
  static constexpr unsigned ITEM_CLIENT_DATA_OFFSET = ITEM_HEADER_SIZE + TREE_LINK_SIZE;
  static constexpr unsigned ITEM_BASE_SIZE = ITEM_CLIENT_DATA_OFFSET + sizeof(TFolderItemFields);

  enum EItemKind : uint16_t {
    ITEM_KIND_VALUE = 0,
    ITEM_KIND_SYMLINK = 1,
    ITEM_KIND_HARDLINK = 2,
    ITEM_KIND_SPECIAL = 3
  };
  // Mode's type bits, as POSIX numbers them (stat's S_IFMT), on every platform.
  static constexpr uint32_t MODE_TYPE_MASK = 0170000;
  static constexpr uint32_t MODE_FIFO = 0010000;
  static constexpr uint32_t MODE_CHAR_DEVICE = 0020000;
  static constexpr uint32_t MODE_DIRECTORY = 0040000;
  static constexpr uint32_t MODE_BLOCK_DEVICE = 0060000;
  static constexpr uint32_t MODE_REGULAR = 0100000;
  static constexpr uint32_t MODE_SYMLINK = 0120000;
  static constexpr uint32_t MODE_SOCKET = 0140000;
  static constexpr uint32_t MODE_PERMISSIONS = 07777;
  enum ENodeKind : int { NODE_NONE = 0, NODE_FOLDER, NODE_ITEM };

  // What a path names. The root level is a folder at offset 0.
  struct TNode {
    unsigned int Offset = 0;
    ENodeKind Kind = NODE_NONE;

    explicit operator bool() const { return Kind != NODE_NONE; }
    bool IsFolder() const { return Kind == NODE_FOLDER; }
    bool IsItem() const { return Kind == NODE_ITEM; }
    bool IsRoot() const { return Kind == NODE_FOLDER && Offset == 0; }
  };
  // A member of a folder, as List and Walk give it.
  struct TEntry {
    std::string Name;
    TNode Node;
    std::string Path;  // from the root level, components joined by '/'
    int Depth = 0;     // 0 for the members of the folder the walk or list started at
  };

  // The schema: FOLDER_TYPE_NAME, then ITEM_TYPE_NAME with one link into it.
  static TTreeSchema MakeSchema();

  // Opens or creates the file as TDatabase does (mode: OPEN_WRITE, optionally with
  // OPEN_READ_ONLY_FALLBACK; 0 for read-only), then finds the schema's types, registering them
  // when writable and missing (also into a file of another host, beside its types). Raises what
  // the TDatabase constructor raises, and MSG_READ_ONLY for a read-only file without the types.
  explicit TFolderTree(const TFileName& file, const char* name = DEFAULT_DATABASE_NAME,
                       int mode = OPEN_WRITE, unsigned int growStep = DEFAULT_GROW_STEP);
  // The same with TDatabase's options (a storage of the host's, say).
  TFolderTree(const TFileName& file, const char* name, int mode, unsigned int growStep,
              const TOpenOptions& options);
  TFolderTree(const TFolderTree& other) = default;
  TFolderTree& operator=(const TFolderTree& other) = default;
  ~TFolderTree() override;

  short GetHierarchy() const { return m_Folder; }
  short GetItemType() const { return m_Item; }

  // --- Path calls ---------------------------------------------------------------------------
  // What the path names: the root level for a path without components, else the folder or item
  // of the last component's name; NODE_NONE when it or a folder on the way is missing.
  // Raises MSG_BAD_ARGUMENT for "." or "..".
  TNode Find(std::string_view path) const;
  // The folder the path names, made with the folders on the way where missing; the root level
  // for a path without components. Folders made before an exception stay. May allocate.
  // Raises MSG_BAD_ARGUMENT when an item of a component's name stands in the way, and what
  // AddRecord raises.
  TNode MakeFolders(std::string_view path);
  // Stores value as the value of the item the path names: a new item at the tail of its folder
  // (made with the folders on the way), or the existing item, which keeps its place and may
  // move (its offset is in the result). Fields: Size the value's size, MTime the current time,
  // Mode 0, Kind ITEM_KIND_VALUE; the second form stores the fields given. value may lie
  // anywhere, also in the view. May allocate. Raises MSG_BAD_ARGUMENT for a path without
  // components, one that names a folder, or one with an item on the way, and what AddRecord
  // and UpdateRecord raise.
  TNode Put(std::string_view path, std::string_view value);
  TNode Put(std::string_view path, std::string_view value, const TFolderItemFields& fields);
  // The value of the item the path names, in the view; nullopt when the path names no item
  // (nothing, a folder, the root level). Valid until the next call that may allocate (see above)
  // or that removes or moves the item, and until the database closes. Raises as Find.
  std::optional<std::string_view> Get(std::string_view path) const;
  // Removes the item or folder the path names; a folder with members only with recursive, then
  // with all it holds. The root level with recursive empties the tree. Returns false when the
  // path names nothing. Never allocates. Raises MSG_BAD_ARGUMENT for "." or ".." and for the
  // root level without recursive, MSG_TREE_NOT_EMPTY for a folder with members without
  // recursive, and what Erase raises.
  bool Remove(std::string_view path, bool recursive = false);
  // The members of the folder the path names, in list order: its folders (the newest first),
  // then its items (the oldest first). Raises MSG_BAD_ARGUMENT when the path names no folder.
  std::vector<TEntry> List(std::string_view path) const;
  // Calls visit(const TEntry&) for each member below the folder the path names, pre-order (a
  // folder before its members, members in list order); without recursive for its own members
  // only. A visit that returns bool stops the walk with true; Walk then returns that entry's
  // node, else the NODE_NONE node. No recursion of the stack: any depth is walked.
  // REQUIRES: visit changes nothing in the tree. Raises as List, and what visit raises.
  template <class F>
  TNode Walk(std::string_view path, F&& visit, bool recursive = true) const;
  // Moves the item or folder source names into the folder destination names. A folder merges
  // into a folder of its name there as Move2 merges; the result is the folder that holds the
  // moved members then. An item in the way at the destination is replaced with replace, else
  // refused. Never allocates. Raises MSG_BAD_ARGUMENT when source names nothing or the root
  // level, destination names no folder, a record of the other kind has the name there, or an
  // item has it and not replace; MSG_TREE_CYCLE for a folder moved into itself or below it.
  TNode Move(std::string_view source, std::string_view destination, bool replace = false);
  // Gives the item or folder the path names the new name. Returns false, changing nothing, when
  // another member of its folder bears that name (in any letter case); true otherwise, also for
  // the same name in another letter case. The record may move. May allocate. Raises
  // MSG_BAD_ARGUMENT when the path names nothing or the root level and for a new name that is
  // no name (empty, with a separator or a NUL, "." or ".."), and what UpdateVarData raises.
  bool Rename(std::string_view path, std::string_view newName);

  // --- Offset-level calls -------------------------------------------------------------------
  // REQUIRES for all: offsets name folders (or 0 for the root level where a folder is taken) or
  // items of this tree.

  // The members of the folder's list (0: root level), in list order.
  std::vector<unsigned int> GetChildren(unsigned int folder) const;
  // The record's name, empty when it has none.
  std::string GetName(unsigned int offset) const;
  // The stored path of the folder (its names from the root level down, joined by '/'), empty
  // for the root level (0).
  std::string GetStoredPath(unsigned int folder) const;
  // The folder or item of that name in parent's list (the item attached last), 0 when none.
  // Never allocates in the file.
  unsigned int FindChildFolder(unsigned int parent, std::string_view name) const;
  unsigned int FindChildItem(unsigned int parent, std::string_view name) const;
  // The item's fixed fields (zero when the record is too short to hold them), and its value: a
  // view as Get gives it (empty when it has none), or a copy.
  TFolderItemFields GetItemFields(unsigned int item) const;
  std::string_view GetItemValueView(unsigned int item) const;
  std::string GetItemValue(unsigned int item) const;
  // The folder's counters.
  void GetFolderCounts(unsigned int folder, int& folders, int& items) const;
  // The folder of that name in parent's list, made at its head when missing. Checks neither
  // the name nor the items of parent. May allocate. Raises as CreateFolder.
  unsigned int MakeFolder(unsigned int parent, std::string_view name);
  // A new item at the tail of parent's list; returns its offset. Checks neither the name nor
  // parent's members. May allocate. Raises as AddRecord and SetParent.
  unsigned int AddItem(unsigned int parent, std::string_view name, const TFolderItemFields& fields,
                       std::string_view value);
  // Writes a piece of a value that AddItemInPieces stores: the n bytes at to (in the view) are
  // the value's bytes from at on; zero, the return value and the duties as for
  // TDatabase::TPieceWriter (it must not call the database).
  using TValueWriter = std::function<bool(char* to, uint64_t at, unsigned int n, bool zero)>;
  // AddItem for a value too large to hold in memory: length bytes that write gives in pieces,
  // stored through TDatabase::AddRecordInPieces, so that memory holds one piece at a time and a
  // value written only where it holds data leaves the rest of the file unwritten. REQUIRES:
  // length > 0. May allocate (before the first piece). Raises as AddItem, and what write raises,
  // after which nothing of the item stays.
  unsigned int AddItemInPieces(unsigned int parent, std::string_view name,
                               const TFolderItemFields& fields, unsigned int length,
                               const TValueWriter& write);
  // Gives the item new fields and value, keeping its name and place. It may move: *offset then
  // holds the new offset. REQUIRES: offset lies outside the view. May allocate.
  // Raises as UpdateRecord.
  void SetItem(unsigned int* offset, const TFolderItemFields& fields, std::string_view value);

  // Whether name is usable as one component: not empty, no '/', '\' or NUL, not "." or "..".
  static bool IsValidName(std::string_view name);
  // The components of a path as above. Raises MSG_BAD_ARGUMENT for "." or "..".
  static std::vector<std::string> SplitPath(std::string_view path);

 private:
  // The node of a record of this tree.
  TNode NodeOf(unsigned int offset) const;
  // The folder the path names, raising MSG_BAD_ARGUMENT when it names none.
  unsigned int RequireFolder(std::string_view path) const;
  // The entries of one folder's list, with their paths below prefix.
  void AppendEntries(unsigned int folder, const std::string& prefix, int depth,
                     std::vector<TEntry>& entries) const;
  // The walk without the callable: Next gives the entries in the order Walk visits them, false
  // at the end. Holds offsets and names, no pointer into the view.
  class JXDB_API TWalker {
   public:
    TWalker(const TFolderTree& tree, std::string_view path, bool recursive);
    bool Next(TEntry& entry);

   private:
    const TFolderTree& m_Tree;
    bool m_Recursive;
    std::vector<TEntry> m_Pending;  // the entries still to visit, the next one last
  };

  short m_Folder;
  short m_Item;
};

template <class F>
TFolderTree::TNode TFolderTree::Walk(std::string_view path, F&& visit, bool recursive) const {
  TWalker walker(*this, path, recursive);
  TEntry entry;
  while (walker.Next(entry)) {
    const TEntry& visited = entry;
    if constexpr (std::is_convertible_v<std::invoke_result_t<F&, const TEntry&>, bool>) {
      if (visit(visited)) return entry.Node;
    } else {
      visit(visited);
    }
  }
  return TNode();
}

}  // namespace jxdb
