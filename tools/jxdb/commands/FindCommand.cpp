// jxdb find: the paths of the folders and items below a folder that match every test given: a
// name pattern, a kind, a size, a modification time.
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TreePaths.h"
#include "core/TreeView.h"
#include "core/TreeWalk.h"

namespace jxdb::tool {

namespace {

// A number with a comparison, as find(1) takes them: "+N" more than N, "-N" less than N, "N"
// exactly N.
struct TComparison {
  int Sign = 0;  // +1, -1, 0
  int64_t Value = 0;

  bool Matches(int64_t actual) const {
    return Sign > 0 ? actual > Value : Sign < 0 ? actual < Value : actual == Value;
  }
};

// Parses "[+-]N" with an optional suffix of units (K, M, G: 1024 based) when units is set.
bool ParseComparison(const std::string& text, bool units, TComparison& comparison) {
  size_t at = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    comparison.Sign = text[0] == '+' ? 1 : -1;
    at = 1;
  }
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text.c_str() + at, &end, 10);
  if (errno != 0) return false;
  int64_t scale = 1;
  if (*end != 0) {
    if (!units || end[1] != 0) return false;
    switch (*end) {
      case 'k':
      case 'K':
        scale = int64_t{1} << 10;
        break;
      case 'M':
        scale = int64_t{1} << 20;
        break;
      case 'G':
        scale = int64_t{1} << 30;
        break;
      default:
        return false;
    }
  }
  if (number > INT64_MAX / scale) return false;  // more than any size or age
  comparison.Value = number * scale;
  return true;
}

// A time given as "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space for the T
// too), in local time, in nanoseconds since 1970; nullopt when it is none.
std::optional<int64_t> ParseTime(const std::string& text) {
  struct tm parts {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  char rest = 0;
  const int got = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &year, &month, &day,
                              &separator, &hour, &minute, &second, &rest);
  if (!(got == 3 || ((got == 6 || got == 7) && (separator == 'T' || separator == ' '))))
    return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  const time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  // Nanoseconds since 1970 reach to 2262: a later time is after every stored one.
  constexpr int64_t LAST = INT64_MAX / 1000000000;
  if (int64_t{seconds} > LAST) return INT64_MAX;
  if (int64_t{seconds} < -LAST) return INT64_MIN;
  return int64_t{seconds} * 1000000000;
}

// The tests of a search, each one that is set must hold.
struct TTests {
  std::string Pattern;
  std::string Types;  // letters; empty: every kind
  std::optional<TComparison> Size;
  std::optional<int64_t> NewerThan;  // nanoseconds
  std::optional<TComparison> AgeDays;
  int64_t Now = 0;
};

// The kind letter of a member: d folder, f value, l symbolic link, h hard link, p FIFO, c and b
// devices, s socket.
char KindLetter(TTreeView& tree, unsigned offset, const TItemFields& fields) {
  return tree.IsFolder(offset) ? 'd' : ::jxdb::tool::KindLetter(fields.Kind, fields.Mode);
}

class TFinder {
 public:
  TFinder(TTreeView& tree, const TTests& tests, bool print0)
      : m_Tree(tree), m_Tests(tests), m_Print0(print0) {}

  // Prints every match below the folder, depth first, in the order ls shows members.
  void Walk(unsigned folder, const std::string& prefix) {
    WalkTree(
        m_Tree, folder, MEMBERS_SORTED,
        [&](unsigned member, const std::string& name, const std::string& parent) {
          if (Matches(member, name)) Print(parent + name);
          return WALK_ON;
        },
        prefix.empty() ? std::string() : prefix + "/");
  }

