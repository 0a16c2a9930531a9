// The FUSE side of jxdb mount: libfuse3's high-level interface, one callback per operation,
// each passing the kernel's request to TMountedTree. The loop is single-threaded; a timer
// thread stores what open files hold every fraction of a second (TMountedTree::Tick).
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <libgen.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/ExitCodes.h"
#include "core/Files.h"
#include "core/TreeView.h"
#include "mount/Mount.h"
#include "mount/MountedTree.h"

namespace jxdb::tool {

namespace {

constexpr unsigned MOUNT_GROWTH = 1u << 20;
constexpr const char* FILE_SYSTEM_TYPE = "fuse.jxdb";

TMountedTree& Tree() { return *static_cast<TMountedTree*>(fuse_get_context()->private_data); }

uint64_t HandleOf(const fuse_file_info* info) { return info ? info->fh : 0; }

// Runs one operation; damage that a read-only mount meets, or any other error that escapes,
// fails the operation with EIO and is told on standard error (a foreground mount's).
template <class F>
int Guarded(F&& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "jxdb mount: %s\n", error.what());
    return -EIO;
  }
}

void* Init(fuse_conn_info* connection, fuse_config* config) {
  TMountedTree& tree = Tree();
  // Open files that are unlinked keep their handles here: no hidden files are made for them.
  config->hard_remove = 1;
  config->use_ino = 0;
  if (!tree.IsWritable()) {
    // Nothing changes under a read-only mount: the kernel may keep what it read.
    config->kernel_cache = 1;
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 3600;
  }
  if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  return &tree;
}

int GetAttr(const char* path, struct stat* attributes, fuse_file_info* info) {
  return Guarded([&] { return Tree().GetAttributes(path, HandleOf(info), *attributes); });
}

int ReadLink(const char* path, char* buffer, size_t size) {
  return Guarded([&] { return Tree().ReadLink(path, buffer, size); });
}

int MakeNode(const char* path, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return -EPERM;  // the tree holds files, folders and links only
  uint64_t handle = 0;
  if (int error = Tree().Create(path, mode, O_WRONLY, handle)) return error;
  return Guarded([&] { return Tree().Release(handle); });
}

// The tree has no hard links: an item is in one folder.
int Link(const char*, const char*) { return -EPERM; }

int MakeDirectory(const char* path, mode_t mode) {
  return Guarded([&] { return Tree().MakeDirectory(path, mode); });
}
int Unlink(const char* path) {
  return Guarded([&] { return Tree().Unlink(path); });
}
int RemoveDirectory(const char* path) {
  return Guarded([&] { return Tree().RemoveDirectory(path); });
}
int Symlink(const char* target, const char* path) {
  return Guarded([&] { return Tree().Symlink(target, path); });
}
int Rename(const char* from, const char* to, unsigned flags) {
  return Guarded([&] { return Tree().Rename(from, to, flags); });
}
int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  return Guarded([&] { return Tree().Chmod(path, mode); });
}

// Owners are not stored: every entry shows the mounting user, and a change to that owner (or
// to none) is the only one accepted.
int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* info) {
  struct stat attributes;
  if (int error = Guarded([&] { return Tree().GetAttributes(path, HandleOf(info), attributes); }))
    return error;
  if (!Tree().IsWritable()) return -EROFS;
  if ((uid != static_cast<uid_t>(-1) && uid != attributes.st_uid) ||
      (gid != static_cast<gid_t>(-1) && gid != attributes.st_gid))
    return -EPERM;
  return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* info) {
  return Guarded([&] { return Tree().Truncate(path, HandleOf(info), size); });
}

int Open(const char* path, fuse_file_info* info) {
  uint64_t handle = 0;
  if (int error = Guarded([&] { return Tree().Open(path, info->flags, handle); })) return error;
  info->fh = handle;
  info->keep_cache = !Tree().IsWritable();
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* info) {
  uint64_t handle = 0;
  if (int error = Guarded([&] { return Tree().Create(path, mode, info->flags, handle); }))
    return error;
  info->fh = handle;
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  return Guarded([&] { return Tree().Read(path, HandleOf(info), buffer, size, offset); });
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  return Guarded([&] { return Tree().Write(HandleOf(info), data, size, offset); });
}

int StatFs(const char*, struct statvfs* info) {
  return Guarded([&] { return Tree().StatFs(*info); });
}
int Flush(const char*, fuse_file_info* info) {
  return Guarded([&] { return Tree().Flush(HandleOf(info)); });
}
int Release(const char*, fuse_file_info* info) {
  return Guarded([&] { return Tree().Release(HandleOf(info)); });
}
int Fsync(const char*, int, fuse_file_info* info) {
  return Guarded([&] { return Tree().Fsync(HandleOf(info)); });
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags flags) {
  std::vector<TMountedTree::TDirEntry> entries;
  if (int error = Guarded([&] { return Tree().ReadDirectory(path, entries); })) return error;
  const auto fillFlags =
      static_cast<fuse_fill_dir_flags>((flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : 0);
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const TMountedTree::TDirEntry& entry : entries)
    if (fill(buffer, entry.Name.c_str(), &entry.Attributes, 0, fillFlags) != 0) break;
  return 0;
}

