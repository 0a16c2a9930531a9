// TFolderTree: paths over the one hierarchy, items with a value.
#include "jxdb/treedatabase/FolderTree.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Exception.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb {

namespace {

// Callback for GetChildren: user is the vector to fill. Returning false lets the walk go on, so
// that the vector ends up holding every child.
bool CollectOffset(unsigned int offset, const TDatabase*, void* user) {
  static_cast<std::vector<unsigned>*>(user)->push_back(offset);
  return false;
}

// Raises MSG_BAD_ARGUMENT with the caller's path quoted first. Being noreturn, it lets callers go
// on below a check as if the case were excluded.
[[noreturn]] void RefusePath(std::string_view path, const std::string& why) {
  ThrowMessage(MSG_BAD_ARGUMENT, "'" + std::string(path) + "': " + why);
}

// Wall-clock time, not a monotonic one: it serves as a stored modification time and can step back
// when the system clock is set.
int64_t NowNanoseconds() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// The image of an item: links zero (a new item is attached afterwards, an update keeps the
// stored links), the fields, the name and the value. Built before anything may allocate, so
// that a value lying in the view is copied while it is valid.
std::unique_ptr<TRecordMaker> MakeItemImage(short type, std::string_view name,
                                            const TFolderItemFields& fields,
                                            std::string_view value) {
  // The length is handed on as an unsigned, so a longer value would be cut silently by the cast
  // below.
  if (value.size() > std::numeric_limits<unsigned>::max())
    ThrowMessage(MSG_BAD_ARGUMENT, "a value of more than 4 GiB - 1 bytes");
  char fixed[TFolderTree::ITEM_BASE_SIZE] = {};
  std::memcpy(fixed + TFolderTree::ITEM_CLIENT_DATA_OFFSET, &fields, sizeof fields);
  auto maker = std::make_unique<TRecordMaker>(
      type, static_cast<unsigned short>(TFolderTree::ITEM_BASE_SIZE), fixed);
  // The name goes in as a C string and would end at an embedded NUL, which is why the path-level
  // calls check names with IsValidName first.
  maker->AppendVarString(VAR_TAG_NAME, std::string(name).c_str());
  maker->AppendVarData(TFolderTree::VAR_TAG_VALUE, value.data(),
                       static_cast<unsigned>(value.size()));
  maker->AppendVarStop();
  return maker;
}

// Stores the image and attaches it at the tail of parent's list; nothing stays on failure.
unsigned AddItemImage(TFolderTree& tree, unsigned parent, const TRecordMaker& maker) {
  const unsigned offset = tree.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  // The record exists before it has a parent. If attaching it fails it is erased again, since no
  // path would lead to it.
  try {
    tree.SetParent(offset, parent, tree.GetHierarchy());
  } catch (...) {
    tree.EraseRecord(offset);
    throw;
  }
  return offset;
}

// The fields of an item stored without any given: its size, the time now and the plain kind. Mode
// 0 stands for no mode set; the mounted tree shows such an item as 0644.
TFolderItemFields ValueFields(std::string_view value) {
  TFolderItemFields fields{};
  fields.Size = static_cast<int64_t>(value.size());
  fields.MTime = NowNanoseconds();
  fields.Mode = 0;
  fields.Kind = TFolderTree::ITEM_KIND_VALUE;
  return fields;
}

}  // namespace

TTreeSchema TFolderTree::MakeSchema() {
  TTreeSchema schema;
  // Items may lie only in folders, and folders form the single hierarchy. That is why the folder
  // type also serves as the hierarchy argument throughout this class.
  schema.AddHierarchy(FOLDER_TYPE_NAME).AddItemType(ITEM_TYPE_NAME, {FOLDER_TYPE_NAME});
  return schema;
}

// The base class is constructed before the members, so GetSchema can already be asked for the two
// type numbers here.
TFolderTree::TFolderTree(const TFileName& file, const char* name, int mode, unsigned int growStep)
    : TSchemaTreeDatabase(file, name, mode, growStep, MakeSchema()),
      m_Folder(GetSchema().GetType(FOLDER_TYPE_NAME)),
      m_Item(GetSchema().GetType(ITEM_TYPE_NAME)) {}

