// jxdb demo: imports a directory tree (this project's source tree unless told otherwise) into a
// new database file, shows part of it, and runs info and check on it — the tool's tour in one
// command, printing each step as the command line that does it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"

#ifndef JXDB_SOURCE_DIR
#define JXDB_SOURCE_DIR "."
#endif

namespace jxdb::tool {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void Step(const std::string& commandLine) {
  std::printf("\n$ jxdb %s\n", commandLine.c_str());
  std::fflush(stdout);
}

// Quotes an argument for showing it as part of a shell command line.
std::string Quote(const std::string& text) {
  if (text.find_first_of(" \t'\"*?$\\") == std::string::npos) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

int RunDemo(const TDemoOptions& options) {
  std::string directory = options.Directory;
  if (directory.empty()) directory = IsDirectory(JXDB_SOURCE_DIR) ? JXDB_SOURCE_DIR : ".";
  if (!IsDirectory(directory)) return Refuse("no directory " + directory);
  std::string database = options.Database;
  if (database.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jxdb-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return Refuse("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    database = pattern + "/demo.jxdb";
  } else if (::access(database.c_str(), F_OK) == 0) {
    PrintError(database + " exists; the demo makes a new database file");
    return EXIT_ERROR;
  }

  TImportOptions import;
  import.File = database;
  import.Directory = directory;
  // Version control and build trees are not sources.
  import.Excludes = {".git", ".cache", "build", "build-*", "out", "*.jxdb"};
  std::string line = "import " + Quote(database) + " " + Quote(directory);
  for (const std::string& pattern : import.Excludes) line += " --exclude " + Quote(pattern);
  Step(line);
  int result = RunImport(import);
  if (result == EXIT_ERROR) return result;

  TLsOptions ls;
  ls.File = database;
  ls.Recursive = true;
  ls.MaxDepth = 2;
  Step("ls " + Quote(database) + " -R --max-depth 2");
  if (int code = RunLs(ls)) return code;

  TInfoOptions info;
  info.File = database;
  Step("info " + Quote(database));
  if (int code = RunInfo(info)) return code;

  TCheckOptions check;
  check.File = database;
  Step("check " + Quote(database));
  if (int code = RunCheck(check)) return code;

  std::printf(
      "\nThe database stays at %s. Try:\n"
      "  jxdb ls %s database -l\n"
      "  jxdb get %s README.md\n"
      "  jxdb map %s --svg layout.svg\n",
      database.c_str(), Quote(database).c_str(), Quote(database).c_str(), Quote(database).c_str());
  return result;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_DEMO, "demo",
    "Import a directory tree (this project's sources by default) into a new database, show "
    "part of it, run info and check",
    [](CLI::App& command) {
      auto options = std::make_shared<TDemoOptions>();
      command.add_option("DIR", options->Directory, "Directory to import");
      command.add_option("--db", options->Database,
                         "New database file (default: one in a new temporary directory)");
      return [options] { return RunDemo(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
