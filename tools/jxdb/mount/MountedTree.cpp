/*
 * Answers file system requests from either a read-only view or a writable tree, whichever the
 * constructor was given. Operations on the tree hold m_Mutex, because the callbacks and the
 * ticking thread share all of this state. A path is resolved by Lookup to a record offset, which
 * is then read, or altered by a lambda that Change commits or rolls back. Written data first
 * gathers in a TOpenFile buffer shared by the writers of one path, and StoreFile moves it into the
 * tree on flush, release, tick or Finish. A change can move records, so m_Generation tells reading
 * handles when to look up their item again.
 */
#include "mount/MountedTree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/FolderAttributes.h"

namespace jxdb::tool {

namespace {

constexpr mode_t DEFAULT_FOLDER_MODE = 0755;
constexpr mode_t DEFAULT_FILE_MODE = 0644;
// The largest value an item holds: the file's offsets are 32 bits.
constexpr uint64_t MAX_VALUE_SIZE = 0xFFFFFFFFull - 64 * 1024;
constexpr int64_t NANOSECONDS = 1000000000;
// Data written into an open file is stored this long after it was first written, at the latest.
constexpr int64_t STORE_DELAY = NANOSECONDS * 4 / 5;

struct timespec FromNanoseconds(int64_t ns) {
  struct timespec time;
  time.tv_sec = static_cast<time_t>(ns / NANOSECONDS);
  time.tv_nsec = static_cast<long>(ns % NANOSECONDS);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // tv_nsec must not hold. For ns = -1 the parts are 0 s and -1 ns, corrected here to -1 s and
  // 999999999 ns.
  if (time.tv_nsec < 0) {
    time.tv_nsec += NANOSECONDS;
    --time.tv_sec;
  }
  return time;
}

// The seconds are widened before the multiplication. 64 bits of nanoseconds reach about 292 years
// either side of 1970.
int64_t ToNanoseconds(const struct timespec& time) {
  return int64_t{time.tv_sec} * NANOSECONDS + time.tv_nsec;
}

// The errno a library error stands for, negated.
int ErrnoOf(unsigned messageId) {
  switch (messageId) {
    case MSG_FILE_NOT_GROWN:
      return -ENOSPC;
    case MSG_READ_ONLY:
      return -EROFS;
    case MSG_BAD_ARGUMENT:
      return -EINVAL;
    case MSG_TREE_CYCLE:
      return -EINVAL;
    case MSG_TREE_NOT_EMPTY:
      return -ENOTEMPTY;
    case MSG_OUT_OF_MEMORY:
      return -ENOMEM;
    // Change prints the library's own message for this code, since EIO alone tells the caller
    // nothing about the cause.
    default:
      return -EIO;
  }
}

// The folder part of a path ("/a/b" -> "/a", "/a" -> "").
std::string ParentPath(const std::string& path) {
  // A result of "" stands for the root level, also when the path has no slash at all.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// m_Writable is taken from m_Tree, as the parameter has been moved from by then. Members are
// initialized in the order the class declares them, so m_Tree has to be declared before
// m_Writable.
TMountedTree::TMountedTree(std::unique_ptr<TToolTree> tree, const std::string& databasePath)
    : m_Tree(std::move(tree)),
      m_DatabasePath(databasePath),
      m_Writable(m_Tree->IsJournaled()),
      m_Uid(::getuid()),
      m_Gid(::getgid()) {
  struct stat info;
  // Taken once, at mount time: the time shown for the root and for folders that have no stored
  // attributes. It is 0, the start of 1970, when the file cannot be examined.
  m_RootMTime = ::stat(databasePath.c_str(), &info) == 0 ? ToNanoseconds(info.st_mtim) : 0;
}

// m_Tree stays null here. The changing operations therefore test m_Writable before they touch
// m_Tree, and a new one has to do the same.
TMountedTree::TMountedTree(std::unique_ptr<TTreeView> view, const std::string& databasePath)
    : m_View(std::move(view)),
      m_DatabasePath(databasePath),
      m_Writable(false),
      m_Uid(::getuid()),
      m_Gid(::getgid()) {
  struct stat info;
  m_RootMTime = ::stat(databasePath.c_str(), &info) == 0 ? ToNanoseconds(info.st_mtim) : 0;
}

const TDatabase& TMountedTree::Database() const {
  if (m_View) return m_View->Database();
  return *m_Tree;
}

std::vector<unsigned> TMountedTree::Children(unsigned folder) {
  return m_View ? m_View->GetChildren(folder) : m_Tree->GetChildren(folder);
}

std::string TMountedTree::Name(unsigned offset) {
  return m_View ? m_View->GetName(offset) : m_Tree->GetName(offset);
}

bool TMountedTree::IsFolderRecord(unsigned offset) {
  return m_View ? m_View->IsFolder(offset) : m_Tree->GetType(offset) == m_Tree->Hierarchy();
}

TItemFields TMountedTree::Fields(unsigned item) {
  return m_View ? m_View->GetItemFields(item) : m_Tree->GetItemFields(item);
}

// The result points at the stored bytes and is no copy: use it while m_Mutex is held and before
// the next change of the tree.
std::string_view TMountedTree::Value(unsigned item) {
  if (!m_View) return m_Tree->GetItemValueView(item);
  // Its checksum and entries, once: the view raises TDamageFound for damage.
  if (m_CheckedItems.insert(item).second) {
    try {
      m_View->CheckItem(item, "");
    } catch (...) {
      // The item was marked as checked before the check ran. Taking the mark back makes the next
      // read check again and fail again, instead of handing out damaged data.
      m_CheckedItems.erase(item);
      throw;
    }
  }
  unsigned length = 0;
  const void* data = Database().GetVarData(item, VAR_TAG_VALUE, &length);
  return data ? std::string_view(static_cast<const char*>(data), length) : std::string_view();
}

// Returns the child whose name matches letter for letter, or 0. A read-only view never changes, so
// each folder's names are indexed at the first request and kept; should two children share a name,
// emplace keeps the first. isFolder may be left untouched when nothing is found, so callers set it
// beforehand.
unsigned TMountedTree::FindExact(unsigned parent, const std::string& name, bool& isFolder) {
  if (m_View) {
    auto members = m_Members.find(parent);
    if (members == m_Members.end()) {
      std::unordered_map<std::string, unsigned> byName;
      for (unsigned child : Children(parent)) byName.emplace(Name(child), child);
      members = m_Members.emplace(parent, std::move(byName)).first;
    }
    auto found = members->second.find(name);
    if (found == members->second.end()) return 0;
    isFolder = IsFolderRecord(found->second);
    return found->second;
  }
  // The tree's own search also accepts a name in another letter case, hence the comparison with
  // the stored name. With README stored, a request for readme gets 0 here, though IsTaken calls
  // the name taken.
  const unsigned folder = m_Tree->FindChildFolder(parent, name);
  if (folder && m_Tree->GetName(folder) == name) {
    isFolder = true;
    return folder;
  }
  // A folder found under another letter case already holds the name, so no item is searched for.
  const unsigned item = folder ? 0 : m_Tree->FindChildItem(parent, name);
  isFolder = false;
  return item && m_Tree->GetName(item) == name ? item : 0;
}

TMountedTree::~TMountedTree() = default;

// Paths are remembered for a view alone, where offsets hold for the whole mount. A missing last
// component is a result and not an error (0 returned, Offset 0), so it is remembered as well;
// ENOENT or ENOTDIR from further up the path is not.
int TMountedTree::Lookup(const char* path, TLookup& lookup) {
  if (!m_View) return LookupUncached(path, lookup);
  auto cached = m_Paths.find(path);
  if (cached != m_Paths.end()) {
    lookup = cached->second;
    return 0;
  }
  const int error = LookupUncached(path, lookup);
  if (error == 0) m_Paths.emplace(path, lookup);
  return error;
}

int TMountedTree::LookupExisting(const char* path, TLookup& lookup) {
  if (int error = Lookup(path, lookup)) return error;
  return lookup.Exists() ? 0 : -ENOENT;
}

// Walks the path from the root level, one component at a time. Success means that the parent
// folder exists; whether the last component does is for the caller to ask, which lets Create and
// its like use the Parent and Name found here.
int TMountedTree::LookupUncached(const std::string& text, TLookup& lookup) {
  lookup = TLookup();
  std::vector<std::string> components;
  size_t start = 0;
  // Empty components are dropped, so "/a//b/" yields a and b. The bound is inclusive, but a last
  // component ending at size() sets start to size() + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) components.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (components.empty()) {
    lookup.IsRoot = lookup.IsFolder = true;
    return 0;
  }
  unsigned folder = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const bool last = i + 1 == components.size();
    // A backslash separates components in the tool's paths: no stored name holds one.
    bool isFolder = false;
    const unsigned child =
        name.find('\\') == std::string::npos ? FindExact(folder, name, isFolder) : 0;
    // Parent and Name are filled in even when child is 0: they say where a new record would go.
    if (last) {
      lookup.Parent = folder;
      lookup.Offset = child;
      lookup.IsFolder = child && isFolder;
      lookup.Name = name;
      return 0;
    }
    // A gap in the middle of the path is ENOENT, while an item used as a folder is ENOTDIR.
    if (!child) return -ENOENT;
    if (!isFolder) return -ENOTDIR;
    folder = child;
  }
  return 0;
}

// Looks at folders and items alike, and without the exact comparison of FindExact, so a name in
// another letter case counts as taken. It uses m_Tree directly and is for writable mounts.
bool TMountedTree::IsTaken(unsigned parent, const std::string& name) const {
  return m_Tree->FindChildFolder(parent, name) != 0 || m_Tree->FindChildItem(parent, name) != 0;
}

// Callers come here after Lookup found no exact match, so EEXIST typically means a record that
// differs in letter case: with README present, readme cannot be created.
int TMountedTree::CheckNewName(const TLookup& lookup) const {
  if (!IsValidName(lookup.Name)) return -EINVAL;
  if (IsTaken(lookup.Parent, lookup.Name)) return -EEXIST;
  return 0;
}

void TMountedTree::FillFolder(unsigned folder, struct stat& attributes) {
  std::memset(&attributes, 0, sizeof attributes);
  mode_t mode = DEFAULT_FOLDER_MODE;
  int64_t mtime = m_RootMTime;
  int folders = 0;
  // The root has no record of its own: its subfolders are counted by hand, and it keeps the
  // default mode and the database file's time.
  if (folder == 0) {
    for (unsigned child : Children(0))
      if (IsFolderRecord(child)) ++folders;
  } else {
    int items = 0;
    if (m_View)
      m_View->GetFolderCounts(folder, folders, items);
    else
      m_Tree->GetFolderCounts(folder, folders, items);
    TFolderAttributes stored;
    if (GetFolderAttributes(Database(), folder, stored)) {
      mode = static_cast<mode_t>(stored.Mode & 07777);
      mtime = stored.MTime;
    }
  }
  attributes.st_mode = S_IFDIR | mode;
  // The usual Unix count: the folder's own two links plus the ".." of each subfolder, so 5 for a
  // folder with three subfolders. Programs that walk trees may rely on it.
  attributes.st_nlink = 2 + static_cast<nlink_t>(folders);
  // A nominal size, the same for every folder; 8 blocks of 512 bytes agree with it.
  attributes.st_size = 4096;
  attributes.st_blocks = 8;
  attributes.st_mtim = attributes.st_ctim = attributes.st_atim = FromNanoseconds(mtime);
  attributes.st_uid = m_Uid;
  attributes.st_gid = m_Gid;
  attributes.st_blksize = 4096;
}

void TMountedTree::FillItem(unsigned item, struct stat& attributes) {
  std::memset(&attributes, 0, sizeof attributes);
  const TItemFields fields = Fields(item);
  // The size of what is stored, without reading (or checking) the value.
  unsigned stored = 0;
  Database().GetVarData(item, VAR_TAG_VALUE, &stored);
  const size_t size = stored;
  if (fields.Kind == ITEM_KIND_SYMLINK) {
    attributes.st_mode = S_IFLNK | 0777;
  } else {
    // A mode with its type bits is kept as it is, 0 among them; without (a value that came from
    // no file, or a file stored before the type bits were) 0 means none.
    const mode_t mode = fields.Mode ? static_cast<mode_t>(fields.Mode & 07777) : DEFAULT_FILE_MODE;
    attributes.st_mode = S_IFREG | mode;
  }
  attributes.st_nlink = 1;
  attributes.st_size = static_cast<off_t>(size);
  // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 1 byte takes 1
  // block, 513 bytes take 2.
  attributes.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  attributes.st_mtim = attributes.st_ctim = attributes.st_atim = FromNanoseconds(fields.MTime);
  attributes.st_uid = m_Uid;
  attributes.st_gid = m_Gid;
  attributes.st_blksize = 4096;
}

// Runs one change as a transaction: committed when the lambda returns 0, rolled back when it
// returns an error or throws one of the exceptions caught here. The caller holds m_Mutex. Offsets
// found before the call are good inside the lambda until a step that may allocate, which is why
// such steps take a pointer to the offset and update it.
template <class F>
int TMountedTree::Change(F&& change) {
  if (!m_Writable) return -EROFS;
  // Raised before the outcome is known, so reading handles look up their item again after a failed
  // change too.
  ++m_Generation;
  int result = 0;
  try {
    result = change();
    if (result == 0) m_Tree->Flush();
  } catch (const TException& error) {
    result = ErrnoOf(error.GetMessageId());
    if (result == -EIO)
      std::fprintf(stderr, "jxdb mount: %s (message %u)\n", error.what(), error.GetMessageId());
  } catch (const std::bad_alloc&) {
    result = -ENOMEM;
  }
  if (result != 0) {
    // The tree is the last commit again: a change that failed half leaves nothing behind.
    try {
      m_Tree->Rollback();
    } catch (const TException& error) {
      std::fprintf(stderr, "jxdb mount: cannot roll back: %s\n", error.what());
      // This replaces the first error: after a failed rollback the tree can no longer be taken for
      // the last commit.
      result = -EIO;
    }
  }
  return result;
}

// Finds files that have a writing handle; plain readers are not entered in m_OpenFiles.
std::shared_ptr<TMountedTree::TOpenFile> TMountedTree::FindOpenFile(const std::string& path) const {
  auto found = m_OpenFiles.find(path);
  return found == m_OpenFiles.end() ? nullptr : found->second;
}

uint64_t TMountedTree::AddHandle(THandle handle) {
  // Numbers are not reused, so a request with a released handle finds nothing rather than another
  // file. Elsewhere 0 stands for no handle.
  const uint64_t id = m_NextHandle++;
  m_Handles[id] = std::move(handle);
  return id;
}

// --- Reading ---------------------------------------------------------------------------------

int TMountedTree::GetAttributes(const char* path, uint64_t handle, struct stat& attributes) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::shared_ptr<TOpenFile> file;
  auto found = m_Handles.find(handle);
  if (handle && found != m_Handles.end()) file = found->second.File;
  // The record supplies mode and links, and an open file's buffer then overrides size and time.
  // That holds for a request by path alone too, so other programs see the length a writer has
  // reached before it is stored.
  if (path) {
    TLookup lookup;
    if (int error = LookupExisting(path, lookup)) return error;
    if (lookup.IsFolder)
      FillFolder(lookup.Offset, attributes);
    else
      FillItem(lookup.Offset, attributes);
    if (!file) file = FindOpenFile(path);
  } else if (!file) {
    // A reading handle has no buffer, so without a path there is nothing to describe.
    return -EBADF;
  } else {
    // Without a path the buffer is all that is left, as for a file unlinked while open; the link
    // count of 0 says so.
    std::memset(&attributes, 0, sizeof attributes);
    attributes.st_mode = S_IFREG | DEFAULT_FILE_MODE;
    attributes.st_nlink = 0;
    attributes.st_uid = m_Uid;
    attributes.st_gid = m_Gid;
  }
  if (file) {
    // An open file shows what was written into it, stored or not.
    attributes.st_size = static_cast<off_t>(file->Data.size());
    attributes.st_blocks = static_cast<blkcnt_t>((file->Data.size() + 511) / 512);
    attributes.st_mtim = attributes.st_ctim = FromNanoseconds(file->MTime);
  }
  return 0;
}

