// Names on POSIX: narrowing and widening by UTF-8 and the case-insensitive comparison, each run
// under the C locale and under a UTF-8 locale with the same expected results. (Windows converts
// with the ANSI code page and compares with its runtime: Win32BackendTest.cpp.)
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jxdb/common/Exception.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/common/String.h"
#include "support/Environment.h"

namespace jxdb {
namespace {

// Every test here runs once per locale; the results must not depend on it.
class NameTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    m_Locale = std::make_unique<test::TLocaleGuard>(GetParam());
    if (!m_Locale->IsActive()) GTEST_SKIP() << "locale " << GetParam() << " is not installed";
  }
  void TearDown() override { m_Locale.reset(); }

 private:
  std::unique_ptr<test::TLocaleGuard> m_Locale;
};

INSTANTIATE_TEST_SUITE_P(Locales, NameTest, ::testing::Values("C", "C.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "C" : "Utf8");
                         });

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

std::string HexWide(const std::wstring& text) {
  std::string out;
  char buffer[16];
  for (wchar_t c : text) {
    std::snprintf(buffer, sizeof buffer, "%lX ", static_cast<unsigned long>(c));
    out += buffer;
  }
  return out;
}

// ---- Narrowing and widening ----

struct TConversionCase {
  const char* What;
  const wchar_t* Wide;
  const char* Narrow;  // the UTF-8 bytes, or the bytes the escapes stand for
};

