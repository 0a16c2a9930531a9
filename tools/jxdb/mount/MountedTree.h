// TMountedTree: a tree of the tool's schema as a file system sees it, for `jxdb mount`. The
// FUSE layer (FuseMount.cpp) calls one method per file-system operation, with paths as the
// kernel gives them ("/a/b"), and passes on the result: 0 or a count, or -errno.
//
// What the file system shows:
//   folders    directories; mode and modification time from their attributes
//              (core/FolderAttributes.h), 0755 and the database file's time when they have none
//   items      regular files of their stored value (size: the bytes stored), with the item's Mode
//              (0644 when 0) and MTime; items of ITEM_KIND_SYMLINK are symbolic links whose
//              target is the value
// Lookups match names exactly: the tree compares names without regard to letter case, but a
// directory entry has one spelling, so "/A" names nothing beside "a". Making a name that the
// tree already holds in another letter case fails with EEXIST, a name with a backslash with
// EINVAL (the tool's paths split at it).
//
// Writing (a tree opened journaled): every operation that changes the tree is committed
// (TDatabase::Flush) before it returns, except the data written into an open file: that is
// kept in memory, one buffer per open file shared by its handles, and stored and committed on
// Flush (close), Fsync, and by Tick (at most a second after it was written). A failed change
// is rolled back, so the tree in the view is always the last commit plus nothing; the
// operation returns ENOSPC when the file could not grow, EIO for other errors.
//
// Thread safety: every method takes the object's mutex, so the FUSE loop and the timer that
// calls Tick may call from different threads.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unordered_map>
#include <unordered_set>

#include "ToolTree.h"
#include "core/TreeView.h"

namespace jxdb::tool {

class TMountedTree {
 public:
  // A writable mount: tree opened writable and journaled. databasePath: the file, for statfs.
  TMountedTree(std::unique_ptr<TToolTree> tree, const std::string& databasePath);
  // A read-only mount over the readers' view (core/TreeView.h): on a file closed cleanly each
  // record is checked when it is first reached, and damage met fails that call with EIO.
  TMountedTree(std::unique_ptr<TTreeView> view, const std::string& databasePath);
  ~TMountedTree();
  TMountedTree(const TMountedTree&) = delete;
  TMountedTree& operator=(const TMountedTree&) = delete;

  bool IsWritable() const { return m_Writable; }

  // One entry of a directory listing.
  struct TDirEntry {
    std::string Name;
    struct stat Attributes;
  };

  int GetAttributes(const char* path, uint64_t handle, struct stat& attributes);
  int ReadLink(const char* path, char* buffer, size_t size);
  int ReadDirectory(const char* path, std::vector<TDirEntry>& entries);
  int StatFs(struct statvfs& info);

  // Open and Create give a handle (0 for a plain reader) that Read, Write, Truncate, Flush,
  // Fsync and Release take. Release of the last handle of a file stores it.
  int Open(const char* path, int flags, uint64_t& handle);
  int Create(const char* path, mode_t mode, int flags, uint64_t& handle);
  // Bytes read into buffer, straight from the view (or the open file's buffer).
  int Read(const char* path, uint64_t handle, char* buffer, size_t size, off_t offset);
  int Write(uint64_t handle, const char* data, size_t size, off_t offset);
  int Truncate(const char* path, uint64_t handle, off_t size);
  int Flush(uint64_t handle);
  int Fsync(uint64_t handle);
  int Release(uint64_t handle);

  int MakeDirectory(const char* path, mode_t mode);
  int RemoveDirectory(const char* path);
  int Unlink(const char* path);
  // flags: 0 or RENAME_NOREPLACE; RENAME_EXCHANGE is refused with EINVAL.
  int Rename(const char* from, const char* to, unsigned flags);
  int Chmod(const char* path, mode_t mode);
  // times[1] is the modification time (UTIME_NOW and UTIME_OMIT as utimensat takes them); the
  // tree keeps no access time.
  int SetTimes(const char* path, const struct timespec times[2]);
  int Symlink(const char* target, const char* path);

