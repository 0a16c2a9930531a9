// The tree commands: mkdir, put, get, ls, mv, rename, rm. Within one folder the tool keeps a
// folder and an item from sharing a name, so a path names one record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>

#include "Commands.h"
#include "ToolTree.h"
#include "TreeText.h"
#include "common/MbCompare.h"

namespace jxdb::tool {

namespace {

// Each command turns its path into record offsets through Resolve or MakeFolders, works on those
// offsets through a TToolTree, and returns the exit code. A file that cannot be opened ends in
// EXIT_ERROR, while a path or name that does not fit ends in EXIT_FINDINGS through Fail. Offset 0
// means the root level when used as a parent and "not found" when it comes back from a lookup, so
// the two must be told apart before an offset is used. The tree lives in a unique_ptr local to the
// command, so every return closes it.
constexpr unsigned SMALL_GROWTH = 64 * 1024;

// What a path names: the folder holding its last component, and the folder or item of that
// name there (0 when missing). The root level is parent 0 with IsRoot set.
struct TTarget {
  // Folder and Item stay 0 for the root level too, so callers test IsRoot before they read two
  // zeros as a missing record.
  bool IsRoot = false;
  unsigned Parent = 0;
  unsigned Folder = 0;
  unsigned Item = 0;
  std::string Name;
  std::string Shown;  // the path as the user gave it
};

// Succeeds even when the last component is missing, since only the folders before it must exist;
// the caller decides what a missing record means. For "a/b/c", a and b are walked as folders,
// Parent becomes the offset of b, and c is looked up both as a folder and as an item.
bool Resolve(TToolTree& tree, const std::string& path, TTarget& target, std::string& error) {
  std::vector<std::string> components;
  if (!SplitPath(path, components, error)) return false;
  target = TTarget();
  target.Shown = path.empty() ? "/" : path;
  // SplitPath drops empty components, so "", "/" and "//" all arrive here as the root level.
  if (components.empty()) {
    target.IsRoot = true;
    return true;
  }
  unsigned parent = 0;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    parent = tree.FindChildFolder(parent, components[i]);
    if (!parent) {
      error = "no folder '" + components[i] + "' on the way to '" + path + "'";
      return false;
    }
  }
  target.Parent = parent;
  target.Name = components.back();
  target.Folder = tree.FindChildFolder(parent, target.Name);
  target.Item = tree.FindChildItem(parent, target.Name);
  return true;
}

// The folder a path names (0 for the root level); false with the reason when it names none.
bool ResolveFolder(TToolTree& tree, const std::string& path, unsigned& folder, std::string& error) {
  TTarget target;
  if (!Resolve(tree, path, target, error)) return false;
  if (target.IsRoot) {
    folder = 0;
    return true;
  }
  if (!target.Folder) {
    error = target.Item ? "'" + path + "' is an item, not a folder" : "no folder '" + path + "'";
    return false;
  }
  folder = target.Folder;
  return true;
}

// The folders of a path, made where missing; false when an item stands in the way.
bool MakeFolders(TToolTree& tree, const std::vector<std::string>& components, size_t count,
                 unsigned& folder, std::string& error) {
  folder = 0;
  for (size_t i = 0; i < count; ++i) {
    // This refusal can only come before the first folder is made: a folder just made is empty, so
    // no item can stand in the way below it. A failing call therefore leaves no part of the path
    // behind.
    if (!tree.FindChildFolder(folder, components[i]) && tree.FindChildItem(folder, components[i])) {
      error = "'" + components[i] + "' is an item, not a folder";
      return false;
    }
    folder = tree.MakeFolder(folder, components[i]);
  }
  return true;
}

// Prints the reason itself, so a caller that gets null returns EXIT_ERROR without another message.
std::unique_ptr<TToolTree> OpenTree(const std::string& file, EOpenAccess access) {
  std::string error;
  std::unique_ptr<TToolTree> tree = TToolTree::Open(file, access, SMALL_GROWTH, error);
  if (!tree) PrintError(error);
  return tree;
}

int Fail(const std::string& message) {
  PrintError(message);
  return EXIT_FINDINGS;
}

// Appends to data without clearing it, and reads until end of file rather than up to a known size,
// so pipes and short reads work.
bool ReadAll(int fd, std::string& data) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    data.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

int RunMkdir(const TMkdirOptions& options) {
  std::vector<std::string> components;
  std::string error;
  // The path is checked before the file is opened, because ACCESS_CREATE would otherwise leave a
  // new database behind for a path that is refused.
  if (!SplitPath(options.Path, components, error)) return Fail(error);
  if (components.empty()) return Fail("mkdir needs a folder path");
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  unsigned folder = 0;
  if (!MakeFolders(*tree, components, components.size(), folder, error)) return Fail(error);
  return EXIT_OK;
}

int RunPut(const TPutOptions& options) {
  std::vector<std::string> components;
  std::string error;
  if (!SplitPath(options.Path, components, error)) return Fail(error);
  if (components.empty()) return Fail("put needs an item path");
  if (options.Value && !options.FromFile.empty()) return Fail("give the value or --file, not both");
  TItemFields fields{};
  // Stands for a value given directly or on standard input; a source file replaces it with its own
  // modification time below.
  fields.MTime = NowNanoseconds();
  fields.Kind = ITEM_KIND_VALUE;
  std::string value;
  if (options.Value) {
    value = *options.Value;
  } else {
    // The value is read to its end before the database is opened, so a source that fails leaves
    // the database untouched, and the file is not held open while standard input is awaited.
    int fd = options.FromFile.empty() ? STDIN_FILENO
                                      : ::open(options.FromFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open " + options.FromFile + ": " + std::strerror(errno));
    struct stat info;
    if (!options.FromFile.empty() && ::fstat(fd, &info) == 0) {
      fields.MTime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
      // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
      // 0644.
      fields.Mode = info.st_mode & 07777;
    }
    bool ok = ReadAll(fd, value);
    if (fd != STDIN_FILENO) ::close(fd);
    if (!ok)
      return Fail("cannot read " +
                  (options.FromFile.empty() ? std::string("standard input") : options.FromFile));
  }
  // The full length goes beside the value, which lets RunGet notice an item that holds fewer bytes
  // than its source had.
  fields.Size = static_cast<int64_t>(value.size());

  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  unsigned parent = 0;
  if (!MakeFolders(*tree, components, components.size() - 1, parent, error)) return Fail(error);
  const std::string& name = components.back();
  if (tree->FindChildFolder(parent, name)) return Fail("'" + options.Path + "' is a folder");
  // A second put to the same path rewrites the item there, so a name never gets two items in one
  // folder.
  if (unsigned item = tree->FindChildItem(parent, name))
    tree->SetItem(&item, fields, value);
  else
    tree->AddItem(parent, name, fields, value);
  return EXIT_OK;
}

int RunGet(const TGetOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_READ);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  std::string error;
  if (!Resolve(*tree, options.Path, target, error)) return Fail(error);
  if (!target.Item)
    return Fail(target.Folder || target.IsRoot ? "'" + target.Shown + "' is a folder (see jxdb ls)"
                                               : "no item '" + target.Shown + "'");
  const TItemFields fields = tree->GetItemFields(target.Item);
  const std::string value = tree->GetItemValue(target.Item);
  // Written by length, so zero bytes inside the value come out unchanged and no newline is added.
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fflush(stdout);
  // With Size 5000 and 4096 bytes stored, the 4096 bytes go to standard output and the notice goes
  // through PrintError; the exit code stays EXIT_OK.
  if (fields.Kind == ITEM_KIND_VALUE && fields.Size > static_cast<int64_t>(value.size()))
    PrintError("'" + target.Shown + "': only the first " + std::to_string(value.size()) + " of " +
               std::to_string(fields.Size) + " bytes were stored");
  return EXIT_OK;
}

int RunLs(const TLsOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_READ);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  std::string error;
  if (!Resolve(*tree, options.Path, target, error)) return Fail(error);
  TTreePrinter printer(*tree, std::cout, options.Long);
  if (target.IsRoot || target.Folder) {
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    if (options.Recursive)
      printer.PrintTree(folder, target.Shown, options.MaxDepth);
    else
      printer.PrintList(folder);
    return EXIT_OK;
  }
  if (!target.Item) return Fail("no folder or item '" + target.Shown + "'");
  printer.PrintEntry(target.Item);
  return EXIT_OK;
}

