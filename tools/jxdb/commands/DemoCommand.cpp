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

// Quotes an argument for showing it as part of a shell command line.
std::string Quote(const std::string& text) {
  if (text.find_first_of(" \t'\"*?$\\") == std::string::npos) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How the shell reaches this program: "jxdb" when that name on PATH is this very file, else its
// full path (after a build the tool lies in the build tree, not on PATH).
std::string ProgramName() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "jxdb";
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(directory) / "jxdb";
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    // The first jxdb on PATH is what the shell runs: it must be this one.
    return std::filesystem::equivalent(candidate, self, error) ? "jxdb" : Quote(self.string());
  }
  return Quote(self.string());
}

void Step(const std::string& program, const std::string& commandLine) {
  std::printf("\n$ %s %s\n", program.c_str(), commandLine.c_str());
  std::fflush(stdout);
}

int RunDemoSteps(const std::string& program, const std::string& directory,
                 const std::string& database, bool kept);

}  // namespace

int RunDemo(const TDemoOptions& options) {
  const std::string program = ProgramName();
  std::string directory = options.Directory;
  if (directory.empty()) {
    // Never another directory in its place (the current one, say) without being told.
    if (!IsDirectory(JXDB_SOURCE_DIR))
      return Refuse(std::string("the source tree this jxdb was built from (") + JXDB_SOURCE_DIR +
                    ") is not there: name the directory to import (jxdb demo DIR)");
    directory = JXDB_SOURCE_DIR;
  }
  if (!IsDirectory(directory)) return Refuse("no directory " + directory);
  std::string database = options.Database;
  std::string temporary;  // the directory made for the database, removed at the end
  if (database.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jxdb-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return Refuse("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    temporary = pattern;
    database = pattern + "/demo.jxdb";
  } else if (::access(database.c_str(), F_OK) == 0) {
    PrintError(database + " exists; the demo makes a new database file");
    return EXIT_ERROR;
  }

  const int result = RunDemoSteps(program, directory, database, temporary.empty() || options.Keep);
  if (!temporary.empty() && !options.Keep) {
    std::error_code error;
    std::filesystem::remove_all(temporary, error);
    if (error) PrintError("cannot remove " + temporary + ": " + error.message());
  }
  return result;
}

namespace {

// The steps of the demo; kept says whether the database stays for the user to try.
int RunDemoSteps(const std::string& program, const std::string& directory,
                 const std::string& database, bool kept) {
  TImportOptions import;
  import.File = database;
  import.Directory = directory;
  // Version control and build trees are not sources.
  import.Excludes = {".git", ".cache", "build", "build-*", "out", "*.jxdb"};
  std::string line = "import " + Quote(database) + " " + Quote(directory);
  for (const std::string& pattern : import.Excludes) line += " --exclude " + Quote(pattern);
  Step(program, line);
  int result = RunImport(import);
  if (result == EXIT_ERROR) return result;

  TLsOptions ls;
  ls.File = database;
  ls.Recursive = true;
  ls.MaxDepth = 2;
  Step(program, "ls " + Quote(database) + " -R --max-depth 2");
  if (int code = RunLs(ls)) return code;

  TInfoOptions info;
  info.File = database;
  Step(program, "info " + Quote(database));
  if (int code = RunInfo(info)) return code;

  TCheckOptions check;
  check.File = database;
  Step(program, "check " + Quote(database));
  if (int code = RunCheck(check)) return code;

  if (!kept) {
    std::printf(
        "\nThe demo's database is removed again; --keep keeps it, --db FILE makes it "
        "where you say.\n");
    return result;
  }
  std::printf(
      "\nThe database stays at %s. Try:\n"
      "  %s ls %s database -l\n"
      "  %s get %s README.md\n"
      "  %s find %s --name '*.md'\n"
      "  %s map %s --svg layout.svg\n",
      database.c_str(), program.c_str(), Quote(database).c_str(), program.c_str(),
      Quote(database).c_str(), program.c_str(), Quote(database).c_str(), program.c_str(),
      Quote(database).c_str());
  return result;
}

}  // namespace

namespace {

const TRegisterCommand REGISTER{
    ORDER_DEMO, "demo",
    "Import a directory tree (this project's sources by default) into a new database, show "
    "part of it, run info and check",
    [](CLI::App& command) {
      auto options = std::make_shared<TDemoOptions>();
      command.add_option("DIR", options->Directory, "Directory to import");
      command.add_option("--db", options->Database,
                         "New database file, kept (default: one in a new temporary directory, "
                         "removed at the end)");
      command.add_flag("--keep", options->Keep,
                       "Keep the temporary directory with the database, to try other commands");
      return [options] { return RunDemo(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
