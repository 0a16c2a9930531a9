// jxdb load: a new database from the text form that jxdb dump --text writes (core/TextForm.h).
//
// The tree is loaded into a database in a new directory beside FILE and renamed into place
// only once the whole text has been read and committed: a text that is malformed anywhere
// (named by its line, exit code 2), or a load that fails, leaves nothing behind, and an existing
// FILE is replaced (--force) at once or not at all. The text is read a line at a time and a
// large value goes into the database in pieces as its lines come, so memory stays bounded
// whatever the size of a file; as import does, the load commits every few thousand entries or
// tens of MB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ToolTree.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TextForm.h"
#include "core/TreePaths.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/database/DatabaseFormat.h"

namespace jxdb::tool {

namespace {

constexpr unsigned LOAD_GROWTH = 1024 * 1024;
// The largest value one item can hold (as import has it).
constexpr uint64_t MAX_STORED_VALUE = 0xFFFFFFFFull - 64 * 1024;

// What is wrong with the text, and on which line.
struct TMalformed {
  uint64_t Line;
  std::string Message;
};

// A read of the text that failed.
struct TReadFailed {
  int Reason;
};

// The lines of the text, read from a descriptor in pieces. A line is at most MAX_TEXT_LINE
// bytes; the last one may lack its newline.
class TLineReader {
 public:
  explicit TLineReader(int fd) : m_Fd(fd), m_Buffer(64 * 1024) {}

  // The next line, without its newline; false at the end of the text.
  bool Next(std::string& line) {
    line.clear();
    for (;;) {
      const char* begin = m_Buffer.data() + m_Begin;
      const void* newline = std::memchr(begin, '\n', m_End - m_Begin);
      const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - begin)
                                  : m_End - m_Begin;
      if (line.size() + take > MAX_TEXT_LINE)
        throw TMalformed{m_Number + 1,
                         "the line is longer than " + std::to_string(MAX_TEXT_LINE >> 20) + " MiB"};
      line.append(begin, take);
      m_Begin += take;
      if (newline) {
        ++m_Begin;
        ++m_Number;
        return true;
      }
      if (m_Ended) {
        if (line.empty()) return false;
        ++m_Number;
        return true;
      }
      Fill();
    }
  }

  // The number of the line Next gave last.
  uint64_t Number() const { return m_Number; }

 private:
  void Fill() {
    m_Begin = m_End = 0;
    for (;;) {
      const ssize_t got = ::read(m_Fd, m_Buffer.data(), m_Buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw TReadFailed{errno};
      }
      m_End = static_cast<size_t>(got);
      m_Ended = got == 0;
      return;
    }
  }

  int m_Fd;
  std::vector<char> m_Buffer;
  size_t m_Begin = 0, m_End = 0;
  bool m_Ended = false;
  uint64_t m_Number = 0;
};

// The next line that is neither empty nor a comment; false at the end of the text. A raw
// control character (the writer escapes them all but tab) is malformed.
bool NextLine(TLineReader& in, std::string& line) {
  while (in.Next(line)) {
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if ((c >= 0x20 && c != 0x7F) || c == '\t') continue;
      if (c == '\r' && i + 1 == line.size())
        throw TMalformed{in.Number(),
                         "the line ends with a carriage return (were the line ends changed?)"};
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", c);
      throw TMalformed{in.Number(), std::string("a raw control character (byte ") + byte +
                                        ") at column " + std::to_string(i + 1) +
                                        ", where the text form writes \\xHH"};
    }
    if (!line.empty() && line[0] != '#') return true;
  }
  return false;
}

// The first line: the form and a version this tool reads.
void CheckHead(TLineReader& in) {
  std::string line;
  if (!NextLine(in, line)) throw TMalformed{1, "the text is empty: no jxdb text dump"};
  const std::string head = std::string(TEXT_FORM_HEAD) + " ";
  if (in.Number() != 1 || line.compare(0, head.size(), head) != 0)
    throw TMalformed{in.Number(), "no jxdb text dump: its first line must be '" + head +
                                      std::to_string(TEXT_FORM_VERSION) + "'"};
  const std::string version = line.substr(head.size());
  if (version != std::to_string(TEXT_FORM_VERSION))
    throw TMalformed{1, "version '" + version + "' of the text form, which this jxdb does not " +
                            "read (it reads version " + std::to_string(TEXT_FORM_VERSION) + ")"};
}

