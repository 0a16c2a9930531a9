/*
 * Checks how TFileName splits paths, strips trailing separators and keeps the native form of a
 * name. Splitting and stripping run over tables of paths, and each is done by two methods whose
 * results must agree. The remaining tests cover appending to a list that is already filled and
 * narrow names whose bytes the locale cannot decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxdb/common/Classic.h"
#include "jxdb/common/FileName.h"
#include "support/Environment.h"

namespace jxdb {
namespace {

// Starts from an empty list, which is why the returned count must equal the list's length here.
std::vector<std::wstring> Explode(const TFileName& name) {
  TFlexList<LString<wchar_t>> list(TDoubleList(true, nullptr));
  size_t count = name.Explode(nullptr, list, false);
  EXPECT_EQ(count, list.GetCount());
  std::vector<std::wstring> parts;
  for (const LString<wchar_t>& part : list) parts.push_back(part.c_str());
  return parts;
}

struct TExplodeCase {
  const wchar_t* Path;
  std::vector<std::wstring> Parts;
};

class ExplodeTest : public ::testing::TestWithParam<TExplodeCase> {};

TEST_P(ExplodeTest, SplitsAtBothSeparatorsOutermostFirstWithoutEmptyParts) {
  EXPECT_EQ(Explode(TFileName(GetParam().Path)), GetParam().Parts);
  std::vector<std::wstring> plain;
  // GetComponents has to give the same parts as Explode, only in a different container.
  for (const TString<wchar_t>& part : TFileName(GetParam().Path).GetComponents())
    plain.push_back(part.c_str());
  EXPECT_EQ(plain, GetParam().Parts);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExplodeTest,
    ::testing::Values(TExplodeCase{L"a\\b\\c", {L"a", L"b", L"c"}},
                      TExplodeCase{L"a/b", {L"a", L"b"}}, TExplodeCase{L"\\a\\\\b\\", {L"a", L"b"}},
                      TExplodeCase{L"", {}}, TExplodeCase{L"\\/\\", {}},
                      TExplodeCase{L"C:\\x", {L"C:", L"x"}}, TExplodeCase{L"one", {L"one"}},
                      TExplodeCase{L"Folder A\\Sub.Folder/  x  ",
                                   {L"Folder A", L"Sub.Folder", L"  x  "}},
                      TExplodeCase{L"\u00C4rger\\\u00FC", {L"\u00C4rger", L"\u00FC"}}));

TEST(FileName, ExplodeAppendsToWhatTheListHolds) {
  TFlexList<LString<wchar_t>> list(TDoubleList(true, nullptr));
  list.Add(LString<wchar_t>(L"kept"));
  // The result is the number of parts added, 2, while the list then holds 3.
  EXPECT_EQ(TFileName(L"x\\y").Explode(nullptr, list, false), 2u);
  ASSERT_EQ(list.GetCount(), 3u);
  EXPECT_STREQ(list[0].c_str(), L"kept");
  EXPECT_STREQ(list[2].c_str(), L"y");
}

struct TSeparatorCase {
  const wchar_t* Path;
  const wchar_t* Stripped;
};

class RemovePathSeparatorTest : public ::testing::TestWithParam<TSeparatorCase> {};

TEST_P(RemovePathSeparatorTest, StripsTrailingSeparatorsButKeepsALoneRoot) {
  TFileName name(GetParam().Path);
  name.RemovePathSeparator(1);
  EXPECT_EQ(name.GetWide(), GetParam().Stripped);
  // The native form follows the wide one, since that is what the system is given.
  EXPECT_EQ(TFileName(name.GetNative().c_str()).GetWide(), GetParam().Stripped);
  TFileName plain(GetParam().Path);
  plain.RemoveTrailingSeparators();
  EXPECT_EQ(plain.GetWide(), GetParam().Stripped);
  EXPECT_EQ(plain.GetNative(), name.GetNative());
}

// Three backslashes shrink to one, not to nothing, because an empty path would no longer name the
// root.
INSTANTIATE_TEST_SUITE_P(
    Paths, RemovePathSeparatorTest,
    ::testing::Values(TSeparatorCase{L"a\\b\\", L"a\\b"}, TSeparatorCase{L"a/b//\\", L"a/b"},
                      TSeparatorCase{L"a\\b", L"a\\b"}, TSeparatorCase{L"\\", L"\\"},
                      TSeparatorCase{L"\\\\\\", L"\\"}, TSeparatorCase{L"", L""}));

TEST(FileName, NarrowNamesPassToTheSystemUnchanged) {
  // A POSIX file name is bytes: whatever the locale, the native form is what was given.
  test::TLocaleGuard locale("C");
  // The two escaped bytes are one letter in UTF-8. The C locale cannot decode them, so a native
  // form rebuilt from the wide one would not match.
  const char bytes[] = "dir/\xC3\x84rger.jxdb";
  EXPECT_EQ(TFileName(bytes).GetNative(), bytes);
  TFileName copy(bytes);
  TFileName assigned;
  // Assignment has to carry the native bytes along, just like construction.
  assigned = copy;
  EXPECT_EQ(assigned.GetNative(), bytes);
  EXPECT_EQ(TFileName(TString<wchar_t>(L"w/x")).GetNative(), "w/x");
  // Also after trailing separators are stripped, although the locale cannot decode the bytes.
  TFileName stripped("dir/\xC3\x84rger//");
  stripped.RemovePathSeparator(1);
  EXPECT_EQ(stripped.GetNative(), "dir/\xC3\x84rger");
}

}  // namespace
}  // namespace jxdb
