// The tree commands on files the tool makes: mkdir, put, get, ls, mv, rename, rm.
#include <gtest/gtest.h>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

class TreeCommandsTest : public TToolTest {
 protected:
  void SetUp() override { m_Db = File("tree.jxdb"); }

  // jxdb COMMAND FILE args..., expected to succeed with nothing on standard error.
  std::string Ok(const std::string& command, std::vector<std::string> args,
                 const std::string& input = std::string()) {
    args.insert(args.begin(), {command, m_Db});
    TToolRun run = Jxdb(args, input);
    EXPECT_EQ(run.ExitCode, 0) << Join(args) << "\n" << run.Err;
    EXPECT_EQ(run.Err, "") << Join(args);
    return run.Out;
  }
  // The same, expected to fail with a message on standard error and nothing on standard output.
  std::string Fails(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, m_Db});
    TToolRun run = Jxdb(args);
    EXPECT_NE(run.ExitCode, 0) << Join(args);
    EXPECT_EQ(run.Out, "") << Join(args);
    EXPECT_NE(run.Err, "") << Join(args);
    return run.Err;
  }

  void TearDown() override {
    if (FileLength(m_Db) > 0) {
      EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
    }
  }

  std::string m_Db;
};

TEST_F(TreeCommandsTest, PutAndGetTakeValuesFromEveryWhere) {
  Ok("put", {"docs/letters/hello.txt", "hello world"});
  EXPECT_EQ(Ok("get", {"docs/letters/hello.txt"}), "hello world");
  // Backslashes separate as slashes do; names ignore letter case.
  EXPECT_EQ(Ok("get", {"DOCS\\Letters\\HELLO.TXT"}), "hello world");

  const std::string binary("\x00\x01\xff\x00 binary", 11);
  Ok("put", {"docs/bin"}, binary);  // standard input
  EXPECT_EQ(Ok("get", {"docs/bin"}), binary);
  WriteFileBytes(File("source"), std::string(100000, 'q'));
  Ok("put", {"docs/big", "--file", File("source")});
  EXPECT_EQ(Ok("get", {"docs/big"}), std::string(100000, 'q'));

  // Putting again replaces the value.
  Ok("put", {"docs/letters/hello.txt", "a longer value than the one before, so the record moves"});
  EXPECT_EQ(Ok("get", {"docs/letters/hello.txt"}),
            "a longer value than the one before, so the record moves");
  EXPECT_EQ(Ok("ls", {"docs"}), "letters/\nbig\nbin\n");
}

TEST_F(TreeCommandsTest, ErrorsSayWhatIsWrong) {
  Ok("put", {"a/item", "x"});
  EXPECT_NE(Fails("get", {"a/missing"}).find("no item"), std::string::npos);
  EXPECT_NE(Fails("get", {"a"}).find("is a folder"), std::string::npos);
  EXPECT_NE(Fails("put", {"a", "x"}).find("is a folder"), std::string::npos);
  EXPECT_NE(Fails("mkdir", {"a/item/sub"}).find("is an item"), std::string::npos);
  EXPECT_NE(Fails("ls", {"b/c"}).find("no folder 'b'"), std::string::npos);
  Fails("put", {"a/../b", "x"});
  Fails("put", {"a/item", "x", "--file", File("source")});
  std::remove(m_Db.c_str());
  EXPECT_NE(Fails("ls", {}).find("no such"), std::string::npos);
  EXPECT_NE(Fails("get", {"a/item"}).find("no such"), std::string::npos);
  EXPECT_EQ(FileLength(m_Db), -1) << "reading commands make no file";
}