int SetTimes(const char* path, const struct timespec times[2], fuse_file_info*) {
  return Guarded([&] { return Tree().SetTimes(path, times); });
}

fuse_operations MakeOperations(bool writable) {
  fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readlink = ReadLink;
  operations.open = Open;
  operations.read = Read;
  operations.statfs = StatFs;
  operations.release = Release;
  operations.readdir = ReadDirectory;
  if (writable) {
    operations.mknod = MakeNode;
    operations.mkdir = MakeDirectory;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.symlink = Symlink;
    operations.rename = Rename;
    operations.chmod = Chmod;
    operations.chown = Chown;
    operations.truncate = Truncate;
    operations.write = Write;
    operations.flush = Flush;
    operations.fsync = Fsync;
    operations.create = Create;
    operations.link = Link;
    operations.utimens = SetTimes;
  }
  return operations;
}

// The absolute form of path, resolving the links of its folder but not of its last component
// (a mount point whose process died cannot be looked at).
std::string AbsolutePath(const std::string& path) {
  std::string copy = path;
  while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
  std::string folderCopy = copy, nameCopy = copy;
  const std::string folder = ::dirname(folderCopy.data());
  const std::string name = ::basename(nameCopy.data());
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) return copy;
  if (name == "/" || name == ".") return resolved;
  const std::string base(resolved);
  return (base == "/" ? "" : base) + "/" + name;
}

// mountinfo's escapes (\040 for a space, ...) undone.
std::string Unescape(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      result += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      result += text[i];
    }
  }
  return result;
}

// The database file of the jxdb mount at directory, and whether it is mounted read-only; false
// when none is mounted there.
bool FindMount(const std::string& directory, std::string& file, bool& readOnly) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent dev root MOUNTPOINT options [optional...] - TYPE SOURCE superoptions
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    fields >> id >> parent >> device >> root >> point >> options;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    if (Unescape(point) == directory && type == FILE_SYSTEM_TYPE) {
      file = Unescape(source);
      readOnly = options == "ro" || options.compare(0, 3, "ro,") == 0;
      return true;
    }
  }
  return false;
}

// "" when directory is an empty directory, else why it is no mount point.
std::string CheckMountPoint(const std::string& directory) {
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0)
    return directory + ": cannot use it as the mount point: " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return directory + ": cannot read it: " + std::strerror(errno);
  bool empty = true;
  while (const dirent* entry = ::readdir(listing))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  ::closedir(listing);
  return empty ? "" : directory + " is not empty: a mount point must be an empty directory";
}

// Refuses a file with a commit that a killed writer left unfinished; a writable mount completes
// it first, as any writable open does. False, with the reason printed, when it cannot go on.
bool CompletePendingCommit(const TMountOptions& options, const std::string& file) {
  if (!FileExists(file) || !HasPendingLog(file)) return true;
  if (!options.Write) {
    Refuse(file +
           " holds a commit that a killed writer left unfinished: mount it once with "
           "--write (or run jxdb repair) to complete it");
    return false;
  }
  std::string error;
  bool completed = false;
  if (RecoverPendingLog(file, completed, error)) return true;
  if (IsOpenForWritingElsewhere(file))
    Refuse(file + " is busy: another process has it open for writing");
  else
    Refuse(error);
  return false;
}

// The mounted tree, or null with the reason printed.
std::unique_ptr<TMountedTree> OpenForMount(const TMountOptions& options, const std::string& file,
                                           std::unique_ptr<TReadLock>& readLock) {
  if (!CompletePendingCommit(options, file)) return nullptr;
  std::string error;
  try {
    if (!options.Write) {
      // The mount is a reader for as long as it lasts: no commit lands under it.
      readLock = std::make_unique<TReadLock>(file);
      TViewOptions viewOptions;
      viewOptions.FullCheck = options.Check;
      std::unique_ptr<TTreeView> view = OpenTreeView(file, viewOptions);  // prints why not
      if (!view) return nullptr;
      return std::make_unique<TMountedTree>(std::move(view), file);
    }
    if (!FileExists(file) && !options.Create) {
      Refuse(file + ": no such database file (--create makes one)");
      return nullptr;
    }
    std::unique_ptr<TToolTree> tree =
        TToolTree::Open(file, options.Create ? ACCESS_CREATE : ACCESS_WRITE, MOUNT_GROWTH, error);
    if (!tree) {
      Refuse(error);
      return nullptr;
    }
    return std::make_unique<TMountedTree>(std::move(tree), file);
  } catch (const TException& exception) {
    if (exception.GetMessageId() == MSG_WRITER_ELSEWHERE)
      Refuse(file + " is busy: another process has it open for writing");
    else
      Refuse(file + ": " + exception.what());
    return nullptr;
  } catch (const std::exception& exception) {
    Refuse(file + ": " + exception.what());
    return nullptr;
  }
}

