// The tree commands on files the tool makes: mkdir, put, get, ls, mv, rename, rm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ToolFixture.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

// Each test drives the binary on one tree file through Ok and Fails, which add the command and the
// file in front of the arguments and check the exit code and both streams. Tests that need an
// exact exit code, or output together with an error, call Jxdb directly. TearDown then has the
// tool check the file that the test left behind.
class TreeCommandsTest : public TToolTest {
 protected:
  // This sets only the path. The file appears with the first command that writes to it.
  void SetUp() override { m_Db = File("tree.jxdb"); }

  // jxdb COMMAND FILE args..., expected to succeed with nothing on standard error.
  std::string Ok(const std::string& command, std::vector<std::string> args,
                 const std::string& input = std::string()) {
    // args is a copy, so the insertion does not reach the caller, and Join(args) in a failure
    // message shows the whole command line.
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
    // Either failure code, 1 or 2, is accepted here; Jxdb has already reported a crash or a
    // sanitizer's code.
    EXPECT_NE(run.ExitCode, 0) << Join(args);
    EXPECT_EQ(run.Out, "") << Join(args);
    EXPECT_NE(run.Err, "") << Join(args);
    return run.Err;
  }

  void TearDown() override {
    // A test may leave no file, for which FileLength gives -1, so the check runs only when there
    // are bytes to look at.
    if (FileLength(m_Db) > 0) {
      EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
    }
  }

  std::string m_Db;
};

TEST_F(TreeCommandsTest, PutAndGetTakeValuesFromEveryWhere) {
  // No mkdir comes first: put makes the folders docs and letters on the way to the item.
  Ok("put", {"docs/letters/hello.txt", "hello world"});
  EXPECT_EQ(Ok("get", {"docs/letters/hello.txt"}), "hello world");
  // Backslashes separate as slashes do; names ignore letter case.
  EXPECT_EQ(Ok("get", {"DOCS\\Letters\\HELLO.TXT"}), "hello world");

  // The length is given because the bytes include NULs, at which a plain literal would end: 4
  // bytes and the 7 of " binary" make 11.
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
  // Folders come before items and each group is in name order, so big precedes bin although bin
  // was put first.
  EXPECT_EQ(Ok("ls", {"docs"}), "letters/\nbig\nbin\n");
}

TEST_F(TreeCommandsTest, ErrorsSayWhatIsWrong) {
  Ok("put", {"a/item", "x"});
  EXPECT_NE(Fails("get", {"a/missing"}).find("no item"), std::string::npos);
  // A folder's path is refused by get and put with a message of its own, apart from that for a
  // missing item.
  EXPECT_NE(Fails("get", {"a"}).find("is a folder"), std::string::npos);
  EXPECT_NE(Fails("put", {"a", "x"}).find("is a folder"), std::string::npos);
  EXPECT_NE(Fails("mkdir", {"a/item/sub"}).find("is an item"), std::string::npos);
  // The message names the first folder missing on the way, b, not the whole path b/c.
  EXPECT_NE(Fails("ls", {"b/c"}).find("no folder 'b'"), std::string::npos);
  Fails("put", {"a/../b", "x"});
  Fails("put", {"a/item", "x", "--file", File("source")});
  // With the file gone, the two reading commands below must fail without making a new one, and
  // TearDown finds nothing to check.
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
  // At the depth limit a folder's direct contents are counted instead of listed: jxdb holds src
  // and README. main.cpp lies deeper and is not counted, and the empty folder gets no such line.
  EXPECT_EQ(Ok("ls", {"projects", "-R", "--max-depth", "1"}),
            "projects\n"
            "├── empty/\n"
            "└── jxdb/\n"
            "    └── ... 1 folder, 1 item\n");
  // An item's path lists that item alone, by its name without the folders before it.
  EXPECT_EQ(Ok("ls", {"projects/jxdb/README"}), "README\n");
  EXPECT_NE(Ok("ls", {"projects/jxdb", "-l"}).find("README  7 bytes, "), std::string::npos);
}

