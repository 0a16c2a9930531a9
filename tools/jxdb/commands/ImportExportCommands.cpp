// jxdb import and export: a directory tree into folders and items, and back. Both walk the
// directories through descriptors opened with O_NOFOLLOW, so a symbolic link is recorded (or
// written) as a link and never followed: nothing outside DIR is read or written.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <memory>

#include "ToolTree.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

constexpr unsigned IMPORT_GROWTH = 1024 * 1024;

std::string Join(const std::string& directory, const std::string& name) {
  return directory.empty() || directory == "." ? name : directory + "/" + name;
}

// Opens the directory name inside dirfd to descend into it from depth levels down, never through
// a symbolic link. -1, with the reason in error, when it lies too deep or cannot be opened.
int OpenSubdirectory(int dirfd, const std::string& name, const std::string& path, int depth,
                     std::string& error) {
  if (depth >= MAX_TREE_DEPTH) {
    error = "skipped " + path + ": more than " + std::to_string(MAX_TREE_DEPTH) + " levels deep";
    return -1;
  }
  const int subfd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (subfd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  return subfd;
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

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

class TImporter {
 public:
  TImporter(TToolTree& tree, const TImportOptions& options)
      : m_Tree(tree),
        m_Options(options),
        m_Start(std::chrono::steady_clock::now()),
        m_ShowProgress(::isatty(STDERR_FILENO) == 1) {
    struct stat info;
    if (::stat(options.File.c_str(), &info) == 0) {
      m_DatabaseDevice = info.st_dev;
      m_DatabaseInode = info.st_ino;
    }
  }

  void ImportDirectory(int dirfd, const std::string& shown, unsigned folder, bool folderIsNew) {
    std::vector<std::string> names;
    if (!ListDirectory(dirfd, names)) {
      Error("cannot read the directory " + shown + ": " + std::strerror(errno));
      return;
    }
    for (const std::string& name : names) {
      if (IsExcluded(name)) continue;
      const std::string path = Join(shown, name);
      struct stat info;
      if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        Error("cannot examine " + path + ": " + std::strerror(errno));
        continue;
      }
      if (info.st_dev == m_DatabaseDevice && info.st_ino == m_DatabaseInode) {
        Warn("skipped " + path + ": it is the database being written");
        continue;
      }
      if (S_ISDIR(info.st_mode))
        ImportSubdirectory(dirfd, name, path, folder, folderIsNew);
      else if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
        ImportFile(dirfd, name, path, info, folder, folderIsNew);
      else
        Warn("skipped " + path + ": not a file, directory or symbolic link");
      ShowProgress(false);
    }
  }

  void Finish(const std::string& directory) {
    ShowProgress(true);
    if (m_Options.Quiet) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
    std::printf("imported %s: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64
                " symbolic links, %" PRIu64 " bytes (%" PRIu64 " stored",
                directory.c_str(), m_Folders, m_Files, m_Links, m_Bytes, m_Stored);
    if (m_Truncated)
      std::printf(", %" PRIu64 " files cut at %" PRIu64 " bytes", m_Truncated,
                  m_Options.MaxContent);
    std::printf(") in %.2f s\n", seconds);
    if (m_Errors) std::printf("%" PRIu64 " entries could not be imported\n", m_Errors);
    std::fflush(stdout);
  }

  uint64_t Errors() const { return m_Errors; }

 private:
  bool IsExcluded(const std::string& name) const {
    for (const std::string& pattern : m_Options.Excludes)
      if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
    return false;
  }

  void ImportSubdirectory(int dirfd, const std::string& name, const std::string& path,
                          unsigned parent, bool parentIsNew) {
    unsigned folder = parentIsNew ? 0 : FindChildFolder(m_Tree, parent, name);
    const bool isNew = folder == 0;
    if (isNew && !parentIsNew && FindChildItem(m_Tree, parent, name)) {
      Error("cannot import the directory " + path + ": an item of that name is there");
      return;
    }
    std::string error;
    const int subfd = OpenSubdirectory(dirfd, name, path, m_Depth, error);
    if (subfd < 0) {
      Error(error);
      return;
    }
    if (isNew) folder = m_Tree.MakeFolder(parent, name);
    ++m_Folders;
    ++m_Depth;
    try {
      ImportDirectory(subfd, path, folder, isNew);
    } catch (...) {
      ::close(subfd);
      throw;
    }
    --m_Depth;
    ::close(subfd);
  }

  void ImportFile(int dirfd, const std::string& name, const std::string& path,
                  const struct stat& info, unsigned folder, bool folderIsNew) {
    TItemFields fields{};
    fields.MTime = ToNanoseconds(info.st_mtim);
    fields.Mode = info.st_mode & 07777;
    std::string value;
    if (S_ISLNK(info.st_mode)) {
      fields.Kind = ITEM_KIND_SYMLINK;
      std::vector<char> target(static_cast<size_t>(info.st_size) + 256);
      ssize_t length = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (length < 0) {
        Error("cannot read the link " + path + ": " + std::strerror(errno));
        return;
      }
      value.assign(target.data(), static_cast<size_t>(length));
      fields.Size = length;
      ++m_Links;
    } else {
      fields.Kind = ITEM_KIND_VALUE;
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        Error("cannot open " + path + ": " + std::strerror(errno));
        return;
      }
      const bool ok = ReadPrefix(fd, m_Options.MaxContent, value);
      ::close(fd);
      if (!ok) {
        Error("cannot read " + path + ": " + std::strerror(errno));
        return;
      }
      fields.Size = info.st_size;
      ++m_Files;
      m_Bytes += static_cast<uint64_t>(info.st_size);
      if (static_cast<uint64_t>(info.st_size) > value.size()) ++m_Truncated;
    }
    m_Stored += value.size();
    unsigned existing = folderIsNew ? 0 : FindChildItem(m_Tree, folder, name);
    if (!existing && !folderIsNew && FindChildFolder(m_Tree, folder, name)) {
      Error("cannot import " + path + ": a folder of that name is there");
      return;
    }
    if (existing)
      m_Tree.SetItem(&existing, fields, value);
    else
      m_Tree.AddItem(folder, name, fields, value);
    CommitBatch();
  }

  // A journaled file commits every few thousand files or tens of MB (and at the end, when the
  // tree closes): a kill loses at most the batch in flight and never leaves a damaged file.
  void CommitBatch() {
    constexpr uint64_t BATCH_FILES = 4096;
    constexpr uint64_t BATCH_BYTES = 32u << 20;
    if (++m_BatchFiles < BATCH_FILES && m_Stored - m_BatchStored < BATCH_BYTES) return;
    if (m_Tree.IsJournaled()) m_Tree.Flush();
    m_BatchFiles = 0;
    m_BatchStored = m_Stored;
  }

  void ShowProgress(bool final) {
    if (!m_ShowProgress) return;
    auto now = std::chrono::steady_clock::now();
    if (final) {
      if (m_Shown) std::fprintf(stderr, "\r\033[K");
      return;
    }
    if (now - m_LastShown < std::chrono::milliseconds(200)) return;
    m_LastShown = now;
    m_Shown = true;
    const double seconds = std::chrono::duration<double>(now - m_Start).count();
    std::fprintf(stderr, "\r\033[Kimporting: %" PRIu64 " files, %.1f MB, %.1f MB/s", m_Files,
                 m_Bytes / 1e6, seconds > 0 ? m_Bytes / 1e6 / seconds : 0.0);
  }

  void Warn(const std::string& message) {
    ShowProgress(true);
    PrintError(message);
  }

  void Error(const std::string& message) {
    ++m_Errors;
    Warn(message);
  }

  TToolTree& m_Tree;
  const TImportOptions& m_Options;
  std::chrono::steady_clock::time_point m_Start;
  std::chrono::steady_clock::time_point m_LastShown{};
  bool m_ShowProgress;
  int m_Depth = 0;
  dev_t m_DatabaseDevice = 0;
  ino_t m_DatabaseInode = 0;
  bool m_Shown = false;
  uint64_t m_Folders = 0, m_Files = 0, m_Links = 0, m_Bytes = 0, m_Stored = 0;
  uint64_t m_Truncated = 0, m_Errors = 0;
  uint64_t m_BatchFiles = 0, m_BatchStored = 0;  // since the last commit
};