int TMountedTree::ReadLink(const char* path, char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (lookup.IsFolder || Fields(lookup.Offset).Kind != ITEM_KIND_SYMLINK) return -EINVAL;
  // Has to come before size - 1 below, which would wrap around for 0.
  if (size == 0) return -EINVAL;
  const std::string_view target = Value(lookup.Offset);
  // One byte is kept for the terminator and a longer target is cut: with size 8, a target of 10
  // bytes gives 7 bytes and the zero.
  const size_t length = std::min(target.size(), size - 1);
  std::memcpy(buffer, target.data(), length);
  buffer[length] = '\0';
  return 0;
}

int TMountedTree::ReadDirectory(const char* path, std::vector<TDirEntry>& entries) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (!lookup.IsFolder) return -ENOTDIR;
  // The whole list is built under one lock, so it shows a single state of the tree. The caller
  // adds "." and "..".
  for (unsigned child : Children(lookup.Offset)) {
    TDirEntry entry;
    entry.Name = Name(child);
    if (IsFolderRecord(child))
      FillFolder(child, entry.Attributes);
    else
      FillItem(child, entry.Attributes);
    entries.push_back(std::move(entry));
  }
  return 0;
}

// Reports the space of the file system that holds the database file, since that is where the
// mount's data grows. No lock is needed, as the members used are set in the constructors alone.
int TMountedTree::StatFs(struct statvfs& info) {
  const std::string directory = ParentPath(m_DatabasePath);
  // For a database directly below the root, such as "/x.db", ParentPath gives "", which has to
  // become "/".
  if (::statvfs(directory.empty() ? "/" : directory.c_str(), &info) != 0) return -errno;
  info.f_namemax = 255;
  info.f_fsid = 0;
  if (!m_Writable) info.f_flag |= ST_RDONLY;
  return 0;
}

