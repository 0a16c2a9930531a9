// import and export: a directory tree into a database and back, links recorded and never
// followed, contents cut at --max-content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

// What a round trip must keep of one entry of a directory tree.
struct TEntry {
  char Kind;  // 'd', 'f' or 'l'
  unsigned Mode;
  int64_t MTime;     // nanoseconds
  std::string Data;  // a file's content, a link's target

  // Snapshot leaves Data empty for a directory and Mode 0 for a link, so those two fields never
  // make such entries differ.
  bool operator==(const TEntry& other) const {
    return Kind == other.Kind && Mode == other.Mode && MTime == other.MTime && Data == other.Data;
  }
};

// GoogleTest prints both sides through this when an EXPECT_EQ on entries fails. Data is given by
// its length alone, to keep binary content out of the log, so two entries of equal length and
// different content print alike. std::dec undoes std::oct, or the time would come out in octal.
std::ostream& operator<<(std::ostream& out, const TEntry& entry) {
  return out << entry.Kind << " mode " << std::oct << entry.Mode << std::dec << " mtime "
             << entry.MTime << " data " << entry.Data.size() << " bytes";
}

// Every entry below root by its relative path, without following links.
std::map<std::string, TEntry> Snapshot(const std::string& root) {
  std::map<std::string, TEntry> entries;
  // The iterator does not descend into a link to a directory by default, so the contents of
  // outside are not walked through dir-link. The root itself is not an entry: its own mode and
  // time are not compared.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    struct stat info;
    // lstat describes a link itself, where stat would give the mode and time of its target.
    EXPECT_EQ(::lstat(item.path().c_str(), &info), 0);
    // The mask keeps the nine permission bits and drops the file type, setuid, setgid and sticky
    // bits. Seconds are widened to 64 bits before the multiplication: 1600000000 s and 123456789
    // ns become 1600000000123456789.
    TEntry entry{'f', info.st_mode & 0777,
                 int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec, ""};
    if (S_ISDIR(info.st_mode)) {
      entry.Kind = 'd';
    } else if (S_ISLNK(info.st_mode)) {
      entry.Kind = 'l';
      // A link's permission bits are left out of the comparison.
      entry.Mode = 0;
      entry.Data = fs::read_symlink(item.path()).string();
    } else {
      entry.Data = ReadFileBytes(item.path().string());
    }
    entries[fs::relative(item.path(), root).string()] = entry;
  }
  return entries;
}

