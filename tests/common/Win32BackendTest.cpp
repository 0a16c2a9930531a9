// What the Win32 backend does differently from the POSIX one: wide file names, the ANSI code
// page, the runtime's _mbsicmp, a growth that fails in the mapping step, read-only flushing.
#ifdef _WIN32
#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/common/File.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/common/MemoryMappedFile.h"
#include "jxdb/common/String.h"
#include "support/Environment.h"
#include "support/Errors.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

constexpr unsigned MODE_READ_WRITE = 0x28;
constexpr unsigned MODE_READ_ONLY = 0x22;
constexpr unsigned MODE_CREATE = 0x10;

using test::MessageOf;

class Win32BackendTest : public test::TTempDirTest {};

// Cyrillic, Chinese and Hebrew: no ANSI code page holds all three, so the name survives only
// if it reaches the system wide.
TEST_F(Win32BackendTest, WideFileNamesReachTheSystemUnconverted) {
  const std::wstring dir = TString<wchar_t>(m_Dir.Path().c_str()).Str();
  const std::wstring wide = dir + L"\\\u0416\u4E2D\u05D0.bin";
  const TFileName name(wide.c_str());
  {
    TFile file(name, MODE_READ_WRITE | MODE_CREATE);
    TMemoryMappedFile mapping(file, true, 4096);
    mapping.GetStart()[0] = 'x';
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*.bin").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(found.cFileName, L"\u0416\u4E2D\u05D0.bin");
  EXPECT_FALSE(FindNextFileW(search, &found)) << "a second file appeared";
  FindClose(search);

  EXPECT_TRUE(TFile::Exist(name, 0));
  EXPECT_FALSE(TFile::Exist(TFileName(NarrowString(wide.c_str()).c_str()), 0));
  TFile again(name, MODE_READ_ONLY);
  EXPECT_EQ(again.GetSize(), 4096u);
}

TEST(Win32String, ConvertsWithTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are for code page 1252, this is " << GetACP();
  EXPECT_EQ(NarrowString(L"\u00C4rger \u20AC"), "\xC4rger \x80");
  // No best fit: what the code page lacks becomes '?' rather than a look-alike letter.
  EXPECT_EQ(NarrowString(L"\u0101\u4E2Dz"), "??z");
  EXPECT_EQ(WidenString("\xC4rger \x80"), L"\u00C4rger \u20AC");
  EXPECT_EQ(TString<wchar_t>(TString<char>(L"\u00E9t\u00E9").c_str()).Str(), L"\u00E9t\u00E9");
}

TEST(Win32MbCompare, FoldsLettersOfTheCodePageUnderItsLocale) {
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are for code page 1252, this is " << GetACP();
  test::TLocaleGuard locale(".1252");
  ASSERT_TRUE(locale.IsActive());
  EXPECT_EQ(MbsICompare("\xC4rger", "\xE4RGER"), 0);  // Ärger / äRGER
  EXPECT_EQ(MbsICompare("gr\xDC\xDF", "GR\xFC\xDF"), 0);
  EXPECT_LT(MbsICompare("\xE4", "\xF6"), 0);  // ä before ö
  EXPECT_GT(MbsICompare("\xD6", "\xC4x"), 0);
  EXPECT_LT(MbsICompare("\xC4", "\xE4x"), 0);  // a prefix comes first
}

// A view of 4 GiB does not fit into a 32-bit process: the file is first made that long (or the
// disk refuses), then the mapping fails, and the file must be cut back to its old length.
TEST_F(Win32BackendTest, GrowthThatCannotBeMappedLeavesTheFileAsItWas) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit process could map the grown file";
  const std::string path = File("big.bin");
  std::string original(8192, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 + 1);
  test::WriteFileBytes(path, original);

  TFile file(path.c_str(), MODE_READ_WRITE);
  TMemoryMappedFile mapping(file, true, 0);
  EXPECT_EQ(MessageOf([&] { mapping.SetFileSize((4ULL << 30) + 4096, true, false); }),
            MSG_FILE_ERROR);
  EXPECT_EQ(file.GetSize(), original.size());
  ASSERT_NE(mapping.GetStart(), nullptr) << "the old length is mapped again";
  EXPECT_EQ(std::string(mapping.GetStart(), original.size()), original);

  mapping.SetFileSize(16384, true, false);  // and an ordinary growth works afterwards
  EXPECT_EQ(test::FileLength(path), 16384);
  EXPECT_EQ(std::string(mapping.GetStart(), original.size()), original);
}

// A handle opened for reading cannot flush its buffers; the view is flushed all the same.
TEST_F(Win32BackendTest, AReadOnlyViewFlushes) {
  const std::string path = File("ro.bin");
  test::WriteFileBytes(path, std::string(5000, 'r'));
  TFile file(path.c_str(), MODE_READ_ONLY);
  TMemoryMappedFile mapping(file, true, 0);
  EXPECT_EQ(MessageOf([&] { mapping.FlushViews(); }), 0u);
}

}  // namespace
}  // namespace jxdb
#endif