TFolderTree::TFolderTree(const TFileName& file, const char* name, int mode, unsigned int growStep,
                         const TOpenOptions& options)
    : TSchemaTreeDatabase(file, name, mode, growStep, MakeSchema(), options),
      m_Folder(GetSchema().GetType(FOLDER_TYPE_NAME)),
      m_Item(GetSchema().GetType(ITEM_TYPE_NAME)) {}

TFolderTree::~TFolderTree() = default;

// --- Paths and names --------------------------------------------------------------------------

bool TFolderTree::IsValidName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set of refused characters; built from the bare
  // literal, the view would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Splits at both slashes and drops empty parts, so "/a//b/" and "a\b" both give a, b, and "" or
// "/" gives no components, which callers take as the root level. "." and ".." are refused rather
// than resolved.
std::vector<std::string> TFolderTree::SplitPath(std::string_view path) {
  std::vector<std::string> components;
  size_t start = 0;
  // The bound includes path.size(), where substr still yields an empty part. After the last part
  // start becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..")
      RefusePath(path, "'" + std::string(part) + "' is not a name here");
    if (!part.empty()) components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// Offset 0 and records that are neither folder nor item give an empty node. The root level is
// therefore not recognised here; Find makes its node itself.
TFolderTree::TNode TFolderTree::NodeOf(unsigned int offset) const {
  if (offset == 0) return TNode();
  const short type = GetType(offset);
  if (type == m_Folder) return {offset, NODE_FOLDER};
  if (type == m_Item) return {offset, NODE_ITEM};
  return TNode();
}

// Walks down one component at a time from the root level (offset 0). All but the last component
// must be folders; the last may be either kind, with a folder tried first.
TFolderTree::TNode TFolderTree::Find(std::string_view path) const {
  const std::vector<std::string> components = SplitPath(path);
  if (components.empty()) return {0, NODE_FOLDER};
  unsigned parent = 0;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    parent = FindChildFolder(parent, components[i]);
    // Stopping here matters: 0 is also the root level's offset, so going on would look up the next
    // component there and could find an unrelated member.
    if (parent == 0) return TNode();
  }
  const std::string& last = components.back();
  if (const unsigned folder = FindChildFolder(parent, last)) return {folder, NODE_FOLDER};
  if (const unsigned item = FindChildItem(parent, last)) return {item, NODE_ITEM};
  return TNode();
}

// Returns 0 for the root level, which is a valid folder for the offset-level calls. A missing
// folder never shows as 0 but raises.
unsigned int TFolderTree::RequireFolder(std::string_view path) const {
  const TNode node = Find(path);
  if (!node.IsFolder()) RefusePath(path, node.IsItem() ? "an item, not a folder" : "no folder");
  return node.Offset;
}

TFolderTree::TNode TFolderTree::MakeFolders(std::string_view path) {
  const std::vector<std::string> components = SplitPath(path);
  // All names are checked before the first folder is made, so a bad one leaves the tree unchanged.
  // SplitPath has already ruled out everything else IsValidName refuses, which leaves the NUL
  // byte.
  for (const std::string& component : components)
    if (!IsValidName(component)) RefusePath(path, "a name holds a NUL byte");
  unsigned folder = 0;
  for (const std::string& component : components) {
    // An item in the way is met only before anything has been made: once one folder is new, the
    // components after it lie in empty folders.
    const unsigned found = FindChildFolder(folder, component);
    if (found == 0 && FindChildItem(folder, component) != 0)
      RefusePath(path, "'" + component + "' is an item, not a folder");
    folder = found != 0 ? found : MakeFolder(folder, component);  // may allocate
  }
  return {folder, NODE_FOLDER};
}

TFolderTree::TNode TFolderTree::Put(std::string_view path, std::string_view value) {
  return Put(path, value, ValueFields(value));
}

