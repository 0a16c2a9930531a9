// jxdb import FILE - and jxdb export FILE -: the tree from and to a tar stream on standard
// input or output, through libarchive. Export writes POSIX (pax) tar, which keeps
// nanosecond times, long names and any byte in a name; import reads what libarchive reads
// (tar in its forms, also compressed). Names and links are kept as the directory import and
// export keep them: a hard link is stored once and written as a link entry, FIFOs and devices
// as what they are; a socket, which tar cannot hold, is reported by name.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ToolTree.h"
#include "commands/Commands.h"
#include "commands/TarStreams.h"
#include "core/ExitCodes.h"
#include "core/FolderAttributes.h"
#include "core/Output.h"
#include "core/TreePaths.h"
#include "core/TreeView.h"
#include "core/TreeWalk.h"
#include "jxdb/common/MbCompare.h"

namespace jxdb::tool {

namespace {

constexpr unsigned TAR_GROWTH = 1024 * 1024;
constexpr size_t PIECE = 1 << 20;

struct TArchiveCloser {
  void operator()(struct archive* a) const { archive_free(a); }
};
struct TEntryCloser {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using TArchive = std::unique_ptr<struct archive, TArchiveCloser>;
using TArchiveEntry = std::unique_ptr<struct archive_entry, TEntryCloser>;

std::string ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The library's message as the tool prints names: it may quote a name's bytes.
std::string EscapedError(struct archive* a) { return EscapeName(ArchiveError(a)); }

int64_t Nanoseconds(int64_t seconds, long nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

void SplitNanoseconds(int64_t value, time_t& seconds, long& nanoseconds) {
  int64_t s = value / 1000000000, rest = value % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  seconds = static_cast<time_t>(s);
  nanoseconds = static_cast<long>(rest);
}

// --- Export ---------------------------------------------------------------------------------

class TTarWriter {
 public:
  TTarWriter(TTreeView& tree, struct archive* out) : m_Tree(tree), m_Out(out) {}

  // Writes the folder's members, and the folders below, depth first: each folder's entry
  // before its members.
  void WriteTree(unsigned folder) {
    WalkTree(m_Tree, folder, MEMBERS_STORED,
             [&](unsigned member, const std::string& name, const std::string& parent) {
               if (m_Failed) return WALK_STOP;
               const std::string path = parent + name;
               if (!IsValidName(name)) {
                 Error("skipped a record named '" + EscapeName(name) + "' in '" +
                       EscapeName(parent) + "': not a file name");
                 return WALK_PAST;
               }
               if (m_Tree.IsFolder(member))
                 WriteFolder(member, path);
               else
                 WriteItem(member, path);
               return WALK_ON;
             });
  }

  uint64_t Errors() const { return m_Errors; }
  bool Failed() const { return m_Failed; }

 private:
  void Error(const std::string& message) {
    ++m_Errors;
    PrintError(message);
  }

  TArchiveEntry NewEntry(const std::string& path, uint32_t mode, int64_t mtime) {
    TArchiveEntry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), path.c_str());
    archive_entry_set_mode(entry.get(), static_cast<mode_t>(mode));
    time_t seconds;
    long nanoseconds;
    SplitNanoseconds(mtime, seconds, nanoseconds);
    archive_entry_set_mtime(entry.get(), seconds, nanoseconds);
    archive_entry_set_uid(entry.get(), ::getuid());
    archive_entry_set_gid(entry.get(), ::getgid());
    return entry;
  }

  bool WriteHeader(struct archive_entry* entry, const std::string& path) {
    const int status = archive_write_header(m_Out, entry);
    if (status == ARCHIVE_OK) return true;
    if (status == ARCHIVE_WARN) {
      PrintError(EscapeName(path) + ": " + EscapedError(m_Out));
      return true;
    }
    Error("cannot write " + EscapeName(path) + " to the stream: " + EscapedError(m_Out));
    if (status == ARCHIVE_FATAL) m_Failed = true;
    return false;
  }

  void WriteFolder(unsigned folder, const std::string& path) {
    TFolderAttributes attributes{0, 0755};
    const bool known = GetFolderAttributes(m_Tree.Database(), folder, attributes);
    if (!known) attributes.MTime = 0;
    TArchiveEntry entry = NewEntry(
        path, static_cast<uint32_t>(AE_IFDIR) | (attributes.Mode & 07777), attributes.MTime);
    WriteHeader(entry.get(), path);
  }