int RunMv(const TMvOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget source;
  std::string error;
  if (!Resolve(*tree, options.Path, source, error)) return Fail(error);
  if (source.IsRoot) return Fail("the root level cannot be moved");
  unsigned destination = 0;
  if (!ResolveFolder(*tree, options.Destination, destination, error)) return Fail(error);
  const short hierarchy = tree->Hierarchy();
  if (source.Folder) {
    // Climbs from the destination to the root level. Moving a into a/b visits b, then a, and is
    // refused, as the folder would otherwise become its own ancestor. For the root level,
    // destination is 0 and the loop does not run.
    for (unsigned at = destination; at; at = tree->GetItemParent(at, hierarchy, 0))
      if (at == source.Folder) return Fail("cannot move '" + source.Shown + "' into itself");
    if (tree->FindChildItem(destination, source.Name))
      return Fail("'" + options.Destination + "' holds an item named '" + source.Name + "'");
    // Looked up before the move, since afterwards the same lookup could find the moved folder
    // itself. When it equals source.Folder, the folder already lies in the destination and nothing
    // was merged.
    const unsigned namesake = tree->FindChildFolder(destination, source.Name);
    tree->Move2(source.Folder, destination, hierarchy);
    if (namesake && namesake != source.Folder)
      std::printf("merged '%s' into the folder of that name in '%s'\n", source.Shown.c_str(),
                  options.Destination.empty() ? "/" : options.Destination.c_str());
    return EXIT_OK;
  }
  if (!source.Item) return Fail("no folder or item '" + source.Shown + "'");
  if (tree->FindChildFolder(destination, source.Name))
    return Fail("'" + options.Destination + "' holds a folder named '" + source.Name + "'");
  const unsigned existing = tree->FindChildItem(destination, source.Name);
  // An item moved to the folder it is already in finds itself here; without the comparison,
  // --force would erase the very item to be moved.
  if (existing && existing != source.Item) {
    if (!options.Force)
      return Fail("'" + options.Destination + "' holds an item named '" + source.Name +
                  "' (--force replaces it)");
    tree->Erase(existing);
  }
  tree->Move2(source.Item, destination, hierarchy);
  return EXIT_OK;
}

