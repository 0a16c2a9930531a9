// jxdb dump --text: the tree of a tool file in its text form (core/TextForm.h), which jxdb load
// reads back. Values are written from the view a line at a time through a buffer of about a
// MiB, so memory stays bounded whatever the size of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ToolTree.h"
#include "commands/Commands.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TextForm.h"
#include "core/TreeView.h"
#include "core/TreeWalk.h"

namespace jxdb::tool {

namespace {

constexpr size_t OUTPUT_PIECE = 1 << 20;

std::string Octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// The text's destination: a descriptor written in pieces. A write that fails is remembered
// (its errno), and nothing more is written after it.
class TTextOutput {
 public:
  explicit TTextOutput(int fd) : m_Fd(fd) { m_Buffer.reserve(OUTPUT_PIECE + 64 * 1024); }

  std::string& Buffer() { return m_Buffer; }
  // Writes the buffer out once it holds a piece (all: whatever it holds). False once a write
  // failed.
  bool Drain(bool all) {
    if (m_Error || (!all && m_Buffer.size() < OUTPUT_PIECE)) return m_Error == 0;
    const char* data = m_Buffer.data();
    size_t left = m_Buffer.size();
    while (left > 0) {
      const ssize_t wrote = ::write(m_Fd, data, left);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        m_Error = errno;
        break;
      }
      data += wrote;
      left -= static_cast<size_t>(wrote);
    }
    m_Buffer.clear();
    return m_Error == 0;
  }
  int Error() const { return m_Error; }

 private:
  int m_Fd;
  std::string m_Buffer;
  int m_Error = 0;
};

class TTextWriter {
 public:
  TTextWriter(TTreeView& tree, TTextOutput& out) : m_Tree(tree), m_Out(out) {}

  // The head line, every folder and item depth first, folders first, each group by name (as
  // ls shows them), and the end line. False when the output failed.
  bool WriteAll() {
    m_Out.Buffer() += std::string(TEXT_FORM_HEAD) + " " + std::to_string(TEXT_FORM_VERSION) + "\n";
    const bool whole =
        WalkTree(m_Tree, 0, MEMBERS_SORTED,
                 [&](unsigned member, const std::string& name, const std::string& folder) {
                   if (!m_Out.Drain(false)) return WALK_STOP;
                   const std::string path = folder + name;
                   if (!IsValidName(name)) {
                     Error("skipped a record named '" + EscapeName(name) + "' in '" +
                           EscapeName(folder) + "': not a name a path can hold");
                     return WALK_PAST;
                   }
                   if (m_Tree.IsFolder(member)) {
                     WriteFolder(member, path);
                     return WALK_ON;
                   }
                   return WriteItem(member, path) ? WALK_ON : WALK_STOP;
                 });
    if (!whole) return false;
    m_Out.Buffer() += "end\n";
    return m_Out.Drain(true);
  }

  uint64_t Errors() const { return m_Errors; }
  uint64_t Folders() const { return m_Folders; }
  uint64_t Items() const { return m_Items; }
  uint64_t Bytes() const { return m_Bytes; }

 private:
  void Error(const std::string& message) {
    ++m_Errors;
    PrintError(message);
  }

  void WriteFolder(unsigned folder, const std::string& path) {
    TFolderAttributes attributes{};
    std::string& out = m_Out.Buffer();
    out += "folder ";
    if (GetFolderAttributes(m_Tree.Database(), folder, attributes))
      out += Octal(attributes.Mode) + " " + FormatUtcTime(attributes.MTime);
    else
      out += "- -";
    out += " " + PathForLine(path) + "\n";
    ++m_Folders;
  }

  // The word of the item's kind; null for a kind the text form does not know.
  static const char* KindWord(const TItemFields& fields) {
    switch (fields.Kind) {
      case ITEM_KIND_VALUE:
      case ITEM_KIND_SYMLINK:
      case ITEM_KIND_HARDLINK:
      case ITEM_KIND_SPECIAL:
        return KindName(fields.Kind, fields.Mode);
      default:
        return nullptr;
    }
  }