// Splits the value into seconds and the rest, so 1600000000123456789 becomes 1600000000 s and
// 123456789 ns, and sets both access and modification time. The value must not be negative, as
// utimensat refuses a negative nanosecond part. A failed ASSERT_EQ leaves only this helper, and
// the calling test goes on.
void SetTime(const std::string& path, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = nanoseconds / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = nanoseconds % 1000000000;
  // AT_SYMLINK_NOFOLLOW sets the time of the link itself. Without it the call for link-in would
  // overwrite the time just given to a.txt.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a fresh source tree for each test. The summaries the tests expect are counted from this
// tree, so an entry added to or taken from SetUp changes the numbers in several of them.
class ImportExportTest : public TToolTest {
 protected:
  void SetUp() override {
    m_Db = File("tree.jxdb");
    m_Source = File("source");
    fs::create_directories(m_Source + "/bin");
    fs::create_directories(m_Source + "/deep/er/est");
    fs::create_directories(m_Source + "/empty dir");
    // Lies beside the source, not in it: its content can reach a database or be overwritten only
    // if a link is followed.
    fs::create_directories(File("outside"));
    WriteFileBytes(File("outside/secret"), "SECRET CONTENT");
    WriteFileBytes(m_Source + "/a.txt", "alpha\n");
    // The length of 9 is given because the content starts with a zero byte: five bytes and the
    // four of "tail". Built from the bare literal, the string would end at that first zero and be
    // empty.
    WriteFileBytes(m_Source + "/bin/data.bin", std::string("\x00\x01\x02\xff\x00tail", 9));
    WriteFileBytes(m_Source + "/empty.txt", "");
    WriteFileBytes(m_Source + "/deep/er/est/file", "deep");
    WriteFileBytes(m_Source + "/caf\xc3\xa9 menu.txt", "unicode name");
    ::chmod((m_Source + "/bin/data.bin").c_str(), 0750);
    ::chmod((m_Source + "/a.txt").c_str(), 0600);
    fs::create_symlink("a.txt", m_Source + "/link-in");
    // The target is relative to the directory that holds the link, so the same text leads to the
    // same file from a sibling of source, such as copy or target.
    fs::create_symlink("../outside/secret", m_Source + "/link-out");
    fs::create_symlink("../outside", m_Source + "/dir-link");
    // Times are set after the contents, since writing a file would move its time again. The odd
    // last digits show up any rounding to microseconds or seconds on the way through the database.
    SetTime(m_Source + "/a.txt", 1600000000123456789LL);
    SetTime(m_Source + "/link-in", 1500000000000000001LL);
    // Directories last, once their contents are there.
    ::chmod((m_Source + "/bin").c_str(), 0700);
    ::chmod((m_Source + "/empty dir").c_str(), 0500);
    ::chmod((m_Source + "/deep/er").c_str(), 0555);
    // Creating an entry in a directory changes that directory's time, so these come after the last
    // file and link. With deep/er at mode 0555, an export by an ordinary user has to create est
    // inside it before giving it its final mode, and has to set its time after that.
    SetTime(m_Source + "/deep/er/est", 1400000000000000007LL);
    SetTime(m_Source + "/deep/er", 1300000000000000003LL);
    SetTime(m_Source + "/empty dir", 1200000000000000005LL);
  }

  // Every entry of the source came back unchanged in directory, and nothing else is there.
  void ExpectSameTree(const std::string& directory) {
    // The source is read at the time of the call, so a test that has changed the tree compares
    // with the changed state.
    std::map<std::string, TEntry> original = Snapshot(m_Source);
    std::map<std::string, TEntry> copy = Snapshot(directory);
    for (const auto& [path, entry] : original) {
      // The check comes before copy[path], which would insert a blank entry for a missing path. A
      // failure ends this method at the first missing entry but not the test that called it.
      ASSERT_TRUE(copy.count(path)) << path << " was not exported";
      EXPECT_EQ(copy[path], entry) << path;
    }
    for (const auto& [path, entry] : copy) EXPECT_TRUE(original.count(path)) << path << " is extra";
  }

  // Does not exist when a test starts: the first import or mkdir creates it.
  std::string m_Db;
  std::string m_Source;
};

TEST_F(ImportExportTest, ARoundTripKeepsNamesContentsModesTimesLinksAndDirectories) {
  TToolRun run = Jxdb({"import", m_Db, m_Source});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The folders are bin, deep, deep/er, deep/er/est and empty dir; the source directory itself is
  // not counted. The links count apart from the files, whatever they point to.
  EXPECT_NE(run.Out.find("5 folders, 5 files, 3 symbolic links"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Err, "");  // no progress line when standard error is no terminal
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);

  run = Jxdb({"export", m_Db, File("copy")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  ExpectSameTree(File("copy"));
}

TEST_F(ImportExportTest, LinksAreRecordedNeverFollowed) {
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  // For a link, get prints the target text, not the content of the file it leads to.
  EXPECT_EQ(Jxdb({"get", m_Db, "link-out"}).Out, "../outside/secret");
  EXPECT_EQ(Jxdb({"ls", m_Db, "dir-link"}).Out, "dir-link -> ../outside\n");
  EXPECT_EQ(ReadFileBytes(m_Db).find("SECRET"), std::string::npos);

  // Exporting over a link planted in the way writes nothing through it.
  fs::create_directories(File("target"));
  // Here target/deep leads to outside, so an export that followed it would create outside/er on
  // its way to deep/er/est/file. That is the path checked below.
  fs::create_symlink("../outside", File("target") + "/deep");
  TToolRun run = Jxdb({"export", m_Db, File("target")});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("deep"), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(File("outside/er")));
  EXPECT_EQ(ReadFileBytes(File("outside/secret")), "SECRET CONTENT");
}

// The database has to keep two lengths for a cut file, the stored 4096 and the original 10000,
// because ls and get report the original long after the import.
TEST_F(ImportExportTest, ContentIsCutAtMaxContentAndThatIsReported) {
  WriteFileBytes(m_Source + "/big", std::string(10000, 'b'));
  TToolRun run = Jxdb({"import", m_Db, m_Source, "--max-content", "4K"});
  // Cutting content makes the import exit with 1 although the rest is stored. The export further
  // down exits with 0 and only warns, as it writes all that the database holds.
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_NE(run.Out.find("1 files cut at 4096 bytes"), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find("source/big: stored only the first 4096 of 10000 bytes"),
            std::string::npos)
      << run.Err;
  EXPECT_NE(Jxdb({"ls", m_Db, "-l"}).Out.find("big  10000 bytes, "), std::string::npos);
  run = Jxdb({"get", m_Db, "big"});
  EXPECT_EQ(run.Out, std::string(4096, 'b'));
  EXPECT_NE(run.Err.find("only the first 4096 of 10000 bytes"), std::string::npos) << run.Err;
  run = Jxdb({"export", m_Db, File("copy")});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(File("copy/big")), std::string(4096, 'b'));
  EXPECT_NE(run.Err.find("only the first 4096"), std::string::npos);
}

// Compares with EXPECT_TRUE on == instead of EXPECT_EQ, so a failure does not print two strings of
// 50 MB.
TEST_F(ImportExportTest, AFiftyMegabyteFileComesBackWhole) {
  std::string big(50 * 1000 * 1000, '\0');
  // A xorshift generator: the same start gives the same bytes on each run, and the start must not
  // be zero, as zero would only yield zeros. Content that does not repeat shows up pieces that are
  // lost, doubled or swapped, which a constant fill would hide.
  uint64_t state = 88172645463325252ull;
  for (size_t i = 0; i < big.size(); i += 8) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // 50000000 is a multiple of 8, so the last step copies a full 8 bytes. The minimum matters if
    // the size is changed to one that is not, where a full copy would run past the end of the
    // string.
    std::memcpy(&big[i], &state, std::min<size_t>(8, big.size() - i));
  }
  WriteFileBytes(m_Source + "/big.bin", big);
  TToolRun run = Jxdb({"import", m_Db, m_Source});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out.find(" cut "), std::string::npos) << run.Out;
  run = Jxdb({"get", m_Db, "big.bin"});
  EXPECT_EQ(run.Out.size(), big.size());
  EXPECT_TRUE(run.Out == big) << "get gave other bytes";
  EXPECT_EQ(run.Err, "");
  ASSERT_EQ(Jxdb({"export", m_Db, File("copy")}).ExitCode, 0);
  EXPECT_TRUE(ReadFileBytes(File("copy/big.bin")) == big) << "export gave other bytes";
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
}