// Replaces the item at path or makes it together with its missing folders. The value may lie in
// the tree's own view, so it must be copied into an image before any call that can allocate.
TFolderTree::TNode TFolderTree::Put(std::string_view path, std::string_view value,
                                    const TFolderItemFields& fields) {
  std::vector<std::string> components = SplitPath(path);
  if (components.empty()) RefusePath(path, "names the root level, not an item");
  for (const std::string& component : components)
    if (!IsValidName(component)) RefusePath(path, "a name holds a NUL byte");
  const std::string name = std::move(components.back());
  components.pop_back();

  // The folders on the way, as far as they exist.
  unsigned parent = 0;
  // Counts the leading folders that exist. For "a/b/c" with only a present it stops at 1, parent
  // is a, and the loop further down starts by making b.
  size_t existing = 0;
  for (; existing < components.size(); ++existing) {
    const unsigned found = FindChildFolder(parent, components[existing]);
    if (found == 0) break;
    parent = found;
  }
  // Only when the whole way exists can the name be taken already; in a folder still to be made
  // there is nothing to find.
  if (existing == components.size()) {
    if (FindChildFolder(parent, name) != 0) RefusePath(path, "a folder, not an item");
    if (unsigned item = FindChildItem(parent, name)) {
      // The item may get a new offset here, so the node is built from the updated variable, not
      // from the one found.
      SetItem(&item, fields, value);  // may allocate and move the item
      return {item, NODE_ITEM};
    }
  }
  // A new item: its image first, while value is valid, then the missing folders.
  const std::unique_ptr<TRecordMaker> maker = MakeItemImage(m_Item, name, fields, value);
  for (size_t i = existing; i < components.size(); ++i) {
    // Only the first missing component can meet an item, as later ones lie in folders just made.
    // The refusal therefore comes before any folder is added.
    if (FindChildItem(parent, components[i]) != 0)
      RefusePath(path, "'" + components[i] + "' is an item, not a folder");
    parent = MakeFolder(parent, components[i]);  // may allocate
  }
  return {AddItemImage(*this, parent, *maker), NODE_ITEM};  // may allocate
}

// No value means that path names nothing, or a folder; an item with an empty value gives an empty
// view instead. The view points into the record, so copy it before changing the tree.
std::optional<std::string_view> TFolderTree::Get(std::string_view path) const {
  const TNode node = Find(path);
  if (!node.IsItem()) return std::nullopt;
  return GetItemValueView(node.Offset);
}

// Returns false when path names nothing, so that removing twice is no error. Removing the root
// level empties the tree and needs recursive.
bool TFolderTree::Remove(std::string_view path, bool recursive) {
  const TNode node = Find(path);
  if (!node) return false;
  if (node.IsRoot()) {
    if (!recursive) RefusePath(path, "the root level is removed only with all it holds");
    DeleteTree(0, m_Folder);
    return true;
  }
  if (node.IsFolder() && recursive)
    DeleteTree(node.Offset, m_Folder);
  else
    Erase(node.Offset);  // raises MSG_TREE_NOT_EMPTY for a folder with members
  return true;
}

// Appends the direct members of folder without clearing entries, which lets the walker use its
// stack as the target. An empty prefix marks the root level, whose members get no leading slash.
void TFolderTree::AppendEntries(unsigned int folder, const std::string& prefix, int depth,
                                std::vector<TEntry>& entries) const {
  for (unsigned child : GetChildren(folder)) {
    TEntry entry;
    entry.Name = GetName(child);
    entry.Node = NodeOf(child);
    entry.Path = prefix.empty() ? entry.Name : prefix + "/" + entry.Name;
    entry.Depth = depth;
    entries.push_back(std::move(entry));
  }
}

