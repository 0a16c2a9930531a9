#include "core/TreeView.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/ExitCodes.h"
#include "core/Files.h"
#include "core/TreePaths.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/database/offline/ChainWalk.h"

namespace jxdb::tool {

namespace {

// The checked tree, as the writing commands open it.
class TCheckedView : public TTreeView {
 public:
  TCheckedView(std::unique_ptr<TToolTree> tree, const std::string& path)
      : m_Tree(std::move(tree)), m_Path(path) {}

  const TDatabase& Database() const override { return *m_Tree; }
  std::vector<unsigned> GetChildren(unsigned folder) override {
    return m_Tree->GetChildren(folder);
  }
  std::string GetName(unsigned offset) const override { return m_Tree->GetName(offset); }
  bool IsFolder(unsigned offset) const override {
    return m_Tree->GetType(offset) == m_Tree->Hierarchy();
  }
  TItemFields GetItemFields(unsigned offset) const override {
    return m_Tree->GetItemFields(offset);
  }
  std::string GetItemValue(unsigned offset) const override {
    if (const char* problem = VarDataProblem(*m_Tree, offset))
      throw TDamageFound(m_Path + " is damaged (offset " + std::to_string(offset) + ": " + problem +
                         "); see jxdb check and jxdb repair");
    return m_Tree->GetItemValue(offset);
  }
  std::string_view GetItemValueView(unsigned offset) const override {
    if (const char* problem = VarDataProblem(*m_Tree, offset))
      throw TDamageFound(m_Path + " is damaged (offset " + std::to_string(offset) + ": " + problem +
                         "); see jxdb check and jxdb repair");
    return m_Tree->GetItemValueView(offset);
  }
  void GetFolderCounts(unsigned folder, int& folders, int& items) const override {
    m_Tree->GetFolderCounts(folder, folders, items);
  }

 private:
  std::unique_ptr<TToolTree> m_Tree;
  std::string m_Path;
};

// What the quick tree needs before it maps the file as a tree: the database name, and that the
// table holds the tool's two types. False, with the reason in error, for a file that is missing,
// no database or no tree of the tool; the library's check of the header (a damaged header, the
// type table outside the file) and every other refusal of the open raise, as the quick tree's
// own open would.
bool ReadSchemaTypes(const std::string& path, std::string& name, std::string& error) {
  try {
    name = TDatabase::ReadName(TFileName(path.c_str()));
  } catch (const TException& e) {
    if (e.GetMessageId() == MSG_MISSING_READ_ONLY) {
      error = path + ": no such database file";
      return false;
    }
    if (e.GetMessageId() == MSG_BAD_FILE) {
      error = path + ": not a jxdb database";
      return false;
    }
    throw;
  }
  const TDatabase store(TFileName(path.c_str()), name.c_str(), 0, 0);
  if (store.FindType(FOLDER_TYPE_NAME) < 0 || store.FindType(ITEM_TYPE_NAME) < 0) {
    error = path + " holds no tree of the jxdb tool (types " + FOLDER_TYPE_NAME + " and " +
            ITEM_TYPE_NAME + "); the tree commands work on files they made";
    return false;
  }
  return true;
}

// The reader lock of a view, held from before its database opens (a base is made before the
// bases behind it) until the view goes: no commit lands half under the open or the walk.
class TReadLockHolder {
 protected:
  explicit TReadLockHolder(std::unique_ptr<TReadLock> lock) : m_Lock(std::move(lock)) {}

 private:
  std::unique_ptr<TReadLock> m_Lock;
};

// The quick tree: the store's mapping, read with the checks of the walk (TreeView.h); under
// salvage the same checks decide what is skipped.
class TQuickTree : private TReadLockHolder, public TSchemaTreeDatabase, public TTreeView {
 public:
  TQuickTree(std::unique_ptr<TReadLock> lock, const std::string& path, const std::string& name,
             bool salvage)
      : TReadLockHolder(std::move(lock)),
        TSchemaTreeDatabase(TFileName(path.c_str()), name.c_str(), 0, 0, ToolSchema()),
        m_Path(path),
        m_Folder(GetSchema().GetType(FOLDER_TYPE_NAME)),
        m_Item(GetSchema().GetType(ITEM_TYPE_NAME)),
        m_FileSize(GetFileSize()),
        m_Salvage(salvage) {}