int TMountedTree::Read(const char* path, uint64_t handle, char* buffer, size_t size, off_t offset) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto found = m_Handles.find(handle);
  if (found == m_Handles.end()) return -EBADF;
  THandle& reader = found->second;
  std::shared_ptr<TOpenFile> file = reader.File;
  // A reader that opened the file before a writer did still finds the writer's buffer this way,
  // and so sees data not yet stored.
  if (!file && path) file = FindOpenFile(path);
  std::string_view data;
  if (file) {
    data = file->Data;
  } else {
    if (reader.Generation != m_Generation) {
      // The tree changed since: the item may have moved or gone.
      TLookup lookup;
      // An item that is gone, or whose path now leads to a folder, reads as end of file rather
      // than as an error.
      if (!path || Lookup(path, lookup) != 0 || !lookup.Exists() || lookup.IsFolder) return 0;
      reader.Item = lookup.Offset;
      reader.Generation = m_Generation;
    }
    data = Value(reader.Item);
  }
  if (offset < 0) return -EINVAL;
  // Besides answering reads past the end, this keeps the subtraction below from wrapping. With 10
  // bytes of data, a read of 4096 at offset 8 returns 2.
  if (static_cast<uint64_t>(offset) >= data.size()) return 0;
  const size_t length = std::min(size, data.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, data.data() + offset, length);
  return static_cast<int>(length);
}

