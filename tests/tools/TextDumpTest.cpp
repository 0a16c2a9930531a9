// jxdb dump --text and jxdb load: the text form line by line, a load that refuses a malformed
// text by its line and makes nothing then, and what happens to an existing target. The round
// trip of the odd-file tree is in LosslessTest, large files through a pipe in LargeFileTest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

const std::string HEAD = "jxdb text dump 1\n";
// The 30 characters matter to the case that names a column: "item 644 " takes columns 1 to 9, the
// time 10 to 39 and " 0 a" 40 to 43, so the raw byte after it is at column 44.
const std::string T = "2020-01-01T00:00:00.000000000Z";

// Sets access and modification time alike, on a symbolic link itself rather than its target. The
// split suits times from 1970 on: a negative value would give a negative tv_nsec, which utimensat
// does not take. A failed ASSERT_EQ leaves only this helper; the calling test goes on.
void SetTime(const std::string& path, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = nanoseconds / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = nanoseconds % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TextDumpTest : public TToolTest {
 protected:
  // Whatever a load left in the test's directory besides the files named.
  std::vector<std::string> Leftovers(const std::vector<std::string>& expected) {
    // Looks at the top level of the directory only and returns what is not in expected, in no
    // fixed order. A name in expected that is missing from the directory goes unnoticed, so tests
    // check for that separately.
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_Dir.Path())) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        found.push_back(name);
    }
    return found;
  }
};

