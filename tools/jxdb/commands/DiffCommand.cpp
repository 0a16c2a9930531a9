// jxdb diff A B: what was added, removed and changed between two trees, each a database file of
// the tool (optionally FILE:PATH, a folder in it) or a directory. Changes are told by kind,
// content, mode and modification time; the exit code is diff(1)'s: 0 the same, 1 differences,
// 2 trouble.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TreePaths.h"
#include "core/TreeView.h"
#include "jxdb/database/DatabaseFormat.h"

namespace jxdb::tool {

namespace {

// What one entry of a side is, as far as a comparison goes.
struct TEntryFacts {
  // Entries are compared by these facts alone, so both readers must fill them in the same way for
  // equal things.
  std::string Kind;              // folder, item, link, fifo, chardev, blockdev, socket
  std::optional<uint32_t> Mode;  // permission bits, when known
  std::optional<int64_t> MTime;  // nanoseconds, when known
  // Bytes of whatever Hash covers. Folders keep 0 in both and are not compared by content.
  uint64_t Size = 0;
  uint64_t Hash = 0;  // of the content (items) or the target (links) or the device number
};

// FNV-1a, 64 bits, taken in pieces.
uint64_t Fnv(uint64_t hash, const char* data, size_t size) {
  // The result of one piece is the start value of the next: hashing "ab" and then "c" from it
  // gives the same as hashing "abc" at once. That lets a file read in blocks match a database
  // value hashed in one call.
  for (size_t i = 0; i < size; ++i) {
    // Without the cast a byte above 127 would be sign-extended where char is signed, and would
    // flip the high bits too.
    hash ^= static_cast<unsigned char>(data[i]);
    // The product wraps modulo 2^64, which is defined for unsigned types and part of the hash.
    hash *= 1099511628211ull;
  }
  return hash;
}
// Also the hash of empty content, on both kinds of side.
constexpr uint64_t FNV_START = 14695981039346656037ull;

using TSide = std::map<std::string, TEntryFacts>;

// --- A directory ----------------------------------------------------------------------------

bool ReadDirectorySide(const std::string& root, TSide& side, std::string& error) {
  // Folders still to be read, as paths relative to root; the empty string is root itself. The
  // order of the walk does not matter, since the map sorts the paths.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    // Relative paths are the keys, so two trees at different places can be compared; root is only
    // put in front to reach the file system.
    const std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
      error = "cannot read the directory " + directory + ": " + std::strerror(errno);
      return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      const std::string full = root + "/" + path;
      struct stat info;
      // lstat describes a symbolic link itself. Links to directories are therefore compared as
      // links and never descended into, which also keeps the walk out of link cycles.
      if (::lstat(full.c_str(), &info) != 0) continue;
      TEntryFacts facts;
      // Permissions with the setuid, setgid and sticky bits; the file type bits are dropped
      // because Kind tells the type.
      facts.Mode = info.st_mode & 07777;
      // The multiplication is done in 64 bits: 2 s and 5 ns become 2000000005.
      facts.MTime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
      if (S_ISDIR(info.st_mode)) {
        facts.Kind = "folder";
        pending.push_back(path);
      } else if (S_ISLNK(info.st_mode)) {
        facts.Kind = "link";
        // The spare bytes leave room for a target longer than st_size says, as on file systems
        // that report 0 for links.
        std::vector<char> target(static_cast<size_t>(info.st_size) + 256);
        const ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
        // readlink writes no terminating zero, so its result is the only length there is. A
        // failure (-1) becomes 0 here rather than a huge unsigned size.
        facts.Size = length > 0 ? static_cast<uint64_t>(length) : 0;
        facts.Hash = Fnv(FNV_START, target.data(), facts.Size);
        facts.Mode.reset();  // a link's own mode means nothing
      } else if (S_ISREG(info.st_mode)) {
        facts.Kind = "item";
        facts.Size = static_cast<uint64_t>(info.st_size);
        facts.Hash = FNV_START;
        // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since
        // lstat, instead of hashing some other file.
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          ::closedir(dir);
          error = "cannot read " + full + ": " + std::strerror(errno);
          return false;
        }
        // Read in blocks of 1 MiB, so that memory use does not grow with the file.
        std::vector<char> buffer(1 << 20);
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
          facts.Hash = Fnv(facts.Hash, buffer.data(), static_cast<size_t>(got));
        ::close(fd);
      } else {
        facts.Kind = S_ISFIFO(info.st_mode)  ? "fifo"
                     : S_ISCHR(info.st_mode) ? "chardev"
                     : S_ISBLK(info.st_mode) ? "blockdev"
                                             : "socket";
        // Devices are compared by their numbers as text: major 8, minor 1 gives "8,1", of size 3.
        // Fifos and sockets have the empty text, so two of the same kind have equal content. A
        // database entry matches when its stored value is the same text.
        const std::string device =
            S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
                ? std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev))
                : std::string();
        facts.Size = device.size();
        facts.Hash = Fnv(FNV_START, device.data(), device.size());
      }
      side[path] = facts;
    }
    ::closedir(dir);
  }
  return true;
}