TEST_F(TreeCommandsTest, MvMovesAndMergesFoldersOfEqualNames) {
  Ok("put", {"old/Docs/Old/c", "c"});
  Ok("put", {"old/Docs/b", "b"});
  Ok("put", {"new/DOCS/a", "a"});
  // Docs and DOCS are equal names, so the move joins their contents instead of failing. The
  // listing below shows that the folder at the destination keeps its own spelling.
  EXPECT_NE(Ok("mv", {"old/Docs", "new"}).find("merged"), std::string::npos);
  EXPECT_EQ(Ok("ls", {"new", "-R"}),
            "new\n"
            "└── DOCS/\n"
            "    ├── Old/\n"
            "    │   └── c\n"
            "    ├── a\n"
            "    └── b\n");
  // Only Docs was moved; its parent stays as an empty folder, which ls lists as nothing without an
  // error.
  EXPECT_EQ(Ok("ls", {"old"}), "");

  Ok("mv", {"new/DOCS/a", "/"});
  EXPECT_EQ(Ok("get", {"a"}), "a");
  Ok("put", {"new/a", "another a"});
  // Unlike folders, two items of one name cannot merge, so the move needs leave to replace the one
  // there.
  EXPECT_NE(Fails("mv", {"a", "new"}).find("--force"), std::string::npos);
  Ok("mv", {"a", "new", "--force"});
  // The value tells which item survived: "a" came with the move, while "another a" was the one
  // replaced.
  EXPECT_EQ(Ok("get", {"new/a"}), "a");
  // The destination lies inside the folder being moved, which would cut both off from the root.
  EXPECT_NE(Fails("mv", {"new", "new/DOCS"}).find("into itself"), std::string::npos);
  // A destination that is no folder is a new path: its folder must be there.
  EXPECT_NE(Fails("mv", {"new/DOCS", "missing/x"}).find("no folder 'missing'"), std::string::npos);
}

TEST_F(TreeCommandsTest, MvRenamesWhileItMoves) {
  Ok("put", {"a/x.txt", "x"});
  Ok("put", {"a/y.txt", "sibling"});  // the new name, beside the source: no clash
  Ok("put", {"b/keep", "k"});
  // b/y.txt does not exist yet, so its last part is taken as the new name and b as the folder to
  // move into.
  Ok("mv", {"a/x.txt", "b/y.txt"});
  EXPECT_EQ(Ok("get", {"b/y.txt"}), "x");
  // The sibling that already had the new name in the source folder must survive the move.
  EXPECT_EQ(Ok("ls", {"a"}), "y.txt\n");
  // An item there is replaced only with --force; a folder's new name must be free of items.
  EXPECT_NE(Fails("mv", {"a/y.txt", "b/y.txt"}).find("--force"), std::string::npos);
  Ok("mv", {"a/y.txt", "b/y.txt", "--force"});
  // The moved value has replaced "x", which the first move had put there.
  EXPECT_EQ(Ok("get", {"b/y.txt"}), "sibling");
  // A folder moves under a new name without merging into a namesake of its old name.
  Ok("put", {"c/b/other", "o"});
  // c already holds a folder b. Moving first and renaming afterwards would mix keep and y.txt with
  // other, which the listing below rules out.
  Ok("mv", {"b", "c/renamed"});
  EXPECT_EQ(Ok("ls", {"c", "-R"}),
            "c\n"
            "├── b/\n"
            "│   └── other\n"
            "└── renamed/\n"
            "    ├── keep\n"
            "    └── y.txt\n");
  EXPECT_NE(Fails("mv", {"c/renamed", "c/b/other"}).find("a folder cannot replace it"),
            std::string::npos);
  // c2 does not exist, so the check has to look at the folder it would go into, which lies inside
  // c.
  EXPECT_NE(Fails("mv", {"c", "c/renamed/c2"}).find("into itself"), std::string::npos);
  // In place, a new letter case.
  Ok("mv", {"c/renamed/keep", "c/renamed/KEEP"});
  EXPECT_EQ(Ok("ls", {"c/renamed"}), "KEEP\ny.txt\n");
}

