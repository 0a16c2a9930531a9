// Large and sparse files: import and export move contents in pieces, so that memory does not
// grow with a file's size, and a sparse file is read by its data ranges and comes back sparse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ToolFixture.h"

namespace jxdb::test {
namespace {

// Runs jxdb in directory with its output discarded (its input the file input there, when given);
// the exit code and the child's peak resident memory in KiB (wait4 reports it for that child
// alone).
struct TMeasuredRun {
  int ExitCode = -1;
  long MaxResidentKiB = 0;
};

TMeasuredRun RunMeasured(const std::vector<std::string>& args, const std::string& directory,
                         const std::string& input = "") {
  std::vector<std::string> argv{JXDB_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  TMeasuredRun result;
  // fork, not posix_spawn: a child that shares the test's memory until it execs (vfork, as
  // posix_spawn does) counts the test's peak; a forked one counts what the test holds at the
  // time, which is little.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(directory.c_str()) != 0)
      ::_exit(127);
    const int in = input.empty() ? 0 : ::open(input.c_str(), O_RDONLY);
    if (in < 0 || (in != 0 && ::dup2(in, 0) < 0)) ::_exit(127);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
    result.MaxResidentKiB = usage.ru_maxrss;
  }
  return result;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class LargeFileTest : public TToolTest {};

TEST_F(LargeFileTest, ASparseFileIsReadByItsDataInBoundedMemoryAndComesBackSparse) {
  // 256 MiB of apparent size, a few islands of data: at the start, across the boundary of two
  // pieces of the store's writes (1 MiB), one of 70 KiB in the middle, and at the very end.
  constexpr uint64_t SIZE = 256ull << 20;
  const std::string source = File("src/sparse");
  ASSERT_EQ(::mkdir(File("src").c_str(), 0755), 0);
  struct TIsland {
    uint64_t At;
    std::string Bytes;
  };
  const std::vector<TIsland> islands = {{0, "beginning!"},
                                        {(1u << 20) - 3, "across"},
                                        {(100ull << 20) + 12345, RandomBytes(70 * 1024, 1)},
                                        {SIZE - 5, "final"}};
  for (const TIsland& island : islands) WriteAt(source, island.At, island.Bytes);
  struct stat info;
  ASSERT_EQ(::stat(source.c_str(), &info), 0);
  ASSERT_EQ(static_cast<uint64_t>(info.st_size), SIZE);

  // The tool's own memory (its runtime, a sanitizer's) from an import of nothing.
  ASSERT_EQ(::mkdir(File("nothing").c_str(), 0755), 0);
  const TMeasuredRun baseline = RunMeasured({"import", "empty.jxdb", "nothing"}, m_Dir.Path());
  ASSERT_EQ(baseline.ExitCode, 0);
  const TMeasuredRun import = RunMeasured({"import", "tree.jxdb", "src"}, m_Dir.Path());
  ASSERT_EQ(import.ExitCode, 0);
  // Held in one copy (a file and a buffer, or the database's view) it would take 256 MiB more; in
  // pieces it takes a few.
  EXPECT_LT(import.MaxResidentKiB, baseline.MaxResidentKiB + 32 * 1024)
      << "KiB at the peak of the import, " << baseline.MaxResidentKiB << " for an empty one";
  EXPECT_EQ(Jxdb({"check", File("tree.jxdb")}).ExitCode, 0);

  const TMeasuredRun exported = RunMeasured({"export", "tree.jxdb", "copy"}, m_Dir.Path());
  ASSERT_EQ(exported.ExitCode, 0);
  const std::string copy = File("copy/sparse");
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), SIZE);
  // Sparse again: the blocks it takes are those of its data, not of its length.
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 8ull << 20);
  const int fd = ::open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const TIsland& island : islands) {
    std::string read(island.Bytes.size(), '\0');
    ASSERT_EQ(::pread(fd, read.data(), read.size(), static_cast<off_t>(island.At)),
              static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, island.Bytes) << "at " << island.At;
  }
  // And zeros between them.
  std::string between(4096, 'x');
  ASSERT_EQ(::pread(fd, between.data(), between.size(), 50 << 20), 4096);
  EXPECT_EQ(between, std::string(4096, '\0'));
  ::close(fd);
}