// Names as the store compares them: without regard to letter case.
struct TNameLess {
  bool operator()(const std::string& left, const std::string& right) const {
    return MbsICompare(left.c_str(), right.c_str()) < 0;
  }
};

// A non-negative decimal number of at most max, without sign or leading zeros.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

bool ParseOctal(const std::string& text, uint32_t max, uint32_t& value) {
  if (text.empty() || text.size() > 11) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    number = number * 8 + static_cast<uint64_t>(c - '0');
  }
  if (number > max) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// What the load has made, for its summary.
struct TLoadCounts {
  uint64_t Folders = 0, Files = 0, Links = 0, HardLinks = 0, Special = 0, Bytes = 0;
};

class TLoader {
 public:
  TLoader(TToolTree& tree, TLineReader& in) : m_Tree(tree), m_In(in) {
    m_Stack.push_back({std::string(), 0, {}});
  }

  // Every record after the head line, up to the end line. Throws TMalformed.
  void LoadAll() {
    std::string line;
    for (;;) {
      if (!NextLine(m_In, line))
        throw TMalformed{m_In.Number() + 1,
                         "the text ends without its 'end' line: it was cut short"};
      if (line == "end") break;
      if (IsContentLine(line)) {
        std::string message = "a content line where a folder or item line was expected";
        if (m_LastItemLine)
          message += " (the item on line " + std::to_string(m_LastItemLine) + " holds " +
                     std::to_string(m_LastLength) + " bytes)";
        throw TMalformed{m_In.Number(), message};
      }
      LoadRecord(line);
      Commit(false);
    }
    if (NextLine(m_In, line)) throw TMalformed{m_In.Number(), "text after the 'end' line"};
    Commit(true);
  }

  const TLoadCounts& Counts() const { return m_Counts; }

 private:
  TMalformed Malformed(const std::string& message) const { return {m_In.Number(), message}; }

  // Commits every 4096 entries or 32 MB, and at the end (the tool's writing mode is journaled).
  void Commit(bool all) {
    if (!m_Tree.IsJournaled()) return;
    if (!all && m_BatchEntries < 4096 && m_BatchBytes < (32u << 20)) return;
    m_Tree.Flush();
    m_BatchEntries = m_BatchBytes = 0;
  }

  // The next field of the record line from at on (up to a space), at moved past it and the
  // space.
  std::string Field(const std::string& line, size_t& at, const char* form) {
    const size_t space = line.find(' ', at);
    if (space == std::string::npos || space == at)
      throw Malformed(std::string("a record line of the form '") + form + "'");
    std::string field = line.substr(at, space - at);
    at = space + 1;
    return field;
  }

  void LoadRecord(const std::string& line) {
    size_t at = 0;
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    if (kind == "folder") {
      const char* form = "folder MODE MTIME PATH";
      if (space == std::string::npos)
        throw Malformed(std::string("a record line of the form '") + form + "'");
      at = space + 1;
      const std::string mode = Field(line, at, form);
      const std::string mtime = Field(line, at, form);
      LoadFolder(mode, mtime, line.substr(at));
      return;
    }
    uint16_t itemKind = ITEM_KIND_VALUE;
    uint32_t typeBits = 0;  // the type bits Mode must hold; 0: any
    if (kind == "item") {
      itemKind = ITEM_KIND_VALUE;
    } else if (kind == "link") {
      itemKind = ITEM_KIND_SYMLINK;
    } else if (kind == "hardlink") {
      itemKind = ITEM_KIND_HARDLINK;
    } else if (kind == "fifo" || kind == "chardev" || kind == "blockdev" || kind == "socket" ||
               kind == "special") {
      itemKind = ITEM_KIND_SPECIAL;
      typeBits = kind == "fifo"       ? TFolderTree::MODE_FIFO
                 : kind == "chardev"  ? TFolderTree::MODE_CHAR_DEVICE
                 : kind == "blockdev" ? TFolderTree::MODE_BLOCK_DEVICE
                 : kind == "socket"   ? TFolderTree::MODE_SOCKET
                                      : 0;
    } else {
      throw Malformed("'" + EscapeName(kind) +
                      "' is no kind of record (folder, item, link, hardlink, fifo, chardev, "
                      "blockdev, socket, special), nor 'end'");
    }
    const char* form = "KIND MODE MTIME LENGTH[/SIZE] PATH";
    if (space == std::string::npos)
      throw Malformed(std::string("a record line of the form '") + form + "'");
    at = space + 1;
    const std::string mode = Field(line, at, form);
    const std::string mtime = Field(line, at, form);
    const std::string length = Field(line, at, form);
    LoadItem(kind, itemKind, typeBits, mode, mtime, length, line.substr(at));
  }