// Climbs from folder to the root level and joins the names in reverse: b, then a, gives "a/b". The
// result has the stored spelling, which may differ in letter case from the path a caller gave.
std::string TFolderTree::GetStoredPath(unsigned int folder) const {
  std::vector<std::string> names;
  for (unsigned at = folder; at != 0; at = GetItemParent(at, GetHierarchy(), 0))
    names.push_back(GetName(at));
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

std::vector<TFolderTree::TEntry> TFolderTree::List(std::string_view path) const {
  const unsigned folder = RequireFolder(path);
  std::vector<TEntry> entries;
  AppendEntries(folder, GetStoredPath(folder), 0, entries);
  return entries;
}

// m_Pending is a stack whose back is the next entry, hence the reversal. It holds offsets read
// earlier, so the tree must not change while a walk is under way.
TFolderTree::TWalker::TWalker(const TFolderTree& tree, std::string_view path, bool recursive)
    : m_Tree(tree), m_Recursive(recursive) {
  const unsigned folder = tree.RequireFolder(path);
  tree.AppendEntries(folder, tree.GetStoredPath(folder), 0, m_Pending);
  std::reverse(m_Pending.begin(), m_Pending.end());
}

// Gives a folder before its members and reads them only when it is reached. With a (holding x) and
// b, the stack goes from b, a to b, x once a is returned, so the order is a, x, b.
bool TFolderTree::TWalker::Next(TEntry& entry) {
  if (m_Pending.empty()) return false;
  entry = std::move(m_Pending.back());
  m_Pending.pop_back();
  if (m_Recursive && entry.Node.IsFolder()) {
    const size_t first = m_Pending.size();
    // Works from entry, the caller's copy, because appending to m_Pending may move its elements.
    m_Tree.AppendEntries(entry.Node.Offset, entry.Path, entry.Depth + 1, m_Pending);
    // Reverses only the members just added; the entries below first are already in stack order.
    std::reverse(m_Pending.begin() + static_cast<std::ptrdiff_t>(first), m_Pending.end());
  }
  return true;
}

namespace {
// Why merging folder source into its namesake target would let two members of one folder share
// a name (a folder and an item, or two items), or an empty string when it would not.
std::string FindMergeConflict(const TFolderTree& tree, unsigned source, unsigned target) {
  // Pairs of folders still to be compared. An explicit stack replaces recursion, so deep trees do
  // not use up the call stack.
  std::vector<std::pair<unsigned, unsigned>> pending{{source, target}};
  while (!pending.empty()) {
    const auto [from, into] = pending.back();
    pending.pop_back();
    for (unsigned member : tree.GetChildren(from)) {
      const std::string name = tree.GetName(member);
      const unsigned folder = tree.FindChildFolder(into, name);
      const unsigned item = tree.FindChildItem(into, name);
      // A folder clashes only with an item, as two folders of one name merge. An item clashes with
      // a folder or with another item.
      const bool clash = tree.GetType(member) == tree.GetHierarchy()
                             ? item != 0
                             : folder != 0 || (item != 0 && item != member);
      if (clash)
        return "merging would put two members named '" + name + "' into '" +
               tree.GetStoredPath(into) + "'";
      // Namesake folders would merge in turn, so their members have to be compared too.
      if (tree.GetType(member) == tree.GetHierarchy() && folder != 0 && folder != member)
        pending.emplace_back(member, folder);
    }
  }
  return std::string();
}
}  // namespace

// Moves source into the folder destination under its own name. Every refusal comes before the
// first change, including a conflict deep inside a merge.
TFolderTree::TNode TFolderTree::Move(std::string_view source, std::string_view destination,
                                     bool replace) {
  const TNode from = Find(source);
  if (!from) RefusePath(source, "names nothing");
  if (from.IsRoot()) RefusePath(source, "the root level cannot be moved");
  const unsigned into = RequireFolder(destination);
  const std::string name = GetName(from.Offset);
  const unsigned folder = FindChildFolder(into, name);
  const unsigned item = FindChildItem(into, name);
  if (from.IsFolder()) {
    // Climbs from the destination to the root level; meeting the moved folder on the way means it
    // would end up inside itself.
    for (unsigned at = into; at != 0; at = GetItemParent(at, m_Folder, 0))
      if (at == from.Offset)
        ThrowMessage(MSG_TREE_CYCLE, "'" + std::string(source) + "' into itself or below it");
    if (item != 0) RefusePath(destination, "holds an item named '" + name + "'");
    if (folder != 0 && folder != from.Offset) {
      const std::string conflict = FindMergeConflict(*this, from.Offset, folder);
      if (!conflict.empty()) RefusePath(source, conflict);
    }
    Move2(from.Offset, into, m_Folder);
    // After a merge the namesake in the destination is the folder that remains, so its offset is
    // returned instead of the source's.
    return {folder != 0 ? folder : from.Offset, NODE_FOLDER};
  }
  if (folder != 0) RefusePath(destination, "holds a folder named '" + name + "'");
  if (item != 0 && item != from.Offset) {
    if (!replace) RefusePath(destination, "holds an item named '" + name + "'");
    // The item in the way is erased first, so that the folder does not hold two items of one name.
    Erase(item);
  }
  Move2(from.Offset, into, m_Folder);
  return from;
}

// Returns false only when another member of the same folder has the name; other refusals raise.
// The record may move, so offsets taken before the call must be looked up again.
bool TFolderTree::Rename(std::string_view path, std::string_view newName) {
  if (!IsValidName(newName))
    ThrowMessage(MSG_BAD_ARGUMENT, "'" + std::string(newName) + "' is no name");
  const TNode node = Find(path);
  if (!node) RefusePath(path, "names nothing");
  if (node.IsRoot()) RefusePath(path, "the root level has no name");
  const unsigned parent = GetItemParent(node.Offset, m_Folder, 0);
  const unsigned folder = FindChildFolder(parent, newName);
  const unsigned item = FindChildItem(parent, newName);
  // Finding the node itself is no clash. Names compare without regard to letter case, so this is
  // what allows "a" to become "A".
  if ((folder != 0 && folder != node.Offset) || (item != 0 && item != node.Offset)) return false;
  unsigned offset = node.Offset;
  RenameItem(&offset, TString<char>(std::string(newName)));  // may allocate and move
  return true;
}

// --- Offset-level calls -----------------------------------------------------------------------

std::vector<unsigned int> TFolderTree::GetChildren(unsigned int folder) const {
  std::vector<unsigned> children;
  // The walk only reads, and its callback only collects.
  const_cast<TFolderTree*>(this)->ForEach(folder, m_Folder, false, CollectOffset, &children);
  return children;
}

std::string TFolderTree::GetName(unsigned int offset) const {
  unsigned length = 0;
  const char* name = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
  if (name == nullptr) return std::string();
  // Ends the name at its first NUL, and strnlen keeps the search within the stored bytes if there
  // is none.
  return std::string(name, strnlen(name, length));
}

unsigned int TFolderTree::FindChildFolder(unsigned int parent, std::string_view name) const {
  // The lookup takes a C string: "a" followed by a NUL and "b" would be cut to "a" and find the
  // wrong folder.
  if (name.empty() || name.find('\0') != std::string_view::npos) return 0;
  return FindFolder(std::string(name).c_str(), parent, m_Folder, 0);
}

unsigned int TFolderTree::FindChildItem(unsigned int parent, std::string_view name) const {
  if (name.empty() || name.find('\0') != std::string_view::npos) return 0;
  // The walk only reads, and its callback only compares.
  return const_cast<TFolderTree*>(this)->FindItem(std::string(name).c_str(), parent, m_Folder);
}

TFolderItemFields TFolderTree::GetItemFields(unsigned int item) const {
  TFolderItemFields fields{};
  const TBaseRecord* record = GetRecordPtr(item);
  // A record too short to hold the fields gives them all as zero instead of reading past its fixed
  // part.
  if (record->RealSize >= ITEM_BASE_SIZE)
    std::memcpy(&fields, reinterpret_cast<const char*>(record) + ITEM_CLIENT_DATA_OFFSET,
                sizeof fields);
  return fields;
}

// Points into the record itself, so it holds only until the tree changes; GetItemValue gives a
// copy that lasts. A missing value and an empty one look the same.
std::string_view TFolderTree::GetItemValueView(unsigned int item) const {
  unsigned length = 0;
  const char* value = static_cast<const char*>(GetVarData(item, VAR_TAG_VALUE, &length));
  return value != nullptr ? std::string_view(value, length) : std::string_view();
}

std::string TFolderTree::GetItemValue(unsigned int item) const {
  return std::string(GetItemValueView(item));
}

void TFolderTree::GetFolderCounts(unsigned int folder, int& folders, int& items) const {
  const TDatabaseFolder* record = GetFolderPtr(folder);
  folders = record->NumFolderChildren;
  items = record->NumNonFolderChildren;
}

// Returns the existing folder if there is one. It does not look for an item of that name:
// MakeFolders and Put do so before they call it.
unsigned int TFolderTree::MakeFolder(unsigned int parent, std::string_view name) {
  if (const unsigned existing = FindChildFolder(parent, name)) return existing;
  TRecordMaker maker(m_Folder, static_cast<unsigned short>(FOLDER_CLIENT_DATA_OFFSET), nullptr);
  maker.AppendVarString(VAR_TAG_NAME, std::string(name).c_str());
  maker.AppendVarStop();
  const unsigned offset = AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  try {
    SetParent(offset, parent, m_Folder);
  } catch (...) {
    EraseRecord(offset);
    throw;
  }
  return offset;
}

// Adds without looking for a namesake, so the caller must know that the name is valid and free in
// parent.
unsigned int TFolderTree::AddItem(unsigned int parent, std::string_view name,
                                  const TFolderItemFields& fields, std::string_view value) {
  const std::unique_ptr<TRecordMaker> maker = MakeItemImage(m_Item, name, fields, value);
  return AddItemImage(*this, parent, *maker);
}

// Stores a value without holding it in memory as a whole: the head (fixed part, name, entry
// header) is built here, and write supplies the value's bytes as the record is filled.
unsigned int TFolderTree::AddItemInPieces(unsigned int parent, std::string_view name,
                                          const TFolderItemFields& fields, unsigned int length,
                                          const TValueWriter& write) {
  JXDB_ASSERT(length > 0);
  char fixed[ITEM_BASE_SIZE] = {};
  std::memcpy(fixed + ITEM_CLIENT_DATA_OFFSET, &fields, sizeof fields);
  TRecordMaker maker(m_Item, static_cast<unsigned short>(ITEM_BASE_SIZE), fixed);
  maker.AppendVarString(VAR_TAG_NAME, std::string(name).c_str());
  // The value's entry head; its data and the stop marker (a Tag of 0) come in pieces.
  TVariableData entry{VAR_TAG_VALUE, length};
  maker.AppendData(&entry, VAR_ENTRY_HEADER_SIZE);
  const unsigned headSize = maker.GetRecordSize();
  // Summed in 64 bits, because a length near the 32-bit limit would wrap around once the head and
  // stop marker are added.
  const uint64_t total = uint64_t{headSize} + length + VAR_STOP_SIZE;
  if (total > std::numeric_limits<unsigned>::max())
    ThrowMessage(MSG_BAD_ARGUMENT,
                 "a value of " + std::to_string(length) + " bytes does not fit in one record");
  TBaseRecord* head = static_cast<TBaseRecord*>(maker.GetRecordPtr());
  // The maker knows only the head, so the size is set by hand to cover the value and stop marker
  // that follow.
  head->RealSize = static_cast<unsigned>(total);
  head->Flags |= 1;  // variable data follows the fixed part
  const unsigned valueEnd = headSize + length;
  const unsigned offset =
      AddRecordInPieces(head, headSize, [&](char* to, unsigned at, unsigned n, bool zero) {
        bool wrote = false;
        if (at < valueEnd) {
          const unsigned inValue = std::min(n, valueEnd - at);
          wrote = write(to, at - headSize, inValue, zero);
          to += inValue;
          n -= inValue;
          if (n == 0) return wrote || !zero;
        }
        if (!zero) std::memset(to, 0, n);  // the stop marker
        return wrote || !zero;
      });
  try {
    SetParent(offset, parent, GetHierarchy());
  } catch (...) {
    EraseRecord(offset);
    throw;
  }
  return offset;
}

// Replaces fields and value but keeps the stored name. The image is complete before UpdateRecord
// runs, so value may point into the very item being replaced; offset is updated if the record
// moves.
void TFolderTree::SetItem(unsigned int* offset, const TFolderItemFields& fields,
                          std::string_view value) {
  const std::unique_ptr<TRecordMaker> maker =
      MakeItemImage(m_Item, GetName(*offset), fields, value);
  UpdateRecord(offset, static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
}

}  // namespace jxdb