  // The item's mode for the stream: its stored mode, or one that fits its kind.
  static uint32_t ModeOf(const TItemFields& fields) {
    const uint32_t permissions = HasMode(fields.Mode) ? PermissionsOf(fields.Mode) : 0644;
    if (fields.Kind == ITEM_KIND_SYMLINK)
      return AE_IFLNK | (HasMode(fields.Mode) ? permissions : 0777);
    if (fields.Kind == ITEM_KIND_SPECIAL) return fields.Mode;
    return AE_IFREG | permissions;
  }

  void WriteItem(unsigned item, const std::string& path) {
    if (!m_Tree.CheckItem(item, path)) return;  // salvage: reported at the end
    const TItemFields fields = m_Tree.GetItemFields(item);
    if (fields.Kind == ITEM_KIND_HARDLINK) {
      WriteHardLink(item, fields, path);
      return;
    }
    if (fields.Kind == ITEM_KIND_VALUE) {
      auto written = m_Written.find(item);
      if (written != m_Written.end()) {
        WriteLinkEntry(fields, path, written->second);
        return;
      }
      WriteContent(item, fields, path);
      return;
    }
    TArchiveEntry entry = NewEntry(path, ModeOf(fields), fields.MTime);
    const std::string value = m_Tree.GetItemValue(item);
    if (fields.Kind == ITEM_KIND_SYMLINK) {
      archive_entry_copy_symlink(entry.get(), value.c_str());
    } else if (fields.Kind == ITEM_KIND_SPECIAL) {
      const uint32_t type = fields.Mode & TFolderTree::MODE_TYPE_MASK;
      if (type == TFolderTree::MODE_SOCKET) {
        Error("cannot write the socket " + EscapeName(path) +
              " to a tar stream, which holds no sockets");
        return;
      }
      if (type == TFolderTree::MODE_CHAR_DEVICE || type == TFolderTree::MODE_BLOCK_DEVICE) {
        unsigned long majorNumber = 0, minorNumber = 0;
        if (std::sscanf(value.c_str(), "%lu,%lu", &majorNumber, &minorNumber) != 2) {
          Error("cannot write the device " + EscapeName(path) + ": its number '" +
                EscapeName(value) + "' is unreadable");
          return;
        }
        archive_entry_set_rdevmajor(entry.get(), majorNumber);
        archive_entry_set_rdevminor(entry.get(), minorNumber);
      }
    } else {
      Error("skipped " + EscapeName(path) + ": an item of an unknown kind");
      return;
    }
    WriteHeader(entry.get(), path);
  }

  void WriteLinkEntry(const TItemFields& fields, const std::string& path,
                      const std::string& target) {
    TArchiveEntry entry = NewEntry(path, ModeOf(fields), fields.MTime);
    archive_entry_copy_hardlink(entry.get(), target.c_str());
    archive_entry_set_size(entry.get(), 0);
    WriteHeader(entry.get(), path);
  }

  // As the directory export: a link to the entry of the content when it has been written, else
  // the content written here (and the item it names linked to this entry when it comes).
  void WriteHardLink(unsigned item, const TItemFields& fields, const std::string& path) {
    const std::string linked = m_Tree.GetItemValue(item);
    const unsigned content = HardLinkContent(m_Tree, item);
    if (!content) {
      Error("cannot write " + EscapeName(path) + ": a hard link to '" + EscapeName(linked) +
            "', which is no stored file");
      return;
    }
    auto written = m_Written.find(content);
    if (written != m_Written.end()) {
      WriteLinkEntry(fields, path, written->second);
      return;
    }
    if (!m_Tree.CheckItem(content, linked)) return;
    WriteContent(content, m_Tree.GetItemFields(content), path);
  }

  // A file's entry with the item's content, written from the view in pieces.
  void WriteContent(unsigned item, const TItemFields& fields, const std::string& path) {
    const std::string_view value = m_Tree.GetItemValueView(item);
    TArchiveEntry entry = NewEntry(path, ModeOf(fields), fields.MTime);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(value.size()));
    if (!WriteHeader(entry.get(), path)) return;
    for (size_t done = 0; done < value.size();) {
      const size_t n = std::min(PIECE, value.size() - done);
      const la_ssize_t wrote = archive_write_data(m_Out, value.data() + done, n);
      if (wrote <= 0) {
        Error("cannot write " + EscapeName(path) + " to the stream: " + EscapedError(m_Out));
        m_Failed = true;
        return;
      }
      done += static_cast<size_t>(wrote);
    }
    if (fields.Size > static_cast<int64_t>(value.size()))
      PrintError(EscapeName(path) + ": only the first " + std::to_string(value.size()) + " of " +
                 std::to_string(fields.Size) + " bytes were stored");
    m_Written.emplace(item, path);
  }