  int64_t ParseTime(const std::string& text) const {
    int64_t nanoseconds = 0;
    if (!ParseUtcTime(text, nanoseconds))
      throw Malformed("'" + EscapeName(text) +
                      "' is no time of the form YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ (UTC)");
    return nanoseconds;
  }

  // The components of the record's path: at least one, each a name.
  std::vector<std::string> PathComponents(const std::string& path) const {
    if (path.empty()) throw Malformed("the record has no path");
    std::vector<std::string> components;
    std::string error;
    if (!SplitPath(path, components, error)) throw Malformed(error);
    if (components.empty()) throw Malformed("'" + path + "' names the root level");
    return components;
  }

  // A folder on the way to an entry, with the names its members hold so far: the stack holds
  // the folders of the last entry's path (the root level first), so that a text written depth
  // first is read without a search of the tree.
  struct TLevel {
    std::string Name;
    unsigned Folder;
    std::set<std::string, TNameLess> Names;
  };

  // The level of the folder the first count components name; each must have been loaded
  // already.
  TLevel& Enter(const std::vector<std::string>& components, size_t count) {
    size_t depth = 0;
    while (depth < count && depth + 1 < m_Stack.size() &&
           m_Stack[depth + 1].Name == components[depth])
      ++depth;
    m_Stack.resize(depth + 1);
    for (; depth < count; ++depth) {
      const unsigned parent = m_Stack.back().Folder;
      const unsigned folder = FindChildFolder(m_Tree, parent, components[depth]);
      if (!folder) {
        std::string path;
        for (size_t i = 0; i <= depth; ++i) path += (i ? "/" : "") + components[i];
        throw Malformed(FindChildItem(m_Tree, parent, components[depth])
                            ? "'" + EscapeName(path) + "' is an item, not a folder"
                            : "the folder '" + EscapeName(path) +
                                  "' has no line before this one (a folder comes before its "
                                  "members)");
      }
      // A folder met again after others (or in another letter case): its members from the tree.
      TLevel level{components[depth], folder, {}};
      for (unsigned child : m_Tree.GetChildren(folder)) level.Names.insert(m_Tree.GetName(child));
      m_Stack.push_back(std::move(level));
    }
    return m_Stack.back();
  }

  // The folder that receives the entry, its name checked and taken there.
  unsigned Place(const std::vector<std::string>& components, const std::string& path) {
    TLevel& parent = Enter(components, components.size() - 1);
    if (!parent.Names.insert(components.back()).second)
      throw Malformed("'" + EscapeName(path) +
                      "' is there already (names in a folder compare without regard to letter "
                      "case)");
    return parent.Folder;
  }

