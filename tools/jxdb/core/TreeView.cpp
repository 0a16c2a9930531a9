#include "core/TreeView.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "jxdb/common/MbCompare.h"
#include "core/ExitCodes.h"
#include "core/Files.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

// The checked tree, as the writing commands open it.
class TCheckedView : public TTreeView {
 public:
  explicit TCheckedView(std::unique_ptr<TToolTree> tree) : m_Tree(std::move(tree)) {}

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
  std::string GetItemValue(unsigned offset) const override { return m_Tree->GetItemValue(offset); }
  void GetFolderCounts(unsigned folder, int& folders, int& items) const override {
    m_Tree->GetFolderCounts(folder, folders, items);
  }

 private:
  std::unique_ptr<TToolTree> m_Tree;
};

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// What the quick tree needs of the header and the type table before the store maps the file:
// the database name, and the indexes of the tool's two types in a table that lies inside the
// file. False, with the reason in error, otherwise.
bool ReadSchemaTypes(const std::string& path, std::string& name, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ENOENT ? path + ": no such database file"
                            : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  TDatabaseHeader header;
  const bool readable = ::fstat(fd, &info) == 0 && ReadAt(fd, &header, sizeof header, 0);
  bool ok = false;
  if (!readable || std::strncmp(header.Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE) != 0 ||
      !std::memchr(header.DatabaseName, 0, DATABASE_NAME_SIZE)) {
    error = path + ": not a jxdb database";
  } else {
    name = header.DatabaseName;
    const uint64_t fileSize = std::min<uint64_t>(header.FileSize, info.st_size);
    const uint64_t tableBytes =
        ITEM_HEADER_SIZE + uint64_t{RECORD_INFO_SIZE} * static_cast<uint32_t>(header.NumTypeSlots);
    std::vector<char> table;
    TBaseRecord tableHeader;
    if (header.NumTypeSlots < 0 || header.TypeTable < HEADER_SIZE ||
        header.TypeTable + tableBytes > fileSize) {
      error = path + " holds no tree of the jxdb tool (its type table is missing or damaged)";
    } else if (!ReadAt(fd, &tableHeader, sizeof tableHeader, header.TypeTable) ||
               tableHeader.Type != TYPE_TYPE_TABLE || tableHeader.RealSize < tableBytes ||
               header.TypeTable + uint64_t{tableHeader.AllocatedSize} > fileSize) {
      error = path + " is damaged (offset " + std::to_string(header.TypeTable) +
              ": not a type table); see jxdb check and jxdb repair";
    } else {
      table.resize(tableBytes);
      bool folder = false, item = false;
      if (ReadAt(fd, table.data(), table.size(), header.TypeTable)) {
        for (int32_t i = 0; i < header.NumTypeSlots; ++i) {
          TRecordInfo entry;
          std::memcpy(&entry, table.data() + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * i, sizeof entry);
          if (!std::memchr(entry.Name, 0, sizeof entry.Name)) continue;
          folder = folder || std::strcmp(entry.Name, FOLDER_TYPE_NAME) == 0;
          item = item || std::strcmp(entry.Name, ITEM_TYPE_NAME) == 0;
        }
      }
      ok = folder && item;
      if (!ok)
        error = path + " holds no tree of the jxdb tool (types " + FOLDER_TYPE_NAME + " and " +
                ITEM_TYPE_NAME + "); the tree commands work on files they made";
    }
  }
  ::close(fd);
  return ok;
}

// The quick tree: the store's mapping, read with the checks of the walk (TreeView.h).
class TQuickTree : public TSchemaTreeDatabase, public TTreeView {
 public:
  TQuickTree(const std::string& path, const std::string& name)
      : TSchemaTreeDatabase(TFileName(path.c_str()), name.c_str(), 0, 0, ToolSchema()),
        m_Path(path),
        m_Folder(GetSchema().GetType(FOLDER_TYPE_NAME)),
        m_Item(GetSchema().GetType(ITEM_TYPE_NAME)),
        m_FileSize(GetHeader()->FileSize) {}

  const TDatabase& Database() const override { return *this; }