// A sparse entry of a tar stream is stored by its data blocks: its holes are neither written
// into the database's view nor held in memory, and it comes back the same, sparse.
TEST_F(LargeFileTest, ASparseEntryOfATarStreamIsStoredByItsData) {
  constexpr uint64_t MIB = 1u << 20;
  ASSERT_EQ(::mkdir(File("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(File("nothing").c_str(), 0755), 0);
  WriteAt(File("src/sparse"), 0, "beginning!");
  WriteAt(File("src/sparse"), MIB - 3, "across");  // across two of the store's pieces
  WriteAt(File("src/sparse"), 150 * MIB, "the end of a long hole");
  const std::string tar = "cd '" + m_Dir.Path() + "' && tar -S --format=posix -C ";
  ASSERT_EQ(
      std::system((tar + "src -cf sparse.tar . && " + tar + "nothing -cf nothing.tar .").c_str()),
      0);
  const TMeasuredRun baseline =
      RunMeasured({"import", "empty.jxdb", "-"}, m_Dir.Path(), File("nothing.tar"));
  ASSERT_EQ(baseline.ExitCode, 0);
  const TMeasuredRun import =
      RunMeasured({"import", "tree.jxdb", "-"}, m_Dir.Path(), File("sparse.tar"));
  ASSERT_EQ(import.ExitCode, 0);
  // The holes written as zeros would touch 150 MiB of the view.
  EXPECT_LT(import.MaxResidentKiB, baseline.MaxResidentKiB + 32 * 1024)
      << "KiB at the peak of the import, " << baseline.MaxResidentKiB << " for an empty one";
  EXPECT_EQ(Jxdb({"check", File("tree.jxdb")}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"export", File("tree.jxdb"), File("copy")}).ExitCode, 0);
  EXPECT_TRUE(ReadFileBytes(File("copy/sparse")) == ReadFileBytes(File("src/sparse")));
  struct stat info;
  ASSERT_EQ(::stat(File("copy/sparse").c_str(), &info), 0);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 8 * MIB);
}

TEST_F(LargeFileTest, ALargeDenseFileComesBackWholeAndIsCutAtMaxContent) {
  // Past the size read in one piece, and not a multiple of it.
  const std::string content = RandomBytes((3u << 20) + 17, 2);
  ASSERT_EQ(::mkdir(File("src").c_str(), 0755), 0);
  WriteFileBytes(File("src/dense"), content);
  ASSERT_EQ(Jxdb({"import", File("tree.jxdb"), File("src")}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", File("tree.jxdb"), "dense"}).Out, content);
  ASSERT_EQ(Jxdb({"export", File("tree.jxdb"), File("copy")}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(File("copy/dense")), content);

  // Cut in pieces too: the first bytes stored, the cut reported.
  const TToolRun cut = Jxdb({"import", File("cut.jxdb"), File("src"), "--max-content", "2000000"});
  EXPECT_EQ(cut.ExitCode, 1);
  EXPECT_EQ(Jxdb({"get", File("cut.jxdb"), "dense"}).Out, content.substr(0, 2000000));
  // Imported again after a change, the item is replaced.
  const std::string changed = RandomBytes((2u << 20) + 5, 3);
  WriteFileBytes(File("src/dense"), changed);
  ASSERT_EQ(Jxdb({"import", File("tree.jxdb"), File("src"), "--update"}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", File("tree.jxdb"), "dense"}).Out, changed);
  EXPECT_EQ(Jxdb({"ls", File("tree.jxdb")}).Out, "dense\n");
  EXPECT_EQ(Jxdb({"check", File("tree.jxdb")}).ExitCode, 0);
}

TEST_F(LargeFileTest, ListingAndGettingALargeItemDoNotCopyItsValue) {
  // 64 MiB of random bytes, written a MiB at a time so that the test itself stays small.
  constexpr unsigned MIB = 1u << 20;
  ASSERT_EQ(::mkdir(File("src").c_str(), 0755), 0);
  for (unsigned i = 0; i < 64; ++i)
    WriteAt(File("src/dense"), uint64_t{i} * MIB, RandomBytes(MIB, 100 + i));
  ASSERT_EQ(Jxdb({"import", File("tree.jxdb"), File("src")}).ExitCode, 0);
  ASSERT_EQ(::mkdir(File("nothing").c_str(), 0755), 0);
  ASSERT_EQ(Jxdb({"import", File("empty.jxdb"), File("nothing")}).ExitCode, 0);
  const TMeasuredRun baseline = RunMeasured({"ls", "-l", "empty.jxdb"}, m_Dir.Path());
  ASSERT_EQ(baseline.ExitCode, 0);
  // The listing tells the stored length without reading the value: a copy would take 64 MiB.
  const TMeasuredRun listed = RunMeasured({"ls", "-l", "tree.jxdb"}, m_Dir.Path());
  ASSERT_EQ(listed.ExitCode, 0);
  EXPECT_LT(listed.MaxResidentKiB, baseline.MaxResidentKiB + 16 * 1024)
      << "KiB at the peak of ls -l, " << baseline.MaxResidentKiB << " for an empty tree";
  // get writes from the database's view (its 64 MiB of pages); a copy would take 64 MiB more.
  const TMeasuredRun got = RunMeasured({"get", "tree.jxdb", "dense"}, m_Dir.Path());
  ASSERT_EQ(got.ExitCode, 0);
  EXPECT_LT(got.MaxResidentKiB, baseline.MaxResidentKiB + (64 + 24) * 1024)
      << "KiB at the peak of get, " << baseline.MaxResidentKiB << " for an empty tree";
  EXPECT_TRUE(Jxdb({"get", File("tree.jxdb"), "dense"}).Out == ReadFileBytes(File("src/dense")));
}

TEST_F(LargeFileTest, ATextDumpAndItsLoadMoveALargeFileInPiecesAlsoThroughAPipe) {
  // 48 MiB of random bytes (64 MiB of base64 text), written a MiB at a time so that the test
  // itself stays small while the tool is measured.
  constexpr unsigned MIB = 1u << 20;
  ASSERT_EQ(::mkdir(File("src").c_str(), 0755), 0);
  for (unsigned i = 0; i < 48; ++i)
    WriteAt(File("src/dense"), uint64_t{i} * MIB, RandomBytes(MIB, i));
  ASSERT_EQ(Jxdb({"import", File("tree.jxdb"), File("src")}).ExitCode, 0);
  ASSERT_EQ(::mkdir(File("nothing").c_str(), 0755), 0);
  ASSERT_EQ(Jxdb({"import", File("empty.jxdb"), File("nothing")}).ExitCode, 0);

  // The tool's own memory from the dump of an empty tree, and from its load.
  const TMeasuredRun baseline =
      RunMeasured({"dump", "--text", "empty.jxdb", "-o", "empty.txt"}, m_Dir.Path());
  ASSERT_EQ(baseline.ExitCode, 0);
  const TMeasuredRun dump =
      RunMeasured({"dump", "--text", "tree.jxdb", "-o", "tree.txt"}, m_Dir.Path());
  ASSERT_EQ(dump.ExitCode, 0);
  struct stat info;
  ASSERT_EQ(::stat(File("tree.txt").c_str(), &info), 0);
  EXPECT_GT(static_cast<uint64_t>(info.st_size), 64ull * MIB);
  // The dump reads the database's view (the file's 48 MiB) and writes the text a MiB at a
  // time: the text held whole would take 64 MiB more.
  EXPECT_LT(dump.MaxResidentKiB, baseline.MaxResidentKiB + (48 + 24) * 1024)
      << "KiB at the peak of the dump, " << baseline.MaxResidentKiB << " for an empty tree";
  const TMeasuredRun loadBaseline = RunMeasured({"load", "empty2.jxdb", "empty.txt"}, m_Dir.Path());
  ASSERT_EQ(loadBaseline.ExitCode, 0);
  const TMeasuredRun load = RunMeasured({"load", "copy.jxdb", "tree.txt"}, m_Dir.Path());
  ASSERT_EQ(load.ExitCode, 0);
  // The value's pages stay in the view until its commit, as on import; the text is read a line
  // at a time.
  EXPECT_LT(load.MaxResidentKiB, loadBaseline.MaxResidentKiB + (48 + 24) * 1024)
      << "KiB at the peak of the load, " << loadBaseline.MaxResidentKiB << " for an empty tree";

  // Through a pipe, with a sparse file's long hole too, and back out: the same bytes.
  WriteAt(File("src/sparse"), 200ull * MIB, "the end of a long hole");
  ASSERT_EQ(Jxdb({"import", File("tree.jxdb"), File("src")}).ExitCode, 0);
  const std::string script = "set -o pipefail; cd '" + m_Dir.Path() + "' && '" + JXDB_TOOL_PATH +
                             "' dump --text tree.jxdb | '" + JXDB_TOOL_PATH +
                             "' load -q piped.jxdb";
  ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  ASSERT_EQ(Jxdb({"export", File("copy.jxdb"), File("copy")}).ExitCode, 0);
  ASSERT_EQ(Jxdb({"export", File("piped.jxdb"), File("piped")}).ExitCode, 0);
  const std::string dense = ReadFileBytes(File("src/dense"));
  EXPECT_TRUE(ReadFileBytes(File("copy/dense")) == dense);
  EXPECT_TRUE(ReadFileBytes(File("piped/dense")) == dense);
  EXPECT_TRUE(ReadFileBytes(File("piped/sparse")) == ReadFileBytes(File("src/sparse")));
  // The hole came back as a hole.
  ASSERT_EQ(::stat(File("piped/sparse").c_str(), &info), 0);
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 8ull * MIB);
}

}  // namespace
}  // namespace jxdb::test