  // False when the output failed.
  bool WriteItem(unsigned item, const std::string& path) {
    if (!m_Tree.CheckItem(item, path)) return true;  // salvage: reported at the end
    const TItemFields fields = m_Tree.GetItemFields(item);
    const char* kind = KindWord(fields);
    if (!kind) {
      Error("skipped " + EscapeName(path) + ": an item of an unknown kind (" +
            std::to_string(fields.Kind) + ")");
      return true;
    }
    const std::string_view value = m_Tree.GetItemValueView(item);
    const bool sizeIsLength = fields.Kind == ITEM_KIND_VALUE || fields.Kind == ITEM_KIND_SYMLINK;
    const int64_t impliedSize = sizeIsLength ? static_cast<int64_t>(value.size()) : 0;
    std::string& out = m_Out.Buffer();
    out += std::string(kind) + " " + Octal(fields.Mode) + " " + FormatUtcTime(fields.MTime) + " " +
           std::to_string(value.size());
    if (fields.Size != impliedSize) out += "/" + std::to_string(fields.Size);
    out += " " + PathForLine(path) + "\n";
    for (size_t at = 0; at < value.size();) {
      at = AppendContentLine(value, at, m_Out.Buffer());
      if (!m_Out.Drain(false)) return false;
    }
    ++m_Items;
    if (fields.Kind == ITEM_KIND_VALUE) m_Bytes += value.size();
    return true;
  }

  TTreeView& m_Tree;
  TTextOutput& m_Out;
  uint64_t m_Errors = 0, m_Folders = 0, m_Items = 0, m_Bytes = 0;
};

// Whether the two paths name one file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

int RunDumpText(const TDumpOptions& options) {
  const bool toStdout = options.Output.empty() || options.Output == "-";
  if (!toStdout && SameFile(options.File, options.Output))
    return Refuse("-o " + options.Output + " is the database itself");
  std::unique_ptr<TTreeView> tree =
      OpenTreeView(options.File, TViewOptions{options.Check, options.IgnoreDamage});
  if (!tree) return EXIT_ERROR;
  // A file named by -o is written as a temporary beside it, renamed over it once whole.
  std::string temporary;
  int fd = STDOUT_FILENO;
  if (!toStdout) {
    std::vector<char> name(options.Output.begin(), options.Output.end());
    const char suffix[] = ".tmp-XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    fd = ::mkstemp(name.data());
    if (fd < 0) return Refuse("cannot write " + options.Output + ": " + std::strerror(errno));
    temporary = name.data();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  const auto discard = [&] {
    if (temporary.empty()) return;
    ::close(fd);
    ::unlink(temporary.c_str());
  };
  TTextOutput out(fd);
  TTextWriter writer(*tree, out);
  bool whole = false;
  try {
    whole = writer.WriteAll();
  } catch (...) {
    discard();
    throw;
  }
  if (!whole) {
    discard();
    return ReportSkipped(
        *tree, Refuse("cannot write the text to " +
                      (toStdout ? std::string("standard output") : options.Output) + ": " +
                      std::strerror(out.Error())));
  }
  if (!temporary.empty()) {
    bool ok = ::fsync(fd) == 0;
    int reason = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      reason = errno;
    }
    if (ok && ::rename(temporary.c_str(), options.Output.c_str()) != 0) {
      ok = false;
      reason = errno;
    }
    if (!ok) {
      ::unlink(temporary.c_str());
      return ReportSkipped(*tree,
                           Refuse("cannot write " + options.Output + ": " + std::strerror(reason)));
    }
    if (GetVerbosity() >= 0) {
      std::printf("dumped %s to %s: %" PRIu64 " folders, %" PRIu64 " items, %" PRIu64
                  " bytes of file contents\n",
                  options.File.c_str(), options.Output.c_str(), writer.Folders(), writer.Items(),
                  writer.Bytes());
      std::fflush(stdout);
    }
  }
  return ReportSkipped(*tree, writer.Errors() ? EXIT_FINDINGS : EXIT_OK);
}

}  // namespace jxdb::tool