  const TDatabase& Database() const override { return *this; }

  std::vector<unsigned> GetChildren(unsigned folder) override {
    const unsigned first =
        folder ? GetFolderPtr(folder)->FirstChild : GetItemInfo(m_Folder)->RootFirst;
    const unsigned last =
        folder ? GetFolderPtr(folder)->LastChild : GetItemInfo(m_Folder)->RootLast;
    std::vector<unsigned> children;
    std::unordered_set<unsigned> seen;
    unsigned previous = 0;
    const char* problem = nullptr;
    unsigned member = first;
    for (; member; member = LinkOf(member).NextBrother) {
      problem = MemberProblem(member, folder, seen);
      if (!problem && LinkOf(member).PrevBrother != previous)
        problem = "its previous member is not the one before it";
      if (problem) break;
      seen.insert(member);
      children.push_back(member);
      previous = member;
    }
    if (!problem) {
      if (last != previous)
        Found(folder, folder, "the last member of its list is not where the list ends");
      else if (folder && !CountersMatch(folder, children))
        Found(folder, folder, "its counters do not match its list");
      return children;
    }
    Found(folder, member, problem);
    // Under salvage the members behind the break are read backwards from the last slot, up to
    // the break or to a member already read.
    std::vector<unsigned> tail;
    unsigned next = 0;
    for (unsigned back = last; back && !seen.count(back); back = LinkOf(back).PrevBrother) {
      const char* backProblem = MemberProblem(back, folder, seen);
      if (!backProblem && LinkOf(back).NextBrother != next)
        backProblem = "its next member is not the one after it";
      if (backProblem) {
        if (back != member) Found(folder, back, backProblem);
        break;
      }
      seen.insert(back);
      tail.push_back(back);
      next = back;
    }
    // Members between two breaks are reached from neither end: the chain holds them, as the
    // records that name the folder as their parent and pass the walk's checks.
    std::vector<unsigned> between;
    for (unsigned record : MembersByChain(folder)) {
      if (seen.count(record) || MemberProblem(record, folder, seen)) continue;
      seen.insert(record);
      between.push_back(record);
    }
    if (!between.empty())
      Note(FolderPath(folder) + ": " + std::to_string(between.size()) +
           " members between breaks of its list were found through the chain");
    children.insert(children.end(), between.begin(), between.end());
    children.insert(children.end(), tail.rbegin(), tail.rend());
    return children;
  }

  std::string GetName(unsigned offset) const override {
    unsigned length = 0;
    const char* name = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
    if (!name) return std::string();
    // The name ends at its first NUL, or at the stored length when it has none.
    return std::string(name, strnlen(name, length));
  }

  bool IsFolder(unsigned offset) const override { return GetType(offset) == m_Folder; }

  TItemFields GetItemFields(unsigned offset) const override {
    TItemFields fields{};
    // Copied because the fields' place in the mapping need not be aligned for the struct.
    std::memcpy(&fields,
                reinterpret_cast<const char*>(GetRecordPtr(offset)) + ITEM_CLIENT_DATA_OFFSET,
                sizeof fields);
    return fields;
  }

  std::string GetItemValue(unsigned offset) const override {
    // Tested before the entries are followed, since their lengths come from the file. Under
    // salvage the caller cannot tell a damaged value from an empty one here; CheckItem tells them
    // apart.
    if (const char* problem = ValueProblem(offset)) {
      if (!m_Salvage) Damaged(offset, problem);
      return std::string();  // noted by CheckItem, or shown as empty by ls
    }
    unsigned length = 0;
    const char* value = static_cast<const char*>(GetVarData(offset, VAR_TAG_VALUE, &length));
    return value ? std::string(value, length) : std::string();
  }

