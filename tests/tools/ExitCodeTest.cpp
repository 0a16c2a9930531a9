// The one exit-code policy, command by command: 0 the work is done, 1 findings or the file's
// contents stand in the way, 2 the command cannot start (bad arguments, unreadable or foreign
// files). A command that fails leaves the file as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

// In the arguments, TREE stands for a file of the tool holding the folder a with the item
// a/item and the folder a/sub, STORE for a host's store file, MISSING for a file that is not
// there, DIR for a directory to import, OUT for one to export to, SOURCE for a readable file.
struct TExitCase {
  std::vector<std::string> Args;
  int ExitCode;
};

const TExitCase EXIT_CASES[] = {
    // 0: done.
    {{"get", "TREE", "a/item"}, 0},
    {{"ls", "TREE", "a", "-R"}, 0},
    {{"check", "TREE"}, 0},
    {{"find", "TREE", "--name", "I*"}, 0},
    {{"ls", "TREE", "--json"}, 0},
    {{"info", "STORE"}, 0},
    // 1: findings, or a path that names nothing or the wrong kind, or a name taken.
    {{"get", "TREE", "a/missing"}, 1},
    {{"get", "TREE", "a"}, 1},
    {{"get", "TREE", "a/item", "a/missing"}, 1},
    {{"find", "TREE", "nothing"}, 1},
    {{"find", "TREE", "a/item"}, 1},
    {{"ls", "TREE", "nothing/here"}, 1},
    {{"put", "TREE", "a", "x"}, 1},
    {{"put", "TREE", "a/item/z", "x"}, 1},
    {{"mkdir", "TREE", "a/item/sub"}, 1},
    {{"mv", "TREE", "a/missing", "a/sub"}, 1},
    {{"mv", "TREE", "a", "a/sub"}, 1},
    {{"mv", "TREE", "a/item", "a/item"}, 1},
    {{"rename", "TREE", "a/item", "sub"}, 1},
    {{"rename", "TREE", "a/missing", "other"}, 1},
    {{"rm", "TREE", "a"}, 1},
    {{"rm", "TREE", "a/missing"}, 1},
    {{"import", "TREE", "DIR", "--into", "a/item"}, 1},
    {{"export", "TREE", "OUT", "--from", "nothing"}, 1},
    {{"dump", "STORE", "--offset", "285"}, 1},
    // 2: bad arguments.
    {{"put", "TREE", "a/../b", "x"}, 2},
    {{"put", "TREE", "/", "x"}, 2},
    {{"put", "TREE", "c", "x", "--file", "SOURCE"}, 2},
    {{"put", "TREE", "c", "--file", "MISSING"}, 2},
    {{"mkdir", "TREE", "a/./b"}, 2},
    {{"mkdir", "TREE", "/"}, 2},
    {{"mkdir", "TREE", "b", "a/./c"}, 2},
    {{"rm", "TREE", "a/item", "x/.."}, 2},
    {{"put", "TREE", "a/c", "--file", "SOURCE", "--file", "MISSING"}, 2},
    {{"find", "TREE", "a/.."}, 2},
    {{"get", "TREE", "x/../a/item"}, 2},
    {{"ls", "TREE", ".."}, 2},
    {{"mv", "TREE", "a/item", "a/sub/.."}, 2},
    {{"mv", "TREE", "../a", "a/sub"}, 2},
    {{"rename", "TREE", "a/item", "b/c"}, 2},
    {{"rename", "TREE", "a/item", ".."}, 2},
    {{"rm", "TREE", "a/.."}, 2},
    {{"import", "TREE", "DIR", "--into", "x/.."}, 2},
    {{"export", "TREE", "OUT", "--from", "a/.."}, 2},
    {{"dump", "STORE", "--type", "Nothing"}, 2},
    {{"info", "STORE", "--name", "other"}, 2},
    {{"check", "TREE", "--client-offset", "nothing=40"}, 2},
    {{"frobnicate", "TREE"}, 2},
    // 2: files that cannot be read, or are no tree of the tool.
    {{"get", "MISSING", "a"}, 2},
    {{"ls", "STORE"}, 2},
    {{"check", "MISSING"}, 2},
    {{"repair", "MISSING"}, 2},
    {{"map", "SOURCE", "--svg", "OUT.svg"}, 2},
};

class ExitCodeTest : public TToolTest {};

TEST_F(ExitCodeTest, EveryCommandFollowsThePolicy) {
  const std::string tree = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"put", tree, "a/item", "x"}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"mkdir", tree, "a/sub"}).ExitCode, 0);
  const std::string store = MakeStoreFile();
  std::filesystem::create_directories(File("dir/inner"));
  WriteFileBytes(File("dir/inner/file"), "content");
  WriteFileBytes(File("source"), "a few bytes, no database");
  const std::string treeBefore = ReadFileBytes(tree);
  const std::string storeBefore = ReadFileBytes(store);

  for (const TExitCase& c : EXIT_CASES) {
    std::vector<std::string> args;
    for (const std::string& arg : c.Args) {
      if (arg == "TREE")
        args.push_back(tree);
      else if (arg == "STORE")
        args.push_back(store);
      else if (arg == "MISSING")
        args.push_back(File("missing"));
      else if (arg == "DIR")
        args.push_back(File("dir"));
      else if (arg == "OUT")
        args.push_back(File("out"));
      else if (arg == "OUT.svg")
        args.push_back(File("out.svg"));
      else if (arg == "SOURCE")
        args.push_back(File("source"));
      else
        args.push_back(arg);
    }
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << Join(args) << "\n" << run.Err;
    if (c.ExitCode != 0) {
      EXPECT_NE(run.Err, "") << Join(args) << ": a failure says why";
      EXPECT_TRUE(ReadFileBytes(tree) == treeBefore) << Join(args) << " changed the tree file";
      EXPECT_TRUE(ReadFileBytes(store) == storeBefore) << Join(args) << " changed the store";
    }
    EXPECT_FALSE(std::filesystem::exists(File("missing"))) << Join(args);
  }
}

}  // namespace
}  // namespace jxdb::test
