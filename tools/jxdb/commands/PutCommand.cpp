// jxdb put: an item's value from the command line, a file or standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/TreePaths.h"

namespace jxdb::tool {

namespace {

bool ReadAll(int fd, std::string& data) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    data.append(buffer, static_cast<size_t>(got));
  }
}

// The value and its fields: the option's value, else --file's contents (with its time and
// mode), else standard input.
int ReadValue(const TPutOptions& options, TItemFields& fields, std::string& value) {
  fields = TItemFields{};
  fields.MTime = NowNanoseconds();
  fields.Kind = ITEM_KIND_VALUE;
  if (options.Value) {
    value = *options.Value;
  } else {
    int fd = options.FromFile.empty() ? STDIN_FILENO
                                      : ::open(options.FromFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refuse("cannot open " + options.FromFile + ": " + std::strerror(errno));
    struct stat info;
    if (!options.FromFile.empty() && ::fstat(fd, &info) == 0) {
      fields.MTime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
      fields.Mode = info.st_mode & 07777;
    }
    bool ok = ReadAll(fd, value);
    if (fd != STDIN_FILENO) ::close(fd);
    if (!ok)
      return Refuse("cannot read " +
                    (options.FromFile.empty() ? std::string("standard input") : options.FromFile));
  }
  fields.Size = static_cast<int64_t>(value.size());
  return EXIT_OK;
}

}  // namespace

int RunPut(const TPutOptions& options) {
  std::vector<std::string> components;
  if (int code = SplitPathArgument(options.Path, components)) return code;
  if (components.empty()) return Refuse("put needs an item path");
  if (options.Value && !options.FromFile.empty())
    return Refuse("give the value or --file, not both");
  TItemFields fields;
  std::string value;
  if (int code = ReadValue(options, fields, value)) return code;

  std::unique_ptr<TToolTree> tree = OpenTree(options.File, ACCESS_CREATE);
  if (!tree) return EXIT_ERROR;
  unsigned parent = 0;
  if (int code = MakeFolders(*tree, components, components.size() - 1, parent)) return code;
  const std::string& name = components.back();
  if (FindChildFolder(*tree, parent, name)) return Fail("'" + options.Path + "' is a folder");
  if (unsigned item = FindChildItem(*tree, parent, name))
    tree->SetItem(&item, fields, value);
  else
    tree->AddItem(parent, name, fields, value);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_PUT, "put", "Store an item: VALUE, the contents of --file, or standard input",
    [](CLI::App& command) {
      auto options = std::make_shared<TPutOptions>();
      auto value = std::make_shared<std::string>();
      command.add_option("FILE", options->File, "Database file (made when missing)")->required();
      command.add_option("PATH", options->Path, PATH_HELP)->required();
      CLI::Option* valueOption = command.add_option("VALUE", *value, "The value");
      command.add_option("--file", options->FromFile, "Take the value from this file");
      return [options, value, valueOption] {
        if (valueOption->count()) options->Value = *value;
        return RunPut(*options);
      };
    }};

}  // namespace

}  // namespace jxdb::tool