// --- A database -----------------------------------------------------------------------------

void ReadTreeSide(TTreeView& tree, unsigned folder, TSide& side) {
  // Prefix is empty for the starting folder and otherwise ends in a slash, so that Prefix plus a
  // name gives the same form of path as ReadDirectorySide: "src/main.cpp", relative to the
  // starting folder.
  struct TLevel {
    unsigned Folder;
    std::string Prefix;
  };
  std::vector<TLevel> pending{{folder, ""}};
  while (!pending.empty()) {
    const TLevel level = pending.back();
    pending.pop_back();
    for (unsigned child : tree.GetChildren(level.Folder)) {
      const std::string path = level.Prefix + tree.GetName(child);
      TEntryFacts facts;
      if (tree.IsFolder(child)) {
        facts.Kind = "folder";
        TFolderAttributes attributes;
        // Without stored attributes Mode and MTime stay unset, and RunDiff then leaves them out of
        // the comparison instead of reporting a difference.
        if (GetFolderAttributes(tree.Database(), child, attributes)) {
          facts.Mode = attributes.Mode & 07777;
          facts.MTime = attributes.MTime;
        }
        pending.push_back({child, path + "/"});
        side[path] = facts;
        continue;
      }
      if (!tree.CheckItem(child, path)) continue;  // salvage: reported at the end
      TItemFields fields = tree.GetItemFields(child);
      // The record whose value is compared: the child itself, or the file a hard link leads to.
      unsigned content = child;
      if (fields.Kind == ITEM_KIND_HARDLINK) {
        // Another name of a file: compared as the file it names.
        TTarget target;
        // Content and fields are switched together, and only when the target is an item that
        // passes its check. Otherwise the entry stays a "hardlink" with the link record's own
        // value.
        if (ResolveInView(tree, tree.GetItemValue(child), target) == EXIT_OK && target.Item &&
            tree.CheckItem(target.Item, path)) {
          content = target.Item;
          fields = tree.GetItemFields(content);
        }
      }
      facts.Kind =
          fields.Kind == ITEM_KIND_HARDLINK ? "hardlink" : KindName(fields.Kind, fields.Mode);
      // Symbolic links get no mode, as on the directory side, where a link's mode is dropped.
      if (HasMode(fields.Mode) && fields.Kind != ITEM_KIND_SYMLINK)
        facts.Mode = PermissionsOf(fields.Mode);
      facts.MTime = fields.MTime;
      const std::string_view value = tree.GetItemValueView(content);
      // A plain value counts with the size recorded in its fields, other kinds with the length of
      // the stored bytes. The hash below covers the stored bytes in both cases.
      facts.Size =
          fields.Kind == ITEM_KIND_VALUE ? static_cast<uint64_t>(fields.Size) : value.size();
      facts.Hash = Fnv(FNV_START, value.data(), value.size());
      side[path] = facts;
    }
  }
}

// A side: a directory, a database file, or FILE:PATH (a folder in a database file).
struct TOpenedSide {
  // Null for a directory. Entries holds copies of names and facts, so the comparison does not read
  // from the tree again.
  std::unique_ptr<TTreeView> Tree;
  TSide Entries;
};

// Decides by the first bytes, not by the file's name. Anything but a regular file is turned down
// before the open, which could block on a fifo; a file shorter than the signature is no database
// either.
bool IsDatabaseFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[SIGNATURE_SIZE] = {};
  const bool is = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, DATABASE_SIGNATURE, sizeof DATABASE_SIGNATURE) == 0;
  ::close(fd);
  return is;
}

// Fills one side from whichever form the argument has. A directory is tried first, then the whole
// argument as a database file, and only then FILE:PATH, so a database whose own name contains a
// colon is still found.
int OpenSide(const std::string& given, TOpenedSide& side) {
  struct stat info;
  if (::stat(given.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::string error;
    if (!ReadDirectorySide(given, side.Entries, error)) return Refuse(error);
    return EXIT_OK;
  }
  std::string file = given, path;
  if (!IsDatabaseFile(file)) {
    // Split at the last colon: "a.jxdb:docs/img" gives the file "a.jxdb" and the folder
    // "docs/img".
    const size_t colon = given.rfind(':');
    if (colon == std::string::npos || !IsDatabaseFile(given.substr(0, colon)))
      return Refuse("'" + given +
                    "' is neither a directory nor a database file (FILE:PATH for "
                    "a folder in one)");
    file = given.substr(0, colon);
    path = given.substr(colon + 1);
  }
  side.Tree = OpenTreeView(file, TViewOptions{});
  if (!side.Tree) return EXIT_ERROR;
  TTarget target;
  // EXIT_FINDINGS would read as "the trees differ" to the caller of diff, so a path that cannot be
  // resolved is turned into trouble.
  if (int code = ResolveInView(*side.Tree, path, target))
    return code == EXIT_FINDINGS ? EXIT_ERROR : code;
  // The root counts as a folder here but has no record of its own; it is passed on as folder 0. A
  // path to an item is refused, since only folders have entries to compare.
  if (!target.IsRoot && !target.Folder) return Refuse("no folder '" + path + "' in " + file);
  ReadTreeSide(*side.Tree, target.IsRoot ? 0 : target.Folder, side.Entries);
  return EXIT_OK;
}

}  // namespace