TEST_F(TreeCommandsTest, AnUnknownCommandAndABusyFileSayWhatIsWrong) {
  TToolRun run = Jxdb({"frobnicate", m_Db});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("unknown command 'frobnicate'"), std::string::npos) << run.Err;
  // The item is stored before the writer opens the file, so the get below has a value to read
  // while the file is held.
  Ok("put", {"x", "1"});
  {
    // Another writer holds the file: the advice is what the tool offers.
    TFolderTree writer(m_Db.c_str());
    // Jxdb is called directly because Fails would accept 1 as well, and a busy file must give 2.
    run = Jxdb({"put", m_Db, "y", "2"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("being written by another program"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("fall-back"), std::string::npos) << run.Err;
    // Only writing is refused: a reader still gets its value while the writer is open.
    EXPECT_EQ(Jxdb({"get", m_Db, "x"}).Out, "1");
  }
}

TEST_F(TreeCommandsTest, RenameKeepsNamesApart) {
  Ok("put", {"f/x", "1"});
  Ok("put", {"f/y", "2"});
  Ok("rename", {"f/x", "z"});
  EXPECT_EQ(Ok("get", {"f/z"}), "1");
  // Names are compared without regard to case, so Y clashes with the sibling y.
  EXPECT_NE(Fails("rename", {"f/z", "Y"}).find("exists"), std::string::npos);
  Ok("rename", {"f/z", "Z"});  // another letter case of its own name
  // The order ignores case too: by bytes, Z (0x5A) would come before y (0x79).
  EXPECT_EQ(Ok("ls", {"f"}), "y\nZ\n");
  Ok("rename", {"f", "folder with a rather long name that makes the record move"});
  // The folder's contents must still be found under the new name after its record has moved.
  EXPECT_EQ(Ok("get", {"folder with a rather long name that makes the record move/y"}), "2");
  // The new name must be a single name; one with a separator in it is refused, so rename cannot
  // move an entry.
  Fails("rename", {"folder with a rather long name that makes the record move/y", "a/b"});
}

TEST_F(TreeCommandsTest, RmRemovesItemsAndWholeFoldersOnlyWhenAsked) {
  Ok("put", {"top/sub/item", "v"});
  Ok("put", {"top/other", "w"});
  // The folder is not empty, so rm refuses it and its message names the option that is needed.
  EXPECT_NE(Fails("rm", {"top"}).find("-r"), std::string::npos);
  Ok("rm", {"top/other"});
  Fails("get", {"top/other"});
  Ok("rm", {"top", "-r"});
  EXPECT_EQ(Ok("ls", {}), "");
  Ok("mkdir", {"empty"});
  // An empty folder goes without -r, since nothing inside it would be lost.
  Ok("rm", {"empty"});
  Ok("put", {"a", "1"});
  // Removing the root empties it but leaves a usable tree, which ls reads without an error.
  Ok("rm", {"/", "-r"});
  EXPECT_EQ(Ok("ls", {}), "");
}

TEST_F(TreeCommandsTest, TreeCommandsRefuseFilesOfOtherHosts) {
  const std::string store = MakeStoreFile();
  // The bytes are kept to show that the refusal comes before any write; mkdir would otherwise
  // change the file.
  const std::string before = ReadFileBytes(store);
  for (const char* command : {"ls", "mkdir"}) {
    TToolRun run = Jxdb({command, store, "x"});
    EXPECT_EQ(run.ExitCode, 2) << command;
    EXPECT_NE(run.Err.find("no tree of the jxdb tool"), std::string::npos) << run.Err;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files, as
  // EXPECT_EQ would.
  EXPECT_TRUE(ReadFileBytes(store) == before);
}

}  // namespace
}  // namespace jxdb::test