// --- Open files ------------------------------------------------------------------------------

int TMountedTree::Open(const char* path, int flags, uint64_t& handle) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (lookup.IsFolder) return -EISDIR;
  // O_TRUNC changes the file even with O_RDONLY, so it needs a buffer and a writable mount. The
  // flag arrives here because Init asks the kernel to truncate as part of the open.
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
  if (!writes) {
    // A reader reads an open file's buffer while a writer has it (Read looks by path).
    THandle reader;
    reader.Item = lookup.Offset;
    reader.Generation = m_Generation;
    handle = AddHandle(std::move(reader));
    return 0;
  }
  if (!m_Writable) return -EROFS;
  // Writers of one path share one buffer, so a second one starts from the unsaved data of the
  // first. The stored value is loaded whole, and just for the first writer.
  std::shared_ptr<TOpenFile> file = FindOpenFile(path);
  if (!file) {
    file = std::make_shared<TOpenFile>();
    file->Path = path;
    file->Data = m_Tree->GetItemValue(lookup.Offset);
    file->MTime = m_Tree->GetItemFields(lookup.Offset).MTime;
    m_OpenFiles[path] = file;
  }
  if (flags & O_TRUNC) {
    // DirtySince keeps the time of the first change not yet stored. Moving it with each write
    // would let a steady writer put off the store for as long as it writes.
    if (!file->Dirty) file->DirtySince = NowNanoseconds();
    file->Data.clear();
    file->Dirty = true;
    file->MTime = NowNanoseconds();
  }
  // Release drops the buffer from m_OpenFiles when this count is back at 0.
  ++file->Handles;
  THandle writer;
  writer.File = file;
  handle = AddHandle(std::move(writer));
  return 0;
}

