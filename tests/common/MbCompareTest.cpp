#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jxdb/common/MbCompare.h"
#include "support/Environment.h"

namespace jxdb {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

struct TCompareCase {
  const char* Left;
  const char* Right;
  int Sign;  // of MbsICompare(Left, Right)
};

void ExpectSymmetric(const TCompareCase& c) {
  EXPECT_EQ(Sign(MbsICompare(c.Left, c.Right)), c.Sign)
      << '"' << c.Left << "\" vs \"" << c.Right << '"';
  EXPECT_EQ(Sign(MbsICompare(c.Right, c.Left)), -c.Sign)
      << '"' << c.Right << "\" vs \"" << c.Left << '"';
}

class AsciiCompareTest : public ::testing::TestWithParam<TCompareCase> {};

TEST_P(AsciiCompareTest, FoldsCaseAndOrdersLikeStrcmpOnLowerCase) {
  test::TLocaleGuard locale("C");
  ASSERT_TRUE(locale.IsActive());
  ExpectSymmetric(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiCompareTest,
    ::testing::Values(TCompareCase{"", "", 0}, TCompareCase{"Folder", "fOLDER", 0},
                      TCompareCase{"abc", "ABD", -1}, TCompareCase{"ab", "AB c", -1},
                      TCompareCase{"", "a", -1},
                      // Letters fold to lower case before ordering: '_' (0x5F) lies between
                      // the upper-case (0x41..) and lower-case (0x61..) letters.
                      TCompareCase{"_", "A", -1}, TCompareCase{"Z", "[", 1},
                      TCompareCase{"a1", "A2", -1}));

TEST(MbCompare, FoldsNonAsciiLettersUnderUtf8) {
  test::TLocaleGuard locale("C.UTF-8");
  if (!locale.IsActive()) GTEST_SKIP() << "locale C.UTF-8 is not installed";
  const TCompareCase cases[] = {
      {"\xC3\x84rger", "\xC3\xA4rger", 0},              // Ärger / ärger
      {"gr\xC3\x9C\xC3\x9F", "GR\xC3\xBC\xC3\x9F", 0},  // grÜß / GRüß
      {"Ordner \xC3\x84", "ordner \xC3\xA4", 0},        // the ASCII prefix, then a folded letter
      {"\xC3\xA4", "\xC3\xB6", -1},                     // ä before ö
      {"z", "\xC3\xA4", -1},                            // ASCII before Latin-1 letters
      {"\xC3\x84", "\xC3\xA4x", -1},                    // a prefix comes first
      {"\xC3\x84rger", "\xC3\xA4rgern", -1},
  };
  for (const TCompareCase& c : cases) ExpectSymmetric(c);
}

TEST(MbCompare, UndecodableBytesCompareAsTheyAre) {
  test::TLocaleGuard locale("C");
  ASSERT_TRUE(locale.IsActive());
#ifdef _WIN32
  // Under "C" the bytes of "Ä" and "ä" decode to nothing, so only equal bytes are equal.
  EXPECT_NE(MbsICompare("\xC3\x84rger", "\xC3\xA4rger"), 0);
  ExpectSymmetric({"\xC3\x84", "\xC3\xA4", -1});
#else
  // POSIX names are UTF-8 in every locale: "Ä" and "ä" fold to one letter also under "C".
  EXPECT_EQ(MbsICompare("\xC3\x84rger", "\xC3\xA4rger"), 0);
  ExpectSymmetric({"\xC3\x84", "\xC3\xA4", 0});
  // Latin-1 "Ä" and "ä" are no UTF-8: only equal bytes are equal, and ASCII around them folds.
  EXPECT_NE(MbsICompare("\xC4rger", "\xE4rger"), 0);
  EXPECT_EQ(MbsICompare("\xC4RGER", "\xC4rger"), 0);
  ExpectSymmetric({"\xC4", "\xE4", -1});
  ExpectSymmetric({"z", "\xC4", -1});
#endif
  EXPECT_EQ(MbsICompare("\xC3\x84RGER", "\xC3\x84rger"), 0);
#ifndef _WIN32  // Wine's runtime compares the bytes above 0x7F as signed chars under "C"
  ExpectSymmetric({"z", "\xC3\x84", -1});
#endif
}

// Names equal under MbsICompare share their hash (what a hash index relies on), whatever the
// length and wherever the letters that fold stand: in the first eight bytes, past them, or
// across the boundary where ASCII stops.
TEST(MbCompare, NamesThatCompareEqualHashAlike) {
  std::vector<std::pair<const char*, const char*>> pairs = {
      {"", ""},
      {"Folder", "fOLDER"},
      {"ABCDEFGH", "abcdefgh"},
      {"ABCDEFGHIJKLMNOPQ", "abcdefghijklmnopq"},
      {"share-Man-PAGES.d", "SHARE-man-pages.D"},
      {"@[`{", "@[`{"},  // the neighbours of the letters do not fold
  };
#ifndef _WIN32
  const std::vector<std::pair<const char*, const char*>> utf8 = {
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été / ÉTÉ
      {"abcdefgh\xC3\xA9", "ABCDEFGH\xC3\x89"},    // past eight ASCII bytes
      {"abcdefgk", "ABCDEFG\xE2\x84\xAA"},         // the Kelvin sign folds to k
      {"kabcdefghij",
       "\xE2\x84\xAA"
       "ABCDEFGHIJ"},  // ... also in front
      {"Ordner \xC3\x84 und mehr Text", "ORDNER \xC3\xA4 UND MEHR TEXT"},
      {"x\xFF\xFEy", "X\xFF\xFEY"},  // bytes that are no UTF-8
  };
  pairs.insert(pairs.end(), utf8.begin(), utf8.end());
#endif
  for (const auto& [left, right] : pairs) {
    ASSERT_EQ(MbsICompare(left, right), 0) << left << " / " << right;
    EXPECT_EQ(MbsIHash(left), MbsIHash(right)) << left << " / " << right;
  }
  // And names that differ hash apart: a constant or weak hash would collide here.
  std::set<uint32_t> hashes;
  for (int i = 0; i < 2000; ++i) hashes.insert(MbsIHash(("entry-" + std::to_string(i)).c_str()));
  EXPECT_GE(hashes.size(), 1990u);
}

}  // namespace
}  // namespace jxdb
