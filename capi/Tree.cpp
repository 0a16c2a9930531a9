// <jxdb/c.h>: the ready-made folder tree (treedatabase/FolderTree.h).
#include <algorithm>
#include <cstring>

#include "jxdb/capi/Boundary.h"

using namespace jxdb;
using namespace jxdb::capi;

namespace {

// Checks for null only; the tree judges the path itself. name goes into the message, which lets
// jxdb_tree_move say which of its two paths was null.
const char* RequirePath(const char* path, const char* name = "the path") {
  RequirePointer(path, name);
  return path;
}

// The result is a view of the caller's bytes, not a copy, so they must stay put until the tree has
// stored them. Null is an empty value when size is 0.
std::string_view ValueOf(const void* value, size_t size) {
  if (value == nullptr && size != 0) Refuse("the value is null");
  return size == 0 ? std::string_view() : std::string_view(static_cast<const char*>(value), size);
}

// The reserved field is not carried over: whatever the caller puts there is dropped, and
// AttributesOf gives 0 back.
TFolderItemFields FieldsOf(const jxdb_attributes& attributes) {
  TFolderItemFields fields{};
  fields.Size = attributes.size;
  fields.MTime = attributes.mtime;
  fields.Mode = attributes.mode;
  fields.Kind = attributes.kind;
  return fields;
}

jxdb_attributes AttributesOf(const TFolderItemFields& fields) {
  jxdb_attributes attributes{};
  attributes.size = fields.Size;
  attributes.mtime = fields.MTime;
  attributes.mode = fields.Mode;
  attributes.kind = fields.Kind;
  return attributes;
}

// Translates by name, so the C constants do not depend on the numbers of the C++ enum. Any other
// value becomes JXDB_NODE_NONE.
int32_t KindOf(TFolderTree::ENodeKind kind) {
  switch (kind) {
    case TFolderTree::NODE_FOLDER:
      return JXDB_NODE_FOLDER;
    case TFolderTree::NODE_ITEM:
      return JXDB_NODE_ITEM;
    default:
      return JXDB_NODE_NONE;
  }
}

// Describes a looked-up node for the caller. When nothing was found no branch below applies, and
// attributes and counts keep their zeros.
jxdb_node NodeOf(const TFolderTree& tree, TFolderTree::TNode found) {
  jxdb_node node{};
  node.offset = found.Offset;
  node.kind = KindOf(found.Kind);
  if (found.IsItem()) {
    node.attributes = AttributesOf(tree.GetItemFields(found.Offset));
  } else if (found.IsRoot()) {
    // The root's members are counted one by one, so the cost grows with their number; other
    // folders get their counts from GetFolderCounts. The conditional yields one of the two
    // counters itself, which ++ then raises: two folders and an item give 2 and 1.
    for (unsigned child : tree.GetChildren(0))
      ++(tree.GetType(child) == tree.GetHierarchy() ? node.folders : node.items);
  } else if (found.IsFolder()) {
    int folders = 0, items = 0;
    tree.GetFolderCounts(found.Offset, folders, items);
    node.folders = folders;
    node.items = items;
  }
  return node;
}

// An entry whose strings point into the TEntry given.
jxdb_entry EntryOf(const TFolderTree::TEntry& entry) {
  // The entry given must outlive the result's use. jxdb_tree_list therefore points the strings
  // into its block afterwards, and jxdb_walker_next keeps the entry in Current.
  jxdb_entry out{};
  out.name = entry.Name.c_str();
  out.path = entry.Path.c_str();
  out.offset = entry.Node.Offset;
  out.kind = KindOf(entry.Node.Kind);
  out.depth = entry.Depth;
  return out;
}

}  // namespace

// The walk as an iterator: the entries still to visit, the next one last (the order of
// TFolderTree::Walk). Holds offsets and names only, never a pointer into the view.
struct jxdb_walker {
  jxdb_db* Handle;
  bool Recursive;
  // Used as a stack: entries are taken from the back, and a folder's members are pushed on top of
  // its remaining siblings.
  std::vector<TFolderTree::TEntry> Pending;
  // Owns the strings of the entry last handed out, which is why they last until the next call
  // replaces it.
  TFolderTree::TEntry Current;

