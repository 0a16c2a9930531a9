// jxdb import and export: a directory tree into folders and items, and back. Both walk the
// directories through descriptors opened with O_NOFOLLOW, so a symbolic link is recorded (or
// written) as a link and never followed: nothing outside DIR is read or written.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <map>
#include <memory>

#include "ToolTree.h"
#include "commands/Commands.h"
#include "commands/TarStreams.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TreePaths.h"
#include "core/TreeView.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/database/DatabaseFormat.h"

namespace jxdb::tool {

namespace {

constexpr unsigned IMPORT_GROWTH = 1024 * 1024;

std::string Join(const std::string& directory, const std::string& name) {
  return directory.empty() || directory == "." ? name : directory + "/" + name;
}

// What paths below the directory shown as shown begin with: "" for "." or nothing, else
// "shown/".
std::string PrefixOf(const std::string& shown) {
  return shown.empty() || shown == "." ? std::string() : shown + "/";
}

// Opens the directory name inside dirfd to descend into it, never through a symbolic link. -1,
// with the reason in error, when it cannot be opened.
int OpenSubdirectory(int dirfd, const std::string& name, const std::string& path,
                     std::string& error) {
  const int subfd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (subfd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  return subfd;
}

// Import and export descend with a stack of directory levels on the heap, never by recursion,
// so that the depth of a tree is limited by the file alone. Directories stay open for this many
// levels above the one worked on; those above are closed and opened again through ".." of their
// child on the way back (each was opened by name without following a link), so that depth is
// not limited by the number of open files either. The first level's directory is the caller's
// and stays open.
constexpr size_t OPEN_LEVELS = 32;

// Closes the directory OPEN_LEVELS above the level just pushed. TLevel has int Fd.
template <class TLevel>
void CloseFarLevel(std::vector<TLevel>& stack) {
  if (stack.size() <= OPEN_LEVELS + 1) return;
  TLevel& far = stack[stack.size() - 1 - OPEN_LEVELS];
  if (far.Fd >= 0) ::close(far.Fd);
  far.Fd = -1;
}

// Before the last level is left: its parent's directory open again where it was closed. False
// when that fails; the caller stops then.
template <class TLevel>
bool ReopenParentLevel(std::vector<TLevel>& stack, std::string& error) {
  TLevel& parent = stack[stack.size() - 2];
  if (parent.Fd >= 0) return true;
  parent.Fd = ::openat(stack.back().Fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent.Fd < 0) error = std::string("cannot go back up a directory: ") + std::strerror(errno);
  return parent.Fd >= 0;
}

// Closes the directories the levels below the first still hold (after an error).
template <class TLevel>
void CloseLevels(std::vector<TLevel>& stack) {
  for (size_t i = 1; i < stack.size(); ++i)
    if (stack[i].Fd >= 0) ::close(stack[i].Fd);
  stack.clear();
}

int64_t ToNanoseconds(const struct timespec& time) {
  return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

struct timespec FromNanoseconds(int64_t nanoseconds) {
  struct timespec time;
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest);
  return time;
}

// What an item's Mode keeps of a file's: its type and permission bits.
uint32_t StoredMode(mode_t mode) {
  return static_cast<uint32_t>(mode) &
         (TFolderTree::MODE_TYPE_MASK | TFolderTree::MODE_PERMISSIONS);
}

// Whether the open file begins as a database file does.
bool HasDatabaseSignature(int fd) {
  char head[SIGNATURE_SIZE];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE) == 0;
}

// The names in the directory, sorted, without "." and "..". False when it cannot be read.
bool ListDirectory(int dirfd, std::vector<std::string>& names) {
  int copy = ::dup(dirfd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  names.clear();
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return ok;
}

// Reads at most limit bytes of the file; false on a read error.
bool ReadPrefix(int fd, uint64_t limit, std::string& data) {
  data.clear();
  char buffer[1 << 16];
  while (data.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - data.size()));
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Writes data to the new file in pieces, straight from the view: blocks of zeros are left as
// holes (the file's length set at the end), so that a sparse file comes back sparse.
bool WriteSparse(int fd, std::string_view data) {
  constexpr size_t BLOCK = 64 * 1024;
  static const char zeros[BLOCK] = {};
  size_t done = 0;
  bool holeAtEnd = false;
  while (done < data.size()) {
    const size_t n = std::min(BLOCK, data.size() - done);
    holeAtEnd = std::memcmp(data.data() + done, zeros, n) == 0;
    if (holeAtEnd) {
      done += n;
      continue;
    }
    const ssize_t wrote = ::pwrite(fd, data.data() + done, n, static_cast<off_t>(done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return !holeAtEnd || ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
}

// Names as the store compares them: without regard to letter case (MbsICompare).
struct TNameLess {
  bool operator()(const std::string& left, const std::string& right) const {
    return MbsICompare(left.c_str(), right.c_str()) < 0;
  }
};

// The members of a folder's list by name. Of items that share a name, the one attached last
// (the one FindChildItem finds).
typedef std::map<std::string, unsigned, TNameLess> TMembers;

TMembers GetMembers(TToolTree& tree, unsigned folder) {
  TMembers members;
  for (unsigned child : tree.GetChildren(folder)) {
    const std::string name = tree.GetName(child);
    if (!name.empty()) members[name] = child;
  }
  return members;
}

// The largest value one item can hold: a database file cannot pass 4 GiB, and the item's
// header, fields and name take some of that.
constexpr uint64_t MAX_STORED_VALUE = 0xFFFFFFFFull - 64 * 1024;

// A line on standard error that keeps itself up to date while a long command runs, on a
// terminal only: "importing: 120 files, 3.4 MB, 51.2 MB/s".
class TProgressLine {
 public:
  explicit TProgressLine(const char* verb)
      : m_Verb(verb),
        m_Start(std::chrono::steady_clock::now()),
        m_Enabled(::isatty(STDERR_FILENO) == 1 && GetVerbosity() >= 0) {}

  void Show(uint64_t files, uint64_t bytes) {
    if (!m_Enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_LastShown < std::chrono::milliseconds(200)) return;
    m_LastShown = now;
    m_Shown = true;
    const double seconds = std::chrono::duration<double>(now - m_Start).count();
    std::fprintf(stderr, "\r\033[K%s: %" PRIu64 " files, %.1f MB, %.1f MB/s", m_Verb, files,
                 bytes / 1e6, seconds > 0 ? bytes / 1e6 / seconds : 0.0);
  }
  // Clears the line, so that a message or the summary can follow.
  void Clear() {
    if (m_Shown) std::fprintf(stderr, "\r\033[K");
    m_Shown = false;
  }
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
  }

 private:
  const char* m_Verb;
  std::chrono::steady_clock::time_point m_Start;
  std::chrono::steady_clock::time_point m_LastShown{};
  bool m_Enabled;
  bool m_Shown = false;
};

// What an import or an export tells as it goes: a line per entry for -v, warnings, and errors
// (counted), each clearing the progress line first.
class TReporter {
 protected:
  explicit TReporter(const char* verb) : m_Progress(verb) {}

  void Tell(const std::string& message) {
    if (GetVerbosity() <= 0) return;
    m_Progress.Clear();
    std::printf("%s\n", message.c_str());
  }

  void Warn(const std::string& message) {
    m_Progress.Clear();
    PrintError(message);
  }

  void Error(const std::string& message) {
    ++m_Errors;
    Warn(message);
  }

  TProgressLine m_Progress;
  uint64_t m_Errors = 0;
};

class TImporter : private TReporter {
 public:
  TImporter(TToolTree& tree, const TImportOptions& options)
      : TReporter("importing"), m_Tree(tree), m_Options(options) {
    struct stat info;
    if (::stat(options.File.c_str(), &info) == 0) {
      m_DatabaseDevice = info.st_dev;
      m_DatabaseInode = info.st_ino;
    }
    std::vector<std::string> components;
    std::string error;
    if (SplitPath(options.Into, components, error))
      for (const std::string& component : components) m_IntoPrefix += component + "/";
  }

  // Imports the directory's entries into the folder (0: root level), and the directories below
  // it into folders, depth first in name order; folderIsNew says that the folder was made by this
  // run and so holds nothing yet. With --delete, members of a folder that its directory no longer
  // holds are removed once the directory's entries are done.
  void ImportTree(int dirfd, const std::string& shown, unsigned folder, bool folderIsNew) {
    m_Root = shown;
    m_Prefix = PrefixOf(shown);
    m_RootPrefixLength = m_Prefix.size();
    std::vector<TLevel> stack;
    try {
      PushLevel(stack, dirfd, folder, folderIsNew);
      while (!stack.empty()) {
        TLevel& level = stack.back();
        m_Prefix.resize(level.PrefixLength);
        if (level.Next == level.Names.size()) {
          LeaveLevel(stack);
          continue;
        }
        ImportEntry(stack, level.Names[level.Next++]);
      }
    } catch (...) {
      CloseLevels(stack);
      throw;
    }
  }

  // What the import has done so far, for its summary.
  struct TCounts {
    uint64_t Folders = 0, Files = 0, Links = 0, Bytes = 0, Stored = 0, Truncated = 0;
    uint64_t Added = 0, Changed = 0, Unchanged = 0, Removed = 0;
  };
  TCounts Counts() const {
    return {m_Folders,   m_Files, m_Links,   m_Bytes,     m_Stored,
            m_Truncated, m_Added, m_Changed, m_Unchanged, m_Removed};
  }
  // What is lasting in the file: nothing of a new file before it is named; all of it in the
  // base mode; in the journaled mode what the last commit wrote (after a failed commit the
  // batch in flight is not in the file).
  TCounts Lasting() const {
    if (m_Tree.IsUnnamed()) return TCounts{};
    return m_Tree.IsJournaled() ? m_Committed : Counts();
  }

  // Commits what the import has added (journaled: the tool's writing mode) and counts it as
  // lasting. Raises what Flush raises (MSG_FILE_NOT_GROWN for a full disk or a size limit).
  void Commit() {
    if (!m_Tree.IsJournaled()) return;
    m_Tree.Flush();
    m_Committed = Counts();
  }

  void Finish(const std::string& directory, const TCounts& c) {
    m_Progress.Clear();
    if (GetVerbosity() < 0) return;
    std::printf("imported %s: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64 " symbolic links, ",
                directory.c_str(), c.Folders, c.Files, c.Links);
    if (m_HardLinks) std::printf("%" PRIu64 " hard links, ", m_HardLinks);
    if (m_Special) std::printf("%" PRIu64 " special files, ", m_Special);
    std::printf("%" PRIu64 " bytes (%" PRIu64 " stored", c.Bytes, c.Stored);
    if (c.Truncated)
      std::printf(", %" PRIu64 " files cut at %" PRIu64 " bytes", c.Truncated,
                  m_Options.MaxContent);
    std::printf(") in %.2f s\n", m_Progress.Seconds());
    if (m_Options.Update || m_Options.Delete)
      std::printf("%" PRIu64 " added, %" PRIu64 " changed, %" PRIu64 " unchanged, %" PRIu64
                  " removed\n",
                  c.Added, c.Changed, c.Unchanged, c.Removed);
    if (m_Errors) std::printf("%" PRIu64 " entries could not be imported\n", m_Errors);
    if (m_Torn) std::printf("%" PRIu64 " files changed as they were read\n", m_Torn);
    std::fflush(stdout);
  }

  // Whether anything was lost: an entry not imported, a file's content cut, or a file that
  // changed as it was read.
  bool LostSomething() const { return m_Errors || m_Truncated || m_Torn; }

 private:
  bool IsExcluded(const std::string& name) const {
    for (const std::string& pattern : m_Options.Excludes)
      if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
    return false;
  }

  bool IsFolder(unsigned offset) { return m_Tree.GetType(offset) == m_Tree.Hierarchy(); }

  // Removes the member, folder or item, counting what went.
  void Remove(unsigned offset, const std::string& path) {
    if (IsFolder(offset))
      m_Tree.DeleteTree(offset, m_Tree.Hierarchy());
    else
      m_Tree.Erase(offset);
    ++m_Removed;
    Tell("removed " + path);
  }

  // Removes the members that the directory no longer holds. Members whose name an --exclude
  // pattern matches stay: they were never the import's to mirror.
  void RemoveGone(const TMembers& members,
                  const std::map<std::string, std::string, TNameLess>& seen,
                  const std::string& shown) {
    for (const auto& [name, offset] : members) {
      if (seen.count(name) || IsExcluded(name)) continue;
      Remove(offset, Join(shown, name));
    }
  }

  // One directory level of the walk: its descriptor (-1 while closed, see OPEN_LEVELS), its
  // folder, its names and the next one to import, the folder's members before the import and
  // the names met, and the length of the path prefix of its entries.
  typedef std::map<std::string, std::string, TNameLess> TSeen;
  struct TLevel {
    int Fd;
    unsigned Folder;
    std::vector<std::string> Names;
    size_t Next = 0;
    TMembers Members;
    TSeen Seen;
    size_t PrefixLength;
  };

  // How the directory of the last level is shown: the root as given, else its path.
  std::string LevelShown(const std::vector<TLevel>& stack) const {
    return stack.size() == 1 ? m_Root : m_Prefix.substr(0, m_Prefix.size() - 1);
  }

  // Starts the level of the directory at dirfd (m_Prefix is the prefix of its entries). A
  // directory that cannot be read is counted and closed, and no level is pushed.
  void PushLevel(std::vector<TLevel>& stack, int dirfd, unsigned folder, bool folderIsNew) {
    TLevel level{dirfd, folder, {}, 0, {}, {}, m_Prefix.size()};
    if (!ListDirectory(dirfd, level.Names)) {
      const int reason = errno;
      if (!stack.empty()) ::close(dirfd);
      Error("cannot read the directory " +
            (stack.empty() ? m_Root : m_Prefix.substr(0, m_Prefix.size() - 1)) + ": " +
            std::strerror(reason));
      return;
    }
    if (!folderIsNew) level.Members = GetMembers(m_Tree, folder);
    stack.push_back(std::move(level));
    CloseFarLevel(stack);
  }

  // Ends the last level: with --delete, what its directory no longer holds goes.
  void LeaveLevel(std::vector<TLevel>& stack) {
    TLevel& level = stack.back();
    if (m_Options.Delete) RemoveGone(level.Members, level.Seen, LevelShown(stack));
    if (stack.size() > 1) {
      std::string error;
      const bool ok = ReopenParentLevel(stack, error);
      ::close(stack.back().Fd);
      stack.back().Fd = -1;
      if (!ok) {
        Error(error);
        CloseLevels(stack);
        return;
      }
    }
    stack.pop_back();
  }

  // Imports one entry of the last level's directory; a directory pushes its level.
  void ImportEntry(std::vector<TLevel>& stack, const std::string& name) {
    TLevel& level = stack.back();
    if (IsExcluded(name)) return;
    const std::string path = m_Prefix + name;
    // The names of this directory seen so far, as the store compares them, with the first
    // spelling met: a second name that differs only in letter case cannot be held apart.
    auto [first, isFirst] = level.Seen.emplace(name, name);
    if (!isFirst) {
      Error("cannot import " + path + ": its name differs from " + m_Prefix + first->second +
            " only in letter case, and names in a folder compare without regard to case");
      return;
    }
    if (name.find('\\') != std::string::npos) {
      Error("cannot import " + path +
            ": its name holds a backslash, which separates the components of a path");
      return;
    }
    struct stat info;
    if (::fstatat(level.Fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Error("cannot examine " + path + ": " + std::strerror(errno));
      return;
    }
    if (info.st_dev == m_DatabaseDevice && info.st_ino == m_DatabaseInode) {
      Warn("skipped " + path + ": it is the database being written");
      return;
    }
    if (S_ISREG(info.st_mode) && IsDatabaseLog(level.Fd, name, path)) return;
    auto member = level.Members.find(name);
    const unsigned existing = member == level.Members.end() ? 0 : member->second;
    if (S_ISDIR(info.st_mode))
      ImportSubdirectory(stack, name, path, info, existing);  // level may be gone after it
    else
      ImportFile(level.Fd, name, path, info, level.Folder, existing);
    m_Progress.Show(m_Files, m_Bytes);
  }

  void ImportSubdirectory(std::vector<TLevel>& stack, const std::string& name,
                          const std::string& path, const struct stat& info, unsigned existing) {
    const int dirfd = stack.back().Fd;
    const unsigned parent = stack.back().Folder;
    unsigned folder = 0;
    if (existing && IsFolder(existing)) {
      folder = existing;
    } else if (existing) {
      if (!m_Options.Delete) {
        Error("cannot import the directory " + path + ": an item of that name is there");
        return;
      }
      Remove(existing, path);
    }
    std::string error;
    const int subfd = OpenSubdirectory(dirfd, name, path, error);
    if (subfd < 0) {
      Error(error);
      return;
    }
    const bool isNew = folder == 0;
    try {
      if (isNew)
        folder = m_Tree.MakeFolder(parent, name);
      else if (m_Tree.GetName(folder) != name)
        m_Tree.RenameItem(&folder, TString<char>(name.c_str()));  // a new spelling; may move
      // Before the members are added: the folder may move, and is still small.
      SetFolderAttributes(m_Tree, &folder,
                          TFolderAttributes{ToNanoseconds(info.st_mtim),
                                            static_cast<uint32_t>(info.st_mode & 07777)});
    } catch (...) {
      ::close(subfd);
      throw;
    }
    ++m_Folders;
    if (isNew) Tell("added " + path + "/");
    m_Prefix = path + "/";
    PushLevel(stack, subfd, folder, isNew);
  }

  // Whether the stored item already is what the entry would make of it: the same kind, size,
  // modification time and mode, and its whole value stored.
  bool IsUnchanged(unsigned item, const struct stat& info) {
    const TItemFields fields = m_Tree.GetItemFields(item);
    const uint16_t kind = S_ISLNK(info.st_mode) ? ITEM_KIND_SYMLINK : ITEM_KIND_VALUE;
    if (fields.Kind != kind || fields.Size != info.st_size ||
        fields.MTime != ToNanoseconds(info.st_mtim) || fields.Mode != StoredMode(info.st_mode))
      return false;
    unsigned length = 0;
    m_Tree.GetVarData(item, VAR_TAG_VALUE, &length);
    const uint64_t wanted =
        std::min<uint64_t>(static_cast<uint64_t>(info.st_size),
                           kind == ITEM_KIND_VALUE ? m_Options.MaxContent : UINT64_MAX);
    return length == wanted;
  }

  // Reads the entry's value and fields; false, with the error counted, when it cannot.
  // A file whose content is stored in pieces, straight from the file into the database: open
  // at Fd (-1: none), Length bytes to store.
  struct TLargeFile {
    int Fd = -1;
    unsigned Length = 0;
  };

  // Whether the file changed since info was taken (its size, times), or read gave another
  // length than expected; then reported by name, counted, and fields.Size set to what was read.
  void NoteChange(int fd, const std::string& path, const struct stat& info, uint64_t read,
                  uint64_t expected, TItemFields& fields) {
    struct stat after;
    const bool changed = ::fstat(fd, &after) != 0 || after.st_size != info.st_size ||
                         ToNanoseconds(after.st_mtim) != ToNanoseconds(info.st_mtim) ||
                         ToNanoseconds(after.st_ctim) != ToNanoseconds(info.st_ctim) ||
                         read != expected;
    if (!changed) return;
    // Stored as read, and reported: the copy may mix the file before and after the change.
    ++m_Torn;
    Warn(path + ": the file changed as it was read; stored as read");
    if (read != expected) fields.Size = static_cast<int64_t>(read);
  }

  // Reads the entry's fields and value: a link's target, a small file's content. A large file
  // is left open in large for StoreInPieces. False, with the error counted, when it cannot.
  bool ReadEntry(int dirfd, const std::string& name, const std::string& path,
                 const struct stat& info, TItemFields& fields, std::string& value,
                 TLargeFile& large) {
    fields = TItemFields{};
    fields.MTime = ToNanoseconds(info.st_mtim);
    fields.Mode = StoredMode(info.st_mode);
    fields.Size = info.st_size;
    if (S_ISLNK(info.st_mode)) {
      fields.Kind = ITEM_KIND_SYMLINK;
      std::vector<char> target(static_cast<size_t>(info.st_size) + 256);
      ssize_t length = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (length < 0) {
        Error("cannot read the link " + path + ": " + std::strerror(errno));
        return false;
      }
      value.assign(target.data(), static_cast<size_t>(length));
      fields.Size = length;
      return true;
    }
    fields.Kind = ITEM_KIND_VALUE;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (std::min(size, m_Options.MaxContent) > MAX_STORED_VALUE) {
      Error("cannot import " + path + ": " + std::to_string(size) +
            " bytes, more than a database file can hold (4 GiB)");
      return false;
    }
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Error("cannot open " + path + ": " + std::strerror(errno));
      return false;
    }
    if (HasDatabaseSignature(fd) && IsOpenForWritingElsewhere(path)) {
      ::close(fd);
      Warn("skipped " + path + ": a database that a writer has open");
      return false;
    }
    const uint64_t limit = std::min(m_Options.MaxContent, MAX_STORED_VALUE);
    const uint64_t expected = std::min(size, limit);
    if (expected > TDatabase::PIECE_SIZE) {
      large.Fd = fd;
      large.Length = static_cast<unsigned>(expected);
      return true;
    }
    // A small file in one read, up to the limit (so that growth shows).
    const bool ok = ReadPrefix(fd, limit, value);
    const int reason = errno;
    if (ok) NoteChange(fd, path, info, value.size(), expected, fields);
    ::close(fd);
    if (!ok) {
      Error("cannot read " + path + ": " + std::strerror(reason));
      return false;
    }
    return true;
  }

  // A read of a large file's content that failed; the item is not stored.
  struct TReadFailed {
    int Reason;
  };

  // Stores the large file's content in pieces as a new item of folder: read where the file
  // holds data (SEEK_DATA), the holes left unwritten where the database's space reads as zero.
  // Returns the item's offset, 0 with the error counted when the file could not be read.
  unsigned StoreInPieces(const TLargeFile& large, unsigned folder, const std::string& name,
                         const std::string& path, const struct stat& info, TItemFields& fields) {
    uint64_t dataAt = 0, holeAt = 0;  // the data range that the last look found
    uint64_t read = 0;                // bytes read before the file's end came
    bool ended = false;
    const auto write = [&](char* to, uint64_t at, unsigned n, bool zero) {
      bool wrote = false;
      for (unsigned done = 0; done < n;) {
        const uint64_t here = at + done;
        if (here >= holeAt && !ended) {
          const off_t data = ::lseek(large.Fd, static_cast<off_t>(here), SEEK_DATA);
          if (data < 0) {
            if (errno != ENXIO) throw TReadFailed{errno};
            dataAt = holeAt = UINT64_MAX;  // no data from here on: a hole to the end
          } else {
            const off_t hole = ::lseek(large.Fd, data, SEEK_HOLE);
            if (hole < 0) throw TReadFailed{errno};
            dataAt = static_cast<uint64_t>(data);
            holeAt = static_cast<uint64_t>(hole);
          }
        }
        const unsigned left = n - done;
        if (ended || here < dataAt) {
          const unsigned zeros =
              ended ? left : static_cast<unsigned>(std::min<uint64_t>(left, dataAt - here));
          if (!zero) std::memset(to + done, 0, zeros);
          done += zeros;
          continue;
        }
        const unsigned want = static_cast<unsigned>(std::min<uint64_t>(left, holeAt - here));
        const ssize_t got = ::pread(large.Fd, to + done, want, static_cast<off_t>(here));
        if (got < 0) {
          if (errno == EINTR) continue;
          throw TReadFailed{errno};
        }
        wrote = true;
        if (got == 0) {
          ended = true;  // the file shrank: the rest is zeros, and the change is reported
          continue;
        }
        done += static_cast<unsigned>(got);
        read = here + static_cast<uint64_t>(got);
      }
      return wrote || !zero;
    };
    unsigned item = 0;
    try {
      item = m_Tree.AddItemInPieces(folder, name, fields, large.Length, write);
    } catch (const TReadFailed& failed) {
      ::close(large.Fd);
      Error("cannot read " + path + ": " + std::strerror(failed.Reason));
      return 0;
    } catch (...) {
      ::close(large.Fd);
      throw;
    }
    // A file that ends in a hole was read to its length.
    if (!ended) read = large.Length;
    // The item keeps the length read for (a change is reported, not mended).
    TItemFields asRead = fields;
    NoteChange(large.Fd, path, info, read, large.Length, asRead);
    ::close(large.Fd);
    return item;
  }

  // Whether the regular file name is the redo log of the database being written or of one a
  // writer has open ("FILE-log" beside FILE): such a log is never imported.
  bool IsDatabaseLog(int dirfd, const std::string& name, const std::string& path) {
    constexpr std::string_view SUFFIX = "-log";
    if (name.size() <= SUFFIX.size() ||
        name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX.data()) != 0)
      return false;
    const std::string partner = name.substr(0, name.size() - SUFFIX.size());
    struct stat info;
    if (::fstatat(dirfd, partner.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      return false;
    const std::string partnerPath = path.substr(0, path.size() - SUFFIX.size());
    if ((info.st_dev == m_DatabaseDevice && info.st_ino == m_DatabaseInode) ||
        IsOpenForWritingElsewhere(partnerPath)) {
      Warn("skipped " + path + ": the log of a database being written");
      return true;
    }
    return false;
  }

  // The item's path in the tree: --into's folder, then the entry's path below the directory.
  std::string TreePathOf(const std::string& path) const {
    return m_IntoPrefix + path.substr(m_RootPrefixLength);
  }

  // The fields and value of an entry that is neither a file's content nor a symbolic link: a
  // second name of a file already imported, or a FIFO, device or socket. False for the others.
  bool DescribeLinkOrSpecial(const std::string& path, const struct stat& info, TItemFields& fields,
                             std::string& value) {
    fields = TItemFields{};
    fields.MTime = ToNanoseconds(info.st_mtim);
    fields.Mode = StoredMode(info.st_mode);
    value.clear();
    if (S_ISREG(info.st_mode)) {
      if (info.st_nlink < 2) return false;
      auto [first, isFirst] =
          m_LinkedFiles.emplace(std::make_pair(info.st_dev, info.st_ino), TreePathOf(path));
      if (isFirst) return false;
      fields.Kind = ITEM_KIND_HARDLINK;
      value = first->second;
      return true;
    }
    if (S_ISLNK(info.st_mode)) return false;
    fields.Kind = ITEM_KIND_SPECIAL;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
      value = std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev));
    return true;
  }

  // Whether the stored item holds these fields and value already.
  bool HoldsAlready(unsigned item, const TItemFields& fields, const std::string& value) {
    const TItemFields stored = m_Tree.GetItemFields(item);
    return stored.Kind == fields.Kind && stored.Mode == fields.Mode &&
           stored.MTime == fields.MTime && stored.Size == fields.Size &&
           m_Tree.GetItemValue(item) == value;
  }

  // A journaled file commits every few thousand files or tens of MB (and at the end, when the
  // tree closes): a kill loses at most the batch in flight and never leaves a damaged file. The
  // first batch is the first file alone: the journal writes the pages a commit adds past the
  // file's end straight into the file (not into the log as well) only once the log holds a
  // commit, so each later batch's growth is written once.
  void CommitBatch() {
    constexpr uint64_t BATCH_FILES = 4096;
    constexpr uint64_t BATCH_BYTES = 32u << 20;
    ++m_BatchFiles;
    if (m_CommittedOnce && m_BatchFiles < BATCH_FILES && m_Stored - m_BatchStored < BATCH_BYTES)
      return;
    m_CommittedOnce = true;
    Commit();
    m_BatchFiles = 0;
    m_BatchStored = m_Stored;
  }

  void ImportFile(int dirfd, const std::string& name, const std::string& path,
                  const struct stat& info, unsigned folder, unsigned existing) {
    if (existing && IsFolder(existing)) {
      if (!m_Options.Delete) {
        Error("cannot import " + path + ": a folder of that name is there");
        return;
      }
      Remove(existing, path);
      existing = 0;
    }
    TItemFields fields;
    std::string value;
    const bool linkOrSpecial = DescribeLinkOrSpecial(path, info, fields, value);
    if (existing && m_Options.Update &&
        (linkOrSpecial ? HoldsAlready(existing, fields, value) : IsUnchanged(existing, info))) {
      ++m_Unchanged;
      return;
    }
    TLargeFile large;
    if (!linkOrSpecial && !ReadEntry(dirfd, name, path, info, fields, value, large)) return;
    uint64_t stored = value.size();
    if (large.Fd >= 0) {
      // Added as a new item; an item it replaces goes once it is stored (so it moves to the end
      // of its folder's list).
      if (!StoreInPieces(large, folder, name, path, info, fields)) return;
      stored = large.Length;
      if (existing) {
        m_Tree.Erase(existing);
        ++m_Changed;
        Tell("updated " + path);
      } else {
        ++m_Added;
        Tell("added " + path);
      }
    } else if (existing && m_Tree.GetName(existing) != name) {
      // The source's name changed its letter case: the item takes the new spelling.
      m_Tree.Erase(existing);
      existing = 0;
    }
    if (large.Fd >= 0) {
      // Stored above.
    } else if (existing) {
      m_Tree.SetItem(&existing, fields, value);
      ++m_Changed;
      Tell("updated " + path);
    } else {
      m_Tree.AddItem(folder, name, fields, value);
      ++m_Added;
      Tell("added " + path);
    }
    // Counted once stored, and before the commit that makes them lasting, so that a summary
    // after an error counts what is in the file.
    m_Stored += stored;
    if (fields.Kind == ITEM_KIND_SYMLINK) {
      ++m_Links;
    } else if (fields.Kind == ITEM_KIND_HARDLINK) {
      ++m_HardLinks;
    } else if (fields.Kind == ITEM_KIND_SPECIAL) {
      ++m_Special;
    } else {
      ++m_Files;
      m_Bytes += static_cast<uint64_t>(fields.Size);
      if (static_cast<uint64_t>(fields.Size) > stored) {
        ++m_Truncated;
        Warn(path + ": stored only the first " + std::to_string(stored) + " of " +
             std::to_string(fields.Size) + " bytes (--max-content)");
      }
    }
    CommitBatch();
  }

  TToolTree& m_Tree;
  const TImportOptions& m_Options;
  std::string m_Root;        // the directory as given
  std::string m_Prefix;      // what the paths of the current level's entries begin with
  std::string m_IntoPrefix;  // --into's path in the tree, with a '/' after each component
  size_t m_RootPrefixLength = 0;
  dev_t m_DatabaseDevice = 0;
  ino_t m_DatabaseInode = 0;
  // The files of more than one name met so far, with the tree path of the first name.
  std::map<std::pair<dev_t, ino_t>, std::string> m_LinkedFiles;
  uint64_t m_Folders = 0, m_Files = 0, m_Links = 0, m_Bytes = 0, m_Stored = 0;
  uint64_t m_HardLinks = 0, m_Special = 0, m_Torn = 0;
  uint64_t m_Truncated = 0;
  uint64_t m_Added = 0, m_Changed = 0, m_Unchanged = 0, m_Removed = 0;
  uint64_t m_BatchFiles = 0, m_BatchStored = 0;  // since the last commit
  bool m_CommittedOnce = false;
  TCounts m_Committed;  // what the last commit made lasting
};

class TExporter : private TReporter {
 public:
  TExporter(TTreeView& tree, const TExportOptions& options)
      : TReporter("exporting"), m_Tree(tree), m_Options(options) {
    m_Umask = ::umask(0);
    ::umask(m_Umask);
  }

  // Writes the folder's members into the directory at dirfd, and the folders below it as
  // directories, depth first in list order; a directory gets its mode and time once its members
  // are written, so the deepest come first.
  void ExportTree(unsigned folder, int dirfd, const std::string& shown) {
    m_Prefix = PrefixOf(shown);
    m_RootFd = dirfd;
    m_RootPrefixLength = m_Prefix.size();
    std::vector<TLevel> stack;
    stack.push_back({dirfd, folder, m_Tree.GetChildren(folder), 0, m_Prefix.size(), false});
    while (!stack.empty()) {
      TLevel& level = stack.back();
      m_Prefix.resize(level.PrefixLength);
      if (level.Next == level.Children.size()) {
        LeaveLevel(stack);
        continue;
      }
      const unsigned child = level.Children[level.Next++];
      const std::string name = m_Tree.GetName(child);
      const std::string path = m_Prefix + name;
      if (!IsValidName(name)) {
        Error("skipped a record named '" + EscapeName(name) + "' in " + LevelShown(stack, shown) +
              ": not a file name");
        continue;
      }
      if (m_Tree.IsFolder(child))
        ExportSubfolder(stack, child, name, path);  // level may be gone after it
      else
        ExportItem(child, level.Fd, name, path);
      m_Progress.Show(m_Files, m_Bytes);
    }
  }

  void Finish(const std::string& directory) {
    m_Progress.Clear();
    if (GetVerbosity() < 0) return;
    std::printf("exported to %s: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64
                " symbolic links, ",
                directory.c_str(), m_Folders, m_Files, m_Links);
    if (m_HardLinks) std::printf("%" PRIu64 " hard links, ", m_HardLinks);
    if (m_Special) std::printf("%" PRIu64 " special files, ", m_Special);
    std::printf("%" PRIu64 " bytes", m_Bytes);
    if (m_Options.Overwrite) std::printf(", %" PRIu64 " replaced", m_Replaced);
    std::printf("\n");
    if (m_Errors) std::printf("%" PRIu64 " entries could not be exported\n", m_Errors);
    std::fflush(stdout);
  }

  uint64_t Errors() const { return m_Errors; }

 private:
  // Makes way for a new entry at name: with --overwrite an existing file or link there is
  // removed (never written through); a directory stays and fails. False, with the error
  // counted, when the way stays blocked.
  bool MakeWay(int dirfd, const std::string& name, const std::string& path) {
    struct stat info;
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!m_Options.Overwrite) {
      Error("cannot create " + path + ": something is there (--overwrite replaces it)");
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      Error("cannot create " + path + ": a directory is there");
      return false;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      Error("cannot replace " + path + ": " + std::strerror(errno));
      return false;
    }
    ++m_Replaced;
    return true;
  }

  // One folder level of the walk: the directory's descriptor (-1 while closed, see
  // OPEN_LEVELS), the folder and its members, the next one to write, the length of the path
  // prefix of its entries, and whether this run made the directory.
  struct TLevel {
    int Fd;
    unsigned Folder;
    std::vector<unsigned> Children;
    size_t Next;
    size_t PrefixLength;
    bool Made;
  };

  std::string LevelShown(const std::vector<TLevel>& stack, const std::string& root) const {
    return stack.size() == 1 ? root : m_Prefix.substr(0, m_Prefix.size() - 1);
  }

  // Ends the last level: the directory's mode and time, after its members, which would change
  // its time.
  void LeaveLevel(std::vector<TLevel>& stack) {
    if (stack.size() == 1) {
      stack.pop_back();
      return;
    }
    TLevel& level = stack.back();
    const std::string path = m_Prefix.substr(0, m_Prefix.size() - 1);
    if (level.Made || m_Options.Overwrite)
      SetDirectoryAttributes(level.Folder, level.Fd, path, level.Made);
    std::string error;
    const bool ok = ReopenParentLevel(stack, error);
    ::close(level.Fd);
    level.Fd = -1;
    Tell("wrote " + path + "/");
    if (!ok) {
      Error(error);
      CloseLevels(stack);
      return;
    }
    stack.pop_back();
  }

  void ExportSubfolder(std::vector<TLevel>& stack, unsigned folder, const std::string& name,
                       const std::string& path) {
    const int dirfd = stack.back().Fd;
    // Made writable for its members; its own mode follows once they are written.
    bool made = ::mkdirat(dirfd, name.c_str(), 0700) == 0;
    if (!made) {
      struct stat info;
      const int reason = errno;
      const bool isDirectory = reason == EEXIST &&
                               ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode);
      if (!isDirectory) {
        if (reason != EEXIST || !m_Options.Overwrite) {
          Error("cannot make the directory " + path + ": " + std::strerror(reason));
          return;
        }
        if (!MakeWay(dirfd, name, path)) return;
        if (::mkdirat(dirfd, name.c_str(), 0700) != 0) {
          Error("cannot make the directory " + path + ": " + std::strerror(errno));
          return;
        }
        made = true;
      }
    }
    std::string error;
    const int subfd = OpenSubdirectory(dirfd, name, path, error);
    if (subfd < 0) {
      Error(error);
      return;
    }
    ++m_Folders;
    m_Prefix = path + "/";
    stack.push_back({subfd, folder, m_Tree.GetChildren(folder), 0, m_Prefix.size(), made});
    CloseFarLevel(stack);
  }

  void SetDirectoryAttributes(unsigned folder, int subfd, const std::string& path, bool made) {
    TFolderAttributes attributes;
    if (!GetFolderAttributes(m_Tree.Database(), folder, attributes)) {
      // A folder that no directory gave attributes gets what mkdir would have made.
      if (made && ::fchmod(subfd, 0777 & ~m_Umask) != 0)
        Error("cannot set the mode of " + path + ": " + std::strerror(errno));
      return;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = FromNanoseconds(attributes.MTime);
    if (::fchmod(subfd, static_cast<mode_t>(attributes.Mode & 07777)) != 0 ||
        ::futimens(subfd, times) != 0)
      Error("cannot set the mode and time of " + path + ": " + std::strerror(errno));
  }

  void ExportItem(unsigned item, int dirfd, const std::string& name, const std::string& path) {
    if (!m_Tree.CheckItem(item, path)) return;  // salvage: reported at the end
    const TItemFields fields = m_Tree.GetItemFields(item);
    if (!MakeWay(dirfd, name, path)) return;
    if (fields.Kind == ITEM_KIND_HARDLINK) {
      ExportHardLink(item, dirfd, name, path);
      return;
    }
    if (fields.Kind == ITEM_KIND_SPECIAL) {
      ExportSpecial(item, fields, dirfd, name, path);
      return;
    }
    if (fields.Kind == ITEM_KIND_SYMLINK) {
      const std::string value = m_Tree.GetItemValue(item);
      if (::symlinkat(value.c_str(), dirfd, name.c_str()) != 0) {
        Error("cannot make the link " + path + ": " + std::strerror(errno));
        return;
      }
      const struct timespec times[2] = {{0, UTIME_OMIT}, FromNanoseconds(fields.MTime)};
      ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      ++m_Links;
      Tell("wrote " + path);
      return;
    }
    auto written = m_Written.find(item);
    if (written != m_Written.end()) {
      // A hard link met before the item it names wrote the content already: this is one more
      // name of that file.
      if (!LinkTo(written->second, dirfd, name, path)) return;
      ++m_HardLinks;
      Tell("wrote " + path);
      return;
    }
    if (WriteFile(item, fields, dirfd, name, path)) m_Written.emplace(item, RelativeOf(path));
  }

  // The path below the export's directory, as linkat takes it from the root descriptor.
  std::string RelativeOf(const std::string& path) const { return path.substr(m_RootPrefixLength); }

  bool LinkTo(const std::string& relative, int dirfd, const std::string& name,
              const std::string& path) {
    if (::linkat(m_RootFd, relative.c_str(), dirfd, name.c_str(), 0) != 0) {
      Error("cannot link " + path + " to " + relative + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  // A second name of a file stored once: a link to the file written for the item it names, or,
  // when that item has not been written (it comes later, or lies outside --from), the content
  // written here, and the item linked to this file when it comes.
  void ExportHardLink(unsigned item, int dirfd, const std::string& name, const std::string& path) {
    const std::string linked = m_Tree.GetItemValue(item);
    const unsigned content = HardLinkContent(m_Tree, item);
    if (!content) {
      Error("cannot write " + path + ": a hard link to '" + linked + "', which is no stored file");
      return;
    }
    auto written = m_Written.find(content);
    if (written != m_Written.end()) {
      if (!LinkTo(written->second, dirfd, name, path)) return;
      ++m_HardLinks;
      Tell("wrote " + path);
      return;
    }
    if (!m_Tree.CheckItem(content, linked)) return;
    if (WriteFile(content, m_Tree.GetItemFields(content), dirfd, name, path))
      m_Written.emplace(content, RelativeOf(path));
  }

  // A FIFO, device or socket, made as what it is where the system lets the user, else refused
  // by name.
  void ExportSpecial(unsigned item, const TItemFields& fields, int dirfd, const std::string& name,
                     const std::string& path) {
    const uint32_t type = fields.Mode & TFolderTree::MODE_TYPE_MASK;
    const mode_t permissions = static_cast<mode_t>(PermissionsOf(fields.Mode));
    dev_t device = 0;
    mode_t kind = 0;
    switch (type) {
      case TFolderTree::MODE_FIFO:
        kind = S_IFIFO;
        break;
      case TFolderTree::MODE_SOCKET:
        kind = S_IFSOCK;
        break;
      case TFolderTree::MODE_CHAR_DEVICE:
      case TFolderTree::MODE_BLOCK_DEVICE: {
        kind = type == TFolderTree::MODE_CHAR_DEVICE ? S_IFCHR : S_IFBLK;
        unsigned long majorNumber = 0, minorNumber = 0;
        const std::string value = m_Tree.GetItemValue(item);
        if (std::sscanf(value.c_str(), "%lu,%lu", &majorNumber, &minorNumber) != 2) {
          Error("cannot make the device " + path + ": its number '" + value + "' is unreadable");
          return;
        }
        device = makedev(majorNumber, minorNumber);
        break;
      }
      default:
        Error("cannot make " + path + ": a special file of an unknown type");
        return;
    }
    const char* what = KindName(fields.Kind, fields.Mode);
    if (::mknodat(dirfd, name.c_str(), kind | 0600, device) != 0) {
      Error(std::string("cannot make the ") + what + " " + path + ": " + std::strerror(errno));
      return;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, FromNanoseconds(fields.MTime)};
    if (::fchmodat(dirfd, name.c_str(), permissions, 0) != 0 ||
        ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Error("cannot set the mode and time of " + path + ": " + std::strerror(errno));
      return;
    }
    ++m_Special;
    Tell("wrote " + path);
  }

  // Writes the item's content as a new file at name, with its mode and time. False, with the
  // error counted, when it cannot.
  bool WriteFile(unsigned item, const TItemFields& fields, int dirfd, const std::string& name,
                 const std::string& path) {
    const std::string_view value = m_Tree.GetItemValueView(item);
    // O_EXCL with O_NOFOLLOW: an existing file or link is never written through.
    int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Error("cannot create " + path + ": " + std::strerror(errno));
      return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, FromNanoseconds(fields.MTime)};
    bool ok = WriteSparse(fd, value);
    // Every permission bit, setuid, setgid and sticky included; a value that is no file's gets
    // what a new file gets.
    const mode_t mode =
        HasMode(fields.Mode) ? static_cast<mode_t>(PermissionsOf(fields.Mode)) : 0644;
    ok = ok && ::fchmod(fd, mode) == 0;
    ok = ok && ::futimens(fd, times) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      Error("cannot write " + path + ": " + std::strerror(errno));
      return false;
    }
    if (fields.Size > static_cast<int64_t>(value.size()))
      Warn(path + ": only the first " + std::to_string(value.size()) + " of " +
           std::to_string(fields.Size) + " bytes were stored");
    ++m_Files;
    m_Bytes += value.size();
    Tell("wrote " + path);
    return true;
  }

  TTreeView& m_Tree;
  const TExportOptions& m_Options;
  mode_t m_Umask;
  std::string m_Prefix;  // what the paths of the current level's entries begin with
  int m_RootFd = -1;     // the export's directory, open throughout
  size_t m_RootPrefixLength = 0;
  // The items whose content has been written, with the path of the file below the directory:
  // the file that a hard link to them links to.
  std::map<unsigned, std::string> m_Written;
  uint64_t m_Folders = 0, m_Files = 0, m_Links = 0, m_Bytes = 0, m_Replaced = 0;
  uint64_t m_HardLinks = 0, m_Special = 0;
};

}  // namespace

std::string NotMadeMessage(const std::string& file) {
  return file + " was not made: a new database file appears only once its import is done";
}

int RunImport(const TImportOptions& options) {
  if (options.Directory == "-") return ImportTarStream(options);
  int dirfd = ::open(options.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return Refuse("cannot open the directory " + options.Directory + ": " + std::strerror(errno));
  std::string error;
  std::unique_ptr<TToolTree> tree =
      TToolTree::Open(options.File, ACCESS_CREATE_AT_END, IMPORT_GROWTH, error);
  if (!tree) {
    ::close(dirfd);
    return Refuse(error);
  }
  std::vector<std::string> components;
  if (!SplitPath(options.Into, components, error)) {
    ::close(dirfd);
    return Refuse(error);
  }
  unsigned into = 0;
  for (const std::string& component : components) {
    if (!FindChildFolder(*tree, into, component) && FindChildItem(*tree, into, component)) {
      ::close(dirfd);
      return Fail("'" + component + "' of --into is an item, not a folder");
    }
    into = tree->MakeFolder(into, component);
  }
  TImporter importer(*tree, options);
  bool published = false;
  try {
    importer.ImportTree(dirfd, options.Directory, into, false);
    // Here, not in the destructor: a commit that fails is reported.
    importer.Commit();
    published = tree->Publish(error);
  } catch (...) {
    ::close(dirfd);
    importer.Finish(options.Directory, importer.Lasting());
    if (tree->IsUnnamed()) PrintError(NotMadeMessage(options.File));
    throw;
  }
  ::close(dirfd);
  if (!published) {
    importer.Finish(options.Directory, importer.Lasting());
    return Refuse(error + "; " + NotMadeMessage(options.File));
  }
  importer.Finish(options.Directory, importer.Counts());
  return importer.LostSomething() ? EXIT_FINDINGS : EXIT_OK;
}

int RunExport(const TExportOptions& options) {
  std::unique_ptr<TTreeView> tree =
      OpenTreeView(options.File, TViewOptions{options.Check, options.IgnoreDamage});
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = ResolveInView(*tree, options.From, target)) return ReportSkipped(*tree, code);
  if (!target.IsRoot && !target.Folder)
    return ReportSkipped(*tree, Fail("no folder '" + options.From + "'"));
  const unsigned from = target.Folder;
  if (options.Directory == "-") return ExportTarStream(*tree, from);
  if (::mkdir(options.Directory.c_str(), 0755) != 0 && errno != EEXIST)
    return Refuse("cannot make the directory " + options.Directory + ": " + std::strerror(errno));
  int dirfd = ::open(options.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return Refuse("cannot open the directory " + options.Directory + ": " + std::strerror(errno));
  TExporter exporter(*tree, options);
  exporter.ExportTree(from, dirfd, options.Directory);
  ::close(dirfd);
  exporter.Finish(options.Directory);
  return ReportSkipped(*tree, exporter.Errors() ? EXIT_FINDINGS : EXIT_OK);
}

namespace {

const TRegisterCommand REGISTER_IMPORT{
    ORDER_IMPORT, "import",
    "Read a directory tree into folders and items (symbolic links are recorded, never followed)",
    [](CLI::App& command) {
      auto options = std::make_shared<TImportOptions>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command
          .add_option("DIR", options->Directory,
                      "Directory to import, or - for a tar stream on standard input")
          ->required()
          ->check(CLI::ExistingDirectory | CLI::IsMember({"-"}));
      command.add_option("--into", options->Into, "Folder that receives DIR's contents");
      command
          .add_option("--max-content", options->MaxContent,
                      "Store at most this many bytes of each file's content (suffixes K, M, G); "
                      "a file cut is reported and makes the exit code 1. Default: whole files")
          ->transform(CLI::AsSizeValue(false));
      command.add_option("--exclude", options->Excludes,
                         "Leave out entries whose name matches this pattern (repeatable)");
      command.add_flag("--update", options->Update,
                       "Skip files whose size, modification time and mode the stored item has");
      command.add_flag("--delete", options->Delete,
                       "Remove folders and items that the directory no longer holds (a mirror)");
      return [options] { return RunImport(*options); };
    }};

const TRegisterCommand REGISTER_EXPORT{
    ORDER_EXPORT, "export", "Write the tree back as directories and files", [](CLI::App& command) {
      auto options = std::make_shared<TExportOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command
          .add_option("DIR", options->Directory,
                      "Directory to write (made when missing), or - for a POSIX tar stream on "
                      "standard output")
          ->required();
      command.add_option("--from", options->From, "Folder whose contents are written");
      command.add_flag("--overwrite", options->Overwrite,
                       "Replace existing files and links (never written through)");
      command.add_flag("--check", options->Check,
                       "Check the whole file (store and tree) before writing anything");
      command
          .add_flag("--ignore-damage", options->IgnoreDamage,
                    "Read past damage: skip damaged records and what lies below them, report "
                    "each (exit code 1)")
          ->excludes("--check");
      return [options] { return RunExport(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
