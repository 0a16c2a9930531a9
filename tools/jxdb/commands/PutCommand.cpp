// jxdb put: an item's value from the command line, a file or standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Output.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

// Appends to data rather than replacing it, so when a read fails the bytes already gathered stay
// there; the caller must go by the result.
bool ReadAll(int fd, std::string& data) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal arriving before any byte is no failure of the descriptor, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    data.append(buffer, static_cast<size_t>(got));
  }
}

// The value and its fields: the option's value, else the file's contents (with its time and
// mode), else (fromFile empty) standard input.
int ReadValue(const TPutOptions& options, const std::string& fromFile, TItemFields& fields,
              std::string& value) {
  fields = TItemFields{};
  fields.MTime = NowNanoseconds();
  fields.Kind = ITEM_KIND_VALUE;
  if (options.Value) {
    value = *options.Value;
  } else {
    // An empty fromFile stands for standard input, which therefore skips the fstat below and keeps
    // the current time as MTime.
    int fd = fromFile.empty() ? STDIN_FILENO : ::open(fromFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refuse("cannot open " + fromFile + ": " + std::strerror(errno));
    struct stat info;
    if (!fromFile.empty() && ::fstat(fd, &info) == 0) {
      // The seconds are widened to 64 bits before the multiplication: 5 s and 20 ns give
      // 5000000020. If fstat fails, the value is still read and the defaults set above remain.
      fields.MTime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
      fields.Mode = info.st_mode & (TFolderTree::MODE_TYPE_MASK | TFolderTree::MODE_PERMISSIONS);
    }
    bool ok = ReadAll(fd, value);
    // Closed before the result is looked at, so a failed read leaks no descriptor; standard input
    // was not opened here and stays open.
    if (fd != STDIN_FILENO) ::close(fd);
    if (!ok)
      return Refuse("cannot read " + (fromFile.empty() ? std::string("standard input") : fromFile));
  }
  // Counted from the bytes in hand, not from the file's reported size, so it fits the value even
  // if the file changed while being read.
  fields.Size = static_cast<int64_t>(value.size());
  return EXIT_OK;
}

// The last component of a file's path, the name its item gets when several are put.
std::string BaseName(const std::string& path) {
  // Trailing slashes are passed over first: for "dir/a.txt/" end is 8 and start is 3, which gives
  // the 5 characters "a.txt". An empty path, or one of slashes alone, gives an empty name.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Stores the value as the item name in parent, replacing the value of an item of that name.
int Store(TToolTree& tree, unsigned parent, const std::string& name, const std::string& shown,
          const TItemFields& fields, const std::string& value) {
  if (FindChildFolder(tree, parent, name)) return Fail("'" + shown + "' is a folder");
  if (unsigned item = FindChildItem(tree, parent, name))
    tree.SetItem(&item, fields, value);
  else
    tree.AddItem(parent, name, fields, value);
  if (GetVerbosity() > 0) std::printf("stored %s\n", shown.c_str());
  return EXIT_OK;
}

}  // namespace

int RunPut(const TPutOptions& options) {
  std::vector<std::string> components;
  if (int code = SplitPathArgument(options.Path, components)) return code;
  if (options.Value && !options.FromFiles.empty())
    return Refuse("give the value or --file, not both");
  const bool several = options.FromFiles.size() > 1;
  // With several files PATH may name the root, as the names come from the files. Otherwise this
  // check is what makes components.back() and components.size() - 1 below valid.
  if (components.empty() && !several) return Refuse("put needs an item path");
  // Every value is read before the file is touched: a file that cannot be read stores nothing.
  std::vector<std::string> names;
  std::vector<TItemFields> fields;
  std::vector<std::string> values;
  // Without --file a single empty source makes the loop run once, for VALUE or standard input.
  const std::vector<std::string> sources =
      options.FromFiles.empty() ? std::vector<std::string>{""} : options.FromFiles;
  for (const std::string& source : sources) {
    fields.emplace_back();
    values.emplace_back();
    if (int code = ReadValue(options, source, fields.back(), values.back())) return code;
    names.push_back(several ? BaseName(source) : components.back());
    if (!IsValidName(names.back())) return Refuse("'" + source + "' gives no item name");
  }

  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  unsigned parent = 0;
  // For a/b/c a single value needs the 2 folders a and b, with c as the item; several files need
  // all 3.
  const size_t folders = several ? components.size() : components.size() - 1;
  if (int code = MakeFolders(*tree, components, folders, parent)) return code;
  int result = EXIT_OK;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string shown = several ? options.Path + "/" + names[i] : options.Path;
    // A value that cannot be stored does not stop the ones after it; its code is merged into the
    // result.
    result = WorseCode(result, Store(*tree, parent, names[i], shown, fields[i], values[i]));
  }
  return result;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_PUT, "put", "Store an item: VALUE, the contents of --file, or standard input",
    [](CLI::App& command) {
      // Shared with the returned function, because parsing fills these objects after this lambda
      // has returned.
      auto options = std::make_shared<TPutOptions>();
      auto value = std::make_shared<std::string>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      CLI::Option* valueOption = command.add_option("VALUE", *value, "The value");
      command.add_option("--file", options->FromFiles,
                         "Take the value from this file; with several, PATH is the folder that "
                         "receives each under its own name");
      return [options, value, valueOption] {
        // The count tells an empty VALUE from an absent one: only the absent one lets RunPut turn
        // to --file or standard input.
        if (valueOption->count()) options->Value = *value;
        return RunPut(*options);
      };
    }};

}  // namespace

}  // namespace jxdb::tool