TEST_F(TextDumpTest, TheTextFormShowsEveryFieldAndEveryByteLineByLine) {
  // A folder and a file from a directory, with their modes and times.
  const std::string source = File("src");
  fs::create_directories(source + "/docs");
  WriteFileBytes(source + "/docs/a.txt", "hello\n\tworld \n");
  // Modes are set explicitly because the umask shapes those of newly made files. The times come
  // last: writing a.txt into docs changes the folder's own modification time, so setting it
  // earlier would lose it.
  ASSERT_EQ(::chmod((source + "/docs/a.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((source + "/docs").c_str(), 0750), 0);
  SetTime(source + "/docs/a.txt", 1700000001000000000);
  SetTime(source + "/docs", 1700000000123456789);
  const std::string db = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"import", db, source}).ExitCode, 0);
  {
    // Items no directory gives, with fields of their own.
    TFolderTree tree(db.c_str());
    using F = TFolderItemFields;
    // The length is passed because the value starts with a NUL, where a plain C string would end.
    // The fields are size, time in nanoseconds, mode and kind, and the size is given by hand,
    // apart from the value.
    tree.Put("docs/bin", std::string("\x00\x01\x02\xff", 4),
             F{4, 1700000002000000002, 0100600, TFolderTree::ITEM_KIND_VALUE});
    // The 202 bytes are x, 200 zeros and y. The run of zeros comes out as one "* 200" line, and of
    // the name's two outer spaces only the trailing one is escaped.
    tree.Put("notes/ spaced ", "x" + std::string(200, '\0') + "y",
             F{202, 1700000003000000003, 0, TFolderTree::ITEM_KIND_VALUE});
    // Three bytes are stored under a size of 1000, which the dump writes as 3/1000: the length
    // held, then the size recorded.
    tree.Put("notes/cut", "abc",
             F{1000, 1700000004000000004, 0100644, TFolderTree::ITEM_KIND_VALUE});
    // The name holds a lone 0xe9, which is not valid UTF-8 and is escaped; the same letter as
    // valid UTF-8 in the value passes through unescaped. The backslash becomes \x5c, since a bare
    // one would begin an escape.
    tree.Put("caf\xe9", "caf\xc3\xa9 \\",
             F{7, 1700000005000000005, 0100644, TFolderTree::ITEM_KIND_VALUE});
    tree.Put("ln", "a.txt", F{5, 1700000006000000006, 0120777, TFolderTree::ITEM_KIND_SYMLINK});
    // A time of -1 is one nanosecond before 1970, so it tests rounding towards the past:
    // 23:59:59.999999999 on the last day of 1969. With length 0 the record has no content line.
    tree.Put("pipe", "", F{0, -1, 010644, TFolderTree::ITEM_KIND_SPECIAL});
  }
  // A "|" line stands for its text and a newline, a ">" line for its text alone, "=" for base64
  // and "*" for a count of zero bytes. So a.txt is 6 + 8 = 14 bytes over two "|" lines. Folders
  // come before items at each level, which puts notes ahead of caf\xe9, and the dashes mark a
  // folder without mode and time.
  const std::string expected = HEAD +
                               "folder 750 2023-11-14T22:13:20.123456789Z docs\n"
                               "item 100644 2023-11-14T22:13:21.000000000Z 14 docs/a.txt\n"
                               "| hello\n"
                               "| \tworld\\x20\n"
                               "item 100600 2023-11-14T22:13:22.000000002Z 4 docs/bin\n"
                               "= AAEC/w==\n"
                               "folder - - notes\n"
                               "item 0 2023-11-14T22:13:23.000000003Z 202 notes/ spaced\\x20\n"
                               "> x\n"
                               "* 200\n"
                               "> y\n"
                               "item 100644 2023-11-14T22:13:24.000000004Z 3/1000 notes/cut\n"
                               "> abc\n"
                               "item 100644 2023-11-14T22:13:25.000000005Z 7 caf\\xe9\n"
                               "> caf\xc3\xa9 \\x5c\n"
                               "link 120777 2023-11-14T22:13:26.000000006Z 5 ln\n"
                               "> a.txt\n"
                               "fifo 10644 1969-12-31T23:59:59.999999999Z 0 pipe\n"
                               "end\n";
  TToolRun run = Jxdb({"dump", "--text", db});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, expected);
  // Read back, it is the same tree, and so the same text.
  run = Jxdb({"load", File("copy.jxdb")}, expected);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The 230 bytes are those of the five files: 14 + 4 + 202 + 3 + 7. notes/cut counts with its 3
  // stored bytes, not 1000, and the link's 5 bytes are left out.
  EXPECT_EQ(
      run.Out,
      "loaded standard input into " + File("copy.jxdb") +
          ": 2 folders, 5 files, 1 symbolic links, 0 hard links, 1 special files, 230 bytes\n");
  EXPECT_EQ(Jxdb({"dump", "--text", File("copy.jxdb")}).Out, expected);
  // Fetches the zeros themselves, since two equal dumps would not show a run that dump and load
  // both got wrong.
  EXPECT_EQ(Jxdb({"get", File("copy.jxdb"), "notes/ spaced "}).Out,
            "x" + std::string(200, '\0') + "y");

  // A hand-written text may say the same in other ways: comments, empty lines, other escapes,
  // one line of base64 for text, members after other folders.
  run = Jxdb({"load", File("hand.jxdb")}, HEAD +
                                              "# written by hand\n"
                                              "\n"
                                              "folder - - d\n"
                                              "folder - - e\n"
                                              "item 644 " +
                                              T +
                                              " 6 d/\\x41\n"
                                              "= aGkK\n"
                                              ">  \\X21\n"
                                              "|\n"
                                              "end\n");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The six bytes come from three lines: aGkK decodes to "hi" and a newline, the ">" line gives a
  // space and the escaped "!", and the bare "|" gives a newline.
  EXPECT_EQ(Jxdb({"get", File("hand.jxdb"), "d/A"}).Out, "hi\n !\n");
}