  TTreeView& m_Tree;
  struct archive* m_Out;
  std::map<unsigned, std::string> m_Written;  // items whose content has an entry, its path
  uint64_t m_Errors = 0;
  bool m_Failed = false;
};

// --- Import ---------------------------------------------------------------------------------

class TTarReader {
 public:
  TTarReader(TToolTree& tree, struct archive* in, unsigned into, std::string intoPrefix)
      : m_Tree(tree), m_In(in), m_Into(into), m_IntoPrefix(std::move(intoPrefix)) {}

  // Reads every entry; false when the stream itself cannot be read on (reported).
  bool ReadAll() {
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(m_In, &entry);
      if (status == ARCHIVE_EOF) return true;
      if (status == ARCHIVE_WARN) PrintError("the stream: " + EscapedError(m_In));
      if (status < ARCHIVE_WARN) {
        Error("cannot read the stream: " + EscapedError(m_In));
        if (status == ARCHIVE_FATAL) return false;
        continue;
      }
      ReadEntry(entry);
      Commit(false);
    }
  }

  // Commits (journaled: the tool's writing mode) every few thousand entries or tens of MB, and
  // at the end with all. The first batch is the first entry alone, as for a directory: the
  // journal writes later batches' growth straight into the file once the log holds a commit.
  void Commit(bool all) {
    if (!m_Tree.IsJournaled()) return;
    if (!all && m_CommittedOnce && m_BatchEntries < 4096 && m_BatchBytes < (32u << 20)) return;
    m_CommittedOnce = true;
    m_Tree.Flush();
    m_BatchEntries = m_BatchBytes = 0;
  }

  void Finish() const {
    if (GetVerbosity() < 0) return;
    std::printf("imported the stream: %" PRIu64 " folders, %" PRIu64 " files, %" PRIu64
                " symbolic links, %" PRIu64 " hard links, %" PRIu64 " special files, %" PRIu64
                " bytes\n",
                m_Folders, m_Files, m_Links, m_HardLinks, m_Special, m_Bytes);
    if (m_Errors) std::printf("%" PRIu64 " entries could not be imported\n", m_Errors);
    std::fflush(stdout);
  }

  uint64_t Errors() const { return m_Errors; }

 private:
  void Error(const std::string& message) {
    ++m_Errors;
    PrintError(message);
  }