  // Stores and commits every open file with data written more than a second ago.
  void Tick();
  // Stores every open file and commits: the end of the mount. The tree closes with the object.
  void Finish();
  // In the process the mount detached into: the tree is this process's from now on (the one
  // that opened it exits).
  void TakeOverAfterFork();

 private:
  // An open file being written: its data, shared by its handles.
  struct TOpenFile {
    std::string Path;  // where it is now (renames follow it); empty once unlinked
    std::string Data;
    int64_t MTime = 0;
    bool Dirty = false;
    int64_t DirtySince = 0;  // NowNanoseconds when it became dirty
    unsigned Handles = 0;
  };
  // A handle of Open or Create: a writer's open file, or a reader's item (taken again by path
  // whenever the tree changed since).
  struct THandle {
    std::shared_ptr<TOpenFile> File;
    unsigned Item = 0;
    uint64_t Generation = 0;
  };
  // What a path names: its folder, and the folder or item of its last component (Offset 0 and
  // IsFolder false when missing; the root level is a folder at 0 with IsRoot).
  struct TLookup {
    unsigned Parent = 0;
    unsigned Offset = 0;
    bool IsFolder = false;
    bool IsRoot = false;
    std::string Name;
    bool Exists() const { return IsRoot || Offset != 0; }
  };

  // 0, -ENOENT (a folder on the way is missing), -ENOTDIR (an item on the way) or -EINVAL (a
  // path the tree cannot hold).
  int Lookup(const char* path, TLookup& lookup);
  // Lookup, and -ENOENT where the path names nothing.
  int LookupExisting(const char* path, TLookup& lookup);
  int LookupUncached(const std::string& path, TLookup& lookup);
  // Whether parent holds name in any letter case.
  bool IsTaken(unsigned parent, const std::string& name) const;
  // -EINVAL for a name the tree cannot hold (a backslash), -EEXIST for one taken, else 0.
  int CheckNewName(const TLookup& lookup) const;
  void FillFolder(unsigned folder, struct stat& attributes);
  void FillItem(unsigned item, struct stat& attributes);

  // Reading, through the tree or the view.
  const TDatabase& Database() const;
  std::vector<unsigned> Children(unsigned folder);
  std::string Name(unsigned offset);
  bool IsFolderRecord(unsigned offset);
  TItemFields Fields(unsigned item);
  // The item's value in the view (checked once, read-only).
  std::string_view Value(unsigned item);
  // The member of parent named exactly name, 0 when none; isFolder tells its kind.
  unsigned FindExact(unsigned parent, const std::string& name, bool& isFolder);
  // Runs change, then commits; on an exception rolls back and returns the error it maps to.
  template <class F>
  int Change(F&& change);
  int StoreFile(TOpenFile& file);
  void StoreDirtyFiles(int64_t olderThan);
  std::shared_ptr<TOpenFile> FindOpenFile(const std::string& path) const;
  uint64_t AddHandle(THandle handle);

  mutable std::mutex m_Mutex;
  std::unique_ptr<TToolTree> m_Tree;  // a writable mount's
  std::unique_ptr<TTreeView> m_View;  // a read-only mount's
  // Read-only: nothing changes, so what was looked up once is kept.
  std::unordered_map<unsigned, std::unordered_map<std::string, unsigned>> m_Members;
  std::unordered_map<std::string, TLookup> m_Paths;
  std::unordered_set<unsigned> m_CheckedItems;
  std::string m_DatabasePath;
  bool m_Writable;
  uid_t m_Uid;
  gid_t m_Gid;
  int64_t m_RootMTime;
  uint64_t m_Generation = 1;                                      // counts the changes of the tree
  std::map<std::string, std::shared_ptr<TOpenFile>> m_OpenFiles;  // by path
  std::map<uint64_t, THandle> m_Handles;
  uint64_t m_NextHandle = 1;
};

}  // namespace jxdb::tool