// Names a file system holds that the tree can hold too: each is imported, addressed by get and
// exported under its own name.
TEST_F(ImportExportTest, OddNamesRoundTrip) {
  // Among these are names that a tool could take for something else: options, patterns, a drive or
  // stream separator, or an escape, as "%5C" would decode to the backslash that imports refuse.
  // The 255 bytes of the last one are the usual limit for a name on Linux.
  const std::vector<std::string> names = {"with space",
                                          " leading space",
                                          "trailing space ",
                                          "-dash",
                                          "--double-dash",
                                          "new\nline",
                                          "tab\tname",
                                          "quote\"s",
                                          "'single'",
                                          "star*",
                                          "question?",
                                          "[brackets]",
                                          "percent%5C",
                                          "colon:",
                                          "semi;colon",
                                          "back`tick",
                                          "dollar$HOME",
                                          "caf\xc3\xa9",
                                          "\xe6\x97\xa5\xe6\x9c\xac",
                                          "\xf0\x9f\x98\x80 emoji",
                                          "not utf-8 \xff\xfe",
                                          ".hidden",
                                          "..dots",
                                          "...",
                                          "a.b.c",
                                          "#hash",
                                          "~tilde",
                                          "=equals",
                                          "&amp",
                                          std::string(255, 'n')};
  fs::create_directories(m_Source + "/odd");
  // The index in the content ties each file to its name, so a get that reached a different entry
  // is noticed.
  for (size_t i = 0; i < names.size(); ++i)
    WriteFileBytes(m_Source + "/odd/" + names[i], "content " + std::to_string(i));
  TToolRun run = Jxdb({"import", m_Db, m_Source});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  for (size_t i = 0; i < names.size(); ++i) {
    // The folder in front keeps "-dash" and "--double-dash" from standing first in the argument,
    // where they would read as options.
    run = Jxdb({"get", m_Db, "odd/" + names[i]});
    EXPECT_EQ(run.ExitCode, 0) << names[i] << ": " << run.Err;
    EXPECT_EQ(run.Out, "content " + std::to_string(i)) << names[i];
  }
  ASSERT_EQ(Jxdb({"export", m_Db, File("copy")}).ExitCode, 0);
  std::map<std::string, TEntry> original = Snapshot(m_Source);
  std::map<std::string, TEntry> copy = Snapshot(File("copy"));
  // Equal sizes, together with each original path being found in the copy below, mean that the
  // export added nothing.
  EXPECT_EQ(copy.size(), original.size());
  for (const auto& [path, entry] : original) {
    ASSERT_TRUE(copy.count(path)) << path << " was not exported";
    EXPECT_EQ(copy[path], entry) << path;
  }
}