int RunRename(const TRenameOptions& options) {
  if (!IsValidName(options.NewName))
    return Fail("'" + options.NewName + "' is not a name (no separators, not . or ..)");
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  std::string error;
  if (!Resolve(*tree, options.Path, target, error)) return Fail(error);
  if (target.IsRoot) return Fail("the root level has no name");
  unsigned offset = target.Folder ? target.Folder : target.Item;
  if (!offset) return Fail("no folder or item '" + target.Shown + "'");
  const unsigned folder = tree->FindChildFolder(target.Parent, options.NewName);
  const unsigned item = tree->FindChildItem(target.Parent, options.NewName);
  // Names compare without regard to letter case, so renaming "notes" to "Notes" finds the record
  // itself. Comparing offsets lets that through and still refuses any other folder or item of the
  // name.
  if ((folder && folder != offset) || (item && item != offset))
    return Fail("'" + options.NewName + "' exists already beside '" + target.Shown + "'");
  tree->RenameItem(&offset, TString<char>(options.NewName.c_str()));
  return EXIT_OK;
}

int RunRm(const TRmOptions& options) {
  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_WRITE);
  if (!tree) return EXIT_ERROR;
  TTarget target;
  std::string error;
  if (!Resolve(*tree, options.Path, target, error)) return Fail(error);
  const short hierarchy = tree->Hierarchy();
  if (target.IsRoot || target.Folder) {
    const unsigned folder = target.IsRoot ? 0 : target.Folder;
    // An empty folder needs no -r. Folder 0 asks for the first record at the root level.
    const bool empty = tree->GetFirstChild(folder, hierarchy) == 0;
    if (!empty && !options.Recursive)
      return Fail("'" + target.Shown + "' is not empty (-r removes it with all it holds)");
    // Reached only when the root level is already empty; it is no record that could be removed, so
    // there is nothing to do.
    if (target.IsRoot && !options.Recursive) return EXIT_OK;
    tree->DeleteTree(folder, hierarchy);
    return EXIT_OK;
  }
  if (!target.Item) return Fail("no folder or item '" + target.Shown + "'");
  tree->Erase(target.Item);
  return EXIT_OK;
}

}  // namespace jxdb::tool