// Hex escapes are split where a hex digit follows ("\xC3\x9C" "BER"), as they would swallow it.
const TConversionCase CONVERSION_CASES[] = {
    {"ASCII", L"Reports 2024 (final).txt", "Reports 2024 (final).txt"},
    {"Latin-1 letters: été", L"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
    {"Latin-1 letters: Übersicht",
     L"\u00DC"
     L"bersicht",
     "\xC3\x9C"
     "bersicht"},
    {"Greek: Οδυσσεύς", L"\u039F\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2",
     "\xCE\x9F\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x8D\xCF\x82"},
    {"Cyrillic: Москва", L"\u041C\u043E\u0441\u043A\u0432\u0430",
     "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
    {"CJK: 東京", L"\u6771\u4EAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
    {"emoji beyond the first plane", L"a\U0001F600", "a\xF0\x9F\x98\x80"},
    {"combining acute accent", L"e\u0301", "e\xCC\x81"},
    {"Turkish dotless ı and dotted İ", L"\u0131\u0130", "\xC4\xB1\xC4\xB0"},
    {"the last code point", L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {"Latin-1 bytes, no UTF-8", L"\xDCE9t\xDCE9", "\xE9t\xE9"},
    {"a sequence cut off by the end", L"a\xDCC3", "a\xC3"},
    {"a stray continuation byte", L"\xDC84x", "\x84x"},
    {"a continuation byte after a character", L"\u00E9\xDCA9", "\xC3\xA9\xA9"},
    {"an overlong slash", L"\xDCC0\xDCAF", "\xC0\xAF"},
    {"an encoded surrogate", L"\xDCED\xDCA0\xDC80", "\xED\xA0\x80"},
    {"an encoded value beyond U+10FFFF", L"\xDCF4\xDC90\xDC80\xDC80", "\xF4\x90\x80\x80"},
    {"a lead byte before ASCII",
     L"\xDCE2"
     L"ab",
     "\xE2"
     "ab"},
    {"0xFF", L"\xDCFF", "\xFF"},
};

TEST_P(NameTest, NarrowsAndWidensByUtf8WithUndecodableBytesEscaped) {
  for (const TConversionCase& c : CONVERSION_CASES) {
    SCOPED_TRACE(c.What);
    const TString<char> narrow(c.Wide);
    EXPECT_EQ(narrow.Str(), c.Narrow) << Hex(narrow.Str());
    const TString<wchar_t> wide(c.Narrow);
    EXPECT_EQ(wide.Str(), c.Wide) << HexWide(wide.Str());
    EXPECT_EQ(NarrowString(WidenString(c.Narrow).c_str()), c.Narrow);
  }
}

// What widening never makes has no narrow form: one error, whatever the character.
TEST_P(NameTest, RefusesWideNamesThatHaveNoNarrowForm) {
  const std::wstring refused[] = {
      std::wstring(L"a") + wchar_t(0xD800) + L"b",  // a high surrogate
      std::wstring(1, wchar_t(0xDBFF)),
      std::wstring(1, wchar_t(0xDC00)),  // the escape of a byte below 0x80, which is ASCII
      std::wstring(1, wchar_t(0xDC7F)),
      std::wstring(1, wchar_t(0xDD00)),  // a low surrogate past the escapes
      std::wstring(1, wchar_t(0xDFFF)),
      std::wstring(L"x") + wchar_t(0x110000),
      std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)),
      std::wstring(1, static_cast<wchar_t>(-1)),
      // Escaped bytes that spell "é" and "€": they would take the narrow form of those names.
      std::wstring(L"\xDCC3\xDCA9"),
      std::wstring(L"x\xDCE2\xDC82\xDCAC"),
      std::wstring(L"\u00E9\xDCF0\xDC9F\xDC98\xDC80"),
  };
  for (const std::wstring& text : refused) {
    SCOPED_TRACE(HexWide(text));
    try {
      (void)TString<char>(text.c_str());
      ADD_FAILURE() << "narrowed";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_NAME_NOT_CONVERTIBLE);
    }
  }
}

// Random strings over characters, escapes and refused values: distinct wide strings never share
// a narrow form, and every byte string comes back from its wide form unchanged.
TEST_P(NameTest, DistinctNamesNeverShareANarrowForm) {
  std::mt19937 rng(14);
  const wchar_t units[] = {L'a',
                           L'A',
                           0x00E9,
                           0x00C9,
                           0x0131,
                           0x0301,
                           0xD83D,
                           0xDE00,
                           0xDC80,
                           0xDCC3,
                           0xDCA9,
                           0xDCE2,
                           0xDC82,
                           0xDCAC,
                           0xDCFF,
                           0xD800,
                           0x20AC,
                           static_cast<wchar_t>(0x1F600),
                           static_cast<wchar_t>(0x110000)};
  std::map<std::string, std::wstring> seen;
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::wstring text;
    for (unsigned n = rng() % 6; n > 0; --n) text += units[rng() % std::size(units)];
    std::string narrow;
    try {
      narrow = NarrowString(text.c_str());
    } catch (const TException& e) {
      ASSERT_EQ(e.GetMessageId(), MSG_NAME_NOT_CONVERTIBLE);
      continue;
    }
    ++accepted;
    auto [it, fresh] = seen.emplace(narrow, text);
    ASSERT_TRUE(fresh || it->second == text)
        << HexWide(text) << "and " << HexWide(it->second) << "both give " << Hex(narrow);
    ASSERT_EQ(WidenString(narrow.c_str()), text) << HexWide(text);
  }
  EXPECT_GT(accepted, 1000);  // the pool must not be refused wholesale

  const unsigned char bytes[] = {'a',  'A',  0xC3, 0xA9, 0x89, 0xE2, 0x82, 0xAC, 0xF0,
                                 0x9F, 0x98, 0x80, 0xFF, 0xC0, 0xED, 0xA0, 0xF4, 0x90};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (unsigned n = rng() % 7; n > 0; --n)
      text += static_cast<char>(bytes[rng() % std::size(bytes)]);
    ASSERT_EQ(NarrowString(WidenString(text.c_str()).c_str()), text) << Hex(text);
  }
}

// ---- Comparison ----

struct TCompareCase {
  const char* What;
  const char* Left;
  const char* Right;
  int Sign;  // of MbsICompare(Left, Right)
};

int Sign(int value) { return (value > 0) - (value < 0); }

