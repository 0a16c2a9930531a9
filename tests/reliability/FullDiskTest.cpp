// A database on a file system without room grows until it cannot: every call that needs more
// file raises 18023 (never SIGBUS: growth reserves the blocks before the view reaches them) and
// leaves the file as it was; the database works on in the room it has, and everything written
// before is intact after reopening. Two ways to run out of room: a small tmpfs (root only) and
// the process's file-size limit (anyone).
#include <gtest/gtest.h>

#include <cstdio>

#include "Budget.h"
#include "Workload.h"
#include "support/Environment.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

class FullDiskTest : public test::TTempDirTest {
 protected:
  // Runs a growing program on a database at path and checks that the disk did fill up.
  void RunUntilFull(const std::string& path, bool tree, uint64_t seed) {
    TRunConfig config;
    config.Tree = tree;
    config.FullDisk = true;
    config.LargeRecords = true;
    config.MaxRecords = 1000;
    const TProgram program = GenerateProgram(
        seed, BudgetFromEnv("JXDB_RELIABILITY_FULL_OPS", 1200, 1500, 20000), tree, true);
    TRunStats stats;
    size_t failedAt = 0;
    const std::string failure = RunProgram(path, config, program, &failedAt, &stats);
    ASSERT_EQ(failure, "") << "op " << failedAt << "\n"
                           << FormatProgram(
                                  TProgram(program.begin(), program.begin() + failedAt + 1));
    std::printf("[ figures  ] full disk, %s: %llu operations, %llu refused with 18023\n",
                tree ? "tree" : "store", static_cast<unsigned long long>(stats.Operations),
                static_cast<unsigned long long>(stats.DiskFull));
    // The program must really have filled the disk, and gone on working after it.
    EXPECT_GE(stats.DiskFull, 3u);
  }
};

TEST_F(FullDiskTest, ASmallTmpfsRefusesGrowthWith18023AndKeepsEverything) {
  test::TTmpfsMount tmpfs(File("tmpfs"), 384 * 1024);
  if (!tmpfs.IsMounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  RunUntilFull(tmpfs.Path() + "/store.db", false, 301);
  // A new file that does not fit either is refused, and none is left behind.
  const std::string other = tmpfs.Path() + "/other.db";
  try {
    TDatabase db(TFileName(other.c_str()), "other", OPEN_WRITE, 1 << 20);
    ADD_FAILURE() << "a file larger than the free room was created";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), MSG_FILE_ERROR) << e.what();
  }
  EXPECT_EQ(test::FileLength(other), -1);
  std::remove((tmpfs.Path() + "/store.db").c_str());
  RunUntilFull(tmpfs.Path() + "/tree.db", true, 302);
}

TEST_F(FullDiskTest, TheFileSizeLimitRefusesGrowthWith18023AndKeepsEverything) {
  test::TFileSizeLimit limit(320 * 1024);
  if (!limit.IsActive()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
  RunUntilFull(File("store.db"), false, 303);
  RunUntilFull(File("tree.db"), true, 304);
}

}  // namespace
}  // namespace jxdb::reliability