// Names the tree cannot hold apart are refused one by one, loudly; the rest is imported, and the
// summary counts what the file holds.
TEST_F(ImportExportTest, NamesTheTreeCannotHoldApartAreRefusedOneByOne) {
  const std::string source = File("cases");
  fs::create_directories(source + "/Dir");
  WriteFileBytes(source + "/Dir/inside", "inside");
  WriteFileBytes(source + "/dir", "a file named like the directory");
  WriteFileBytes(source + "/README", "upper");
  WriteFileBytes(source + "/ReadMe", "mixed");
  WriteFileBytes(source + "/readme", "lower");
  WriteFileBytes(source + "/back\\slash", "backslash");
  WriteFileBytes(source + "/plain", "plain");
  TToolRun run = Jxdb({"import", m_Db, source});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  for (const char* refused : {"cases/dir: ", "cases/ReadMe: ", "cases/readme: "})
    EXPECT_NE(run.Err.find(std::string(refused) + "its name differs from "), std::string::npos)
        << refused << " in " << run.Err;
  EXPECT_NE(run.Err.find("cannot import " + source + "/back\\slash: its name holds a backslash"),
            std::string::npos)
      << run.Err;
  // Stored are the folder Dir and the files Dir/inside, README and plain: 6 + 5 + 5 = 16 bytes.
  // The four refused are dir, ReadMe, readme and the name with the backslash. In both groups of
  // like names the one that comes first in byte order is kept.
  EXPECT_NE(run.Out.find("1 folders, 3 files, 0 symbolic links, 16 bytes"), std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("4 entries could not be imported"), std::string::npos) << run.Out;

  ASSERT_EQ(Jxdb({"export", m_Db, File("copy")}).ExitCode, 0);
  std::map<std::string, TEntry> copy = Snapshot(File("copy"));
  std::vector<std::string> paths;
  for (const auto& [path, entry] : copy) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Dir", "Dir/inside", "README", "plain"}));
  EXPECT_EQ(copy["README"].Data, "upper");
  // Lookup ignores letter case: readme was refused at import, yet this finds README and prints its
  // content.
  EXPECT_EQ(Jxdb({"get", m_Db, "readme"}).Out, "upper");
}

