// Import and export lose nothing silently: every mode bit, hard links, FIFOs, devices and
// sockets come back as they were (compared with lstat), and what cannot be kept is reported by
// name with exit code 1: a device the user may not make, a file that changes as it is read. The
// database's own file and its log are never imported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "ToolFixture.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

namespace fs = std::filesystem;

// What lstat says of one entry, less what a copy cannot keep (inode, ctime, atime), with the
// names that share its inode (a group of hard links) and a file's content.
struct TStat {
  unsigned Mode = 0;  // type and permission bits
  int64_t MTime = 0;
  unsigned NLink = 0;
  unsigned long RDev = 0;
  std::string Data;
  std::string Group;  // the first path (in name order) of the entry's inode, for nlink > 1

  bool operator==(const TStat& o) const {
    return Mode == o.Mode && MTime == o.MTime && NLink == o.NLink && RDev == o.RDev &&
           Data == o.Data && Group == o.Group;
  }
};

std::ostream& operator<<(std::ostream& out, const TStat& s) {
  return out << "mode " << std::oct << s.Mode << std::dec << " mtime " << s.MTime << " nlink "
             << s.NLink << " rdev " << s.RDev << " data " << s.Data.size() << " bytes group '"
             << s.Group << "'";
}

std::map<std::string, TStat> StatTree(const std::string& root) {
  std::map<std::string, TStat> entries;
  std::map<ino_t, std::string> firstOfInode;
  std::set<std::string> paths;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root))
    paths.insert(fs::relative(item.path(), root).string());
  for (const std::string& path : paths) {
    const std::string full = root + "/" + path;
    struct stat info;
    EXPECT_EQ(::lstat(full.c_str(), &info), 0) << full;
    TStat entry;
    entry.Mode = info.st_mode;
    entry.MTime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
    entry.RDev = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? info.st_rdev : 0;
    if (!S_ISDIR(info.st_mode)) {
      entry.NLink = static_cast<unsigned>(info.st_nlink);
      if (info.st_nlink > 1) entry.Group = firstOfInode.emplace(info.st_ino, path).first->second;
    }
    if (S_ISREG(info.st_mode)) entry.Data = ReadFileBytes(full);
    if (S_ISLNK(info.st_mode)) entry.Data = fs::read_symlink(full).string();
    entries[path] = entry;
  }
  return entries;
}