  std::vector<unsigned> GetChildren(unsigned folder) override {
    std::vector<unsigned> children;
    std::unordered_set<unsigned> seen;
    int folders = 0;
    unsigned previous = 0;
    unsigned member = folder ? GetFolderPtr(folder)->FirstChild : GetItemInfo(m_Folder)->RootFirst;
    while (member) {
      CheckRecord(member, folder);
      const TTreeLink link = LinkOf(member);
      if (link.PrevBrother != previous)
        Damaged(member, "its previous member is not the one before it");
      if (!seen.insert(member).second) Damaged(member, "a list runs into itself");
      children.push_back(member);
      if (IsFolder(member)) ++folders;
      previous = member;
      member = link.NextBrother;
    }
    const unsigned last =
        folder ? GetFolderPtr(folder)->LastChild : GetItemInfo(m_Folder)->RootLast;
    if (last != previous) Damaged(folder, "the last member of its list is not where the list ends");
    if (folder) {
      int ownFolders = 0, ownItems = 0;
      GetFolderCounts(folder, ownFolders, ownItems);
      if (ownFolders != folders || ownItems != static_cast<int>(children.size()) - folders)
        Damaged(folder, "its counters do not match its list");
    }
    return children;
  }

  std::string GetName(unsigned offset) const override {
    unsigned length = 0;
    const char* name = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
    if (!name) return std::string();
    return std::string(name, strnlen(name, length));
  }

  bool IsFolder(unsigned offset) const override { return GetType(offset) == m_Folder; }

  TItemFields GetItemFields(unsigned offset) const override {
    TItemFields fields{};
    std::memcpy(&fields,
                reinterpret_cast<const char*>(GetRecordPtr(offset)) + ITEM_CLIENT_DATA_OFFSET,
                sizeof fields);
    return fields;
  }

  std::string GetItemValue(unsigned offset) const override {
    if (!IsChecksumOk(offset)) Damaged(offset, "the checksum does not match the contents");
    unsigned length = 0;
    const char* value = static_cast<const char*>(GetVarData(offset, VAR_TAG_VALUE, &length));
    return value ? std::string(value, length) : std::string();
  }

  void GetFolderCounts(unsigned folder, int& folders, int& items) const override {
    const TDatabaseFolder* record = GetFolderPtr(folder);
    folders = record->NumFolderChildren;
    items = record->NumNonFolderChildren;
  }

 private:
  [[noreturn]] void Damaged(unsigned offset, const std::string& what) const {
    // A writer's change in progress reads like damage: no repair is advised while it writes.
    if (IsOpenForWritingElsewhere(m_Path))
      throw TDamageFound(m_Path + " is in use by a writer (open for writing elsewhere) and was "
                         "read in the middle of a change; try again once the writer has closed it");
    throw TDamageFound(m_Path + " is damaged (offset " + std::to_string(offset) + ": " + what +
                       "); see jxdb check and jxdb repair");
  }

  // The record at offset lies inside the file, is a folder or an item of the tool with room for
  // its fixed part, and is attached to parent.
  void CheckRecord(unsigned offset, unsigned parent) const {
    if (offset < HEADER_SIZE || uint64_t{offset} + ITEM_BASE_SIZE > m_FileSize)
      Damaged(offset, "a link points outside the file");
    const TBaseRecord* record = GetRecordPtr(offset);
    if (record->Type != m_Folder && record->Type != m_Item)
      Damaged(offset, "a link points to something that is no folder or item");
    if (record->RealSize < ITEM_BASE_SIZE || record->RealSize > record->AllocatedSize ||
        record->BaseSize < ITEM_BASE_SIZE || record->BaseSize > record->RealSize ||
        uint64_t{offset} + record->AllocatedSize > m_FileSize)
      Damaged(offset, "its sizes do not fit");
    if (LinkOf(offset).Parent != parent) Damaged(offset, "its parent is not the folder it is in");
  }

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
};

}  // namespace

std::unique_ptr<TTreeView> OpenTreeView(const std::string& file, bool withFullCheck) {
  std::string error;
  if (withFullCheck) {
    std::unique_ptr<TToolTree> tree = TToolTree::Open(file, ACCESS_READ, 0, error);
    if (!tree) {
      PrintError(error);
      return nullptr;
    }
    return std::make_unique<TCheckedView>(std::move(tree));
  }
  std::string name;
  if (!ReadSchemaTypes(file, name, error)) {
    PrintError(error);
    return nullptr;
  }
  return std::make_unique<TQuickTree>(file, name);
}

int ResolveInView(TTreeView& view, const std::string& path, TTarget& target) {
  std::vector<std::string> components;
  if (int code = SplitPathArgument(path, components)) return code;
  target = TTarget();
  target.Shown = path.empty() ? "/" : path;
  if (components.empty()) {
    target.IsRoot = true;
    return EXIT_OK;
  }
  unsigned parent = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    unsigned folder = 0, item = 0;
    for (unsigned child : view.GetChildren(parent)) {
      if (MbsICompare(view.GetName(child).c_str(), components[i].c_str()) != 0) continue;
      if (view.IsFolder(child)) {
        if (!folder) folder = child;
      } else {
        item = child;  // the one attached last
      }
    }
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

}  // namespace jxdb::tool