  std::string_view GetItemValueView(unsigned offset) const override {
    if (const char* problem = ValueProblem(offset)) {
      if (!m_Salvage) Damaged(offset, problem);
      return std::string_view();
    }
    unsigned length = 0;
    const char* value = static_cast<const char*>(GetVarData(offset, VAR_TAG_VALUE, &length));
    return value ? std::string_view(value, length) : std::string_view();
  }

  bool CheckItem(unsigned item, const std::string& path) override {
    const char* problem = ValueProblem(item);
    if (!problem) return true;
    if (!m_Salvage) Damaged(item, problem);
    Note(path + ": skipped, damaged at offset " + std::to_string(item) + " (" + problem + ")");
    return false;
  }

  // Gives the counters as stored, without walking the list; CountersMatch is what compares the
  // two. The folder must be a real record, not 0.
  void GetFolderCounts(unsigned folder, int& folders, int& items) const override {
    const TDatabaseFolder* record = GetFolderPtr(folder);
    folders = record->NumFolderChildren;
    items = record->NumNonFolderChildren;
  }

 private:
  [[noreturn]] void Damaged(unsigned offset, const std::string& what) const {
    // A writer's change in progress reads like damage: no repair is advised while it writes.
    if (IsOpenForWritingElsewhere(m_Path)) throw TDamageFound(InUseByWriterMessage(m_Path));
    throw TDamageFound(m_Path + " is damaged (offset " + std::to_string(offset) + ": " + what +
                       "); see jxdb check and jxdb repair, or --ignore-damage");
  }

  void Note(const std::string& line) {
    // A folder may be listed more than once in a command, for instance while resolving a path and
    // again when shown, so the set keeps a line from being noted twice while the vector keeps the
    // order met.
    if (m_Noted.insert(line).second) m_Skipped.push_back(line);
  }

  // Damage at offset met while reading the list of folder: stops the command, or under salvage
  // is noted under the folder's path.
  void Found(unsigned folder, unsigned offset, const char* problem) {
    if (!m_Salvage) Damaged(offset, problem);
    const std::string where = FolderPath(folder);
    // Equal offsets mean the fault lies in the list as a whole, so no member is reported as
    // skipped.
    if (offset == folder)
      Note(where + ": " + problem + " (offset " + std::to_string(offset) + ")");
    else
      Note(where + ": skipped the member at offset " + std::to_string(offset) + " (" + problem +
           ") and all it holds");
  }

  // Why the record at offset cannot be read as a folder or item of the tool: outside the file,
  // of another type, sizes that do not fit. Null when it can.
  const char* RecordProblem(unsigned offset) const {
    // Must come before the record is touched. The sum is taken in 64 bits, because an offset near
    // 4 GiB would wrap in 32 and seem to fit.
    if (offset < HEADER_SIZE || uint64_t{offset} + ITEM_BASE_SIZE > m_FileSize)
      return "a link points outside the file";
    const TBaseRecord* record = GetRecordPtr(offset);
    if (record->Type != m_Folder && record->Type != m_Item)
      return "a link points to something that is no folder or item";
    // Requires ITEM_BASE_SIZE <= BaseSize <= RealSize <= AllocatedSize, with the allocated block
    // ending inside the file. Later reads of links, fields and variable data build on this.
    if (record->RealSize < ITEM_BASE_SIZE || record->RealSize > record->AllocatedSize ||
        record->BaseSize < ITEM_BASE_SIZE || record->BaseSize > record->RealSize ||
        uint64_t{offset} + record->AllocatedSize > m_FileSize)
      return "its sizes do not fit";
    return nullptr;
  }

  // RecordProblem, and that the member is attached to parent and met once.
  const char* MemberProblem(unsigned offset, unsigned parent,
                            const std::unordered_set<unsigned>& seen) const {
    // Goes first because the parent test below reads the record.
    if (const char* problem = RecordProblem(offset)) return problem;
    if (LinkOf(offset).Parent != parent) return "its parent is not the folder it is in";
    if (seen.count(offset)) return "a list runs into itself";
    return nullptr;
  }

