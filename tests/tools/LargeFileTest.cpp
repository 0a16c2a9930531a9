// Large and sparse files: import and export move contents in pieces, so that memory does not
// grow with a file's size, and a sparse file is read by its data ranges and comes back sparse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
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

// Runs jxdb in directory with its output discarded; the exit code and the child's peak
// resident memory in KiB (wait4 reports it for that child alone).
struct TMeasuredRun {
  int ExitCode = -1;
  long MaxResidentKiB = 0;
};

TMeasuredRun RunMeasured(const std::vector<std::string>& args, const std::string& directory) {
  std::vector<std::string> argv{JXDB_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  TMeasuredRun result;
  // posix_spawn, not fork: a forked child counts the test's own pages until it execs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (spawned == 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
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

}  // namespace
}  // namespace jxdb::test
