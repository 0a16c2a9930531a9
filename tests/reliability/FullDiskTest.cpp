// A database on a file system without room grows until it cannot: every call that needs more
// file raises 18023 (never SIGBUS: growth reserves the blocks before the view reaches them) and
// leaves the file as it was; the database works on in the room it has, and everything written
// before is intact after reopening. Three ways to run out of room: a small tmpfs and a small
// ext4 on a loop device (root only; the two provision growth differently), and the process's
// file-size limit (anyone).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/statvfs.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "Budget.h"
#include "Workload.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "support/Environment.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

// The free bytes of the file system that holds dir, and the bytes of its blocks that the file at
// path takes. Asked only on the mounts above, which exist on POSIX systems alone: 0 elsewhere.
uint64_t FreeBytes(const std::string& dir) {
#ifndef _WIN32
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) == 0) return uint64_t{fs.f_bavail} * fs.f_frsize;
#else
  (void)dir;
#endif
  return 0;
}
int64_t AllocatedBytes(const std::string& path) {
#ifndef _WIN32
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_blocks) * 512;
#else
  (void)path;
#endif
  return 0;
}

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

  // One growth past the free room of the file system that holds dir: refused at the growth with
  // 18023, the file as it was (length, bytes and blocks), and the database goes on in the room
  // it has; after reopening everything is there and the file checks clean.
  static void GrowPastTheFreeRoom(const std::string& dir) {
    const std::string path = dir + "/grow.db";
    constexpr unsigned KEPT = 40;
    const std::vector<char> value(1000, 'v');
    {
      TDatabase db(TFileName(path.c_str()), "grow", OPEN_WRITE, 64 << 10);
      const short type = db.RegisterType("value", 0);
      auto add = [&](unsigned length) {
        TRecordMaker maker(type, ITEM_HEADER_SIZE, nullptr);
        maker.AppendVarData(2, value.data(), static_cast<unsigned>(value.size()));
        std::vector<char> tail(length, 't');
        maker.AppendVarData(3, tail.data(), length);
        maker.AppendVarStop();
        return db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
      };
      for (unsigned i = 0; i < KEPT; ++i) add(100);
      db.Flush();

      const uint64_t free = FreeBytes(dir);
      ASSERT_GT(free, 0u);
      const long long length = test::FileLength(path);
      const int64_t blocks = AllocatedBytes(path);
      const std::string bytes = test::ReadFileBytes(path);
      try {
        add(static_cast<unsigned>(free + (1 << 20)));
        ADD_FAILURE() << "a record larger than the free room was added";
      } catch (const TException& e) {
        EXPECT_EQ(e.GetMessageId(), MSG_FILE_NOT_GROWN) << e.what();
      }
      EXPECT_EQ(test::FileLength(path), length);
      EXPECT_TRUE(test::ReadFileBytes(path) == bytes) << "the failed growth changed the file";
      // The blocks taken are given back, but for at most one block of the file system's own
      // index of them (ext4 keeps an extent tree as deep as it once grew).
      constexpr int64_t INDEX_BYTES = 4096;
      EXPECT_LE(AllocatedBytes(path) - blocks, INDEX_BYTES) << "blocks of the failed growth kept";
      EXPECT_LE(static_cast<int64_t>(free - FreeBytes(dir)), INDEX_BYTES)
          << "the failed growth kept room";

      // The room the file has still serves, and so does growth that fits.
      EXPECT_NE(add(100), 0u);
      EXPECT_NE(add(static_cast<unsigned>(std::min<uint64_t>(free / 2, 256 << 10))), 0u);
      EXPECT_TRUE(TDatabaseChecker(db).IsClean()) << FormatFindings(TDatabaseChecker(db).Run());
    }
    TDatabase again(TFileName(path.c_str()), "grow", OPEN_WRITE, 64 << 10);
    EXPECT_TRUE(TDatabaseChecker(again).IsClean()) << FormatFindings(TDatabaseChecker(again).Run());
    unsigned count = 0;
    TDatabase::TFinder finder(again, again.RegisterType("value", 0));
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) ++count;
    EXPECT_EQ(count, KEPT + 2);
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

TEST_F(FullDiskTest, ASmallTmpfsRefusesOneGrowthPastItsRoomAndKeepsTheFile) {
  test::TTmpfsMount tmpfs(File("tmpfs"), 2 << 20);
  if (!tmpfs.IsMounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  GrowPastTheFreeRoom(tmpfs.Path());
}

// ext4 reserves growth's blocks (unwritten extents) and takes the zeros after them: the same
// refusals at the growth, never a SIGBUS on a store into a grown page.
TEST_F(FullDiskTest, ASmallExt4RefusesGrowthWith18023AndKeepsEverything) {
  test::TExt4Mount ext4(File("ext4"), 8 << 20);
  if (!ext4.IsMounted()) GTEST_SKIP() << "mounting an ext4 image needs root, mkfs.ext4 and loop";
  GrowPastTheFreeRoom(ext4.Path());
  std::remove((ext4.Path() + "/grow.db").c_str());
  // Fill the room but for 384 KiB, so that the workloads fill the rest in as many steps as on
  // the tmpfs above.
  const uint64_t filler = FreeBytes(ext4.Path()) - (384 << 10);
  {
    std::FILE* f = std::fopen((ext4.Path() + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(64 << 10, 'f');
    for (uint64_t at = 0; at + block.size() <= filler; at += block.size())
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  RunUntilFull(ext4.Path() + "/store.db", false, 305);
  std::remove((ext4.Path() + "/store.db").c_str());
  RunUntilFull(ext4.Path() + "/tree.db", true, 306);
}

// A file system without fallocate (ramfs refuses it with EOPNOTSUPP): growth falls back to
// writing zeros, and the file grows, reads back and checks clean as anywhere else.
TEST_F(FullDiskTest, AFileSystemWithoutFallocateGrowsByZeros) {
  test::TRamfsMount ramfs(File("ramfs"));
  if (!ramfs.IsMounted()) GTEST_SKIP() << "mounting a ramfs needs root";
  const std::string path = ramfs.Path() + "/store.db";
  constexpr unsigned COUNT = 3000;
  std::vector<unsigned> offsets;
  {
    TDatabase db(TFileName(path.c_str()), "zeros", OPEN_WRITE, 4096);
    const short type = db.RegisterType("value", 0);
    for (unsigned i = 0; i < COUNT; ++i) {
      TRecordMaker maker(type, ITEM_HEADER_SIZE, nullptr);
      const std::string value = "value " + std::to_string(i);
      maker.AppendVarString(2, value.c_str());
      maker.AppendVarStop();
      offsets.push_back(db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr())));
    }
    EXPECT_GT(test::FileLength(path), 40 * 4096) << "the file grew in many steps";
  }
  TDatabase again(TFileName(path.c_str()), "zeros", OPEN_WRITE, 4096);
  EXPECT_TRUE(TDatabaseChecker(again).IsClean()) << FormatFindings(TDatabaseChecker(again).Run());
  for (unsigned i = 0; i < COUNT; i += 499) {
    unsigned length = 0;
    const char* data = static_cast<const char*>(again.GetVarData(offsets[i], 2, &length));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), "value " + std::to_string(i));
  }
}

TEST_F(FullDiskTest, TheFileSizeLimitRefusesGrowthWith18023AndKeepsEverything) {
  test::TFileSizeLimit limit(320 * 1024);
  if (!limit.IsActive()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
  RunUntilFull(File("store.db"), false, 303);
  RunUntilFull(File("tree.db"), true, 304);
}

}  // namespace
}  // namespace jxdb::reliability