namespace jxdb::test {
namespace {

// Inherits the helpers, the tree file and the closing check, while its tests run under a suite
// name of their own.
class ConventionsTest : public TreeCommandsTest {};

TEST_F(ConventionsTest, GetRmMkdirAndPutTakeSeveralPaths) {
  Ok("mkdir", {"a/b", "c", "a/d"});
  EXPECT_EQ(Ok("ls", {"a"}), "b/\nd/\n");
  WriteFileBytes(File("one.txt"), "first");
  WriteFileBytes(File("two.txt"), "second");
  // Several files: PATH is their folder, and each keeps its own name.
  Ok("put", {"c/in", "--file", File("one.txt"), "--file", File("two.txt")});
  // The values are joined in the order of the arguments with nothing between them, and a path
  // given twice is printed twice.
  EXPECT_EQ(Ok("get", {"c/in/one.txt", "c/in/two.txt", "c/in/one.txt"}), "firstsecondfirst");

  // Each path runs as if alone; the worst code is the exit code.
  TToolRun run = Jxdb({"get", m_Db, "c/in/one.txt", "c/missing", "c/in/two.txt"});
  // Fails cannot be used here, since it expects empty output and the two items found are still
  // printed.
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "firstsecond");
  EXPECT_NE(run.Err.find("no item 'c/missing'"), std::string::npos) << run.Err;
  // The missing path stands between two good ones, and the listings below show that both were
  // removed all the same. a/b is an empty folder, so it needs no -r.
  run = Jxdb({"rm", m_Db, "c/in/one.txt", "c/missing", "a/b"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(Ok("ls", {"c/in"}), "two.txt\n");
  EXPECT_EQ(Ok("ls", {"a"}), "d/\n");
  Ok("rm", {"c", "a", "-r"});
  EXPECT_EQ(Ok("ls", {}), "");

  // A path that is no path stops the command before it touches anything.
  Ok("mkdir", {"kept"});
  const std::string before = ReadFileBytes(m_Db);
  // In each case the bad argument comes last, so a command that checked its arguments one at a
  // time would have acted on the good ones before reaching it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mkdir", m_Db, "new", "x/../y"},
           {"rm", m_Db, "kept", "x/.."},
           {"get", m_Db, "kept", ".."},
           {"put", m_Db, "p", "--file", File("one.txt"), "--file", File("missing")}}) {
    run = Jxdb(args);
    // 2 sets a malformed command line or an unreadable source apart from a path that is merely
    // missing in the tree, which gave 1 above.
    EXPECT_EQ(run.ExitCode, 2) << Join(args);
    EXPECT_TRUE(ReadFileBytes(m_Db) == before) << Join(args);
  }
}

TEST_F(ConventionsTest, FindMatchesNamesWithoutRegardToCase) {
  Ok("put", {"docs/README.md", "r"});
  Ok("put", {"docs/guide/readme.txt", "r"});
  Ok("put", {"docs/guide/other.txt", "o"});
  Ok("put", {"\xc3\xa9t\xc3\xa9.txt", "e"});  // "été.txt"
  Ok("mkdir", {"ReadMe folder"});
  // The pattern is matched against the name alone, not the path, and folders match as well as
  // items. Results come in tree order, each folder's contents before the items beside it.
  EXPECT_EQ(Ok("find", {"--name", "readme*"}),
            "docs/guide/readme.txt\ndocs/README.md\nReadMe folder\n");
  // A starting folder narrows the search, but the paths printed still begin at the root.
  EXPECT_EQ(Ok("find", {"docs/guide", "--name", "*.TXT"}),
            "docs/guide/other.txt\ndocs/guide/readme.txt\n");
  // Case is ignored beyond ASCII as well: the capital letter C3 89 matches the small one C3 A9.
  EXPECT_EQ(Ok("find", {"--name", "\xc3\x89T\xc3\x89*"}), "\xc3\xa9t\xc3\xa9.txt\n");  // "ÉTÉ*"
  // The starting folder itself is not among the results.
  EXPECT_EQ(Ok("find", {"docs"}),
            "docs/guide\ndocs/guide/other.txt\ndocs/guide/readme.txt\n"
            "docs/README.md\n");
  EXPECT_EQ(Ok("find", {"--name", "nothing*"}), "");
  EXPECT_NE(Fails("find", {"docs/README.md"}).find("is an item, not a folder"), std::string::npos);
}

TEST_F(ConventionsTest, FindTestsKindSizeAndTimeAndPrintsNulEndedPaths) {
  // Items of known sizes and times, by import: a tree with every kind find tells apart.
  const std::string source = File("source");
  std::filesystem::create_directories(source + "/dir");
  WriteFileBytes(source + "/small", "12345");
  WriteFileBytes(source + "/dir/large", std::string(3000, 'l'));
  WriteFileBytes(source + "/dir/kilo", std::string(1024, 'k'));
  std::filesystem::create_symlink("small", source + "/link");
  // Both names share one inode, so the time set for small below is also that of dir/hard.
  ASSERT_EQ(::link((source + "/small").c_str(), (source + "/dir/hard").c_str()), 0);
  ASSERT_EQ(::mkfifo((source + "/fifo").c_str(), 0600), 0);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  struct TAged {
    const char* Path;
    int64_t SecondsAgo;
  };
  // The extra 60 seconds put the ages just past whole days: 172860 seconds count as 2 days, 864060
  // as 10, and 3600 as 0.
  for (const TAged& aged : {TAged{"/small", 10 * 86400 + 60}, TAged{"/dir/large", 3600},
                            TAged{"/dir/kilo", 2 * 86400 + 60}}) {
    // The first entry is the access time and the second the modification time.
    struct timespec times[2] = {{now - aged.SecondsAgo, 0}, {now - aged.SecondsAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + aged.Path).c_str(), times, 0), 0);
  }
  ASSERT_EQ(Jxdb({"import", m_Db, source}).ExitCode, 0);