  bool CountersMatch(unsigned folder, const std::vector<unsigned>& children) const {
    int folders = 0, items = 0;
    GetFolderCounts(folder, folders, items);
    int ownFolders = 0;
    for (unsigned child : children) ownFolders += IsFolder(child) ? 1 : 0;
    // With five children of which two are folders, the stored counters must be 2 and 3.
    return folders == ownFolders && items == static_cast<int>(children.size()) - ownFolders;
  }

  const char* ValueProblem(unsigned item) const {
    // A matching checksum does not prove that the lengths fit, so the entries are walked as well.
    if (!IsChecksumOk(item)) return "the checksum does not match the contents";
    return VarDataProblem(*this, item);
  }

  // The folder's path from the root level, through Parent links; a folder on the way that
  // cannot be read shows as its offset.
  std::string FolderPath(unsigned folder) const {
    if (!folder) return "/";
    std::vector<std::string> names;
    uint64_t steps = m_FileSize / ALLOCATION_UNIT + 1;  // a chain of parents cannot be longer
    // The step limit ends the walk when damaged Parent links form a circle.
    for (unsigned at = folder; at && steps--; at = LinkOf(at).Parent) {
      if (RecordProblem(at) || !IsFolder(at)) {
        names.push_back("(offset " + std::to_string(at) + ")");
        break;
      }
      names.push_back(GetName(at));
    }
    // Names were gathered from the innermost folder outwards, so they are joined in reverse:
    // "2024", "docs" becomes "docs/2024", with no leading slash.
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
      path += (path.empty() ? "" : "/") + *name;
    return path;
  }

  // The folders and items of the chain (every item in file order, as far as it can be walked)
  // whose Parent is folder, in file order. The chain is walked once, when first asked.
  const std::vector<unsigned>& MembersByChain(unsigned folder) {
    if (!m_ChainWalked) {
      m_ChainWalked = true;
      const uint64_t size = GetMappedSize();
      TChainWalker walker(GetViewStart(), size, std::min<uint64_t>(m_FileSize, size));
      for (TChainItem item; walker.Next(item);) {
        if ((item.Header.Type != m_Folder && item.Header.Type != m_Item) ||
            RecordProblem(item.Offset))
          continue;
        m_ByParent[LinkOf(item.Offset).Parent].push_back(item.Offset);
      }
    }
    static const std::vector<unsigned> none;
    auto found = m_ByParent.find(folder);
    return found == m_ByParent.end() ? none : found->second;
  }

  // Checks nothing itself: offset must have passed RecordProblem, or the copy may read outside the
  // mapping.
  TTreeLink LinkOf(unsigned offset) const {
    TTreeLink link;
    std::memcpy(&link, reinterpret_cast<const char*>(GetRecordPtr(offset)) + ITEM_HEADER_SIZE,
                sizeof link);
    return link;
  }