// Walks both sorted maps in step, so each path is looked at once and the changes come out in path
// order. With a, b in A and b, c in B: a is removed, b is compared, c is added.
int RunDiff(const TDiffOptions& options) {
  TOpenedSide a, b;
  // Trouble with A ends the command before B is opened.
  if (int code = OpenSide(options.A, a)) return code;
  if (int code = OpenSide(options.B, b)) return code;
  // What names the differing facts and stays empty for added and removed paths. Change points to
  // string literals, whose first letters the text output relies on.
  struct TChange {
    std::string Path;
    const char* Change;
    std::vector<std::string> What;
  };
  std::vector<TChange> changes;
  auto ia = a.Entries.begin();
  auto ib = b.Entries.begin();
  while (ia != a.Entries.end() || ib != b.Entries.end()) {
    // The end checks come first, so that neither iterator is dereferenced past its map. Whichever
    // path is smaller cannot occur on the other side any more.
    if (ib == b.Entries.end() || (ia != a.Entries.end() && ia->first < ib->first)) {
      changes.push_back({ia->first, "removed", {}});
      ++ia;
      continue;
    }
    if (ia == a.Entries.end() || ib->first < ia->first) {
      changes.push_back({ib->first, "added", {}});
      ++ib;
      continue;
    }
    const TEntryFacts& left = ia->second;
    const TEntryFacts& right = ib->second;
    std::vector<std::string> what;
    // A hard link is a file's other name: as a kind it is the file's.
    const auto kindOf = [](const TEntryFacts& f) { return f.Kind == "hardlink" ? "item" : f.Kind; };
    // Different kinds are reported as just that: content and mode of a folder and a file, say,
    // have nothing to compare.
    if (kindOf(left) != kindOf(right)) {
      what.push_back("kind");
    } else {
      // A folder's content is its entries, which are listed under their own paths. For the rest,
      // equal size and equal hash count as the same content.
      if (left.Kind != "folder" && (left.Size != right.Size || left.Hash != right.Hash))
        what.push_back("content");
      // Compared only when both sides know the mode.
      if (!options.ContentOnly && left.Mode && right.Mode && *left.Mode != *right.Mode)
        what.push_back("mode");
      if (!options.ContentOnly && left.Kind != "folder" && left.MTime && right.MTime &&
          *left.MTime != *right.MTime)
        what.push_back("mtime");
      // A folder's time changes whenever an entry is added or removed in it, which is already
      // reported; hence only on request.
      if (!options.ContentOnly && left.Kind == "folder" && left.MTime && right.MTime &&
          *left.MTime != *right.MTime && options.FolderTimes)
        what.push_back("mtime");
    }
    if (!what.empty()) changes.push_back({ia->first, "changed", what});
    ++ia;
    ++ib;
  }
  if (options.Json) {
    // Starts as an array, so that equal trees print an empty array and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const TChange& change : changes) {
      nlohmann::ordered_json entry;
      entry["path"] = EscapeName(change.Path);
      entry["change"] = change.Change;
      if (!change.What.empty()) entry["what"] = change.What;
      out.push_back(entry);
    }
    PrintJson(out);
  } else {
    for (const TChange& change : changes) {
      // The first letter is enough: 'a' for added, 'r' for removed, what is left is changed.
      const char mark = change.Change[0] == 'a' ? '+' : change.Change[0] == 'r' ? '-' : '~';
      std::string line = std::string(1, mark) + " " + EscapeName(change.Path);
      if (!change.What.empty()) {
        line += " (";
        // Gives lines such as "~ src/a.c (content, mtime)".
        for (size_t i = 0; i < change.What.size(); ++i) line += (i ? ", " : "") + change.What[i];
        line += ")";
      }
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  return changes.empty() ? EXIT_OK : EXIT_FINDINGS;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_DIFF, "diff",
    "List what was added (+), removed (-) and changed (~: kind, content, mode, mtime) from A to "
    "B; exit 0 the same, 1 differences, 2 trouble",
    [](CLI::App& command) {
      // Shared, because the parser writes into these options after this function has returned, and
      // the returned action reads them later still.
      auto options = std::make_shared<TDiffOptions>();
      command
          .add_option("A", options->A,
                      "A directory, a database file, or FILE:PATH for a folder in one")
          ->required();
      command.add_option("B", options->B, "The same, to compare A with")->required();
      command.add_flag("--json", options->Json,
                       "One JSON array: {path, change: added|removed|changed, what}");
      command.add_flag("--content", options->ContentOnly,
                       "Compare kinds and contents only, not modes and times");
      command.add_flag("--folder-times", options->FolderTimes,
                       "Tell folders whose modification times differ too");
      return [options] { return RunDiff(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