int TMountedTree::Create(const char* path, mode_t mode, int flags, uint64_t& handle) {
  (void)flags;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = Lookup(path, lookup)) return error;
  if (lookup.Exists()) return -EEXIST;
  if (int error = CheckNewName(lookup)) return error;
  const int64_t now = NowNanoseconds();
  // The empty item is committed before a handle exists. StoreFile later needs a record at the
  // path, and gives up the data when there is none.
  if (int error = Change([&] {
        TItemFields fields{};
        fields.MTime = now;
        // The type bits make even a mode of 0 a stored mode, which FillItem would otherwise show
        // as 0644.
        fields.Mode = TFolderTree::MODE_REGULAR | static_cast<uint32_t>(mode & 07777);
        fields.Kind = ITEM_KIND_VALUE;
        m_Tree->AddItem(lookup.Parent, lookup.Name, fields, std::string_view());
        return 0;
      }))
    return error;
  auto file = std::make_shared<TOpenFile>();
  file->Path = path;
  file->MTime = now;
  file->Handles = 1;
  m_OpenFiles[path] = file;
  THandle writer;
  writer.File = file;
  handle = AddHandle(std::move(writer));
  return 0;
}

int TMountedTree::Write(uint64_t handle, const char* data, size_t size, off_t offset) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto found = m_Handles.find(handle);
  if (found == m_Handles.end() || !found->second.File) return -EBADF;
  TOpenFile& file = *found->second.File;
  if (offset < 0) return -EINVAL;
  // The sum is made in 64 bits, with offset known not to be negative. The limit is 4294901759, so
  // one byte written at that offset ends at 4294901760 and is refused.
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  if (end > MAX_VALUE_SIZE) return -EFBIG;
  try {
    // A write past the end fills the gap with zeros, as a sparse file reads: with 10 bytes held, 5
    // bytes at offset 20 give 25, of which 10 to 19 are zero. A failed resize leaves the data as
    // it was.
    if (end > file.Data.size()) file.Data.resize(static_cast<size_t>(end));
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  std::memcpy(&file.Data[static_cast<size_t>(offset)], data, size);
  const int64_t now = NowNanoseconds();
  if (!file.Dirty) file.DirtySince = now;
  file.Dirty = true;
  file.MTime = now;
  return static_cast<int>(size);
}

// Works on the buffer when the file is open for writing, and the store follows later; otherwise it
// changes the stored value and commits at once. Changing the record under an open buffer would be
// undone by the next StoreFile. Growing adds zeros in both cases.
int TMountedTree::Truncate(const char* path, uint64_t handle, off_t size) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) > MAX_VALUE_SIZE) return -EFBIG;
  std::shared_ptr<TOpenFile> file;
  auto found = m_Handles.find(handle);
  // The handle goes first, since an unlinked file is no longer found by any path.
  if (handle && found != m_Handles.end()) file = found->second.File;
  if (!file && path) file = FindOpenFile(path);
  const int64_t now = NowNanoseconds();
  if (file) {
    try {
      file->Data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    }
    if (!file->Dirty) file->DirtySince = now;
    file->Dirty = true;
    file->MTime = now;
    return 0;
  }
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (lookup.IsFolder) return -EISDIR;
  return Change([&] {
    std::string value = m_Tree->GetItemValue(lookup.Offset);
    value.resize(static_cast<size_t>(size));
    TItemFields fields = m_Tree->GetItemFields(lookup.Offset);
    fields.Size = static_cast<int64_t>(value.size());
    fields.MTime = now;
    m_Tree->SetItem(&lookup.Offset, fields, value);  // may allocate and move the item
    return 0;
  });
}