  std::string m_Path;
  short m_Folder;
  short m_Item;
  uint64_t m_FileSize;
  bool m_Salvage;
  std::unordered_set<std::string> m_Noted;
  bool m_ChainWalked = false;
  std::unordered_map<unsigned, std::vector<unsigned>> m_ByParent;
};

}  // namespace

std::unique_ptr<TTreeView> OpenTreeView(const std::string& file, const TViewOptions& options) {
  std::string error;
  if (!options.FullCheck) {
    // Taken before the header is read: a commit under way would otherwise read as damage.
    auto lock = std::make_unique<TReadLock>(file);
    std::string name;
    if (!ReadSchemaTypes(file, name, error)) {
      PrintError(error);
      return nullptr;
    }
    auto quick = std::make_unique<TQuickTree>(std::move(lock), file, name, options.IgnoreDamage);
    if (options.IgnoreDamage || quick->WasClosedCleanly()) return quick;
    // Its last writer did not close it: half-written records may lie anywhere, also where the
    // walk would not look.
  }
  std::unique_ptr<TToolTree> tree = TToolTree::Open(file, ACCESS_READ, 0, error);
  if (!tree) {
    PrintError(error);
    return nullptr;
  }
  return std::make_unique<TCheckedView>(std::move(tree), file);
}

int ReportSkipped(const TTreeView& view, int code) {
  for (const std::string& line : view.Skipped()) PrintError(line);
  if (view.Skipped().empty()) return code;
  PrintError(std::to_string(view.Skipped().size()) +
             " damaged records were skipped; see jxdb check and jxdb repair");
  // Keeps a worse code the command already had, and raises a better one to EXIT_FINDINGS.
  return WorseCode(code, EXIT_FINDINGS);
}

const char* VarDataProblem(const TDatabase& database, unsigned offset) {
  const TBaseRecord* record = database.GetRecordPtr(offset);
  const uint64_t fileSize = database.GetMappedSize();
  // A BaseSize above RealSize would put the start behind the end, and the unsigned differences
  // below would become huge.
  if (record->BaseSize > record->RealSize || uint64_t{offset} + record->RealSize > fileSize)
    return "its sizes do not fit";
  const char* at = reinterpret_cast<const char*>(record) + record->BaseSize;
  const char* end = reinterpret_cast<const char*>(record) + record->RealSize;
  // Walks entries of tag, length and data. Tag 0 ends them, and so does running out of room for
  // another tag.
  while (static_cast<size_t>(end - at) >= VAR_STOP_SIZE) {
    TVariableData entry;
    std::memcpy(&entry.Tag, at, sizeof entry.Tag);
    if (entry.Tag == 0) return nullptr;
    if (static_cast<size_t>(end - at) < VAR_ENTRY_HEADER_SIZE)
      return "a variable-data entry runs past its record";
    std::memcpy(&entry.Length, at + sizeof entry.Tag, sizeof entry.Length);
    // Compared by subtracting from the room left, not by adding to the position, so a huge length
    // cannot wrap. With 20 bytes left after the entry's head, 20 passes and 21 fails.
    if (entry.Length > static_cast<size_t>(end - at) - VAR_ENTRY_HEADER_SIZE)
      return "a stored length runs past its record";
    at += VAR_ENTRY_HEADER_SIZE + entry.Length;
  }
  return nullptr;
}

namespace {
// The members of parent's list named name: the first folder and the item attached last (0 for
// none).
void FindChildren(TTreeView& view, unsigned parent, const std::string& name, unsigned& folder,
                  unsigned& item) {
  for (unsigned child : view.GetChildren(parent)) {
    if (MbsICompare(view.GetName(child).c_str(), name.c_str()) != 0) continue;
    if (view.IsFolder(child)) {
      if (!folder) folder = child;
    } else {
      item = child;
    }
  }
}
}  // namespace

int ResolveInView(TTreeView& view, const std::string& path, TTarget& target) {
  std::vector<std::string> components;
  if (int code = StartTarget(path, components, target)) return code;
  if (target.IsRoot) return EXIT_OK;
  unsigned parent = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    unsigned folder = 0, item = 0;
    FindChildren(view, parent, components[i], folder, item);
    if (i + 1 == components.size()) {
      target.Parent = parent;
      target.Name = components[i];
      target.Folder = folder;
      target.Item = item;
      return EXIT_OK;
    }
    if (!folder) return Fail("no folder '" + components[i] + "' on the way to '" + path + "'");
    parent = folder;
  }
  return EXIT_OK;
}

unsigned HardLinkContent(TTreeView& view, unsigned link) {
  std::vector<std::string> components;
  std::string error;
  if (!SplitPath(view.GetItemValue(link), components, error) || components.empty()) return 0;
  unsigned parent = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    unsigned folder = 0, item = 0;
    FindChildren(view, parent, components[i], folder, item);
    if (i + 1 == components.size())
      return item && view.GetItemFields(item).Kind == ITEM_KIND_VALUE ? item : 0;
    if (!folder) return 0;
    parent = folder;
  }
  return 0;
}

}  // namespace jxdb::tool