  struct TCase {
    std::vector<std::string> Args;
    std::string Expected;
  };
  // A plus means more, a minus less and a bare number exactly that much. By size, +1K takes large
  // (3000 bytes) but not kilo (1024), and 1K takes kilo alone, so sizes are not rounded up to the
  // unit. By age, +5 takes dir/hard at 10 days, 2 takes kilo, and -1 takes large, which is an hour
  // old. Types joined by a comma match either one.
  const TCase cases[] = {
      {{"--type", "f"}, "dir/hard\ndir/kilo\ndir/large\n"},
      {{"--type", "d"}, "dir\n"},
      {{"--type", "l,p"}, "fifo\nlink\n"},
      {{"--type", "h"}, "small\n"},  // the second name met (dir/hard came first in name order)
      {{"--type", "f", "--size", "+1K"}, "dir/large\n"},
      {{"--type", "f", "--size", "1K"}, "dir/kilo\n"},
      {{"--type", "f", "--size", "-1024"}, "dir/hard\n"},
      {{"--type", "f", "--mtime", "+5"}, "dir/hard\n"},
      {{"--type", "f", "--mtime", "2"}, "dir/kilo\n"},
      {{"--type", "f", "--mtime", "-1"}, "dir/large\n"},
      {{"--type", "f", "--newer", "1970-01-02", "--name", "L*"}, "dir/large\n"},
      {{"--newer", "2999-01-01T00:00"}, ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(Ok("find", c.Args), c.Expected) << Join(c.Args);
  // --newer takes a file on disk too: touched now, it is newer than every stored time.
  WriteFileBytes(File("stamp"), "");
  EXPECT_EQ(Ok("find", {"--newer", File("stamp")}), "");
  // Each value is malformed or out of range and must stop the command with 2, not be read as an
  // empty match. The large size comes to about 10^22, past the 1.8 * 10^19 that 64 bits hold.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--type", "x"},
           {"--size", "12Q"},
           {"--size", "+9999999999999G"},  // past what 64 bits count
           {"--mtime", "soon"},
           {"--newer", "yesterday"}})
    EXPECT_EQ(Jxdb({"find", m_Db, bad[0], bad[1]}).ExitCode, 2) << bad[0];
}