TEST_F(ImportExportTest, ImportingAgainUpdatesAndIntoAndExcludeChooseWhat) {
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source, "--into", "snapshots/one", "--exclude", "deep",
                  "--exclude", "*.bin"})
                .ExitCode,
            0);
  // The pattern takes out data.bin but not the folder that held it, so bin is there and lists as
  // empty. Excluding deep takes out the folder with all below it, so its listing fails.
  EXPECT_EQ(Jxdb({"ls", m_Db, "snapshots/one/bin"}).Out, "");
  EXPECT_NE(Jxdb({"ls", m_Db, "snapshots/one/deep"}).ExitCode, 0);

  WriteFileBytes(m_Source + "/a.txt", "changed");
  // Without the excludes this run also brings in what the first one skipped, which the get of
  // deep/er/est/file below confirms.
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source, "--into", "snapshots/one", "-q"}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", m_Db, "snapshots/one/a.txt"}).Out, "changed");
  const std::string listing = Jxdb({"ls", m_Db, "snapshots/one"}).Out;
  EXPECT_NE(listing.find("\na.txt\n"), std::string::npos) << listing;
  // The first and the last match being the same place means a.txt is listed once: the second
  // import replaced the entry and did not add another.
  EXPECT_EQ(listing.find("\na.txt\n"), listing.rfind("\na.txt\n")) << listing;
  EXPECT_EQ(Jxdb({"get", m_Db, "snapshots/one/deep/er/est/file"}).Out, "deep");
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
}

TEST_F(ImportExportTest, UpdateAndDeleteMirrorAChangedTree) {
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  WriteFileBytes(m_Source + "/a.txt", "a longer alpha\n");  // changed
  ::chmod((m_Source + "/deep/er").c_str(), 0755);
  WriteFileBytes(m_Source + "/deep/er/est/file", "DEEP");  // same size, new time
  // "DEEP" has the 4 bytes of "deep", so only the time tells --update that the file has changed.
  SetTime(m_Source + "/deep/er/est/file", 1700000000000000000LL);
  ::chmod((m_Source + "/empty.txt").c_str(), 0604);  // mode only
  fs::remove_all(m_Source + "/bin");                 // folder gone
  fs::remove(m_Source + "/link-out");                // link gone
  fs::remove(m_Source + "/empty dir");               // folder to file
  WriteFileBytes(m_Source + "/empty dir", "now a file");
  fs::remove(m_Source + "/caf\xc3\xa9 menu.txt");  // file to folder
  fs::create_directories(m_Source + "/caf\xc3\xa9 menu.txt/inside");
  WriteFileBytes(m_Source + "/new.txt", "new");  // added
  fs::create_directories(m_Source + "/added/dir");
  WriteFileBytes(m_Source + "/added/dir/file", "added");
  // Comes after the edits above, which still use the old path. The later comparison of paths is
  // exact, so the database has to take on the spelling "Deep", while the summary counts neither an
  // addition nor a removal for it.
  fs::rename(m_Source + "/deep", m_Source + "/Deep");  // a new spelling of the same name

  TToolRun run = Jxdb({"import", m_Db, m_Source, "--update", "--delete"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Added: empty dir (file), new.txt, added/dir/file; the folders are not counted there.
  // Changed: a.txt, deep/er/est/file, empty.txt. Unchanged: link-in, dir-link.
  // Removed: bin, link-out, empty dir (folder), café menu.txt (file).
  EXPECT_NE(run.Out.find("3 added, 3 changed, 2 unchanged, 4 removed"), std::string::npos)
      << run.Out;
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"export", m_Db, File("copy")}).ExitCode, 0);
  ExpectSameTree(File("copy"));

  // Nothing changed: nothing is written.
  run = Jxdb({"import", m_Db, m_Source, "--update", "--delete"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // The eight are a.txt, empty.txt, empty dir, new.txt, the files below Deep and added, and the
  // links link-in and dir-link. Folders are left out of this count too.
  EXPECT_NE(run.Out.find("0 added, 0 changed, 8 unchanged, 0 removed"), std::string::npos)
      << run.Out;

  // --update trusts size, time and mode: content changed behind them is not read again.
  WriteFileBytes(m_Source + "/new.txt", "NEW");
  // First the time differs from the stored one, so "NEW" is read although it has the 3 bytes of
  // "new". Then "nEw" gets the same size and time as the stored entry, and the database keeps
  // "NEW".
  SetTime(m_Source + "/new.txt", 0);
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source, "--update"}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", m_Db, "new.txt"}).Out, "NEW");
  WriteFileBytes(m_Source + "/new.txt", "nEw");
  SetTime(m_Source + "/new.txt", 0);
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source, "--update"}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", m_Db, "new.txt"}).Out, "NEW");

  // Entries an --exclude names are never the mirror's to remove.
  run = Jxdb({"import", m_Db, m_Source, "--update", "--delete", "--exclude", "a.txt"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Jxdb({"get", m_Db, "a.txt"}).Out, "a longer alpha\n");
  fs::remove_all(m_Source + "/added");
  run = Jxdb({"import", m_Db, m_Source, "--update", "--delete", "-v"});
  // The message names the path in the source where the entry was missing, not its path in the
  // database, and gives the folder alone without what it held.
  EXPECT_NE(run.Out.find("removed " + m_Source + "/added\n"), std::string::npos) << run.Out;
  EXPECT_NE(Jxdb({"ls", m_Db, "added"}).ExitCode, 0);
}