// Puts a dirty buffer into the tree as one commit; the caller holds m_Mutex. The path is looked up
// anew each time, because earlier changes may have moved the record.
int TMountedTree::StoreFile(TOpenFile& file) {
  if (!file.Dirty) return 0;
  if (file.Path.empty()) {
    // Unlinked while open: its data goes with it.
    file.Dirty = false;
    return 0;
  }
  TLookup lookup;
  if (Lookup(file.Path.c_str(), lookup) != 0 || !lookup.Exists() || lookup.IsFolder) {
    // There is no item left to store into, so the data is given up and this counts as success.
    file.Dirty = false;
    return 0;
  }
  const int result = Change([&] {
    // Starting from the stored fields keeps a mode that Chmod set while the file was open. The
    // time is that of the last write, not of this store.
    TItemFields fields = m_Tree->GetItemFields(lookup.Offset);
    fields.Size = static_cast<int64_t>(file.Data.size());
    fields.MTime = file.MTime;
    m_Tree->SetItem(&lookup.Offset, fields, file.Data);  // may allocate and move the item
    return 0;
  });
  // After a failure the file stays dirty with its old DirtySince, so the next tick, flush or
  // release tries again.
  if (result == 0) file.Dirty = false;
  return result;
}

// Runs at each close of a descriptor, which makes it the place where a failed store can still
// reach the writing program. Reading handles have nothing to store.
int TMountedTree::Flush(uint64_t handle) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto found = m_Handles.find(handle);
  if (found == m_Handles.end() || !found->second.File) return 0;
  return StoreFile(*found->second.File);
}

// Storing already ends in a commit, so both requests take one route. No lock is taken here: Flush
// locks m_Mutex, which one thread cannot lock twice.
int TMountedTree::Fsync(uint64_t handle) { return Flush(handle); }

int TMountedTree::Release(uint64_t handle) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto found = m_Handles.find(handle);
  if (found == m_Handles.end()) return 0;
  // This copy keeps the file alive once the handle that shared it is erased.
  std::shared_ptr<TOpenFile> file = found->second.File;
  m_Handles.erase(found);
  if (!file) return 0;
  int result = StoreFile(*file);
  // The kernel does not pass the result of a release on to the program, and the buffer goes with
  // its last handle, so the failure is told here.
  if (result != 0)
    std::fprintf(stderr, "jxdb mount: %s: the data written could not be stored (%s)\n",
                 file->Path.c_str(), std::strerror(-result));
  if (--file->Handles == 0) {
    auto open = m_OpenFiles.find(file->Path);
    // The comparison makes sure that the entry is this file's own. An unlinked or replaced file
    // has lost its path, and a newer file may be open under the old one.
    if (open != m_OpenFiles.end() && open->second == file) m_OpenFiles.erase(open);
  }
  return result;
}

void TMountedTree::StoreDirtyFiles(int64_t olderThan) {
  // StoreFile leaves m_OpenFiles alone, so the loop may call it. Its result can be ignored because
  // a file that failed stays dirty.
  for (auto& [path, file] : m_OpenFiles)
    if (file->Dirty && file->DirtySince <= olderThan) StoreFile(*file);
}

void TMountedTree::Tick() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // With a delay of 0.8 s and ticks about 0.2 s apart, a file dirty for 0.7 s is left alone now
  // and stored at the next tick, at about 0.9 s.
  if (m_Writable) StoreDirtyFiles(NowNanoseconds() - STORE_DELAY);
}

// Called in the detached process before the ticker thread starts and requests are served, so it
// needs no lock. A view has nothing to take over.
void TMountedTree::TakeOverAfterFork() {
  if (m_Tree) m_Tree->TakeOverAfterFork();
}

// Called after the request loop has ended and the ticker is joined. INT64_MAX is later than any
// DirtySince, so all dirty files are stored, however fresh. Errors are printed, as no request is
// left to return them to.
void TMountedTree::Finish() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return;
  StoreDirtyFiles(INT64_MAX);
  try {
    m_Tree->Flush();
  } catch (const TException& error) {
    std::fprintf(stderr, "jxdb mount: the last commit failed: %s\n", error.what());
  }
}

// --- Changes of the tree ---------------------------------------------------------------------

int TMountedTree::MakeDirectory(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = Lookup(path, lookup)) return error;
  if (lookup.Exists()) return -EEXIST;
  if (int error = CheckNewName(lookup)) return error;
  return Change([&] {
    // Folder and attributes are one change, so a failure at the second step leaves no folder
    // without its mode.
    unsigned folder = m_Tree->MakeFolder(lookup.Parent, lookup.Name);  // may allocate
    SetFolderAttributes(*m_Tree, &folder,
                        TFolderAttributes{NowNanoseconds(), static_cast<uint32_t>(mode & 07777)});
    return 0;
  });
}

int TMountedTree::RemoveDirectory(const char* path) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (!lookup.IsFolder) return -ENOTDIR;
  if (lookup.IsRoot) return -EBUSY;
  int folders = 0, items = 0;
  // Counted before the change, so that Erase is called for empty folders alone.
  m_Tree->GetFolderCounts(lookup.Offset, folders, items);
  if (folders || items) return -ENOTEMPTY;
  return Change([&] {
    m_Tree->Erase(lookup.Offset);
    return 0;
  });
}

