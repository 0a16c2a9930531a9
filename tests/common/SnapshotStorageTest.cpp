// The system storage's parts of readers' snapshots: the copy view (MapCopy, SealCopy) and the
// claims (Claim, Unclaim, IsClaimed), against a second storage of the same file as the writer.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jxdb/common/Journal.h"
#include "jxdb/common/Storage.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

constexpr uint64_t PAGE = journal::LOG_PAGE_SIZE;

// Bytes that differ from page to page and from zero.
std::string Pattern(uint64_t size, char salt) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(1 + (i * 7 + salt) % 251);
  return bytes;
}

std::unique_ptr<TStorage> OpenStorage(const std::string& path, bool write) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  EXPECT_TRUE(storage->Open(TFileName(path.c_str()), write, false, reason)) << reason;
  return storage;
}

class SnapshotStorageTest : public test::TTempDirTest {
 protected:
  std::string Path() const { return File("copy.bin"); }
};

struct TCopyCase {
  const char* Name;
  uint64_t FileLength;
  uint64_t Length;     // of the copy
  uint64_t FileBytes;  // of the file in it
};

// Lengths off and on the 64 KiB granule of Windows' views and the pages.
const TCopyCase COPY_CASES[] = {
    {"WholeFile", 200000, 200000, 200000},
    {"ZerosBehindTheFile", 200000, 300000, 200000},
    {"ZerosBehindInTheLastPage", 200000, 200500, 200000},
    {"FileCutInsideAPage", 200000, 200000, 150001},
    {"FileCutAndZerosBehind", 200000, 260000, 131072},
    {"ShorterThanTheFile", 200000, 100001, 200000},
    {"FileBytesPastTheFile", 200000, 250000, 400000},
    {"GranuleExactFile", 131072, 196608, 131072},
    {"SmallFile", 5000, 5000, 5000},
    {"SmallFileGrown", 5000, 70000, 5000},
    {"NoFileBytes", 200000, 9000, 0},
};

class CopyViewTest : public SnapshotStorageTest, public ::testing::WithParamInterface<TCopyCase> {};

// The copy holds the file's first bytes and zeros behind them; stores into it never reach the
// file and outlive the writer's changes of their pages; a page no one stored into shows what the
// writer wrote after the copy was mapped.
TEST_P(CopyViewTest, HoldsTheFilesBytesThenZerosAndKeepsItsStores) {
  const TCopyCase& c = GetParam();
  const std::string original = Pattern(c.FileLength, 3);
  test::WriteFileBytes(Path(), original);
  auto reader = OpenStorage(Path(), false);
  ASSERT_TRUE(reader->MapCopy(c.Length, c.FileBytes));
  ASSERT_EQ(reader->GetSize(), c.Length);
  const uint64_t fileBytes = std::min({c.FileBytes, c.FileLength, c.Length});
  std::string expected = original.substr(0, static_cast<size_t>(fileBytes));
  expected.resize(static_cast<size_t>(c.Length), '\0');
  ASSERT_TRUE(std::string(reader->GetStart(), static_cast<size_t>(c.Length)) == expected);

  // A store into the copy's second page (or its first, when it has one page).
  const uint64_t stored = c.Length > PAGE ? PAGE : 0;
  reader->GetStart()[stored + 10] = 'S';
  reader->SealCopy();
  EXPECT_TRUE(test::ReadFileBytes(Path()) == original);

  // The writer writes the file's first two pages (or all of it) through the journal's file calls.
  auto writer = OpenStorage(Path(), true);
  std::string reason;
  auto files = writer->OpenLog(TFileName(File("copy.bin-log").c_str()), true, true, reason);
  ASSERT_TRUE(files) << reason;
  const std::string written = Pattern(std::min(2 * PAGE, c.FileLength), 100);
  ASSERT_EQ(files->Write(journal::TCommitFiles::DATABASE, written.data(), written.size(), 0), 0);
  EXPECT_EQ(reader->GetStart()[stored + 10], 'S');
  EXPECT_EQ(reader->GetStart()[stored + 11], expected[static_cast<size_t>(stored + 11)]);
  // The first page, untouched, is the file's where it lies in a view of the file: on POSIX
  // every page of the file part does, on Windows every whole 64 KiB below the file's bytes, or
  // all of the copy when it ends in the file's last page without zeros over the file's bytes.
  const bool firstFromFile = stored != 0 && fileBytes >= 65536;
  if (firstFromFile) {
    EXPECT_TRUE(std::string(reader->GetStart(), 100) == written.substr(0, 100));
  }
  EXPECT_TRUE(test::ReadFileBytes(Path()).substr(written.size()) ==
              original.substr(written.size()));
  // Mapped again, the copy reads the file as it is now.
  ASSERT_TRUE(reader->MapCopy(c.Length, c.FileBytes));
  std::string now = test::ReadFileBytes(Path()).substr(0, static_cast<size_t>(fileBytes));
  now.resize(static_cast<size_t>(c.Length), '\0');
  EXPECT_TRUE(std::string(reader->GetStart(), static_cast<size_t>(c.Length)) == now);
  files.reset();
  writer->Close();
  reader->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyViewTest, ::testing::ValuesIn(COPY_CASES),
                         [](const auto& info) { return std::string(info.param.Name); });