class TExporter {
 public:
  explicit TExporter(TToolTree& tree) : m_Tree(tree) {}

  void ExportFolder(unsigned folder, int dirfd, const std::string& shown) {
    for (unsigned child : m_Tree.GetChildren(folder)) {
      const std::string name = m_Tree.GetName(child);
      const std::string path = Join(shown, name);
      if (!IsValidName(name)) {
        Error("skipped a record named '" + name + "' in " + shown + ": not a file name");
        continue;
      }
      if (m_Tree.GetType(child) == m_Tree.Hierarchy())
        ExportSubfolder(child, dirfd, name, path);
      else
        ExportItem(child, dirfd, name, path);
    }
  }

  void Finish(const std::string& directory) const {
    std::printf("exported to %s: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64
                " symbolic links, %" PRIu64 " bytes\n",
                directory.c_str(), m_Folders, m_Files, m_Links, m_Bytes);
    if (m_Errors) std::printf("%" PRIu64 " entries could not be exported\n", m_Errors);
  }

  uint64_t Errors() const { return m_Errors; }

 private:
  void ExportSubfolder(unsigned folder, int dirfd, const std::string& name,
                       const std::string& path) {
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0) {
      struct stat info;
      if (errno != EEXIST || ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(info.st_mode)) {
        Error("cannot make the directory " + path + ": " + std::strerror(errno));
        return;
      }
    }
    std::string error;
    const int subfd = OpenSubdirectory(dirfd, name, path, m_Depth, error);
    if (subfd < 0) {
      Error(error);
      return;
    }
    ++m_Folders;
    ++m_Depth;
    ExportFolder(folder, subfd, path);
    --m_Depth;
    ::close(subfd);
  }

  void ExportItem(unsigned item, int dirfd, const std::string& name, const std::string& path) {
    const TItemFields fields = m_Tree.GetItemFields(item);
    const std::string value = m_Tree.GetItemValue(item);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = FromNanoseconds(fields.MTime);
    if (fields.Kind == ITEM_KIND_SYMLINK) {
      if (::symlinkat(value.c_str(), dirfd, name.c_str()) != 0) {
        Error("cannot make the link " + path + ": " + std::strerror(errno));
        return;
      }
      ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      ++m_Links;
      return;
    }
    // O_EXCL with O_NOFOLLOW: an existing file or link is never written through.
    int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Error("cannot create " + path + ": " + std::strerror(errno));
      return;
    }
    bool ok = WriteAll(fd, value);
    const mode_t mode = fields.Mode ? static_cast<mode_t>(fields.Mode & 0777) : 0644;
    ok = ok && ::fchmod(fd, mode) == 0;
    ok = ok && ::futimens(fd, times) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      Error("cannot write " + path + ": " + std::strerror(errno));
      return;
    }
    if (fields.Size > static_cast<int64_t>(value.size()))
      PrintError(path + ": only the first " + std::to_string(value.size()) + " of " +
                 std::to_string(fields.Size) + " bytes were stored");
    ++m_Files;
    m_Bytes += value.size();
  }

  void Error(const std::string& message) {
    ++m_Errors;
    PrintError(message);
  }

  TToolTree& m_Tree;
  int m_Depth = 0;
  uint64_t m_Folders = 0, m_Files = 0, m_Links = 0, m_Bytes = 0, m_Errors = 0;
};

}  // namespace

