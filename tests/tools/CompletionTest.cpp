// The shell completion script and the man page: both must know every command and option that
// the tool's own --help lists, and the completion must offer what is inside a database.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

const std::string SCRIPT = std::string(JXDB_SOURCE_DIR) + "/tools/jxdb/completion/jxdb.bash";

// What the completion function offers for the words typed so far, the last being completed;
// one entry per line.
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& word : words) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    array += " " + quoted + "'";
  }
  const std::string script = "source '" + SCRIPT + "'; COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                             "; _jxdb; printf '%s\\n' \"${COMPREPLY[@]}\"";
  TTempDir scratch;
  WriteFileBytes(scratch.File("complete.sh"), script);
  FILE* pipe = ::popen(("bash " + scratch.File("complete.sh")).c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  if (pipe) ::pclose(pipe);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The commands that jxdb --help lists, and the options of one command's --help.
std::vector<std::string> Commands(const std::string& help) {
  std::vector<std::string> commands;
  const std::string list = help.substr(help.find("\nSubcommands:\n"));
  std::regex line("\n  ([a-z]+) ");
  for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it)
    commands.push_back((*it)[1]);
  return commands;
}
std::set<std::string> Options(const std::string& help) {
  std::set<std::string> options;
  std::regex option("\n  (-[A-Za-z],)?(--[a-z-]+)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    options.insert((*it)[2]);
  return options;
}

class CompletionTest : public TToolTest {};

TEST_F(CompletionTest, CompletionAndManPageKnowEveryCommandAndOption) {
  const std::vector<std::string> commands = Commands(Jxdb({"--help"}).Out);
  ASSERT_GE(commands.size(), 16u);
  std::vector<std::string> offered = Complete({JXDB_TOOL_PATH, ""});
  std::set<std::string> offeredCommands(offered.begin(), offered.end());
#ifdef JXDB_MAN_PAGE
  const std::string manPage = ReadFileBytes(JXDB_MAN_PAGE);
  // Examples, and where the guide is installed.
  EXPECT_NE(manPage.find(".SH EXAMPLES\n.TP\n"), std::string::npos);
  EXPECT_NE(manPage.find("/doc/jxdb/tool.md describes"), std::string::npos);
#endif
  for (const std::string& command : commands) {
    EXPECT_TRUE(offeredCommands.count(command)) << command;
#ifdef JXDB_MAN_PAGE
    // The command's own section, up to the next one.
    const size_t start = manPage.find(".SS " + command + "\n");
    ASSERT_NE(start, std::string::npos) << command;
    const std::string section = manPage.substr(start, manPage.find(".SS ", start + 4) - start);
#endif
    offered = Complete({JXDB_TOOL_PATH, command, "--"});
    const std::set<std::string> offeredOptions(offered.begin(), offered.end());
    for (const std::string& option : Options(Jxdb({command, "--help"}).Out)) {
      EXPECT_TRUE(offeredOptions.count(option)) << command << " " << option;
#ifdef JXDB_MAN_PAGE
      EXPECT_NE(section.find(option), std::string::npos) << command << " " << option;
#endif
    }
  }
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "exp"}), std::vector<std::string>{"export"});
}

TEST_F(CompletionTest, PathsInsideADatabaseAreOffered) {
  const std::string db = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"put", db, "docs/letters/hello.txt", "hi"}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"put", db, "docs/list", "x"}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"put", db, "top", "x"}).ExitCode, 0);
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "get", db, "d"}), std::vector<std::string>{"docs/"});
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "get", db, "docs/l"}),
            (std::vector<std::string>{"docs/letters/", "docs/list"}));
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "rm", db, "-r", "docs/letters/"}),
            std::vector<std::string>{"docs/letters/hello.txt"});
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "export", db, "out", "--from", "do"}),
            std::vector<std::string>{"docs/"});
  // The first word after the command is the database file itself.
  EXPECT_EQ(Complete({JXDB_TOOL_PATH, "ls", File("tree.j")}), std::vector<std::string>{db});
}

}  // namespace
}  // namespace jxdb::test
