// jxdb diff: random edits of a tree, told the same as diff -r tells them, between a database and
// a directory and between two databases; modes and times as changes of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

// "added PATH", "removed PATH", "changed PATH": what diff -rq says of from and to, a directory
// added or removed told once, as diff -r tells it.
std::set<std::string> ReferenceChanges(const std::string& from, const std::string& to,
                                       const std::string& output) {
  const std::string command = "diff -rq '" + from + "' '" + to + "' > '" + output + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
  std::set<std::string> changes;
  std::istringstream lines(ReadFileBytes(output));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Only in ", 0) == 0) {
      const size_t colon = line.find(": ");
      std::string folder = line.substr(8, colon - 8);
      const std::string name = line.substr(colon + 2);
      const bool inFrom = folder.rfind(from, 0) == 0;
      folder = folder.substr((inFrom ? from : to).size());
      if (!folder.empty() && folder[0] == '/') folder = folder.substr(1);
      changes.insert(std::string(inFrom ? "removed " : "added ") +
                     (folder.empty() ? name : folder + "/" + name));
    } else if (line.rfind("Files ", 0) == 0) {
      const std::string path = line.substr(6 + from.size() + 1);
      changes.insert("changed " + path.substr(0, path.find(" and ")));
    }
  }
  return changes;
}

// The changes jxdb diff --content --json tells, the members of an added or removed folder left
// out as diff -r leaves them out.
std::set<std::string> ToolChanges(const std::string& json) {
  std::set<std::string> changes;
  std::set<std::string> wholeFolders;
  const nlohmann::json parsed = nlohmann::json::parse(json);
  for (const nlohmann::json& change : parsed) {
    const std::string path = change["path"];
    const std::string kind = change["change"];
    bool below = false;
    for (const std::string& folder : wholeFolders)
      below = below || path.rfind(folder + "/", 0) == 0;
    if (below) continue;
    if (kind != "changed") wholeFolders.insert(path);
    changes.insert(kind + " " + path);
  }
  return changes;
}

class DiffTest : public TToolTest {};

TEST_F(DiffTest, RandomEditsAreToldAsDiffRTellsThem) {
  if (std::system("diff --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no diff";
  std::mt19937 random(26);
  const std::string source = File("tree");
  std::vector<std::string> files;
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 8; ++f) {
      const std::string folder = "d" + std::to_string(d) + (d % 2 ? "/sub" : "");
      fs::create_directories(source + "/" + folder);
      files.push_back(folder + "/f" + std::to_string(f));
      WriteFileBytes(source + "/" + files.back(), std::string(20 + random() % 3000, 'a' + f));
    }
  const std::string db = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"import", db, source}).ExitCode, 0);
  // The same tree again, for diff -r to compare with: what export gives back is the original.
  ASSERT_EQ(Jxdb({"export", db, File("original")}).ExitCode, 0);
  TToolRun same = Jxdb({"diff", db, File("original")});
  EXPECT_EQ(same.ExitCode, 0) << same.Out << same.Err;
  EXPECT_EQ(same.Out, "");

  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string edited = File("edited" + std::to_string(trial));
    fs::copy(source, edited, fs::copy_options::recursive);
    for (int edit = 0; edit < 12; ++edit) {
      const std::string& file = files[random() % files.size()];
      const std::string path = edited + "/" + file;
      switch (random() % 5) {
        case 0:  // the content changed, its size kept
          if (fs::exists(path)) {
            std::string bytes = ReadFileBytes(path);
            bytes[random() % bytes.size()] ^= 1;
            WriteFileBytes(path, bytes);
          }
          break;
        case 1:  // the content grown
          if (fs::exists(path)) WriteFileBytes(path, ReadFileBytes(path) + "more");
          break;
        case 2:  // removed
          fs::remove(path);
          break;
        case 3:  // a new file beside it
          WriteFileBytes(path + ".new", "new");
          break;
        default:  // a new folder with a file, or a folder removed whole
          if (random() % 2) {
            fs::create_directories(edited + "/new" + std::to_string(edit) + "/inner");
            WriteFileBytes(edited + "/new" + std::to_string(edit) + "/inner/x", "x");
          } else {
            fs::remove_all(edited + "/" + file.substr(0, 2));
          }
      }
    }
    const std::set<std::string> expected =
        ReferenceChanges(File("original"), edited, File("diff.out"));
    ASSERT_FALSE(expected.empty());
    TToolRun run = Jxdb({"diff", db, edited, "--content", "--json"});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_EQ(ToolChanges(run.Out), expected);
    // Between two databases the same.
    const std::string other = File("edited" + std::to_string(trial) + ".jxdb");
    ASSERT_EQ(Jxdb({"import", other, edited}).ExitCode, 0);
    run = Jxdb({"diff", db, other, "--content", "--json"});
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_EQ(ToolChanges(run.Out), expected);
  }
}

TEST_F(DiffTest, ModesTimesKindsAndAFolderInADatabase) {
  fs::create_directories(File("a/in"));
  WriteFileBytes(File("a/in/file"), "same");
  WriteFileBytes(File("a/in/kind"), "a file");
  ASSERT_EQ(Jxdb({"import", File("a.jxdb"), File("a")}).ExitCode, 0);
  ASSERT_EQ(::chmod(File("a/in/file").c_str(), 0600), 0);
  fs::remove(File("a/in/kind"));
  fs::create_directories(File("a/in/kind"));
  const TToolRun run = Jxdb({"diff", File("a.jxdb") + ":in", File("a/in")});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "~ file (mode)\n~ kind (kind)\n");
  EXPECT_EQ(Jxdb({"diff", File("a.jxdb") + ":in", File("a/in"), "--content"}).Out,
            "~ kind (kind)\n");
  EXPECT_EQ(Jxdb({"diff", File("a.jxdb"), File("missing")}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"diff", File("a.jxdb") + ":nothing", File("a")}).ExitCode, 2);
}

}  // namespace
}  // namespace jxdb::test