int RunImport(const TImportOptions& options) {
  int dirfd = ::open(options.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return Refuse("cannot open the directory " + options.Directory + ": " + std::strerror(errno));
  std::string error;
  std::unique_ptr<TToolTree> tree =
      TToolTree::Open(options.File, ACCESS_CREATE, IMPORT_GROWTH, error);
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
  try {
    importer.ImportDirectory(dirfd, options.Directory, into, false);
  } catch (...) {
    ::close(dirfd);
    importer.Finish(options.Directory);
    throw;
  }
  ::close(dirfd);
  importer.Finish(options.Directory);
  return importer.Errors() ? EXIT_FINDINGS : EXIT_OK;
}

int RunExport(const TExportOptions& options) {
  std::string error;
  std::unique_ptr<TToolTree> tree = TToolTree::Open(options.File, ACCESS_READ, 0, error);
  if (!tree) return Refuse(error);
  std::vector<std::string> components;
  if (!SplitPath(options.From, components, error)) return Refuse(error);
  unsigned from = 0;
  for (const std::string& component : components) {
    from = FindChildFolder(*tree, from, component);
    if (!from) return Fail("no folder '" + options.From + "'");
  }
  if (::mkdir(options.Directory.c_str(), 0755) != 0 && errno != EEXIST)
    return Refuse("cannot make the directory " + options.Directory + ": " + std::strerror(errno));
  int dirfd = ::open(options.Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return Refuse("cannot open the directory " + options.Directory + ": " + std::strerror(errno));
  TExporter exporter(*tree);
  exporter.ExportFolder(from, dirfd, options.Directory);
  ::close(dirfd);
  exporter.Finish(options.Directory);
  return exporter.Errors() ? EXIT_FINDINGS : EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER_IMPORT{
    ORDER_IMPORT, "import",
    "Read a directory tree into folders and items (symbolic links are recorded, never followed)",
    [](CLI::App& command) {
      auto options = std::make_shared<TImportOptions>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command.add_option("DIR", options->Directory, "Directory to import")
          ->required()
          ->check(CLI::ExistingDirectory);
      command.add_option("--into", options->Into, "Folder that receives DIR's contents");
      command
          .add_option("--max-content", options->MaxContent,
                      "Bytes of each file's content stored (suffixes K, M, G)")
          ->transform(CLI::AsSizeValue(false))
          ->capture_default_str();
      command.add_option("--exclude", options->Excludes,
                         "Leave out entries whose name matches this pattern (repeatable)");
      command.add_flag("-q,--quiet", options->Quiet, "No summary");
      return [options] { return RunImport(*options); };
    }};

const TRegisterCommand REGISTER_EXPORT{
    ORDER_EXPORT, "export", "Write the tree back as directories and files", [](CLI::App& command) {
      auto options = std::make_shared<TExportOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("DIR", options->Directory, "Directory to write (made when missing)")
          ->required();
      command.add_option("--from", options->From, "Folder whose contents are written");
      return [options] { return RunExport(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