 private:
  bool Matches(unsigned offset, const std::string& name) {
    // Names compare without regard to letter case, and so do patterns (under the tool's UTF-8
    // locale, for every letter that has a case).
    if (!m_Tests.Pattern.empty() &&
        ::fnmatch(m_Tests.Pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
      return false;
    const bool isFolder = m_Tree.IsFolder(offset);
    const TItemFields fields = isFolder ? TItemFields{} : m_Tree.GetItemFields(offset);
    if (!m_Tests.Types.empty() &&
        m_Tests.Types.find(KindLetter(m_Tree, offset, fields)) == std::string::npos)
      return false;
    // A folder has no size; a value's size is its source's.
    if (m_Tests.Size && (isFolder || !m_Tests.Size->Matches(fields.Size))) return false;
    if (m_Tests.NewerThan || m_Tests.AgeDays) {
      int64_t mtime = fields.MTime;
      if (isFolder) {
        TFolderAttributes attributes;
        if (!GetFolderAttributes(m_Tree.Database(), offset, attributes)) return false;
        mtime = attributes.MTime;
      }
      if (m_Tests.NewerThan && mtime <= *m_Tests.NewerThan) return false;
      if (m_Tests.AgeDays) {
        // Whole days of age, rounded down, as find(1) counts them.
        constexpr int64_t DAY = int64_t{86400} * 1000000000;
        const int64_t age = m_Tests.Now - mtime;
        const int64_t days = age >= 0 ? age / DAY : -((-age + DAY - 1) / DAY);
        if (!m_Tests.AgeDays->Matches(days)) return false;
      }
    }
    return true;
  }

  void Print(const std::string& path) {
    if (m_Print0) {
      std::fwrite(path.data(), 1, path.size() + 1, stdout);  // with its NUL
      return;
    }
    const std::string shown = EscapeName(path);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
  }

  TTreeView& m_Tree;
  const TTests& m_Tests;
  bool m_Print0;
};

}  // namespace

int RunFind(const TFindOptions& options) {
  TTests tests;
  tests.Pattern = options.Name;
  for (char c : options.Type) {
    if (c == ',') continue;
    if (std::string("fdlhpcbs").find(c) == std::string::npos)
      return Refuse(std::string("--type: '") + c +
                    "' is no kind (f value, d folder, l symbolic link, h hard link, p FIFO, c "
                    "character device, b block device, s socket)");
    tests.Types += c;
  }
  if (!options.Size.empty()) {
    TComparison size;
    if (!ParseComparison(options.Size, true, size))
      return Refuse("--size: '" + options.Size + "' is no size ([+-]N with K, M or G)");
    tests.Size = size;
  }
  if (!options.MTime.empty()) {
    TComparison days;
    if (!ParseComparison(options.MTime, false, days))
      return Refuse("--mtime: '" + options.MTime + "' is no number of days ([+-]N)");
    tests.AgeDays = days;
  }
  if (!options.Newer.empty()) {
    struct stat info;
    if (::stat(options.Newer.c_str(), &info) == 0)
      tests.NewerThan = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    else
      tests.NewerThan = ParseTime(options.Newer);
    if (!tests.NewerThan)
      return Refuse("--newer: '" + options.Newer +
                    "' is neither a file nor a time (YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS])");
  }
  tests.Now = NowNanoseconds();
  std::unique_ptr<TTreeView> tree = OpenTreeView(options.File, TViewOptions{options.Check, false});
  if (!tree) return EXIT_ERROR;
  TTarget target;
  if (int code = ResolveInView(*tree, options.Path, target)) return code;
  if (!target.IsRoot && !target.Folder)
    return Fail(target.Item ? "'" + options.Path + "' is an item, not a folder"
                            : "no folder '" + options.Path + "'");
  const unsigned folder = target.Folder;
  std::vector<std::string> components;
  SplitPathArgument(options.Path, components);
  std::string prefix;
  for (const std::string& component : components) prefix += (prefix.empty() ? "" : "/") + component;
  TFinder finder(*tree, tests, options.Print0);
  finder.Walk(folder, prefix);
  std::fflush(stdout);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_FIND, "find",
    "Print the paths of the folders and items below PATH that pass every test given",
    [](CLI::App& command) {
      auto options = std::make_shared<TFindOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("PATH", options->Path, "Folder to search (default: the root level)");
      command.add_option("--name", options->Name,
                         "Glob pattern (*, ?, [...]) matched without regard to letter case; "
                         "default: every name");
      command.add_option("--type", options->Type,
                         "Kinds, any of which matches: f value, d folder, l symbolic link, h "
                         "hard link, p FIFO, c and b devices, s socket (as in --type f,l)");
      command.add_option("--size", options->Size,
                         "Items of more (+N), fewer (-N) or exactly N bytes; suffixes K, M, G");
      command.add_option("--newer", options->Newer,
                         "Modified after this file on disk was, or after this local time "
                         "(YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS])");
      command.add_option("--mtime", options->MTime,
                         "Modified more (+N), less (-N) or exactly N whole days ago");
      command.add_flag("-0,--print0", options->Print0,
                       "End each path with a NUL, its bytes as stored (no escapes)");
      command.add_flag("--check", options->Check,
                       "Check the whole file (store and tree) before searching");
      return [options] { return RunFind(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