  void LoadFolder(const std::string& mode, const std::string& mtime, const std::string& path) {
    if ((mode == "-") != (mtime == "-"))
      throw Malformed("a folder's MODE and MTIME are both '-' (none known) or neither");
    TFolderAttributes attributes{0, 0};
    const bool known = mode != "-";
    if (known) {
      if (!ParseOctal(mode, 07777, attributes.Mode))
        throw Malformed("'" + EscapeName(mode) + "' is no folder mode (octal, at most 7777)");
      attributes.MTime = ParseTime(mtime);
    }
    const std::vector<std::string> components = PathComponents(path);
    const unsigned parent = Place(components, path);
    unsigned folder = m_Tree.MakeFolder(parent, components.back());
    // Before its members come: the folder may move.
    if (known) SetFolderAttributes(m_Tree, &folder, attributes);
    m_Stack.push_back({components.back(), folder, {}});
    ++m_Counts.Folders;
    ++m_BatchEntries;
  }

  void LoadItem(const std::string& kind, uint16_t itemKind, uint32_t typeBits,
                const std::string& mode, const std::string& mtime, const std::string& lengths,
                const std::string& path) {
    TItemFields fields{};
    fields.Kind = itemKind;
    if (!ParseOctal(mode, UINT32_MAX, fields.Mode))
      throw Malformed("'" + EscapeName(mode) + "' is no mode (octal)");
    if (typeBits && (fields.Mode & TFolderTree::MODE_TYPE_MASK) != typeBits) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "%o", typeBits);
      throw Malformed("the mode of a " + kind + " holds the type bits " + bits);
    }
    fields.MTime = ParseTime(mtime);
    // LENGTH, or LENGTH/SIZE.
    const size_t slash = lengths.find('/');
    uint64_t length = 0;
    if (!ParseCount(lengths.substr(0, slash), MAX_STORED_VALUE, length))
      throw Malformed("'" + EscapeName(lengths.substr(0, slash)) +
                      "' is no length of a value (bytes, at most " +
                      std::to_string(MAX_STORED_VALUE) + ")");
    const bool sizeIsLength = itemKind == ITEM_KIND_VALUE || itemKind == ITEM_KIND_SYMLINK;
    fields.Size = sizeIsLength ? static_cast<int64_t>(length) : 0;
    if (slash != std::string::npos) {
      const std::string size = lengths.substr(slash + 1);
      const bool negative = !size.empty() && size[0] == '-';
      uint64_t magnitude = 0;
      if (!ParseCount(negative ? size.substr(1) : size,
                      negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX}, magnitude))
        throw Malformed("'" + EscapeName(size) + "' is no size");
      fields.Size =
          negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    const std::vector<std::string> components = PathComponents(path);
    const unsigned parent = Place(components, path);
    m_LastItemLine = m_In.Number();
    m_LastLength = length;
    TContent content(*this, path, length);
    if (length <= TDatabase::PIECE_SIZE) {
      std::string value;
      value.resize(static_cast<size_t>(length));
      if (length) content.Fill(&value[0], static_cast<unsigned>(length), false);
      m_Tree.AddItem(parent, components.back(), fields, value);
    } else {
      m_Tree.AddItemInPieces(
          parent, components.back(), fields, static_cast<unsigned>(length),
          [&](char* to, uint64_t, unsigned n, bool zero) { return content.Fill(to, n, zero); });
    }
    ++m_BatchEntries;
    m_BatchBytes += length;
    switch (itemKind) {
      case ITEM_KIND_VALUE:
        ++m_Counts.Files;
        m_Counts.Bytes += length;
        break;
      case ITEM_KIND_SYMLINK:
        ++m_Counts.Links;
        break;
      case ITEM_KIND_HARDLINK:
        ++m_Counts.HardLinks;
        break;
      default:
        ++m_Counts.Special;
    }
  }

  // The content lines of one value, read as its bytes are asked for.
  class TContent {
   public:
    TContent(TLoader& loader, const std::string& path, uint64_t length)
        : m_Loader(loader), m_Path(path), m_Length(length), m_Line(loader.m_In.Number()) {}

    // The next n bytes of the value into to. With zero they read as zero already, and a run of
    // zeros is left as it is. Returns whether it wrote (always when not zero).
    bool Fill(char* to, unsigned n, bool zero) {
      bool wrote = !zero;
      while (n > 0) {
        if (m_Zeros > 0) {
          const unsigned take = static_cast<unsigned>(std::min<uint64_t>(n, m_Zeros));
          if (!zero) std::memset(to, 0, take);
          m_Zeros -= take;
          to += take;
          n -= take;
          continue;
        }
        if (m_Used < m_Bytes.size()) {
          const size_t take = std::min<size_t>(n, m_Bytes.size() - m_Used);
          std::memcpy(to, m_Bytes.data() + m_Used, take);
          m_Used += take;
          to += take;
          n -= static_cast<unsigned>(take);
          wrote = true;
          continue;
        }
        NextLine();
      }
      return wrote;
    }

   private:
    void NextLine() {
      TLineReader& in = m_Loader.m_In;
      std::string line;
      if (!jxdb::tool::NextLine(in, line) || !IsContentLine(line))
        throw TMalformed{in.Number() + (line.empty() ? 1 : 0),
                         "the content of '" + EscapeName(m_Path) + "' ends after " +
                             std::to_string(m_Given) + " of its " + std::to_string(m_Length) +
                             " bytes (the length on line " + std::to_string(m_Line) + ")"};
      std::string error;
      if (!DecodeContentLine(line, m_Bytes, m_Zeros, error))
        throw TMalformed{in.Number(), "a content line that cannot be read: " + error};
      m_Used = 0;
      const uint64_t got = m_Zeros + m_Bytes.size();
      if (got > m_Length - m_Given)
        throw TMalformed{in.Number(), "the content of '" + EscapeName(m_Path) + "' runs past its " +
                                          std::to_string(m_Length) + " bytes (the length on line " +
                                          std::to_string(m_Line) + ")"};
      m_Given += got;
    }

    TLoader& m_Loader;
    const std::string& m_Path;
    uint64_t m_Length;
    uint64_t m_Line;       // the item's record line
    uint64_t m_Given = 0;  // bytes that the lines read so far give
    std::string m_Bytes;   // the last line's bytes, from m_Used on still to be stored
    size_t m_Used = 0;
    uint64_t m_Zeros = 0;  // zero bytes of the last line still to be stored
  };

  TToolTree& m_Tree;
  TLineReader& m_In;
  std::vector<TLevel> m_Stack;
  TLoadCounts m_Counts;
  uint64_t m_LastItemLine = 0, m_LastLength = 0;
  uint64_t m_BatchEntries = 0, m_BatchBytes = 0;
};