int TMountedTree::Unlink(const char* path) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (lookup.IsFolder) return -EISDIR;
  if (int error = Change([&] {
        m_Tree->Erase(lookup.Offset);
        return 0;
      }))
    return error;
  // Done after the commit, so a failed unlink leaves open files as they were. Clearing Path tells
  // StoreFile to drop the data, while remaining handles go on using the buffer. Removing the entry
  // lets a new file of the same name have a buffer of its own.
  auto open = m_OpenFiles.find(path);
  if (open != m_OpenFiles.end()) {
    open->second->Path.clear();
    m_OpenFiles.erase(open);
  }
  return 0;
}

// Checks everything first, then changes the tree in one transaction, and moves the open files to
// their new paths last. The steps inside differ because the tree renames and moves separately, and
// neither step may run into a record that already has the name.
int TMountedTree::Rename(const char* from, const char* to, unsigned flags) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  // RENAME_NOREPLACE is the one flag supported; an exchange, for one, is refused.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  TLookup source, target;
  if (int error = Lookup(from, source)) return error;
  if (!source.Exists()) return -ENOENT;
  if (source.IsRoot) return -EBUSY;
  if (int error = Lookup(to, target)) return error;
  const std::string fromPath(from), toPath(to);
  // A folder cannot move below itself: from "/a" to "/a/b/c" matches the prefix "/a/". The added
  // slash lets "/a" become "/ab".
  if (source.IsFolder && toPath.compare(0, fromPath.size() + 1, fromPath + "/") == 0)
    return -EINVAL;
  if (target.Exists()) {
    if (target.Offset == source.Offset) return 0;
    if (target.IsRoot) return -EBUSY;
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (source.IsFolder && !target.IsFolder) return -ENOTDIR;
    if (!source.IsFolder && target.IsFolder) return -EISDIR;
    // Only an empty folder may be replaced, so no open file can lie below the replaced one.
    if (target.IsFolder) {
      int folders = 0, items = 0;
      m_Tree->GetFolderCounts(target.Offset, folders, items);
      if (folders || items) return -ENOTEMPTY;
    }
  } else {
    if (!IsValidName(target.Name)) return -EINVAL;
    // Another record of the name in another letter case is in the way; the source itself is
    // not (a rename that changes only the letter case).
    const unsigned folder = m_Tree->FindChildFolder(target.Parent, target.Name);
    const unsigned item = m_Tree->FindChildItem(target.Parent, target.Name);
    if ((folder && folder != source.Offset) || (item && item != source.Offset)) return -EEXIST;
  }
  const short hierarchy = m_Tree->Hierarchy();
  const int result = Change([&] {
    if (target.Exists()) m_Tree->Erase(target.Offset);  // never allocates: offsets stay
    const std::string sourceFolder = ParentPath(fromPath);
    const std::string targetFolder = ParentPath(toPath);
    if (source.Parent == target.Parent) {
      m_Tree->TFolderTree::Rename(fromPath, target.Name);  // may allocate
      return 0;
    }
    // The name stays, so moving the record is enough.
    if (source.Name == target.Name) {
      m_Tree->Move2(source.Offset, target.Parent, hierarchy);
      return 0;
    }
    // The record takes its new name in a folder where the name is free, so that the move
    // merges into nothing and the rename meets nothing of the name.
    if (!IsTaken(source.Parent, target.Name)) {
      m_Tree->TFolderTree::Rename(fromPath, target.Name);  // may allocate
      // The rename may have moved the record, so its offset is looked up again by the new path.
      const TFolderTree::TNode moved = m_Tree->Find(sourceFolder + "/" + target.Name);
      m_Tree->Move2(moved.Offset, target.Parent, hierarchy);
      return 0;
    }
    // The other order, for when the source's folder already holds the target name. Moving /a/x to
    // /b/y with a /a/y present goes by way of /b/x, provided that /b has no x.
    if (!IsTaken(target.Parent, source.Name)) {
      m_Tree->Move2(source.Offset, target.Parent, hierarchy);
      m_Tree->TFolderTree::Rename(targetFolder + "/" + source.Name, target.Name);
      return 0;
    }
    std::string temporary;
    // Both detours are blocked, as when /a holds a y and /b holds an x. The temporary name passes
    // through both folders and has to be free in both; the first free number is taken.
    for (unsigned i = 0;; ++i) {
      temporary = ".jxdb-rename-" + std::to_string(i);
      if (!IsTaken(source.Parent, temporary) && !IsTaken(target.Parent, temporary)) break;
    }
    m_Tree->TFolderTree::Rename(fromPath, temporary);  // may allocate
    const TFolderTree::TNode moved = m_Tree->Find(sourceFolder + "/" + temporary);
    m_Tree->Move2(moved.Offset, target.Parent, hierarchy);
    m_Tree->TFolderTree::Rename(targetFolder + "/" + temporary, target.Name);
    return 0;
  });
  if (result != 0) return result;
  // Open files follow: a replaced one is gone, those at or below the source move along.
  if (target.Exists()) {
    auto replaced = m_OpenFiles.find(toPath);
    if (replaced != m_OpenFiles.end()) {
      replaced->second->Path.clear();
      m_OpenFiles.erase(replaced);
    }
  }
  // Collected first and entered again after the loop, because inserting while iterating could
  // disturb the iteration or meet a moved file twice.
  std::vector<std::shared_ptr<TOpenFile>> moved;
  for (auto open = m_OpenFiles.begin(); open != m_OpenFiles.end();) {
    const std::string& path = open->first;
    if (path == fromPath || path.compare(0, fromPath.size() + 1, fromPath + "/") == 0) {
      // The rest of the path is kept: with "/a" renamed to "/b", "/a/x/y" becomes "/b" + "/x/y".
      // The reference path points into the map entry, so it must not be used after the erase
      // below.
      open->second->Path = toPath + path.substr(fromPath.size());
      moved.push_back(open->second);
      open = m_OpenFiles.erase(open);
    } else {
      ++open;
    }
  }
  for (const std::shared_ptr<TOpenFile>& file : moved) m_OpenFiles[file->Path] = file;
  return 0;
}

