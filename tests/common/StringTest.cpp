#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jxdb/common/Classic.h"
#include "jxdb/common/String.h"
#include "support/Environment.h"

namespace jxdb {
namespace {

using test::TLocaleGuard;

// "Ärger" as UTF-8 bytes and as a wide string.
const char UTF8_AERGER[] = "\xC3\x84rger";
const wchar_t WIDE_AERGER[] = L"\u00C4rger";

TEST(String, NarrowAndWideConversionsUnderTheCLocaleAreUtf8) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows converts with the ANSI code page, whatever the locale";
#endif
  TLocaleGuard locale("C");
  ASSERT_TRUE(locale.IsActive());
  EXPECT_STREQ(TString<char>(L"plain ASCII").c_str(), "plain ASCII");
  EXPECT_STREQ(TString<wchar_t>("plain ASCII").c_str(), L"plain ASCII");
  // The locale cannot express these characters, but the narrow form is UTF-8 in every locale.
  EXPECT_STREQ(TString<char>(WIDE_AERGER).c_str(), UTF8_AERGER);
  EXPECT_STREQ(TString<char>(L"a\u20ACb\u00E9").c_str(),
               "a\xE2\x82\xAC"
               "b\xC3\xA9");
  EXPECT_STREQ(TString<wchar_t>(UTF8_AERGER).c_str(), WIDE_AERGER);
}

TEST(String, NarrowAndWideConversionsUnderUtf8RoundTrip) {
  TLocaleGuard locale("C.UTF-8");
  if (!locale.IsActive()) GTEST_SKIP() << "locale C.UTF-8 is not installed";
  TString<char> narrow(WIDE_AERGER);
  EXPECT_STREQ(narrow.c_str(), UTF8_AERGER);
  EXPECT_EQ(narrow.GetLength(), 6u);  // bytes, not characters
  TString<wchar_t> wide(narrow.c_str());
  EXPECT_STREQ(wide.c_str(), WIDE_AERGER);
  EXPECT_EQ(wide.GetLength(), 5u);
#ifndef _WIN32
  // A sequence cut short and a stray continuation byte each become one escape (U+DC00 + byte),
  // decoding goes on, and narrowing gives the bytes back.
  EXPECT_STREQ(TString<wchar_t>("a\xC3").c_str(), L"a\xDCC3");
  EXPECT_STREQ(TString<wchar_t>("\x84x").c_str(), L"\xDC84x");
  EXPECT_STREQ(TString<char>(L"a\xDCC3").c_str(), "a\xC3");
  EXPECT_STREQ(TString<char>(L"\xDC84x").c_str(), "\x84x");
#endif
}

TEST(String, NullReadsAsEmptyAndConcatenationCopies) {
  EXPECT_TRUE(TString<char>(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_TRUE(TString<char>(static_cast<const wchar_t*>(nullptr)).IsEmpty());
  EXPECT_TRUE(TString<wchar_t>(static_cast<const char*>(nullptr)).IsEmpty());

  TString<char> a("ab");
  TString<char> copy = a;
  TString<char> joined = a + TString<char>("cd") + "ef" + static_cast<const char*>(nullptr);
  EXPECT_STREQ(joined.c_str(), "abcdef");
  EXPECT_EQ(joined.GetLength(), 6u);
  a += TString<char>("x");
  EXPECT_STREQ(a.c_str(), "abx");
  EXPECT_STREQ(copy.c_str(), "ab");  // the copy did not change with its source
}

struct TStrcpyCase {
  const char* Source;
  size_t FieldSize;
  const char* Expected;  // the field's contents up to its first NUL
};

class StrcpyTest : public ::testing::TestWithParam<TStrcpyCase> {};

// The field always ends with NUL and everything behind the copied text is zero, so that a
// fixed header field holds the same bytes whatever was there before.
TEST_P(StrcpyTest, CopiesAtMostFieldSizeMinusOneAndZeroFillsTheRest) {
  const TStrcpyCase& c = GetParam();
  for (bool classic : {true, false}) {
    SCOPED_TRACE(classic ? "Strcpy" : "CopyToField");
    char buffer[40];
    std::memset(buffer, 'Z', sizeof buffer);
    char* field = buffer + 4;
    EXPECT_EQ(classic ? Strcpy(field, c.Source, c.FieldSize, false)
                      : CopyToField(field, c.Source, c.FieldSize),
              field);
    size_t copied = std::strlen(c.Expected);
    EXPECT_EQ(std::string(field, copied), c.Expected);
    for (size_t i = copied; i < c.FieldSize; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i;
    // Nothing outside the field is touched.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], 'Z');
    for (size_t i = 4 + c.FieldSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'Z') << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrcpyTest,
                         ::testing::Values(TStrcpyCase{"JxDataBase1", 16, "JxDataBase1"},
                                           TStrcpyCase{"", 8, ""}, TStrcpyCase{nullptr, 8, ""},
                                           TStrcpyCase{"exactly7", 8, "exactly"},
                                           TStrcpyCase{"far too long for it", 6, "far t"},
                                           TStrcpyCase{"x", 1, ""}, TStrcpyCase{"x", 0, ""}));

}  // namespace
}  // namespace jxdb