// Why an existing file may not be replaced by --force; empty when it may: a database file of
// the tool (or one without types) that no writer holds.
std::string ReplaceProblem(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return path + " is no regular file: --force replaces only a database file";
  TFileImage image;
  std::string error;
  if (!LoadImage(path, image, error)) return error;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature())
    return path + " is no jxdb database: --force replaces only a database file";
  const bool hasTypes = std::any_of(scan.Types().begin(), scan.Types().end(),
                                    [](const TTypeSlot& slot) { return slot.IsUsed(); });
  if (hasTypes && !FindSchemaTypes(scan).IsPresent())
    return path + " holds the database of another program (no tree of the jxdb tool)";
  if (IsOpenForWritingElsewhere(path)) return path + " is open for writing elsewhere";
  return std::string();
}

// The directory and the last component of path.
void SplitFilePath(const std::string& path, std::string& directory, std::string& name) {
  const size_t slash = path.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves the loaded file into place: over an existing one with replace, else only where none
// is.
bool MoveIntoPlace(const std::string& from, const std::string& to, bool replace,
                   std::string& error) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
  } else if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  const int reason = errno;
  error = reason == EEXIST ? to + " appeared while the text was loaded: it is left as it is"
                           : "cannot make " + to + ": " + std::strerror(reason);
  return false;
}

