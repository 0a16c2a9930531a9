// The library's ready-made tree and the tool read each other's files: what a host stores, jxdb
// lists, gets and checks clean; what jxdb stores, a host finds with its fields.
#include <gtest/gtest.h>

#include <string>

#include "ToolFixture.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

class FolderTreeInteropTest : public TToolTest {
 protected:
  void SetUp() override { m_Db = File("tree.jxdb"); }
  // jxdb COMMAND FILE args..., expected to succeed with nothing on standard error.
  std::string Ok(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, m_Db});
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 0) << Join(args) << "\n" << run.Err;
    EXPECT_EQ(run.Err, "") << Join(args);
    return run.Out;
  }
  std::string m_Db;
};

TEST_F(FolderTreeInteropTest, TheToolReadsWhatAHostStored) {
  const std::string binary("\x00\x01\xff\x00 binary", 11);
  {
    TFolderTree tree(m_Db.c_str());
    tree.Put("docs/letters/hello.txt", "hello world");
    tree.Put("docs/bin", binary);
    tree.MakeFolders("docs/empty");
    tree.Put("docs/big", std::string(100000, 'q'));
    tree.Put("docs/big", "replaced");
    tree.Put("top", "t");
    tree.Rename("docs/letters", "Post");
    tree.Move("top", "docs/Post");
  }
  Ok("check", {});  // exit 0: both checkers find nothing
  EXPECT_EQ(Ok("get", {"docs/Post/hello.txt"}), "hello world");
  EXPECT_EQ(Ok("get", {"DOCS\\bin"}), binary);
  EXPECT_EQ(Ok("get", {"docs/big"}), "replaced");
  EXPECT_EQ(Ok("ls", {"-R"}),
            "/\n"
            "└── docs/\n"
            "    ├── empty/\n"
            "    ├── Post/\n"
            "    │   ├── hello.txt\n"
            "    │   └── top\n"
            "    ├── big\n"
            "    └── bin\n");
  // ls -l reports the size the host's Put stored.
  EXPECT_NE(Ok("ls", {"-l", "docs"}).find("big  8 bytes"), std::string::npos);
}

TEST_F(FolderTreeInteropTest, AHostReadsWhatTheToolStored) {
  Ok("put", {"docs/letters/hello.txt", "hello world"});
  Ok("mkdir", {"docs/empty/deeper"});
  WriteFileBytes(File("source"), std::string(5000, 'z'));
  Ok("put", {"docs/file", "--file", File("source")});
  Ok("rename", {"docs/letters", "Post"});
  {
    TFolderTree tree(m_Db.c_str(), TFolderTree::DEFAULT_DATABASE_NAME, 0);
    EXPECT_EQ(tree.Get("docs/post/HELLO.txt").value_or("<none>"), "hello world");
    EXPECT_EQ(tree.Get("docs/file").value_or("<none>"), std::string(5000, 'z'));
    EXPECT_TRUE(tree.Find("docs/empty/deeper").IsFolder());
    std::string names;
    tree.Walk("docs", [&](const TFolderTree::TEntry& entry) { names += entry.Path + " "; });
    // Folders the newest first: empty/ was made after letters/.
    EXPECT_EQ(names, "docs/empty docs/empty/deeper docs/Post docs/Post/hello.txt docs/file ");
    // The tool stores a file's size and mode in the item's fields.
    const TFolderItemFields fields = tree.GetItemFields(tree.Find("docs/file").Offset);
    EXPECT_EQ(+fields.Size, 5000);
    EXPECT_NE(+fields.Mode, 0u);
    EXPECT_EQ(+fields.Kind, TFolderTree::ITEM_KIND_VALUE);
  }
  // And back again: a host's change on the tool's file, read by the tool.
  {
    TFolderTree tree(m_Db.c_str());
    tree.Put("docs/Post/hello.txt", "changed by a host");
    tree.Remove("docs/empty", true);
  }
  EXPECT_EQ(Ok("get", {"docs/post/hello.txt"}), "changed by a host");
  EXPECT_EQ(Ok("ls", {"docs"}), "Post/\nfile\n");
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
}

}  // namespace
}  // namespace jxdb::test
