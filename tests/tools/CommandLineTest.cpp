// The command line itself: help, usage errors, and the demo that the README's quick start runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

// Each test runs the tool through Jxdb and judges it by its exit code and by what it wrote to
// standard output and standard error, which TToolRun keeps apart. The trees and databases that the
// demo works on are made under the fixture's File paths, and their content is read back with the
// tool's own get command.
class CommandLineTest : public TToolTest {};

// The help test goes from this list to the help text, so a command is covered only once its name
// stands here.
const char* const COMMANDS[] = {"info", "check",  "dump",   "repair", "map", "mkdir",
                                "put",  "get",    "ls",     "find",   "mv",  "rename",
                                "rm",   "import", "export", "demo"};

TEST_F(CommandLineTest, HelpNamesEveryCommandAndEachCommandHasItsOwn) {
  TToolRun run = Jxdb({"--help"});
  EXPECT_EQ(run.ExitCode, 0);
  for (const char* command : COMMANDS) {
    // The line break, the two spaces and the space after the name tie the match to the start of a
    // list entry; "get" inside a description does not count.
    EXPECT_NE(run.Out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    TToolRun own = Jxdb({command, "--help"});
    EXPECT_EQ(own.ExitCode, 0) << command;
    EXPECT_NE(own.Out.find("Usage:"), std::string::npos) << command;
  }
}

TEST_F(CommandLineTest, UsageErrorsGoToStandardErrorWithCodeTwo) {
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"info"},
      {"map", "x.db"},
      {"dump", "x.db", "--offset", "twelve"},
      {"import", "x.db", File("no such directory")},
      {"ls", "x.db", "-R", "--max-depth", "0"},
      {"check", "x.db", "--no-such-option"}};
  for (const std::vector<std::string>& args : wrong) {
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 2) << Join(args);
    // Output must stay empty so that a script reading it cannot take an error message for data.
    EXPECT_EQ(run.Out, "") << Join(args);
    EXPECT_NE(run.Err, "") << Join(args);
  }
}

TEST_F(CommandLineTest, DemoImportsShowsAndChecks) {
  std::filesystem::create_directories(File("tree/src"));
  WriteFileBytes(File("tree/src/main.cpp"), "int main() {}\n");
  WriteFileBytes(File("tree/README"), "demo\n");
  TToolRun run = Jxdb({"demo", File("tree"), "--db", File("demo.jxdb")});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  // The tool is not on PATH here: every command line shown names it by its path.
  const std::string tool = JXDB_TOOL_PATH;
  // src/ gets "├──" because README follows it on the same level, and main.cpp gets "└──" as the
  // only entry of its folder. The plain literals are wrapped in std::string because all elements
  // of the braced list must have one type.
  for (const std::string& expected :
       {"$ " + tool + " import", std::string("imported "), "$ " + tool + " ls",
        std::string("├── src/"), std::string("│   └── main.cpp"), "$ " + tool + " info",
        std::string("database name jxdb"), "$ " + tool + " check",
        std::string("clean (store and tree)"), "Try:\n  " + tool + " ls ",
        "\n  " + tool + " get " + File("demo.jxdb") + " README.md\n"})
    EXPECT_NE(run.Out.find(expected), std::string::npos) << expected << "\n" << run.Out;
  // Reading a file back shows that a database named with --db outlives the demo.
  EXPECT_EQ(Jxdb({"get", File("demo.jxdb"), "README"}).Out, "demo\n");
  // A second run does not overwrite the database.
  EXPECT_EQ(Jxdb({"demo", File("tree"), "--db", File("demo.jxdb")}).ExitCode, 2);
}

TEST_F(CommandLineTest, DemoRemovesItsTemporaryDatabaseUnlessKept) {
  std::filesystem::create_directories(File("tree"));
  WriteFileBytes(File("tree/README"), "demo\n");
  std::filesystem::create_directories(File("tmp"));
  // The temporary directory is made where TMPDIR says, here.
  const char* before = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the text getenv returned; afterwards the old pointer is
  // only tested for null.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", File("tmp").c_str(), 1);
  TToolRun run = Jxdb({"demo", File("tree")});
  // Must be read before the --keep run, which leaves its directory in the same place.
  const bool emptyAfterRun = std::filesystem::is_empty(File("tmp"));
  TToolRun kept = Jxdb({"demo", File("tree"), "--keep"});
  // TMPDIR is restored before any check, so that a failing ASSERT, which returns at once, cannot
  // leave it changed for later tests.
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(emptyAfterRun) << "the demo left its temporary directory";
  EXPECT_NE(run.Out.find("removed again"), std::string::npos) << run.Out;
  EXPECT_EQ(kept.ExitCode, 0) << kept.Err;
  // Dereferencing the iterator of an empty directory is undefined, so the test must stop here.
  ASSERT_FALSE(std::filesystem::is_empty(File("tmp")));
  const std::filesystem::path made = *std::filesystem::directory_iterator(File("tmp"));
  EXPECT_EQ(Jxdb({"get", (made / "demo.jxdb").string(), "README"}).Out, "demo\n");
  EXPECT_NE(kept.Out.find("The database stays at " + (made / "demo.jxdb").string()),
            std::string::npos)
      << kept.Out;
}

TEST_F(CommandLineTest, DemoOfTheSourceTree) {
  // What the README's first quick-start command runs, with the database kept here.
  TToolRun run = Jxdb({"demo", "--db", File("demo.jxdb")});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  // With no directory given, the demo is expected to import JXDB_SOURCE_DIR.
  EXPECT_NE(run.Out.find(std::string("$ ") + JXDB_TOOL_PATH + " import " + File("demo.jxdb") + " " +
                         JXDB_SOURCE_DIR),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("├── database/"), std::string::npos);
  EXPECT_NE(run.Out.find("clean (store and tree)"), std::string::npos);
  EXPECT_EQ(Jxdb({"get", File("demo.jxdb"), "tools/CMakeLists.txt"}).Out,
            ReadFileBytes(std::string(JXDB_SOURCE_DIR) + "/tools/CMakeLists.txt"));
}

}  // namespace
}  // namespace jxdb::test