TEST_F(ImportExportTest, ExportOverwriteReplacesFilesAndLinksNeverWritingThroughThem) {
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  const std::string target = File("target");
  fs::create_directories(target + "/bin");
  WriteFileBytes(target + "/a.txt", "old contents");
  // Exporting empty.txt through this link would cut the secret file to nothing.
  fs::create_symlink("../outside/secret", target + "/empty.txt");
  WriteFileBytes(target + "/deep", "a file where a folder goes");
  WriteFileBytes(target + "/kept", "not in the database");

  TToolRun run = Jxdb({"export", m_Db, target});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("a.txt: something is there (--overwrite replaces it)"), std::string::npos)
      << run.Err;
  EXPECT_EQ(ReadFileBytes(target + "/a.txt"), "old contents");

  run = Jxdb({"export", m_Db, target, "--overwrite"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  // Replaced are the planted a.txt, empty.txt and the file deep, and the five entries the first
  // export had written: bin/data.bin, the café menu, link-in, link-out and dir-link. Folders
  // already present do not count, and deep/er/est/file is new, since the file deep had kept it out
  // before.
  EXPECT_NE(run.Out.find(", 8 replaced"), std::string::npos) << run.Out;
  EXPECT_EQ(ReadFileBytes(File("outside/secret")), "SECRET CONTENT");
  EXPECT_EQ(ReadFileBytes(target + "/kept"), "not in the database");
  // The export leaves unknown files alone, but ExpectSameTree would report this one as extra.
  fs::remove(target + "/kept");
  ExpectSameTree(target);

  // A directory where a file goes stays, and stops that file.
  fs::remove(target + "/a.txt");
  fs::create_directories(target + "/a.txt");
  run = Jxdb({"export", m_Db, target, "--overwrite"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("a.txt: a directory is there"), std::string::npos) << run.Err;
}

// Lowers this process's file-size limit, which the tool inherits, for its lifetime.
class TFileSizeLimit {
 public:
  // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one
  // again without special rights. The limit holds for this process as well, so nothing large
  // should be written by the test itself while the object lives.
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_Saved);
    struct rlimit limit = m_Saved;
    limit.rlim_cur = bytes;
    m_Set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~TFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_Saved); }
  // The constructor cannot return a failure, so callers ask here before relying on the limit.
  bool IsSet() const { return m_Set; }

 private:
  struct rlimit m_Saved;
  bool m_Set = false;
};

// The names in the directory, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order; sorting lets two listings of the same directory
  // compare equal.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot grow stops the import with the library's message, and the summary counts