void SetTime(const std::string& path, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = nanoseconds / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = nanoseconds % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ::close(fd), false;
  std::strcpy(address.sun_path, path.c_str());
  const bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class LosslessTest : public TToolTest {
 protected:
  void SetUp() override {
    m_Db = File("tree.jxdb");
    m_Source = File("src");
  }

  // Every entry of the copy as the source has it, and nothing more.
  void ExpectSameTree(const std::string& copy) {
    std::map<std::string, TStat> original = StatTree(m_Source);
    std::map<std::string, TStat> copied = StatTree(copy);
    for (const auto& [path, entry] : original) {
      ASSERT_TRUE(copied.count(path)) << path << " was not exported";
      EXPECT_EQ(copied[path], entry) << path;
    }
    for (const auto& [path, entry] : copied)
      EXPECT_TRUE(original.count(path)) << path << " is extra";
  }

  // A tree of odd files: every kind of mode, directories of odd modes, hard links within and
  // across folders, a symbolic link, a FIFO, a socket (withSocket), a device where this user may
  // make one, odd names, and nanosecond times on everything.
  void MakeOddTree(bool withSocket) {
    // Regular files of every interesting mode: none at all, setuid, setgid, sticky, all bits.
    const unsigned modes[] = {0, 0400, 0644, 0755, 04755, 02710, 01644, 06777, 07777, 0111};
    fs::create_directories(m_Source + "/modes");
    fs::create_directories(m_Source + "/a/deep");
    fs::create_directories(m_Source + "/b");
    int64_t time = 1700000000123456789;
    for (unsigned mode : modes) {
      if ((mode & 0400) == 0 && ::geteuid() != 0) continue;  // unreadable to its owner but root
      char name[4096];
      std::snprintf(name, sizeof name, "%s/modes/m%04o", m_Source.c_str(), mode);
      WriteFileBytes(name, "mode " + std::to_string(mode));
      ASSERT_EQ(::chmod(name, mode), 0);
      SetTime(name, time += 1111);
    }
    // Directories of odd modes (the sticky one as /tmp has it).
    fs::create_directories(m_Source + "/sticky");
    ASSERT_EQ(::chmod((m_Source + "/sticky").c_str(), 01777), 0);
    fs::create_directories(m_Source + "/setgid");
    ASSERT_EQ(::chmod((m_Source + "/setgid").c_str(), 02750), 0);
    // Hard links within a folder, across folders and levels, and a second group.
    WriteFileBytes(m_Source + "/a/one", "shared content");
    ASSERT_EQ(::chmod((m_Source + "/a/one").c_str(), 0640), 0);
    ASSERT_EQ(::link((m_Source + "/a/one").c_str(), (m_Source + "/a/one-again").c_str()), 0);
    ASSERT_EQ(::link((m_Source + "/a/one").c_str(), (m_Source + "/b/two").c_str()), 0);
    ASSERT_EQ(::link((m_Source + "/a/one").c_str(), (m_Source + "/a/deep/three").c_str()), 0);
    WriteFileBytes(m_Source + "/b/other", "another group");
    ASSERT_EQ(::link((m_Source + "/b/other").c_str(), (m_Source + "/other-link").c_str()), 0);
    SetTime(m_Source + "/a/one", time += 1111);
    SetTime(m_Source + "/b/other", time += 1111);
    // A symbolic link beside them, a FIFO and a socket (both made by any user).
    ASSERT_EQ(::symlink("a/one", (m_Source + "/symlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((m_Source + "/fifo").c_str(), 0620), 0);
    if (withSocket) {
      ASSERT_TRUE(MakeSocket(m_Source + "/sock"));
      SetTime(m_Source + "/sock", time += 1111);
    }
    for (const char* name : {"/symlink", "/fifo"}) SetTime(m_Source + name, time += 1111);
    // Names of any bytes but '/' and NUL: not UTF-8, a newline, spaces, a leading dash.
    for (const std::string& name : {std::string("caf\xe9"), std::string("two\nlines"),
                                    std::string(" spaced  name "), std::string("-dash")}) {
      WriteFileBytes(m_Source + "/modes/" + name, name);
      SetTime(m_Source + "/modes/" + name, time += 1111);
    }
    fs::create_directories(m_Source + "/empty");
    // A device, where this user may make one (it is restored only where the user may, below).
    const bool mayMakeDevices =
        ::mknod((m_Source + "/null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (mayMakeDevices) SetTime(m_Source + "/null-device", time += 1111);
    for (const char* dir : {"/a/deep", "/a", "/b", "/modes", "/sticky", "/setgid", "/empty"})
      SetTime(m_Source + dir, time += 1111);
  }

  std::string m_Db;
  std::string m_Source;
};

TEST_F(LosslessTest, EveryModeHardLinksAndSpecialFilesRoundTripExactly) {
  MakeOddTree(true);
  TToolRun run = Jxdb({"import", m_Db, m_Source});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find("4 hard links"), std::string::npos) << run.Out;
  EXPECT_EQ(Jxdb({"check", m_Db}).ExitCode, 0);
  // A hard link is stored once: its item names the file's first name.
  run = Jxdb({"get", m_Db, "b/two"});
  EXPECT_EQ(run.Out, "shared content");
  run = Jxdb({"ls", "--json", m_Db, "b/two"});
  EXPECT_NE(run.Out.find("\"type\": \"hardlink\""), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("\"target\": \"a/deep/three\""), std::string::npos) << run.Out;

  run = Jxdb({"export", m_Db, File("copy")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  ExpectSameTree(File("copy"));

  // Exported from a folder that holds a link but not its first name: the content is written
  // there, and the names inside the folder stay one file.
  run = Jxdb({"export", m_Db, File("part"), "--from", "a"});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  struct stat one, again, three;
  ASSERT_EQ(::lstat(File("part/one").c_str(), &one), 0);
  ASSERT_EQ(::lstat(File("part/one-again").c_str(), &again), 0);
  ASSERT_EQ(::lstat(File("part/deep/three").c_str(), &three), 0);
  EXPECT_EQ(one.st_ino, again.st_ino);
  EXPECT_EQ(one.st_ino, three.st_ino);
  EXPECT_EQ(ReadFileBytes(File("part/one")), "shared content");
}

// A shell pipeline in the test's directory, jxdb standing for the tool; its exit code (pipefail:
// the first stage that failed).
int Pipeline(const std::string& directory, const std::string& commands) {
  WriteFileBytes(directory + "/pipeline.sh", "set -o pipefail\njxdb() { '" +
                                                 std::string(JXDB_TOOL_PATH) + "' \"$@\"; }\n" +
                                                 commands + "\n");
  const int status = std::system(
      ("cd '" + directory + "' && bash pipeline.sh >pipeline.out 2>pipeline.err").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LosslessTest, TarStreamsRoundTripWithGnuTarBothWays) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
  MakeOddTree(false);  // a tar stream holds no sockets (see below)
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  const std::string dir = m_Dir.Path();
  // Out as a stream, extracted by GNU tar keeping permissions.
  fs::create_directories(File("from-jxdb"));
  ASSERT_EQ(Pipeline(dir, "jxdb export tree.jxdb - | tar -xpf - -C from-jxdb"), 0)
      << ReadFileBytes(File("pipeline.err"));
  ExpectSameTree(File("from-jxdb"));
  // What the export tells of a name (libarchive notes one that is not UTF-8) is escaped, as every
  // command prints names.
  EXPECT_EQ(ReadFileBytes(File("pipeline.err")).find("caf\xe9"), std::string::npos)
      << ReadFileBytes(File("pipeline.err"));
  // GNU tar's POSIX stream in, written back as a directory.
  ASSERT_EQ(Pipeline(dir, "tar --format=posix -C src -cf - . | jxdb import from-tar.jxdb -"), 0)
      << ReadFileBytes(File("pipeline.err"));
  EXPECT_EQ(Jxdb({"check", File("from-tar.jxdb")}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"export", File("from-tar.jxdb"), File("from-tar")}).ExitCode, 0);
  ExpectSameTree(File("from-tar"));
  // --into and --from with streams; a tar of a part is the part.
  ASSERT_EQ(Pipeline(dir, "jxdb export tree.jxdb - --from a | jxdb import part.jxdb - --into x/y"),
            0)
      << ReadFileBytes(File("pipeline.err"));
  EXPECT_EQ(Jxdb({"get", File("part.jxdb"), "x/y/deep/three"}).Out, "shared content");
  EXPECT_EQ(Jxdb({"get", File("part.jxdb"), "x/y/one-again"}).Out, "shared content");

  // A socket is named and makes the exit code 1; the rest of the stream is whole.
  ASSERT_TRUE(MakeSocket(m_Source + "/sock"));
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  EXPECT_EQ(Pipeline(dir, "jxdb export tree.jxdb - > with-socket.tar"), 1);
  EXPECT_NE(ReadFileBytes(File("pipeline.err")).find("socket sock"), std::string::npos);
  EXPECT_EQ(Pipeline(dir, "tar -tf with-socket.tar | grep -x 'a/one' >/dev/null"), 0);
  // An entry whose path climbs out with ".." is refused by name; the others are stored.
  EXPECT_EQ(Pipeline(dir,
                     "tar -P --transform 's,^a/,../,' -C src -cf - a/one modes/m0644 | "
                     "jxdb import climb.jxdb -"),
            1);
  EXPECT_NE(ReadFileBytes(File("pipeline.err")).find("skipped ../one"), std::string::npos);
  EXPECT_EQ(Jxdb({"ls", "-R", File("climb.jxdb")}).Out, "/\n└── modes/\n    └── m0644\n");
  // A stream cut inside a file's data: the file is named with what of it came, exit code 1.
  fs::create_directories(File("big"));
  WriteFileBytes(File("big/data"), std::string(100000, 'x'));
  EXPECT_EQ(Pipeline(dir,
                     "tar --format=posix -C big -cf big.tar . && "
                     "head -c 50000 big.tar | jxdb import cut.jxdb -"),
            1);
  EXPECT_NE(ReadFileBytes(File("pipeline.err")).find("cannot read ./data whole from the stream ("),
            std::string::npos)
      << ReadFileBytes(File("pipeline.err"));
  // A stream that is no tar is refused before anything is stored.
  EXPECT_EQ(Pipeline(dir, "echo 'not a tar' | jxdb import junk.jxdb -"), 2);
  EXPECT_NE(ReadFileBytes(File("pipeline.err")).find("cannot read a tar stream"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(File("junk.jxdb")));
}

TEST_F(LosslessTest, ATextDumpThroughAPipeLoadsBackTheSameTree) {
  MakeOddTree(true);
  ASSERT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
  {
    // What no directory gives: a value of no file (mode 0), a content cut on import (its size
    // past what is stored), a folder without a mode or time, a value of every byte.
    TFolderTree tree(m_Db.c_str());
    tree.Put("made/by put", "xyz");
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    tree.Put("made/bytes", bytes + bytes);
    TFolderItemFields cut{1000, 1700000000000000007, TFolderTree::MODE_REGULAR | 0600,
                          TFolderTree::ITEM_KIND_VALUE};
    tree.Put("made/cut", std::string(64, 'c'), cut);
  }
  const std::string dir = m_Dir.Path();
  ASSERT_EQ(Pipeline(dir, "jxdb dump --text tree.jxdb | jxdb load copy.jxdb"), 0)
      << ReadFileBytes(File("pipeline.err"));
  EXPECT_NE(ReadFileBytes(File("pipeline.out")).find("4 hard links"), std::string::npos)
      << ReadFileBytes(File("pipeline.out"));
  EXPECT_EQ(Jxdb({"check", File("copy.jxdb")}).ExitCode, 0);
  // Everything the listing tells (sizes, stored lengths, modes, times, kinds, targets) is kept.
  EXPECT_EQ(Jxdb({"ls", "-R", "--json", File("copy.jxdb")}).Out,
            Jxdb({"ls", "-R", "--json", m_Db}).Out);
  EXPECT_EQ(Jxdb({"get", File("copy.jxdb"), "made/cut"}).Out, std::string(64, 'c'));

  // Exported, the copy is the source tree: contents, modes, times, links, special files.
  ASSERT_EQ(Jxdb({"rm", "-r", File("copy.jxdb"), "made"}).ExitCode, 0);
  const TToolRun run = Jxdb({"export", File("copy.jxdb"), File("copy")});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  ExpectSameTree(File("copy"));

  // The text is stable: the copy's dump is the original's, also written with -o and read from
  // a file.
  ASSERT_EQ(Jxdb({"dump", "--text", m_Db, "-o", File("tree.txt")}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"load", File("again.jxdb"), File("tree.txt")}).ExitCode, 0);
  const TToolRun again = Jxdb({"dump", "--text", File("again.jxdb")});
  EXPECT_EQ(again.ExitCode, 0);
  EXPECT_EQ(again.Out, ReadFileBytes(File("tree.txt")));
  EXPECT_EQ(again.Out, Jxdb({"dump", "--text", m_Db}).Out);
}

TEST_F(LosslessTest, ADeviceTheUserMayNotMakeIsRefusedByName) {
  fs::create_directories(m_Source);
  WriteFileBytes(m_Source + "/plain", "plain");
  {
    // A device item as an import on a machine that had one writes it.
    TFolderTree tree(m_Db.c_str());
    TFolderItemFields fields{0, 1700000000000000000, TFolderTree::MODE_BLOCK_DEVICE | 0660,
                             TFolderTree::ITEM_KIND_SPECIAL};
    tree.Put("disk", "8,0", fields);
    fields.Mode = TFolderTree::MODE_CHAR_DEVICE | 0600;
    tree.Put("bad-number", "eight", fields);
  }
  const TToolRun run = Jxdb({"export", m_Db, File("copy")});
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_NE(run.Err.find("copy/bad-number"), std::string::npos) << run.Err;
  struct stat info;
  if (::geteuid() == 0) {
    ASSERT_EQ(::lstat(File("copy/disk").c_str(), &info), 0);
    EXPECT_TRUE(S_ISBLK(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(8, 0));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
  } else {
    EXPECT_NE(run.Err.find("cannot make the blockdev " + File("copy/disk")), std::string::npos)
        << run.Err;
  }
}

TEST_F(LosslessTest, ModesOfFilesWrittenBeforeTypeBitsWereStoredStillRead) {
  // Older files hold the permission bits alone, and 0 for a value that is no file's.
  {
    TFolderTree tree(m_Db.c_str());
    TFolderItemFields fields{3, 1700000000000000000, 04750, TFolderTree::ITEM_KIND_VALUE};
    tree.Put("old-setuid", "abc", fields);
    tree.Put("put-value", "xyz");  // Mode 0: a value, no file
  }
  ASSERT_EQ(Jxdb({"export", m_Db, File("copy")}).ExitCode, 0);
  struct stat info;
  ASSERT_EQ(::lstat(File("copy/old-setuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 04750u);
  ASSERT_EQ(::lstat(File("copy/put-value").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(LosslessTest, AFileThatChangesAsItIsReadIsReportedByNameWithExitCodeOne) {
  fs::create_directories(m_Source);
  WriteFileBytes(m_Source + "/steady", "steady");
  const std::string growing = m_Source + "/growing";
  WriteFileBytes(growing, std::string(8 << 20, 'g'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
    while (fd >= 0 && !stop)
      if (::write(fd, "more bytes\n", 11) != 11) break;
    if (fd >= 0) ::close(fd);
  });
  // Whether the writer's appends fall inside the read is up to the scheduler (on two busy
  // cores a read of a few milliseconds may see none): an import that saw no change is clean,
  // one that saw it reports it, and one of a few tries sees it.
  bool reported = false;
  for (int attempt = 0; attempt < 20 && !reported; ++attempt) {
    const std::string db = File("changing" + std::to_string(attempt) + ".jxdb");
    const TToolRun run = Jxdb({"import", db, m_Source});
    reported = run.ExitCode == 1;
    if (!reported) {
      EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
      continue;
    }
    EXPECT_NE(run.Err.find(growing + ": the file changed as it was read"), std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Err.find("steady"), std::string::npos) << run.Err;
    EXPECT_NE(run.Out.find("1 files changed as they were read"), std::string::npos) << run.Out;
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(reported) << "no import saw the file change in 20 tries";
  // Once it stands still, a second import is clean.
  EXPECT_EQ(Jxdb({"import", m_Db, m_Source}).ExitCode, 0);
}

TEST_F(LosslessTest, TheDatabaseItsLogAndADatabaseAWriterHoldsAreNeverImported) {
  fs::create_directories(m_Source);
  WriteFileBytes(m_Source + "/keep", "keep");
  const std::string inside = m_Source + "/inside.jxdb";
  // A database a writer holds open in the tree, with a log beside it.
  TFolderTree other(File("src/held.jxdb").c_str());
  other.Put("x", "y");
  WriteFileBytes(File("src/held.jxdb-log"), "not a real log");
  // The database being written lies in the tree too, with a log of its own name.
  ASSERT_EQ(Jxdb({"import", inside, m_Source}).ExitCode, 0);
  WriteFileBytes(inside + "-log", "a log");
  const TToolRun run = Jxdb({"import", inside, m_Source});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  const TToolRun list = Jxdb({"ls", inside});
  EXPECT_EQ(list.Out, "keep\n") << list.Out;
  for (const char* skipped : {"inside.jxdb", "inside.jxdb-log", "held.jxdb", "held.jxdb-log"})
    EXPECT_NE(run.Err.find(m_Source + "/" + skipped + ":"), std::string::npos) << skipped << "\n"
                                                                               << run.Err;
}

}  // namespace
}  // namespace jxdb::test