  // Appends the members of folder, reversed so that the first is taken next. A folder that is
  // no folder of the tree any more (the tree changed during the walk) is refused.
  void Expand(const TFolderTree& tree, unsigned folder, const std::string& prefix, int depth) {
    // Offset 0 is the root level, which has no record to check.
    if (folder != 0 && (!tree.IsItem(folder) || tree.GetType(folder) != tree.GetHierarchy()))
      Refuse("the tree changed during the walk: offset " + std::to_string(folder) +
             " is no folder any more");
    // Remembered as an index, since push_back may reallocate and invalidate an iterator.
    const size_t first = Pending.size();
    for (unsigned child : tree.GetChildren(folder)) {
      TFolderTree::TEntry entry;
      entry.Name = tree.GetName(child);
      entry.Node.Offset = child;
      entry.Node.Kind = tree.GetType(child) == tree.GetHierarchy() ? TFolderTree::NODE_FOLDER
                                                                   : TFolderTree::NODE_ITEM;
      // Members of the root level get no leading slash: "a", then "a/b" below it.
      entry.Path = prefix.empty() ? entry.Name : prefix + "/" + entry.Name;
      entry.Depth = depth;
      Pending.push_back(std::move(entry));
    }
    // Only the new entries are reversed. With x pending and members a, b, c, the stack becomes x,
    // c, b, a, so a comes next and x still waits for its turn.
    std::reverse(Pending.begin() + static_cast<std::ptrdiff_t>(first), Pending.end());
  }
};

extern "C" {

int JXDB_CALL jxdb_tree_put(jxdb_db* db, const char* path, const void* value, size_t size) {
  // Call is entered once, inside jxdb_tree_put_with; null attributes select the Put that sets its
  // own.
  return jxdb_tree_put_with(db, path, value, size, nullptr);
}

int JXDB_CALL jxdb_tree_put_with(jxdb_db* db, const char* path, const void* value, size_t size,
                                 const jxdb_attributes* attributes) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    const std::string_view bytes = ValueOf(value, size);
    if (attributes == nullptr)
      tree.Put(path, bytes);
    else
      tree.Put(path, bytes, FieldsOf(*attributes));
  });
}

int JXDB_CALL jxdb_tree_get(jxdb_db* db, const char* path, void** value, size_t* size, int* found) {
  return Call([&] {
    const TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(value, "value");
    RequirePointer(size, "size");
    RequirePointer(found, "found");
    // Holds a view of the stored bytes, not a copy, so they are copied into the block before the
    // call returns. An empty optional means no item, an empty view an item with an empty value.
    const std::optional<std::string_view> stored = tree.Get(path);
    void* block = nullptr;
    if (stored && !stored->empty()) {
      block = AllocateBlock(stored->size());
      std::memcpy(block, stored->data(), stored->size());
    }
    *value = block;
    *size = stored ? stored->size() : 0;
    *found = stored ? 1 : 0;
  });
}

int JXDB_CALL jxdb_tree_stat(jxdb_db* db, const char* path, jxdb_node* node) {
  return Call([&] {
    const TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    // A path that names nothing is no error here: the call succeeds with kind JXDB_NODE_NONE.
    RequirePointer(node, "node");
    *node = NodeOf(tree, tree.Find(path));
  });
}

int JXDB_CALL jxdb_tree_set_attributes(jxdb_db* db, const char* path,
                                       const jxdb_attributes* attributes) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(attributes, "attributes");
    const TFolderTree::TNode node = tree.Find(path);
    if (!node.IsItem()) Refuse(std::string("'") + path + "' names no item");
    // The value is held in a string of its own because SetItem rewrites the item it came from, and
    // a view of the old bytes might not survive that.
    const std::string value = tree.GetItemValue(node.Offset);
    // SetItem takes the offset by address. What it leaves there is dropped, since callers of this
    // function name the item by path.
    unsigned offset = node.Offset;
    tree.SetItem(&offset, FieldsOf(*attributes), value);
  });
}

int JXDB_CALL jxdb_tree_mkdir(jxdb_db* db, const char* path, jxdb_node* node) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    const TFolderTree::TNode made = tree.MakeFolders(path);
    // The folders are made by now, so NodeOf reads the finished state; a null node skips the
    // lookup of the counts.
    if (node != nullptr) *node = NodeOf(tree, made);
  });
}

int JXDB_CALL jxdb_tree_remove(jxdb_db* db, const char* path, int recursive, int* removed) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    const bool done = tree.Remove(path, recursive != 0);
    if (removed != nullptr) *removed = done ? 1 : 0;
  });
}