// what the file holds. An existing file keeps what its last commit held: the first file, a
// commit of its own, and not the second, whose commit the limit refuses. A new file is made
// whole or not at all, so none is left, whether its growth writes zeros (files of 3 MB) or
// reserves the blocks (a file of 12 MB, stored in pieces).
TEST_F(ImportExportTest, AFileSizeLimitIsAnErrorWithAMessageAndTheSummaryCountsWhatWasStored) {
  const std::string sized = File("sized");
  fs::create_directories(sized);
  // One file of 3000000 bytes fits below the limit of 5000000 set further down, two do not. That
  // puts the failure between the first and the second commit of an existing database.
  WriteFileBytes(sized + "/a", std::string(3000000, 'a'));
  WriteFileBytes(sized + "/b", std::string(3000000, 'b'));
  const std::string large = File("large");
  fs::create_directories(large);
  WriteFileBytes(large + "/a", std::string(12000000, 'a'));
  const struct {
    const char* Name;
    bool Exists;
    std::string Source;
  } cases[] = {{"an existing file", true, sized},
               {"a new file", false, sized},
               {"a new file, its growth reserved", false, large}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(m_Db);
    if (c.Exists) {
      ASSERT_EQ(Jxdb({"mkdir", m_Db, "kept"}).ExitCode, 0);
    }
    // Taken once the database is set up and before the import, so the later comparison shows any
    // log or temporary file left beside it.
    const std::vector<std::string> before = Names(m_Dir.Path());
    TToolRun run;
    {
      // The inner block ends the limit right after the import, so the checks below and the
      // repeated import run without it.
      TFileSizeLimit limit(5000000);
      ASSERT_TRUE(limit.IsSet());
      run = Jxdb({"import", m_Db, c.Source});
    }
    // Writing past the limit sends SIGXFSZ, which ends a process by default. A signal of 0 shows
    // that the tool lived on to report the error itself.
    EXPECT_EQ(run.Signal, 0);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("could not be enlarged"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("(message 18023)"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("/proc/"), std::string::npos) << run.Err;
    EXPECT_EQ(Names(m_Dir.Path()), before) << "a file left beside the database";
    if (c.Exists) {
      EXPECT_NE(run.Out.find(": 0 folders, 1 files, 0 symbolic links, 3000000 bytes"),
                std::string::npos)
          << run.Out;
      EXPECT_EQ(run.Err.find("was not made"), std::string::npos) << run.Err;
      EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
      // The folder from the earlier mkdir and the first file survive; b is absent as a whole, not
      // stored in part.
      EXPECT_EQ(Jxdb({"ls", m_Db}).Out, "kept/\na\n");
      EXPECT_TRUE(Jxdb({"get", m_Db, "a"}).Out == std::string(3000000, 'a'));
      EXPECT_EQ(Jxdb({"get", m_Db, "b"}).ExitCode, 1);
    } else {
      EXPECT_NE(run.Out.find(": 0 folders, 0 files, 0 symbolic links, 0 bytes"), std::string::npos)
          << run.Out;
      EXPECT_NE(run.Err.find(m_Db + " was not made"), std::string::npos) << run.Err;
      EXPECT_FALSE(fs::exists(m_Db));
    }
    // Below the limit, the same import stores every file.
    EXPECT_EQ(Jxdb({"import", m_Db, c.Source}).ExitCode, 0);
    EXPECT_TRUE(Jxdb({"get", m_Db, "a"}).Out == ReadFileBytes(c.Source + "/a"));
    EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
  }
}

TEST_F(ImportExportTest, ProgressShowsOnATerminalOnly) {
  // The last argument gives the tool a terminal, which the plain Jxdb runs of the first test do
  // without, and there the error output stays empty.
  TToolRun run = RunTool({"import", m_Db, m_Source}, "", m_Dir.Path(), true);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("importing: "), std::string::npos) << run.Err;
  EXPECT_NE(run.Out.find("imported "), std::string::npos);

  run = RunTool({"export", m_Db, File("copy")}, "", m_Dir.Path(), true);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("exporting: "), std::string::npos) << run.Err;
  // Goes to a second directory, because an export into the first would find its files in the way
  // and report them. With -q even a terminal gets no progress and no summary.
  run = RunTool({"export", m_Db, File("copy2"), "-q"}, "", m_Dir.Path(), true);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "");
}

}  // namespace
}  // namespace jxdb::test