int TMountedTree::Chmod(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  // The root level has no record that could keep a mode.
  if (lookup.IsRoot) return -EPERM;
  const uint32_t bits = static_cast<uint32_t>(mode & 07777);
  return Change([&] {
    if (lookup.IsFolder) {
      // A folder without stored attributes has been showing m_RootMTime. Storing that time along
      // with the mode keeps a chmod from changing it.
      TFolderAttributes attributes{m_RootMTime, bits};
      TFolderAttributes stored;
      if (GetFolderAttributes(*m_Tree, lookup.Offset, stored)) attributes.MTime = stored.MTime;
      SetFolderAttributes(*m_Tree, &lookup.Offset, attributes);  // may allocate
    } else {
      TItemFields fields = m_Tree->GetItemFields(lookup.Offset);
      fields.Mode = TFolderTree::MODE_REGULAR | bits;  // a mode of 0 stays a mode
      // SetItem copies the value before it allocates: the view may be its source.
      m_Tree->SetItem(&lookup.Offset, fields, m_Tree->GetItemValueView(lookup.Offset));
    }
    return 0;
  });
}

int TMountedTree::SetTimes(const char* path, const struct timespec times[2]) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  TLookup lookup;
  if (int error = LookupExisting(path, lookup)) return error;
  if (!m_Writable) return -EROFS;
  int64_t mtime = NowNanoseconds();
  if (times) {
    // times[1] is the modification time. The access time in times[0] is ignored, as none is
    // stored. Without times, or with UTIME_NOW, the current time is used.
    if (times[1].tv_nsec == UTIME_OMIT) return 0;
    if (times[1].tv_nsec != UTIME_NOW) mtime = ToNanoseconds(times[1]);
  }
  if (lookup.IsRoot) return 0;  // the root level keeps no attributes
  // The buffer's time has to follow, or the next StoreFile would write its older time over the one
  // set here.
  if (!lookup.IsFolder)
    if (std::shared_ptr<TOpenFile> file = FindOpenFile(path)) file->MTime = mtime;
  return Change([&] {
    if (lookup.IsFolder) {
      // The default is the mode such a folder has shown so far, so storing a time does not alter
      // its permissions.
      TFolderAttributes attributes{mtime, DEFAULT_FOLDER_MODE};
      TFolderAttributes stored;
      if (GetFolderAttributes(*m_Tree, lookup.Offset, stored)) attributes.Mode = stored.Mode;
      SetFolderAttributes(*m_Tree, &lookup.Offset, attributes);  // may allocate
    } else {
      TItemFields fields = m_Tree->GetItemFields(lookup.Offset);
      fields.MTime = mtime;
      m_Tree->SetItem(&lookup.Offset, fields, m_Tree->GetItemValueView(lookup.Offset));
    }
    return 0;
  });
}

int TMountedTree::Symlink(const char* target, const char* path) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_Writable) return -EROFS;
  TLookup lookup;
  if (int error = Lookup(path, lookup)) return error;
  if (lookup.Exists()) return -EEXIST;
  if (int error = CheckNewName(lookup)) return error;
  // The target is stored as text, exactly as given: it is not looked up and need not exist.
  const std::string_view value(target);
  return Change([&] {
    TItemFields fields{};
    fields.Size = static_cast<int64_t>(value.size());
    fields.MTime = NowNanoseconds();
    // FillItem recognizes a link by Kind and shows 0777 for it whatever Mode holds.
    fields.Mode = TFolderTree::MODE_SYMLINK | 0777;
    fields.Kind = ITEM_KIND_SYMLINK;
    m_Tree->AddItem(lookup.Parent, lookup.Name, fields, value);
    return 0;
  });
}

}  // namespace jxdb::tool