int JXDB_CALL jxdb_tree_list(jxdb_db* db, const char* path, jxdb_entry** entries, size_t* count) {
  return Call([&] {
    const TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(entries, "entries");
    RequirePointer(count, "count");
    const std::vector<TFolderTree::TEntry> members = tree.List(path);
    TBlockBuilder<jxdb_entry> block(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      // This leaves name and path pointing into members, which dies with this call. The two
      // SetString calls must come after it, as they replace those pointers with copies inside the
      // block.
      block[i] = EntryOf(members[i]);
      block.SetString(i, &jxdb_entry::name, members[i].Name);
      block.SetString(i, &jxdb_entry::path, members[i].Path);
    }
    *entries = block.Finish();
    *count = members.size();
  });
}

int JXDB_CALL jxdb_tree_walk(jxdb_db* db, const char* path, int recursive, jxdb_walk_fn visit,
                             void* user, int* stopped) {
  return Call([&] {
    const TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(reinterpret_cast<const void*>(visit), "the callback");
    const TFolderTree::TNode last = tree.Walk(
        path,
        [&](const TFolderTree::TEntry& entry) {
          // The C entry lives on the stack for one callback, and its strings belong to the walk's
          // entry.
          const jxdb_entry out = EntryOf(entry);
          return visit(&out, user) != 0;
        },
        recursive != 0);
    if (stopped != nullptr) *stopped = last ? 1 : 0;
  });
}

int JXDB_CALL jxdb_tree_walker_open(jxdb_db* db, const char* path, int recursive,
                                    jxdb_walker** walker) {
  return Call([&] {
    const TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(walker, "the walker's address");
    *walker = nullptr;
    const TFolderTree::TNode folder = tree.Find(path);
    if (!folder.IsFolder())
      Refuse(std::string("'") + path +
             "': " + (folder.IsItem() ? "an item, not a folder" : "no folder"));
    // Owned here until the first Expand has succeeded; if that throws, the walker is freed and
    // *walker stays null.
    auto made = std::make_unique<jxdb_walker>();
    made->Handle = db;
    made->Recursive = recursive != 0;
    // The prefix is the stored path and not the caller's text, which may differ in letter case or
    // use backslashes, so the entries' paths show the names as stored.
    made->Expand(tree, folder.Offset, tree.GetStoredPath(folder.Offset), 0);
    *walker = made.release();
  });
}

int JXDB_CALL jxdb_walker_next(jxdb_walker* walker, jxdb_entry* entry, int* more) {
  return Call([&] {
    RequirePointer(walker, "the walker");
    RequirePointer(entry, "entry");
    RequirePointer(more, "more");
    const TFolderTree& tree = OpenTree(walker->Handle);
    // The end can be asked for again: each further call gives *more 0 and leaves *entry alone.
    if (walker->Pending.empty()) {
      *more = 0;
      return;
    }
    // The entry must be moved out before pop_back destroys it. This also overwrites the strings of
    // the entry handed out before.
    walker->Current = std::move(walker->Pending.back());
    walker->Pending.pop_back();
    // Refers to Current and not to an element of Pending, so the path passed to Expand as prefix
    // survives when Pending reallocates.
    const TFolderTree::TEntry& current = walker->Current;
    // Expanding a folder as it is handed out gives pre-order. With b, a pending and x in a, taking
    // a leaves b, a/x: the order is a, a/x, b.
    if (walker->Recursive && current.Node.IsFolder())
      walker->Expand(tree, current.Node.Offset, current.Path, current.Depth + 1);
    *entry = EntryOf(current);
    *more = 1;
  });
}

void JXDB_CALL jxdb_walker_free(jxdb_walker* walker) { delete walker; }

int JXDB_CALL jxdb_tree_move(jxdb_db* db, const char* source, const char* destination,
                             int replace) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(source, "the source");
    RequirePath(destination, "the destination");
    tree.Move(source, destination, replace != 0);
  });
}

int JXDB_CALL jxdb_tree_rename(jxdb_db* db, const char* path, const char* new_name, int* renamed) {
  return Call([&] {
    TFolderTree& tree = OpenTree(db);
    RequirePath(path);
    RequirePointer(new_name, "the new name");
    // A name already taken gives false, not an exception: the status is JXDB_OK, and a caller that
    // passes null for renamed does not learn of it.
    const bool done = tree.Rename(path, new_name);
    if (renamed != nullptr) *renamed = done ? 1 : 0;
  });
}

}  // extern "C"