  // The components of an entry's path: "./" and a leading '/' dropped; false, with the error
  // counted, for a ".." or a name the tree cannot hold.
  bool Components(const std::string& path, std::vector<std::string>& components) {
    components.clear();
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        Error("skipped " + EscapeName(path) + ": a path that climbs out with '..'");
        return false;
      }
      if (part.find('\\') != std::string::npos) {
        Error("skipped " + EscapeName(path) +
              ": its name holds a backslash, which separates the components of a path");
        return false;
      }
      components.push_back(part);
    }
    return true;
  }

  // The folder of the first count components below --into, made where missing. 0 with the
  // error counted when an item stands in the way (into itself may be 0: the root level).
  bool FolderOf(const std::vector<std::string>& components, size_t count, const std::string& path,
                unsigned& folder) {
    folder = m_Into;
    for (size_t i = 0; i < count; ++i) {
      if (!FindChildFolder(m_Tree, folder, components[i]) &&
          FindChildItem(m_Tree, folder, components[i])) {
        Error("cannot import " + EscapeName(path) + ": '" + components[i] +
              "' is an item, not a folder");
        return false;
      }
      folder = m_Tree.MakeFolder(folder, components[i]);
    }
    return true;
  }

  void ReadEntry(struct archive_entry* entry) {
    const char* rawPath = archive_entry_pathname(entry);
    const std::string path = rawPath ? rawPath : "";
    std::vector<std::string> components;
    if (!Components(path, components)) return;
    const mode_t type = archive_entry_filetype(entry);
    const int64_t mtime =
        archive_entry_mtime_is_set(entry)
            ? Nanoseconds(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry))
            : NowNanoseconds();
    const uint32_t permissions = archive_entry_perm(entry) & 07777;
    if (components.empty()) return;  // the stream's own top ("./"): nothing to hold
    unsigned parent = 0;
    if (type == AE_IFDIR) {
      unsigned folder = 0;
      if (!FolderOf(components, components.size(), path, folder)) return;
      SetFolderAttributes(m_Tree, &folder, TFolderAttributes{mtime, permissions});
      ++m_Folders;
      return;
    }
    if (!FolderOf(components, components.size() - 1, path, parent)) return;
    const std::string& name = components.back();
    if (FindChildFolder(m_Tree, parent, name)) {
      Error("cannot import " + EscapeName(path) + ": a folder of that name is there");
      return;
    }
    TItemFields fields{};
    fields.MTime = mtime;
    fields.Mode = static_cast<uint32_t>(type) | permissions;
    std::string value;
    if (const char* linked = archive_entry_hardlink(entry)) {
      std::vector<std::string> target;
      if (!Components(linked, target) || target.empty()) return;
      fields.Kind = ITEM_KIND_HARDLINK;
      std::string joined = m_IntoPrefix;
      for (const std::string& component : target) joined += component + "/";
      joined.pop_back();
      value = joined;
      Replace(parent, name);
      m_Tree.AddItem(parent, name, fields, value);
      ++m_HardLinks;
      return;
    }
    switch (type) {
      case AE_IFREG:
        ReadFile(entry, parent, name, path, fields);
        return;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        value = target ? target : "";
        fields.Kind = ITEM_KIND_SYMLINK;
        fields.Size = static_cast<int64_t>(value.size());
        ++m_Links;
        break;
      }
      case AE_IFCHR:
      case AE_IFBLK:
        value = std::to_string(archive_entry_rdevmajor(entry)) + "," +
                std::to_string(archive_entry_rdevminor(entry));
        fields.Kind = ITEM_KIND_SPECIAL;
        ++m_Special;
        break;
      case AE_IFIFO:
      case AE_IFSOCK:
        fields.Kind = ITEM_KIND_SPECIAL;
        ++m_Special;
        break;
      default:
        Error("skipped " + EscapeName(path) + ": an entry of an unknown type");
        return;
    }
    Replace(parent, name);
    m_Tree.AddItem(parent, name, fields, value);
    ++m_BatchEntries;
  }

  // An item of that name goes before a new one is added: the stream's last entry wins, as on
  // extraction.
  void Replace(unsigned parent, const std::string& name) {
    while (unsigned existing = FindChildItem(m_Tree, parent, name)) m_Tree.Erase(existing);
  }

  void ReadFile(struct archive_entry* entry, unsigned parent, const std::string& name,
                const std::string& path, TItemFields& fields) {
    fields.Kind = ITEM_KIND_VALUE;
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || static_cast<uint64_t>(size) > 0xFFFFFFFFull - 64 * 1024) {
      Error("cannot import " + EscapeName(path) + ": " + std::to_string(size) +
            " bytes, more than a database file can hold (4 GiB)");
      return;
    }
    fields.Size = size;
    Replace(parent, name);
    if (size == 0) {
      m_Tree.AddItem(parent, name, fields, std::string_view());
    } else {
      // The entry's data blocks as the library gives them, each with its place in the file: the
      // gaps between them (a sparse entry's holes) are zeros, left unwritten where the
      // database's space reads as zero already.
      const void* block = nullptr;
      size_t blockSize = 0;
      la_int64_t blockAt = 0;
      bool ended = false, failed = false;
      uint64_t reached = 0;  // the end of the last block read
      auto nextBlock = [&] {
        const int status = archive_read_data_block(m_In, &block, &blockSize, &blockAt);
        if (status == ARCHIVE_EOF) {
          ended = true;
        } else if (status != ARCHIVE_OK || blockAt < 0) {
          failed = ended = true;  // a stream cut short: the rest is zeros, and reported
        } else {
          reached = std::max(reached, static_cast<uint64_t>(blockAt) + blockSize);
        }
      };
      m_Tree.AddItemInPieces(
          parent, name, fields, static_cast<unsigned>(size),
          [&](char* to, uint64_t at, unsigned n, bool zero) {
            bool wrote = !zero;
            for (uint64_t here = at, end = at + n; here < end;) {
              while (!ended && static_cast<uint64_t>(blockAt) + blockSize <= here) nextBlock();
              const uint64_t from = static_cast<uint64_t>(blockAt);
              if (ended || here < from) {
                const uint64_t stop = ended ? end : std::min(end, from);
                if (!zero) std::memset(to + (here - at), 0, stop - here);
                here = stop;
                continue;
              }
              const uint64_t stop = std::min(end, from + blockSize);
              std::memcpy(to + (here - at), static_cast<const char*>(block) + (here - from),
                          stop - here);
              wrote = true;
              here = stop;
            }
            return wrote;
          });
      if (failed) {
        Error("cannot read " + EscapeName(path) + " whole from the stream (" +
              std::to_string(std::min<uint64_t>(reached, static_cast<uint64_t>(size))) + " of " +
              std::to_string(size) + " bytes): " + EscapedError(m_In));
      }
    }
    ++m_Files;
    m_Bytes += static_cast<uint64_t>(size);
    ++m_BatchEntries;
    m_BatchBytes += static_cast<uint64_t>(size);
  }

  TToolTree& m_Tree;
  struct archive* m_In;
  unsigned m_Into;
  std::string m_IntoPrefix;
  uint64_t m_Folders = 0, m_Files = 0, m_Links = 0, m_HardLinks = 0, m_Special = 0, m_Bytes = 0;
  uint64_t m_Errors = 0;
  uint64_t m_BatchEntries = 0, m_BatchBytes = 0;
  bool m_CommittedOnce = false;
};

}  // namespace

