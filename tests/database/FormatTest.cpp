#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "jxdb/database/Database.h"
#include "support/DatabaseInternals.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

using test::FileLength;
using test::ReadFileBytes;

void PutLe(std::string& bytes, size_t at, unsigned long value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The image of a new file, built from the byte offsets of the format alone.
std::string NewFileImage(const char* name, unsigned fileSize, unsigned holeClass, bool closed) {
  std::string image(fileSize, '\0');
  std::memcpy(&image[0], "JxDataBase1", 11);
  std::memcpy(&image[16], name, std::strlen(name));
  PutLe(image, 48, fileSize, 4);             // FileSize
  PutLe(image, 52, 284, 4);                  // HeaderSize
  PutLe(image, 56, closed ? 1 : 0, 4);       // ClosedMark
  PutLe(image, 60, 284, 4);                  // LastItem
  PutLe(image, 72 + 4 * holeClass, 284, 4);  // HoleSlots[holeClass]
  PutLe(image, 284 + 0, 0xFFFF, 2);          // Type: hole
  PutLe(image, 284 + 2, fileSize - 284, 4);  // AllocatedSize
  PutLe(image, 284 + 6, fileSize - 284, 4);  // RealSize
  return image;
}

struct TNewFileCase {
  unsigned GrowSize;
  unsigned FileSize;
  unsigned HoleClass;
};

class NewFileTest : public test::TTempDirTest,
                    public ::testing::WithParamInterface<TNewFileCase> {};

// A new file is the header and one hole covering the rest, and every other byte is zero, so the
// same call writes the same file everywhere. Closing it for writing sets ClosedMark and nothing
// else.
TEST_P(NewFileTest, IsTheHeaderAndOneHoleByteForByte) {
  const TNewFileCase& c = GetParam();
  const std::string path = File("new.jxdb");
  {
    TDatabase db(path.c_str(), "Inventory", OPEN_WRITE, c.GrowSize);
    EXPECT_TRUE(db.IsNewlyCreated());
    EXPECT_FALSE(db.ReadOnly());
    ASSERT_EQ(db.GetMappedSize(), c.FileSize);
    EXPECT_EQ(FileLength(path), static_cast<long long>(c.FileSize));
    const std::string expected = NewFileImage("Inventory", c.FileSize, c.HoleClass, false);
    // Compare the header and the hole header first, for a readable report.
    EXPECT_EQ(std::string(db.GetViewStart(), 284 + 28), expected.substr(0, 284 + 28));
    EXPECT_TRUE(std::string(db.GetViewStart(), c.FileSize) == expected)
        << "bytes behind the hole header";
    EXPECT_EQ(db.GetType(284), TYPE_HOLE);
  }
  EXPECT_EQ(ReadFileBytes(path), NewFileImage("Inventory", c.FileSize, c.HoleClass, true));
}

INSTANTIATE_TEST_SUITE_P(GrowthSteps, NewFileTest,
                         ::testing::Values(TNewFileCase{4096, 4096, 11},  // hole 3812
                                           TNewFileCase{5000, 8192, 13},  // hole 7908
                                           TNewFileCase{1, 4096, 11}, TNewFileCase{4097, 8192, 13},
                                           TNewFileCase{65536, 65536, 19},   // hole 65252
                                           TNewFileCase{65537, 69632, 20}),  // hole 69348
                         [](const auto& info) {
                           return "Step" + std::to_string(info.param.GrowSize);
                         });

class FormatTest : public test::TTempDirTest {};

TEST_F(FormatTest, GrowthStepIsRoundedUpToWholePagesAndZeroStaysZero) {
  const std::string path = File("steps.jxdb");
  TDatabase(path.c_str(), "Steps", OPEN_WRITE, 4096).Close();
  const struct {
    unsigned Given, Kept;
  } cases[] = {{0, 0},
               {1, 4096},
               {4095, 4096},
               {4096, 4096},
               {4097, 8192},
               {5000, 8192},
               {0xFFFFF000u, 0xFFFFF000u},
               // The step of a file whose offsets are 32-bit stops at the last whole page.
               {0xFFFFFFFFu, 0xFFFFF000u}};
  for (const auto& c : cases) {
    TDatabase db(path.c_str(), "Steps", OPEN_WRITE, c.Given);
    EXPECT_EQ(TDatabaseInternals::GetGrowSize(db), c.Kept) << "step " << c.Given;
  }
}

TEST_F(FormatTest, HoleSizeClassesFollowTheBoundTable) {
  TDatabase db(File("classes.jxdb").c_str(), "Classes", OPEN_WRITE, 4096);
  const unsigned bounds[] = {64,   96,   128,  192,  256,   384,   512,   768,   1024,  1536, 2048,
                             3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65535};
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(TDatabaseInternals::GetHoleSlotIndex(db, bounds[i]), i) << bounds[i];
    EXPECT_EQ(TDatabaseInternals::GetHoleSlotIndex(db, bounds[i + 1] - 1), i) << bounds[i + 1] - 1;
  }
  // Class 20 takes everything else: below 64, and from 65535 (not 65536) on.
  for (unsigned size : {0u, 1u, 63u, 65535u, 65536u, 1u << 20, 0xFFFFFFFFu})
    EXPECT_EQ(TDatabaseInternals::GetHoleSlotIndex(db, size), 20) << size;
}

TEST(BaseRecord, OverlaysTheItemHeaderBytes) {
  unsigned char bytes[28];
  std::memset(bytes, 0xEE, sizeof bytes);
  TBaseRecord* record = new (bytes) TBaseRecord();
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
  record->SetType(TYPE_TYPE_TABLE);
  record->SetRealSize(0x01020304);
  record->SetBaseSize(1148);
  const unsigned char expected[28] = {0xFE, 0xFF, 0, 0, 0, 0, 4, 3, 2, 1, 0x7C, 0x04};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
  EXPECT_EQ(record->GetType(), -2);
  EXPECT_EQ(record->GetRealSize(), 0x01020304u);

  TBaseRecord copy;
  copy = *record;
  EXPECT_EQ(std::memcmp(&copy, bytes, sizeof bytes), 0);
  bytes[16] = 0x2C;  // Next
  bytes[17] = 0x01;
  EXPECT_EQ(record->GetNext(), 300u);
}

}  // namespace
}  // namespace jxdb