#ifdef _WIN32
// Sealed, every page of the copy is read-only, those of the file's views and the private ones.
TEST_F(SnapshotStorageTest, ASealedCopyIsReadOnly) {
  test::WriteFileBytes(Path(), Pattern(200000, 1));
  auto reader = OpenStorage(Path(), false);
  ASSERT_TRUE(reader->MapCopy(300000, 200000));
  reader->GetStart()[5] = 'x';
  reader->SealCopy();
  for (uint64_t offset = 0; offset < 300000; offset += PAGE) {
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(reader->GetStart() + offset, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY)) << "offset " << offset;
  }
  EXPECT_EQ(reader->GetStart()[5], 'x');
}
#endif

// Claims of one storage are seen by another of the same file, never by their holder, and go
// with Unclaim and with Close.
TEST_F(SnapshotStorageTest, ClaimsAreSeenByOtherHoldersOnly) {
  test::WriteFileBytes(Path(), Pattern(10000, 2));
  auto reader = OpenStorage(Path(), false);
  auto writer = OpenStorage(Path(), true);
  const uint64_t bank0 = CLAIM_OFFSET;
  const uint64_t bank1 = CLAIM_OFFSET + CLAIM_BANK_SIZE;
  if (!reader->Claim(bank0 + 5)) GTEST_SKIP() << "this file system keeps no claims";
  ASSERT_TRUE(reader->Claim(bank1 + 0));
  ASSERT_TRUE(reader->Claim(bank1 + 70000));
  struct TRange {
    uint64_t Offset, Length;
    bool Claimed;
  };
  const TRange ranges[] = {
      {bank0, 5, false},
      {bank0, 6, true},
      {bank0 + 5, 1, true},
      {bank0 + 6, CLAIM_BANK_SIZE - 6, false},
      {bank0, CLAIM_BANK_SIZE, true},
      {bank1, 1, true},
      {bank1 + 1, 69999, false},
      {bank1 + 1, 70000, true},
      {bank1 + 70001, CLAIM_BANK_SIZE - 70001, false},
      {bank1, CLAIM_BANK_SIZE, true},
  };
  for (const TRange& range : ranges) {
    EXPECT_EQ(writer->IsClaimed(range.Offset, range.Length), range.Claimed)
        << range.Offset - CLAIM_OFFSET << " +" << range.Length;
    EXPECT_FALSE(reader->IsClaimed(range.Offset, range.Length)) << "its own claims";
  }
  // A writer's probes leave nothing behind: the reader claims again at once.
  ASSERT_TRUE(reader->Claim(bank0 + 6));
  EXPECT_TRUE(writer->IsClaimed(bank0 + 6, 1));
  reader->Unclaim(bank0 + 6);
  EXPECT_FALSE(writer->IsClaimed(bank0 + 6, 1));
  reader->Unclaim(bank0 + 5);
  EXPECT_FALSE(writer->IsClaimed(bank0, CLAIM_BANK_SIZE));
  EXPECT_TRUE(writer->IsClaimed(bank1, CLAIM_BANK_SIZE));
  reader->Close();
  EXPECT_FALSE(writer->IsClaimed(bank1, CLAIM_BANK_SIZE));
}

// A writer that probes the claims without pause never makes a reader's claim fail: a claim
// that meets a probe waits it out.
TEST_F(SnapshotStorageTest, AClaimNeverFailsUnderProbes) {
  test::WriteFileBytes(Path(), Pattern(10000, 4));
  auto reader = OpenStorage(Path(), false);
  auto writer = OpenStorage(Path(), true);
  if (!reader->Claim(CLAIM_OFFSET)) GTEST_SKIP() << "this file system keeps no claims";
  reader->Unclaim(CLAIM_OFFSET);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread prober([&] {
    while (!stop)
      if (writer->IsClaimed(CLAIM_OFFSET, CLAIM_BANK_SIZE)) ++seen;
  });
  // At least 2000 claims, and on until the prober has seen some (within a bound).
  int refused = 0;
  for (int i = 0; i < 2000 || (seen < 10 && i < 20000); ++i) {
    const uint64_t claim = CLAIM_OFFSET + static_cast<uint64_t>(i % 7);
    if (!reader->Claim(claim)) {
      ++refused;
      continue;
    }
    // Now and then held a while, so that the prober meets it even where threads take turns
    // (under valgrind).
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader->Unclaim(claim);
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(seen.load(), 0) << "the prober never saw a claim: the test proved nothing";
}

}  // namespace
}  // namespace jxdb