const TCompareCase COMPARE_CASES[] = {
    {"ASCII in other case", "Folder", "fOLDER", 0},
    {"ASCII", "abc", "ABD", -1},
    {"été / ÉTÉ", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},
    {"été / àtà", "\xC3\xA9t\xC3\xA9", "\xC3\xA0t\xC3\xA0", 1},
    {"été before étés", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89S", -1},
    {"a name that differs only in case",
     "Projekt \xC3\x9C"
     "BERSICHT",
     "projekt \xC3\xBC"
     "bersicht",
     0},
    {"Greek, with final sigma", "\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x8E\xCE\xA3",
     "\xCE\x9F\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x8D\xCF\x82", 0},
    {"Σ / ς", "\xCE\xA3", "\xCF\x82", 0},
    {"Ά / ά", "\xCE\x86", "\xCE\xAC", 0},
    {"Cyrillic", "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
     "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", 0},
    {"Ё / ё", "\xD0\x81", "\xD1\x91", 0},
    {"е / ё are two letters", "\xD0\xB5", "\xD1\x91", -1},
    {"CJK has no case", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC\xE9\x83\xBD", 1},
    {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
    {"Deseret letters beyond the first plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 0},
    {"combining mark in other case", "E\xCC\x81", "e\xCC\x81", 0},
    {"decomposed é is not precomposed é", "e\xCC\x81", "\xC3\xA9", -1},
    {"I / i", "I", "i", 0},
    {"ı is not I", "\xC4\xB1", "I", 1},
    {"ı is not i", "\xC4\xB1", "i", 1},
    {"İ is not i", "\xC4\xB0", "i", 1},
    {"İ is not I", "\xC4\xB0", "I", 1},
    {"İ before ı", "\xC4\xB0", "\xC4\xB1", -1},
    {"ẞ / ß by simple folding", "\xE1\xBA\x9E", "\xC3\x9F", 0},
    {"ß is not ss", "\xC3\x9F", "ss", 1},
    {"Kelvin sign / k", "\xE2\x84\xAA", "k", 0},
    {"Kelvin sign after ASCII / K",
     "x\xE2\x84\xAA"
     "y",
     "XKY", 0},
    {"long s / S", "\xC5\xBF", "S", 0},
    {"title case ǅ / ǆ / Ǆ", "\xC7\x85", "\xC7\x84", 0},
    {"Latin-1 bytes compare as bytes", "\xE9t\xE9", "\xC9T\xC9", 1},
    {"an undecodable byte equals itself", "\xC3", "\xC3", 0},
    {"ASCII after an undecodable byte folds", "\xC3x", "\xC3X", 0},
    {"an undecodable byte after every character", "\xFF", "\xF4\x8F\xBF\xBF", 1},
    {"a cut-off sequence after the character it begins", "\xC3", "\xC3\xA9", 1},
    {"ASCII before an undecodable byte", "z", "\xC3", -1},
    {"an encoded surrogate is bytes, after U+D7FF", "\xED\xA0\x80", "\xED\x9F\xBF", 1},
};

TEST_P(NameTest, ComparesByUnicodeSimpleCaseFolding) {
  for (const TCompareCase& c : COMPARE_CASES) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Sign(MbsICompare(c.Left, c.Right)), c.Sign);
    EXPECT_EQ(Sign(MbsICompare(c.Right, c.Left)), -c.Sign);
  }
}

// Folder lookups and merges rely on a total order consistent with equality: sorting must give
// an order that every pair agrees with, and names that compare equal compare alike with all.
TEST_P(NameTest, ComparisonIsATotalOrderConsistentWithEquality) {
  const char* pieces[] = {
      "a",        "A",        "\xC3\xA9",     "\xC3\x89", "\xC4\xB1",     "I",
      "i",        "\xC4\xB0", "\xE2\x84\xAA", "k",        "\xE1\xBA\x9E", "\xC3\x9F",
      "\xCF\x82", "\xCE\xA3", "\xC3",         "\xE9",     "\xFF",         "\xF0\x9F\x98\x80",
      "ss",       "\xE2\x82"};
  std::mt19937 rng(3);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name;
    for (unsigned n = rng() % 4; n > 0; --n) name += pieces[rng() % std::size(pieces)];
    names.push_back(name);
  }
  auto less = [](const std::string& a, const std::string& b) {
    return MbsICompare(a.c_str(), b.c_str()) < 0;
  };
  std::sort(names.begin(), names.end(), less);
  int equalPairs = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* a = names[i].c_str();
    ASSERT_EQ(MbsICompare(a, a), 0) << Hex(a);
    for (size_t j = i + 1; j < names.size(); ++j) {
      const char* b = names[j].c_str();
      const int ab = Sign(MbsICompare(a, b));
      ASSERT_LE(ab, 0) << Hex(a) << "sorted before " << Hex(b);
      ASSERT_EQ(Sign(MbsICompare(b, a)), -ab) << Hex(a) << "/ " << Hex(b);
      if (ab != 0) continue;
      ++equalPairs;
      for (const std::string& c : names)
        ASSERT_EQ(Sign(MbsICompare(a, c.c_str())), Sign(MbsICompare(b, c.c_str())))
            << Hex(a) << "= " << Hex(b) << "against " << Hex(c);
    }
  }
  EXPECT_GT(equalPairs, 50);  // the pool must make names that differ only in case
}

}  // namespace
}  // namespace jxdb
#endif