TEST_F(TextDumpTest, AMalformedTextIsRefusedByItsLineAndMakesNothing) {
  std::string manyFolders = HEAD;
  for (int i = 0; i < 5000; ++i) manyFolders += "folder - - f" + std::to_string(i) + "\n";
  // Line is the line the error must name and Message a part of its wording; What only labels a
  // failure.
  struct TCase {
    const char* What;
    std::string Text;
    int Line;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"empty", "", 1, "the text is empty"},
      {"no dump", "ustar\n", 1, "no jxdb text dump"},
      {"unknown version", "jxdb text dump 2\nend\n", 1, "version '2'"},
      {"line ends changed", "jxdb text dump 1\r\nend\r\n", 1, "carriage return"},
      {"cut short", HEAD + "item 644 " + T + " 1 a\n> a\n", 4, "cut short"},
      {"content too long", HEAD + "item 644 " + T + " 3 a\n> abcd\nend\n", 3,
       "the content of 'a' runs past its 3 bytes (the length on line 2)"},
      {"content too short", HEAD + "item 644 " + T + " 3 a\n> ab\nend\n", 4,
       "the content of 'a' ends after 2 of its 3 bytes (the length on line 2)"},
      {"large content too short", HEAD + "item 644 " + T + " 2097152 big\n* 1500000\nend\n", 4,
       "ends after 1500000 of its 2097152 bytes"},
      {"large content too long", HEAD + "item 644 " + T + " 2097152 big\n* 3000000\nend\n", 3,
       "runs past its 2097152 bytes"},
      {"stray content", HEAD + "| stray\nend\n", 2, "a content line where"},
      {"bad base64", HEAD + "item 644 " + T + " 3 a\n= YWJ\nend\n", 3, "base64"},
      {"bad escape", HEAD + "item 644 " + T + " 2 a\n> a\\b\nend\n", 3,
       "a backslash at column 4 that begins no \\xHH escape"},
      {"raw control character", HEAD + "item 644 " + T + " 0 a\x01z\nend\n", 2,
       "a raw control character (byte 0x01) at column 44"},
      {"unknown kind", HEAD + "blob 644 " + T + " 0 a\nend\n", 2, "'blob' is no kind of record"},
      {"fields missing", HEAD + "item 644 " + T + " 0\nend\n", 2,
       "of the form 'KIND MODE MTIME LENGTH[/SIZE] PATH'"},
      {"bad mode", HEAD + "item 64x " + T + " 0 a\nend\n", 2, "'64x' is no mode"},
      {"fifo of another type", HEAD + "fifo 644 " + T + " 0 p\nend\n", 2,
       "the mode of a fifo holds the type bits 10000"},
      {"no such day", HEAD + "item 644 2021-02-29T00:00:00.000000000Z 0 a\nend\n", 2, "is no time"},
      {"length past a record", HEAD + "item 644 " + T + " 5000000000 a\nend\n", 2, "is no length"},
      {"half a folder's fields", HEAD + "folder 755 - d\nend\n", 2, "both '-'"},
      {"a climbing path", HEAD + "item 644 " + T + " 0 a/../b\nend\n", 2, "'..' is not a name"},
      {"folder not declared", HEAD + "item 644 " + T + " 0 d/a\nend\n", 2,
       "the folder 'd' has no line before this one"},
      {"an item for a folder", HEAD + "item 644 " + T + " 0 a\nitem 644 " + T + " 0 a/b\nend\n", 3,
       "'a' is an item, not a folder"},
      {"a name twice", HEAD + "folder - - d\nfolder - - D\nend\n", 3, "'D' is there already"},
      {"after the end", HEAD + "end\nfolder - - late\n", 3, "text after the 'end' line"},
      {"after commits", manyFolders + "folder - - f1\nend\n", 5002, "'f1' is there already"},
  };
  for (const TCase& c : cases) {
    const TToolRun run = Jxdb({"load", "new.jxdb"}, c.Text);
    EXPECT_EQ(run.ExitCode, 2) << c.What << "\n" << run.Err;
    EXPECT_EQ(run.Err.rfind("jxdb: standard input, line " + std::to_string(c.Line) + ": ", 0), 0u)
        << c.What << "\n"
        << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << c.What << "\n" << run.Err;
    EXPECT_FALSE(fs::exists(File("new.jxdb"))) << c.What;
    // Also catches a file left under some other name, such as a temporary one or a log.
    EXPECT_EQ(Leftovers({}), std::vector<std::string>{}) << c.What;
  }
  // From a file, the file is named.
  WriteFileBytes(File("broken.txt"), HEAD + "bogus\n");
  // The relative names work because the tool runs in the test's directory, so new.jxdb here is the
  // file that File("new.jxdb") names.
  const TToolRun run = Jxdb({"load", "new.jxdb", "broken.txt"});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("jxdb: broken.txt, line 2: 'bogus' is no kind"), std::string::npos)
      << run.Err;
  EXPECT_EQ(Jxdb({"load", "new.jxdb", "missing.txt"}).ExitCode, 2);
  EXPECT_EQ(Leftovers({"broken.txt"}), std::vector<std::string>{});
}