int ExportTarStream(TTreeView& tree, unsigned from) {
  if (::isatty(STDOUT_FILENO))
    return Refuse("standard output is a terminal: send the tar stream to a file or a pipe");
  TArchive out(archive_write_new());
  if (!out || archive_write_set_format_pax(out.get()) != ARCHIVE_OK ||
      archive_write_open_fd(out.get(), STDOUT_FILENO) != ARCHIVE_OK)
    return Refuse("cannot start the tar stream: " + ArchiveError(out.get()));
  TTarWriter writer(tree, out.get());
  writer.WriteTree(from);
  const bool closed = archive_write_close(out.get()) == ARCHIVE_OK;
  if (!closed) PrintError("cannot end the tar stream: " + ArchiveError(out.get()));
  if (!closed || writer.Failed()) return ReportSkipped(tree, EXIT_ERROR);
  return ReportSkipped(tree, writer.Errors() ? EXIT_FINDINGS : EXIT_OK);
}

int ImportTarStream(const TImportOptions& options) {
  if (options.Update || options.Delete || !options.Excludes.empty() ||
      options.MaxContent != UINT64_MAX)
    return Refuse("--update, --delete, --exclude and --max-content need a directory, not a stream");
  // The stream first: one that is no archive is refused before the file is made.
  TArchive in(archive_read_new());
  if (!in || archive_read_support_format_all(in.get()) != ARCHIVE_OK ||
      archive_read_support_filter_all(in.get()) != ARCHIVE_OK ||
      archive_read_open_fd(in.get(), STDIN_FILENO, 64 * 1024) != ARCHIVE_OK)
    return Refuse("cannot read a tar stream from standard input: " + ArchiveError(in.get()));
  std::string error;
  std::unique_ptr<TToolTree> tree =
      TToolTree::Open(options.File, ACCESS_CREATE_AT_END, TAR_GROWTH, error);
  if (!tree) return Refuse(error);
  std::vector<std::string> components;
  if (!SplitPath(options.Into, components, error)) return Refuse(error);
  unsigned into = 0;
  std::string intoPrefix;
  for (const std::string& component : components) {
    if (!FindChildFolder(*tree, into, component) && FindChildItem(*tree, into, component))
      return Fail("'" + component + "' of --into is an item, not a folder");
    into = tree->MakeFolder(into, component);
    intoPrefix += component + "/";
  }
  TTarReader reader(*tree, in.get(), into, intoPrefix);
  bool whole = false, published = false;
  try {
    whole = reader.ReadAll();
    reader.Commit(true);
    published = tree->Publish(error);
  } catch (...) {
    if (tree->IsUnnamed()) PrintError(NotMadeMessage(options.File));
    throw;
  }
  if (!published) return Refuse(error + "; " + NotMadeMessage(options.File));
  reader.Finish();
  if (!whole) return EXIT_FINDINGS;
  return reader.Errors() ? EXIT_FINDINGS : EXIT_OK;
}

}  // namespace jxdb::tool