TEST_F(ConventionsTest, NamesThatAreNotUtf8OrHoldControlsPrintLosslesslyAndComeBack) {
  // Each name, how every command prints it, and back: get takes the printed form.
  struct TName {
    std::string Stored;
    std::string Printed;
  };
  // Bytes that are not valid UTF-8 are printed as \x and two hex digits, and so are control
  // characters, though these are valid UTF-8. A lead byte with nothing after it (C3) counts as
  // invalid, and so does C0 AF, an overlong form of the slash, which a lenient decoder would take
  // for a separator.
  const TName names[] = {{"caf\xe9", "caf\\xe9"},
                         {"two\nlines", "two\\x0alines"},
                         {"tab\there", "tab\\x09here"},
                         {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays as it is
                         {"cut\xc3", "cut\\xc3"},
                         {"over\xc0\xaflong", "over\\xc0\\xaflong"}};
  const std::string source = File("source");
  std::filesystem::create_directories(source + "/in");
  // Each file holds its own raw name, so the get below proves that the printed form led to the
  // right item.
  for (const TName& name : names) WriteFileBytes(source + "/in/" + name.Stored, name.Stored);
  ASSERT_EQ(Jxdb({"import", m_Db, source}).ExitCode, 0);
  const std::string found = Ok("find", {"in"});
  // The parser throws on invalid UTF-8 and on raw control characters in strings, so an unescaped
  // name would fail here.
  const nlohmann::json listed = nlohmann::json::parse(Ok("ls", {"in", "--json"}));
  // The count shows that no name was dropped or listed twice, which the searches below would not
  // notice for an extra entry.
  ASSERT_EQ(listed["entries"].size(), std::size(names));
  for (const TName& name : names) {
    EXPECT_NE(found.find("in/" + name.Printed + "\n"), std::string::npos) << name.Printed;
    EXPECT_NE(Ok("ls", {"in"}).find(name.Printed + "\n"), std::string::npos) << name.Printed;
    bool inJson = false;
    for (const nlohmann::json& entry : listed["entries"])
      inJson = inJson || (entry["name"] == name.Printed && entry["path"] == "in/" + name.Printed);
    EXPECT_TRUE(inJson) << name.Printed;
    EXPECT_EQ(Ok("get", {"in/" + name.Printed}), name.Stored) << name.Printed;
  }
  // -0 gives the bytes as stored.
  const std::string raw = Ok("find", {"in", "-0", "--name", "two*"});
  // The 12 bytes of the path and the NUL that ends it make 13. With NUL as the end mark, the
  // newline inside the name cannot be taken for the end of a path.
  EXPECT_EQ(raw, std::string("in/two\nlines\0", 13));
  // An escape of a byte no name holds is refused, not taken for a separator.
  EXPECT_NE(Fails("get", {"in\\x2fcaf"}).find("no name holds"), std::string::npos);
}

TEST_F(ConventionsTest, LsJsonDescribesEveryEntry) {
  Ok("put", {"docs/a.txt", "alpha"});
  Ok("mkdir", {"docs/sub/deeper"});
  const std::string source = File("source");
  std::filesystem::create_directories(source + "/dir");
  WriteFileBytes(source + "/dir/big", std::string(5000, 'b'));
  std::filesystem::create_symlink("dir/big", source + "/link");
  ::chmod((source + "/dir").c_str(), 0750);
  // big has 5000 bytes, over the 1K limit, so import keeps its first part and reports that through
  // the exit code. Ok would reject that code, hence the direct call.
  TToolRun run = Jxdb({"import", m_Db, source, "--into", "imported", "--max-content", "1K"});
  EXPECT_EQ(run.ExitCode, 1);  // the cut file

  nlohmann::json root = nlohmann::json::parse(Ok("ls", {"--json"}));
  EXPECT_EQ(root["type"], "folder");
  ASSERT_EQ(root["entries"].size(), 2u);
  EXPECT_EQ(root["entries"][0]["name"], "docs");
  // The counts cover direct children only: sub counts, while deeper inside it does not.
  EXPECT_EQ(root["entries"][0]["folders"], 1);
  EXPECT_EQ(root["entries"][0]["items"], 1);
  EXPECT_FALSE(root["entries"][0].contains("entries"));  // one level without -R

  nlohmann::json tree = nlohmann::json::parse(Ok("ls", {"imported", "-R", "--json"}));
  ASSERT_EQ(tree["entries"].size(), 2u);
  const nlohmann::json& dir = tree["entries"][0];
  EXPECT_EQ(dir["name"], "dir");
  // The literal is octal, so the number in the JSON is 488.
  EXPECT_EQ(dir["mode"], 0750);
  const nlohmann::json& big = dir["entries"][0];
  EXPECT_EQ(big["type"], "item");
  // size is the length of the file on disk, and stored is what the tree kept of it after the cut.
  EXPECT_EQ(big["size"], 5000);
  EXPECT_EQ(big["stored"], 1024);
  const nlohmann::json& link = tree["entries"][1];
  EXPECT_EQ(link["type"], "link");
  // The target is the link's own text, not the path of the file it leads to.
  EXPECT_EQ(link["target"], "dir/big");

  // For an item's path the root object is the item itself, with no list around it.
  nlohmann::json item = nlohmann::json::parse(Ok("ls", {"docs/a.txt", "--json"}));
  EXPECT_EQ(item["name"], "a.txt");
  EXPECT_EQ(item["size"], 5);
  nlohmann::json depth =
      nlohmann::json::parse(Ok("ls", {"docs", "-R", "--max-depth", "1", "--json"}));
  // sub holds deeper, but at the depth limit the list is left out even with -R.
  EXPECT_FALSE(depth["entries"][0].contains("entries")) << depth.dump();
}

TEST_F(ConventionsTest, QuietAndVerboseOnEveryCommand) {
  const std::string source = File("source");
  std::filesystem::create_directories(source + "/d");
  WriteFileBytes(source + "/d/f", "f");
  // Ok also requires an empty standard error, so -q must silence the summary on both streams.
  EXPECT_EQ(Ok("import", {source, "-q"}), "");
  // Nothing changed: -v has no entry to tell of.
  EXPECT_EQ(Ok("import", {source, "--update", "--delete", "-v"}).find(source + "/"),
            std::string::npos);
  // With its source gone, --delete takes the entry out of the tree, and -v names it by its path on
  // disk.
  std::filesystem::remove(source + "/d/f");
  EXPECT_NE(Ok("import", {source, "--update", "--delete", "-v"}).find("removed " + source + "/d/f"),
            std::string::npos);
  EXPECT_EQ(Ok("mkdir", {"x", "-v"}), "made x\n");
  EXPECT_EQ(Ok("put", {"x/y", "v", "-v"}), "stored x/y\n");
  // The folder is reported once, with no line for the item x/y that goes with it.
  EXPECT_EQ(Ok("rm", {"x", "-r", "-v"}), "removed x\n");
  EXPECT_EQ(Ok("export", {File("out"), "-q"}), "");
  // --help is given without a database file, so each command must answer it before asking for its
  // required arguments.
  for (const char* command : {"info", "check", "dump", "repair", "map", "mkdir", "put", "get", "ls",
                              "find", "mv", "rename", "rm", "import", "export", "demo"}) {
    const std::string help = Jxdb({command, "--help"}).Out;
    EXPECT_NE(help.find("-q,--quiet"), std::string::npos) << command;
    EXPECT_NE(help.find("-v,--verbose"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace jxdb::test
