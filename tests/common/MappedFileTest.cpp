/*
 * Checks TFile and TMemoryMappedFile on real files in a temporary directory, comparing the view
 * with the length and bytes read back from disk. A mapping is built on an open TFile, which is
 * declared first and so is destroyed after it. The start address has to be fetched again after
 * SetFileSize, because growth may move the view. Refused growth is provoked by a read-only file, a
 * file-size limit or a small tmpfs, and must raise MSG_FILE_ERROR and leave the file as it was.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <filesystem>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/common/File.h"
#include "jxdb/common/MemoryMappedFile.h"
#include "support/Environment.h"
#include "support/Errors.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

using test::FileLength;
using test::ReadFileBytes;
using test::WriteFileBytes;

// The modes are bits joined with |. Read-write and read-only share the bit 0x20 and differ in 0x08
// and 0x02.
constexpr unsigned MODE_READ_WRITE = 0x28;
constexpr unsigned MODE_READ_ONLY = 0x22;
constexpr unsigned MODE_CREATE = 0x10;
constexpr unsigned MODE_NO_THROW = 0x40000;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // As 31 is odd, the bytes run through all 256 values before they repeat, so misplaced or cleared
  // stretches show up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

using test::MessageOf;

class FileTest : public test::TTempDirTest {};

TEST_F(FileTest, OpenModesCreateOpenAndFail) {
  const std::string path = File("f.bin");
  // Taken before the first open, so that the comparison further down finds a handle left open by
  // any of the cases, the failed opens included.
  const int openBefore = test::CountOpenFiles();

  // A missing file without the create bit: an exception, or a null handle with 0x40000.
  EXPECT_EQ(MessageOf([&] { TFile file(path.c_str(), MODE_READ_WRITE); }), MSG_FILE_ERROR);
  EXPECT_EQ(MessageOf([&] { TFile file(path.c_str(), MODE_READ_ONLY); }), MSG_FILE_ERROR);
  {
    TFile probe(path.c_str(), MODE_READ_WRITE | MODE_NO_THROW);
    // With the no-throw bit the caller has to look at the handle; the reason is kept in GetError.
    EXPECT_EQ(probe.GetHandle(), nullptr);
    EXPECT_FALSE(probe.GetError().empty());
  }
  EXPECT_FALSE(TFile::Exist(path.c_str(), 0));
  EXPECT_EQ(FileLength(path), -1);

  {
    TFile created(path.c_str(), MODE_READ_WRITE | MODE_CREATE);
    EXPECT_NE(created.GetHandle(), nullptr);
    EXPECT_TRUE(created.IsWritable());
    EXPECT_EQ(created.GetSize(), 0u);
  }
  EXPECT_TRUE(TFile::Exist(path.c_str(), 0));
  WriteFileBytes(path, Pattern(300));
  {
    TFile readOnly(path.c_str(), MODE_READ_ONLY);
    EXPECT_FALSE(readOnly.IsWritable());
    EXPECT_EQ(readOnly.GetSize(), 300u);
    // Opening an existing file with the create bit keeps its contents.
    TFile again(path.c_str(), MODE_READ_WRITE | MODE_CREATE);
    EXPECT_EQ(again.GetSize(), 300u);
  }
  EXPECT_EQ(test::CountOpenFiles(), openBefore);  // every destructor closed its file
  EXPECT_TRUE(TFile::Remove(path.c_str()));
  EXPECT_FALSE(TFile::Exist(path.c_str(), 0));
  // Removing a file that is already gone reports false and does not throw.
  EXPECT_FALSE(TFile::Remove(path.c_str()));
}

TEST_F(FileTest, SizeIsSixtyFourBits) {
  const std::string path = File("sparse.bin");
  // A size cut to 32 bits would lose 4 GiB and read as 1 GiB + 3, so the test would notice.
  const unsigned long long size = (5ULL << 30) + 3;  // 5 GiB + 3, held sparse
#ifdef _WIN32
  WriteFileBytes(path, "");
  std::error_code error;
  std::filesystem::resize_file(path, size, error);
  int truncated = error ? -1 : 0;
#else
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending by truncation writes no data, so the file takes hardly any disk space where sparse
  // files are supported.
  int truncated = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
#endif
  // Some file systems refuse such a length, which says nothing about TFile.
  if (truncated != 0) GTEST_SKIP() << "the file system holds no file of 5 GiB";
  TFile file(path.c_str(), MODE_READ_ONLY);
  EXPECT_EQ(file.GetSize(), size);
}

class MappedFileTest : public test::TTempDirTest {
 protected:
  // A new file of size bytes holding the pattern, opened read-write.
  std::unique_ptr<TFile> MakeFile(const std::string& path, size_t size) {
    WriteFileBytes(path, Pattern(size));
    return std::make_unique<TFile>(path.c_str(), MODE_READ_WRITE);
  }
};

TEST_F(MappedFileTest, SizeArgumentMakesTheFileThatLongWithZeros) {
  const std::string path = File("new.bin");
  TFile file(path.c_str(), MODE_READ_WRITE | MODE_CREATE);
  // The third argument sets the file's length at once; 0, as in the other tests, maps the file at
  // the length it has.
  TMemoryMappedFile mapping(file, true, 8192);
  ASSERT_NE(mapping.GetStart(), nullptr);
  EXPECT_EQ(mapping.GetSize(), 8192u);
  EXPECT_EQ(FileLength(path), 8192);
  EXPECT_EQ(std::string(mapping.GetStart(), 8192), std::string(8192, '\0'));
}

// The mapping is reached only through GetStart, which growth may change: a region reserved
// right behind the view leaves the kernel no room to grow it in place.
TEST_F(MappedFileTest, GrowthKeepsContentsZeroesTheNewBytesAndMayMoveTheView) {
  const std::string path = File("grow.bin");
  const std::string original = Pattern(4096);
  std::unique_ptr<TFile> file = MakeFile(path, original.size());
  TMemoryMappedFile mapping(*file, true, 0);
  char* before = mapping.GetStart();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(std::string(before, 4096), original);

  // The space behind the view is taken either by the blocker or by a mapping that was there.
  test::TViewBlocker blocker(before, 4096);

  // The second size is no multiple of the 4096-byte page (12388 = 3 * 4096 + 100), so the last
  // step also starts from a partly used page.
  for (size_t size : {size_t{3 * 4096}, size_t{3 * 4096 + 100}, size_t{20 * 4096}}) {
    mapping.SetFileSize(size, true, false);
    const char* start = mapping.GetStart();
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(mapping.GetSize(), size);
    EXPECT_EQ(FileLength(path), static_cast<long long>(size));
    EXPECT_EQ(std::string(start, 4096), original) << "grown to " << size;
    EXPECT_EQ(std::string(start + 4096, size - 4096), std::string(size - 4096, '\0'));
  }
  // The move is demanded only if the blocker really closed the space; otherwise the system is free
  // to grow the view in place.
  if (blocker.ForcesMove(20 * 4096)) {
    EXPECT_NE(mapping.GetStart(), before) << "the view could not have grown in place";
  }

  // Writes through the moved view reach the file.
  char* start = mapping.GetStart();
  // The four letters and their terminating zero are 5 bytes, so the write ends exactly at the end
  // of the file.
  std::memcpy(start + 20 * 4096 - 5, "tail", 5);
  // Pushes the view's changes out before the file is read back by other means.
  mapping.FlushViews();
  const std::string onDisk = ReadFileBytes(path);
  ASSERT_EQ(onDisk.size(), 20u * 4096);
  EXPECT_EQ(onDisk.substr(0, 4096), original);
  EXPECT_STREQ(onDisk.c_str() + 20 * 4096 - 5, "tail");
}

TEST_F(MappedFileTest, AnEmptyFileHasNoViewUntilItGrows) {
  const std::string path = File("empty.bin");
  TFile file(path.c_str(), MODE_READ_WRITE | MODE_CREATE);
  TMemoryMappedFile mapping(file, true, 0);
  // Nothing can be mapped from zero bytes, so a null start is the regular state here and not an
  // error.
  EXPECT_EQ(mapping.GetStart(), nullptr);
  EXPECT_EQ(mapping.GetSize(), 0u);
  mapping.SetFileSize(4096, true, false);
  ASSERT_NE(mapping.GetStart(), nullptr);
  // Touches the last byte, to show that the view is writable over its whole new length.
  mapping.GetStart()[4095] = 'x';
  EXPECT_EQ(FileLength(path), 4096);
}

TEST_F(MappedFileTest, AReadOnlyFileMapsButNeitherResizesNorGrows) {
  const std::string path = File("ro.bin");
  const std::string original = Pattern(5000);
  WriteFileBytes(path, original);
  TFile file(path.c_str(), MODE_READ_ONLY);
  // Asking for a size means resizing, which a read-only file refuses already in the constructor.
  EXPECT_EQ(MessageOf([&] { TMemoryMappedFile sized(file, true, 8192); }), MSG_FILE_ERROR);
  TMemoryMappedFile mapping(file, true, 0);
  ASSERT_NE(mapping.GetStart(), nullptr);
  EXPECT_EQ(std::string(mapping.GetStart(), 5000), original);
  EXPECT_EQ(MessageOf([&] { mapping.SetFileSize(8192, true, false); }), MSG_FILE_ERROR);
  EXPECT_EQ(ReadFileBytes(path), original);
}

// A growth the system refuses raises and leaves the file's length and bytes as they were, and
// the old view: where it was on POSIX, mapped again (perhaps elsewhere) on Windows.
void ExpectRefusedGrowthLeavesTheFile(const std::string& path, uint64_t newSize) {
  // Read before the mapping exists, so the later comparisons do not depend on the code under test.
  const std::string original = ReadFileBytes(path);
  TFile file(path.c_str(), MODE_READ_WRITE);
  TMemoryMappedFile mapping(file, true, 0);
  const char* before = mapping.GetStart();
  EXPECT_EQ(MessageOf([&] { mapping.SetFileSize(newSize, true, false); }), MSG_FILE_ERROR);
  EXPECT_EQ(FileLength(path), static_cast<long long>(original.size()));
  EXPECT_EQ(ReadFileBytes(path), original);
  ASSERT_NE(mapping.GetStart(), nullptr);
#ifndef _WIN32
  // Elsewhere than on Windows a refused growth must not even move the view, so pointers into it
  // stay valid.
  EXPECT_EQ(mapping.GetStart(), before);
#endif
  (void)before;
  EXPECT_EQ(mapping.GetSize(), original.size());
  // Reads through the view once more, to show that it is still mapped after the failure.
  EXPECT_EQ(std::string(mapping.GetStart(), original.size()), original);
}

TEST_F(MappedFileTest, GrowthBeyondTheFileSizeLimitFails) {
  const std::string path = File("limited.bin");
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit";
#endif
  WriteFileBytes(path, Pattern(4096));
  {
    // The limit lies between the present 4096 bytes and the 16384 asked for. It ends with this
    // block, before the second attempt.
    test::TFileSizeLimit limit(8192);
    ASSERT_TRUE(limit.IsActive());
    ExpectRefusedGrowthLeavesTheFile(path, 16384);
  }
  // With the limit gone, the same growth succeeds.
  TFile file(path.c_str(), MODE_READ_WRITE);
  TMemoryMappedFile mapping(file, true, 0);
  mapping.SetFileSize(16384, true, false);
  EXPECT_EQ(FileLength(path), 16384);
}

TEST_F(MappedFileTest, GrowthOnAFullFileSystemFails) {
  // 64 KiB hold the 8 KiB file but not the 1 MiB it is to grow to.
  test::TTmpfsMount tmpfs(File("tmpfs"), 64 * 1024);
  if (!tmpfs.IsMounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string path = tmpfs.Path() + "/full.bin";
  WriteFileBytes(path, Pattern(8192));
  // The helper closes its mapping and file before it returns, so nothing is open on the tmpfs when
  // the mount object is destroyed.
  ExpectRefusedGrowthLeavesTheFile(path, 1024 * 1024);
}

}  // namespace
}  // namespace jxdb