void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int RunLoad(const TLoadOptions& options) {
  const bool fromStdin = options.Text.empty() || options.Text == "-";
  const std::string shown = fromStdin ? std::string("standard input") : options.Text;
  std::string directory, name;
  SplitFilePath(options.File, directory, name);
  if (name.empty() || name == "." || name == "..")
    return Refuse(options.File + " names a directory, not a database file");
  struct stat info;
  const bool exists = ::lstat(options.File.c_str(), &info) == 0;
  if (exists && !options.Force)
    return Refuse(options.File + " exists: load writes a new database (--force replaces it)");
  // A log there would be taken for the new file's on its next open.
  if (FileExists(options.File + "-log"))
    return Refuse(options.File + "-log lies there (a commit of " +
                  (exists ? "the file not completed: open it once with jxdb check"
                          : "a database that is gone") +
                  "); remove it, or load elsewhere");
  if (exists) {
    const std::string problem = ReplaceProblem(options.File);
    if (!problem.empty()) return Refuse(problem);
  }
  if (fromStdin && ::isatty(STDIN_FILENO))
    return Refuse("standard input is a terminal: name the TEXT, or send the text through a pipe");
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    fd = ::open(options.Text.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refuse("cannot open " + options.Text + ": " + std::strerror(errno));
  }
  struct TCloser {
    int Fd;
    ~TCloser() {
      if (Fd != STDIN_FILENO) ::close(Fd);
    }
  } closer{fd};
  const auto malformed = [&](const TMalformed& what) {
    return Refuse(shown + ", line " + std::to_string(what.Line) + ": " + what.Message);
  };
  const auto unreadable = [&](const TReadFailed& failed) {
    return Refuse("cannot read " + shown + ": " + std::strerror(failed.Reason));
  };
  TLineReader in(fd);
  // The head first: a text that is none is refused before anything is made.
  try {
    CheckHead(in);
  } catch (const TMalformed& what) {
    return malformed(what);
  } catch (const TReadFailed& failed) {
    return unreadable(failed);
  }
  // The database is made in a directory of its own beside FILE (its log goes there too).
  std::string pattern = directory + "/." + name + ".load-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!::mkdtemp(buffer.data()))
    return Refuse("cannot make a directory beside " + options.File + ": " + std::strerror(errno));
  const std::string work = buffer.data();
  const std::string loaded = work + "/" + name;
  const auto cleanUp = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  };
  TLoadCounts counts;
  try {
    std::string error;
    std::unique_ptr<TToolTree> tree = TToolTree::Open(loaded, ACCESS_CREATE, LOAD_GROWTH, error);
    if (!tree) {
      cleanUp();
      return Refuse(error);
    }
    TLoader loader(*tree, in);
    try {
      loader.LoadAll();
    } catch (...) {
      tree.reset();
      throw;
    }
    counts = loader.Counts();
    tree.reset();  // closed: committed and the log gone
  } catch (const TMalformed& what) {
    cleanUp();
    return malformed(what);
  } catch (const TReadFailed& failed) {
    cleanUp();
    return unreadable(failed);
  } catch (...) {
    cleanUp();
    throw;
  }
  std::string error;
  const int loadedFd = ::open(loaded.c_str(), O_RDONLY | O_CLOEXEC);
  if (loadedFd >= 0) {
    ::fsync(loadedFd);
    ::close(loadedFd);
  }
  if (!MoveIntoPlace(loaded, options.File, options.Force, error)) {
    cleanUp();
    return Refuse(error);
  }
  cleanUp();
  SyncDirectory(directory);
  if (GetVerbosity() >= 0) {
    std::printf("loaded %s into %s: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64
                " symbolic links, %" PRIu64 " hard links, %" PRIu64 " special files, %" PRIu64
                " bytes\n",
                shown.c_str(), options.File.c_str(), counts.Folders, counts.Files, counts.Links,
                counts.HardLinks, counts.Special, counts.Bytes);
    std::fflush(stdout);
  }
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_LOAD, "load",
    "Make a new database from the text that jxdb dump --text writes (nothing is made from a "
    "malformed text)",
    [](CLI::App& command) {
      auto options = std::make_shared<TLoadOptions>();
      command.add_option("FILE", options->File, "Database file to make")->required();
      command.add_option("TEXT", options->Text,
                         "The text to read; standard input when absent or -");
      command.add_flag("--force", options->Force,
                       "Replace FILE when it exists (a database file of the tool, which no "
                       "writer holds), at once when the whole text has loaded");
      return [options] { return RunLoad(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