// Calls Tick every 200 ms until stopped.
class TTicker {
 public:
  explicit TTicker(TMountedTree& tree)
      : m_Thread([this, &tree] {
          std::unique_lock<std::mutex> lock(m_Mutex);
          while (!m_Stop) {
            m_Wake.wait_for(lock, std::chrono::milliseconds(200));
            if (m_Stop) break;
            lock.unlock();
            tree.Tick();
            lock.lock();
          }
        }) {}
  ~TTicker() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = true;
    }
    m_Wake.notify_one();
    m_Thread.join();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  bool m_Stop = false;
  std::thread m_Thread;
};

}  // namespace

int RunMount(const TMountOptions& options) {
  if (!FileExists(options.File) && !(options.Write && options.Create))
    return Refuse(options.File + ": no such database file");
  char resolved[PATH_MAX];
  // The process leaves the working directory when it detaches: the paths are made absolute.
  std::string file =
      ::realpath(options.File.c_str(), resolved) ? resolved : AbsolutePath(options.File);
  const std::string directory = AbsolutePath(options.Directory);
  if (std::string error = CheckMountPoint(directory); !error.empty()) return Refuse(error);
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return Refuse("cannot mount: /dev/fuse is not usable here (" +
                  std::string(std::strerror(errno)) + "): this machine offers no FUSE");

  std::unique_ptr<TReadLock> readLock;
  std::unique_ptr<TMountedTree> mounted = OpenForMount(options, file, readLock);
  if (!mounted) return EXIT_ERROR;
  TMountedTree& tree = *mounted;

  char* mountOptions = nullptr;
  const std::string fsname = "fsname=" + file;
  fuse_opt_add_opt_escaped(&mountOptions, fsname.c_str());
  fuse_opt_add_opt(&mountOptions, "subtype=jxdb");
  // The kernel checks the modes the tree shows.
  fuse_opt_add_opt(&mountOptions, "default_permissions");
  if (!options.Write) fuse_opt_add_opt(&mountOptions, "ro");
  fuse_args arguments = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&arguments, "jxdb");
  fuse_opt_add_arg(&arguments, "-o");
  fuse_opt_add_arg(&arguments, mountOptions);
  std::free(mountOptions);

  const fuse_operations operations = MakeOperations(options.Write);
  fuse* session = fuse_new(&arguments, &operations, sizeof operations, &tree);
  fuse_opt_free_args(&arguments);
  if (!session) return Refuse("cannot start the file system (libfuse refused its options)");
  if (fuse_mount(session, directory.c_str()) != 0) {
    fuse_destroy(session);
    return Refuse("cannot mount " + file + " on " + directory);
  }
  int code = EXIT_OK;
  // Errors before this line reach the caller; the detached process has no terminal.
  if (fuse_daemonize(options.Foreground ? 1 : 0) != 0) {
    code = Refuse("cannot detach from the terminal");
  } else {
    // Detached, this is a child of the process that opened the tree, which exits now.
    if (!options.Foreground) tree.TakeOverAfterFork();
    fuse_set_signal_handlers(fuse_get_session(session));
    {
      std::unique_ptr<TTicker> ticker;
      if (options.Write) ticker = std::make_unique<TTicker>(tree);
      if (fuse_loop(session) < 0) code = EXIT_ERROR;
    }
    fuse_remove_signal_handlers(fuse_get_session(session));
  }
  fuse_unmount(session);
  tree.Finish();
  fuse_destroy(session);
  return code;
}

int RunUmount(const TUmountOptions& options) {
  const std::string directory = AbsolutePath(options.Directory);
  std::string file;
  bool readOnly = false;
  if (!FindMount(directory, file, readOnly)) return Refuse(directory + " is not a jxdb mount");
  if (::geteuid() == 0) {
    if (::umount2(directory.c_str(), 0) != 0) {
      if (errno == EBUSY)
        return Refuse(directory + " is busy: a program has a file or directory open there");
      return Refuse("cannot unmount " + directory + ": " + std::strerror(errno));
    }
  } else {
    // Unprivileged mounts are ended by the setuid helper that made them; no shell between.
    const char* argv[] = {"fusermount3", "-u", "--", directory.c_str(), nullptr};
    pid_t child = 0;
    int status = 0;
    if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                       environ) != 0 ||
        ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Refuse("cannot unmount " + directory);
  }
  // A read-only mount commits nothing; the writer of its file may be another mount's process.
  if (readOnly) return EXIT_OK;
  // The mount's process commits and closes the file after the kernel let go of the mount.
  for (int i = 0; i < 3000 && IsOpenForWritingElsewhere(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (IsOpenForWritingElsewhere(file))
    return Fail(directory + " is unmounted, but " + file + " is still open for writing");
  return EXIT_OK;
}

}  // namespace jxdb::tool