TEST_F(TreeCommandsTest, LsShowsATree) {
  Ok("mkdir", {"projects/empty"});
  Ok("put", {"projects/jxdb/README", "read me"});
  Ok("put", {"projects/jxdb/src/main.cpp", "int main() {}"});
  Ok("put", {"notes", "n"});
  EXPECT_EQ(Ok("ls", {"-R"}),
            "/\n"
            "├── projects/\n"
            "│   ├── empty/\n"
            "│   └── jxdb/\n"
            "│       ├── src/\n"
            "│       │   └── main.cpp\n"
            "│       └── README\n"
            "└── notes\n");
  EXPECT_EQ(Ok("ls", {"projects", "-R", "--max-depth", "1"}),
            "projects\n"
            "├── empty/\n"
            "└── jxdb/\n"
            "    └── ... 1 folder, 1 item\n");
  EXPECT_EQ(Ok("ls", {"projects/jxdb/README"}), "README\n");
  EXPECT_NE(Ok("ls", {"projects/jxdb", "-l"}).find("README  7 bytes, "), std::string::npos);
}

TEST_F(TreeCommandsTest, MvMovesAndMergesFoldersOfEqualNames) {
  Ok("put", {"old/Docs/Old/c", "c"});
  Ok("put", {"old/Docs/b", "b"});
  Ok("put", {"new/DOCS/a", "a"});
  EXPECT_NE(Ok("mv", {"old/Docs", "new"}).find("merged"), std::string::npos);
  EXPECT_EQ(Ok("ls", {"new", "-R"}),
            "new\n"
            "└── DOCS/\n"
            "    ├── Old/\n"
            "    │   └── c\n"
            "    ├── a\n"
            "    └── b\n");
  EXPECT_EQ(Ok("ls", {"old"}), "");

  Ok("mv", {"new/DOCS/a", "/"});
  EXPECT_EQ(Ok("get", {"a"}), "a");
  Ok("put", {"new/a", "another a"});
  EXPECT_NE(Fails("mv", {"a", "new"}).find("--force"), std::string::npos);
  Ok("mv", {"a", "new", "--force"});
  EXPECT_EQ(Ok("get", {"new/a"}), "a");
  EXPECT_NE(Fails("mv", {"new", "new/DOCS"}).find("into itself"), std::string::npos);
  Fails("mv", {"new/DOCS", "missing"});
}

TEST_F(TreeCommandsTest, RenameKeepsNamesApart) {
  Ok("put", {"f/x", "1"});
  Ok("put", {"f/y", "2"});
  Ok("rename", {"f/x", "z"});
  EXPECT_EQ(Ok("get", {"f/z"}), "1");
  EXPECT_NE(Fails("rename", {"f/z", "Y"}).find("exists"), std::string::npos);
  Ok("rename", {"f/z", "Z"});  // another letter case of its own name
  EXPECT_EQ(Ok("ls", {"f"}), "y\nZ\n");
  Ok("rename", {"f", "folder with a rather long name that makes the record move"});
  EXPECT_EQ(Ok("get", {"folder with a rather long name that makes the record move/y"}), "2");
  Fails("rename", {"folder with a rather long name that makes the record move/y", "a/b"});
}

TEST_F(TreeCommandsTest, RmRemovesItemsAndWholeFoldersOnlyWhenAsked) {
  Ok("put", {"top/sub/item", "v"});
  Ok("put", {"top/other", "w"});
  EXPECT_NE(Fails("rm", {"top"}).find("-r"), std::string::npos);
  Ok("rm", {"top/other"});
  Fails("get", {"top/other"});
  Ok("rm", {"top", "-r"});
  EXPECT_EQ(Ok("ls", {}), "");
  Ok("mkdir", {"empty"});
  Ok("rm", {"empty"});
  Ok("put", {"a", "1"});
  Ok("rm", {"/", "-r"});
  EXPECT_EQ(Ok("ls", {}), "");
}

TEST_F(TreeCommandsTest, TreeCommandsRefuseFilesOfOtherHosts) {
  const std::string store = MakeStoreFile();
  const std::string before = ReadFileBytes(store);
  for (const char* command : {"ls", "mkdir"}) {
    TToolRun run = Jxdb({command, store, "x"});
    EXPECT_EQ(run.ExitCode, 2) << command;
    EXPECT_NE(run.Err.find("no tree of the jxdb tool"), std::string::npos) << run.Err;
  }
  EXPECT_TRUE(ReadFileBytes(store) == before);
}

}  // namespace
}  // namespace jxdb::test