TEST_F(TextDumpTest, AnExistingFileIsReplacedOnlyWithForceAndOnlyWhenItIsTheToolsDatabase) {
  const std::string db = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"put", db, "old", "old value"}).ExitCode, 0);
  const std::string before = ReadFileBytes(db);
  const std::string text = HEAD + "item 644 " + T + " 3 new\n> new\nend\n";
  TToolRun run = Jxdb({"load", db}, text);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find(db + " exists: load writes a new database (--force replaces it)"),
            std::string::npos)
      << run.Err;
  // A malformed text leaves the file as it was, also under --force.
  EXPECT_EQ(Jxdb({"load", db, "--force"}, HEAD + "item 644 " + T + " 9 new\n> new\nend\n").ExitCode,
            2);
  EXPECT_EQ(ReadFileBytes(db), before);
  // A log beside the file (a commit not completed) would be applied to the new file.
  WriteFileBytes(db + "-log", "a log");
  EXPECT_EQ(Jxdb({"load", db, "--force"}, text).ExitCode, 2);
  // The log has to go first, or the next load would be refused as well.
  fs::remove(db + "-log");
  run = Jxdb({"load", db, "--force"}, text);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Only the new item is listed: load replaces the old tree and does not merge into it.
  EXPECT_EQ(Jxdb({"ls", db}).Out, "new\n");
  EXPECT_EQ(Leftovers({"tree.jxdb"}), std::vector<std::string>{});
  // So would a log whose database is gone.
  WriteFileBytes(File("gone.jxdb-log"), "a log");
  // No --force here, and no database either: the log alone is enough for the refusal.
  run = Jxdb({"load", File("gone.jxdb")}, text);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("gone.jxdb-log lies there"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(File("gone.jxdb")));
  fs::remove(File("gone.jxdb-log"));

  // --force replaces a database of the tool, never another file.
  WriteFileBytes(File("notes.txt"), "precious");
  run = Jxdb({"load", File("notes.txt"), "--force"}, text);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("is no jxdb database"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFileBytes(File("notes.txt")), "precious");
  // Unlike notes.txt this is a real database, but one of another program, so it is refused with a
  // different message.
  const std::string store = MakeStoreFile();
  const std::string storeBytes = ReadFileBytes(store);
  run = Jxdb({"load", store, "--force"}, text);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("another program"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFileBytes(store), storeBytes);
}

TEST_F(TextDumpTest, DumpKeepsItsChainViewAndTextOptionsStayWithText) {
  const std::string db = File("tree.jxdb");
  ASSERT_EQ(Jxdb({"put", db, "a", "value"}).ExitCode, 0);
  // Without --text, dump is the item chain as before.
  TToolRun run = Jxdb({"dump", db});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("jxdb.item"), std::string::npos) << run.Out;
  // Options of the one do not mix with the other.
  EXPECT_EQ(Jxdb({"dump", db, "-o", File("out.txt")}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"dump", db, "--check"}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"dump", "--text", db, "--type", "0"}).ExitCode, 2);
  EXPECT_EQ(Jxdb({"dump", "--text", db, "--check", "--ignore-damage"}).ExitCode, 2);
  // The refusal must come before the output file is created.
  EXPECT_FALSE(fs::exists(File("out.txt")));
  // -o never writes over the database itself; the text of another host's file is refused.
  const std::string before = ReadFileBytes(db);
  run = Jxdb({"dump", "--text", db, "-o", db});
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_NE(run.Err.find("is the database itself"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFileBytes(db), before);
  EXPECT_EQ(Jxdb({"dump", "--text", MakeStoreFile()}).ExitCode, 2);
  // -o replaces what is there once the text is whole, and says what it wrote.
  WriteFileBytes(File("out.txt"), "older text");
  run = Jxdb({"dump", "--text", "--check", db, "-o", File("out.txt")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find("1 items, 5 bytes"), std::string::npos) << run.Out;
  // The file must equal what the same dump writes to standard output, with none of the older text
  // left.
  EXPECT_EQ(ReadFileBytes(File("out.txt")), Jxdb({"dump", "--text", db}).Out);
  // store.db is listed because MakeStoreFile put it there; anything else would be a remnant of
  // writing out.txt.
  EXPECT_EQ(Leftovers({"tree.jxdb", "out.txt", "store.db"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace jxdb::test
