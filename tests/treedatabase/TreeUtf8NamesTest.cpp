// Folder names on POSIX are UTF-8 in every locale: distinct names stay distinct folders under the
// C locale (where the host never called setlocale), names that differ only in case are one, and
// stored bytes that are no UTF-8 keep naming their own folder through the wide interface.
#ifndef _WIN32
#include <memory>
#include <string>

#include "TreeFixture.h"
#include "jxdb/common/Exception.h"
#include "support/Environment.h"

namespace jxdb::test {
namespace {

class TreeUtf8NamesTest : public TreeTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    m_Locale = std::make_unique<TLocaleGuard>(GetParam());
    if (!m_Locale->IsActive()) GTEST_SKIP() << "locale " << GetParam() << " is not installed";
    TreeTest::SetUp();
  }
  void TearDown() override {
    TreeTest::TearDown();
    m_Locale.reset();
  }

 private:
  std::unique_ptr<TLocaleGuard> m_Locale;
};

INSTANTIATE_TEST_SUITE_P(Locales, TreeUtf8NamesTest, ::testing::Values("C", "C.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "C" : "Utf8");
                         });

TEST_P(TreeUtf8NamesTest, EteAndAtaAreTwoFoldersEteAndEteInCapitalsOne) {
  TTestTree& db = Db();
  const unsigned ete = db.CreateFolder(L"\u00E9t\u00E9", 0, db.Folders);    // été
  const unsigned ata = db.CreateFolder(L"\u00E0t\u00E0", 0, db.Folders);    // àtà
  const unsigned upper = db.CreateFolder(L"\u00C9T\u00C9", 0, db.Folders);  // ÉTÉ
  EXPECT_NE(ete, ata);
  EXPECT_EQ(upper, ete);
  EXPECT_EQ(db.List(0, db.Folders).size(), 2u);
  EXPECT_STREQ(db.GetFolderName(ete), "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(db.GetFolderName(ata), "\xC3\xA0t\xC3\xA0");
  EXPECT_EQ(db.FindFolder(L"\u00C0T\u00C0", 0, db.Folders), ata);  // ÀTÀ
  // Renaming àtà to ÉTÉ would make two folders of one name: nothing changes.
  unsigned renamed = ata;
  db.RenameFolder(&renamed, L"\u00C9T\u00C9");
  EXPECT_STREQ(db.GetFolderName(renamed), "\xC3\xA0t\xC3\xA0");
  ExpectSound();
}

TEST_P(TreeUtf8NamesTest, PathsOfOtherScriptsAreFoundInOtherCase) {
  TTestTree& db = Db();
  // Ωμέγα\Москва\東京 and ΩΜΈΓΑ\МОСКВА\東京
  const unsigned made = db.CreatePath(
      L"\u03A9\u03BC\u03AD\u03B3\u03B1\\\u041C\u043E\u0441\u043A\u0432\u0430\\\u6771"
      L"\u4EAC",
      db.Folders, 0);
  const unsigned found = db.FindPath(
      L"\u03A9\u039C\u0388\u0393\u0391\\\u041C\u041E\u0421\u041A\u0412\u0410\\\u6771\u4EAC",
      db.Folders, 0);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(found, made);
  EXPECT_EQ(std::string(db.GetPath(made, db.Folders, true).c_str()),
            "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\\\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0"
            "\xB0\\\xE6\x9D\xB1\xE4\xBA\xAC");
  ExpectSound();
}

// A stored name that is no UTF-8 (here Latin-1 "é", one byte) goes out and comes back in wide
// form unchanged: moving its folder merges it with its namesake, not with a folder named "?".
TEST_P(TreeUtf8NamesTest, BytesThatAreNoUtf8NameTheirOwnFolder) {
  TTestTree& db = Db();
  const unsigned question = db.CreateFolder(L"?", 0, db.Folders);
  db.CreateFolder(L"\xDCE0", 0, db.Folders);  // Latin-1 "à"
  const unsigned target = db.CreateFolder(L"\xDCE9", 0, db.Folders);
  EXPECT_STREQ(db.GetFolderName(target), "\xE9");
  const unsigned box = db.CreateFolder(L"box", 0, db.Folders);
  const unsigned inner = db.AddItem(db.Folders, "\xE9");
  db.SetParent(inner, box, db.Folders);
  const unsigned doc = db.AddItem(db.Doc, "doc");
  db.SetParent(doc, inner, db.Folders);

  EXPECT_EQ(
      db.FindPath(TString<wchar_t>(db.GetPath(inner, db.Folders, true).c_str()), db.Folders, 0),
      inner);
  db.Move2(inner, 0, db.Folders);
  EXPECT_EQ(db.GetItemParent(doc, db.Folders, 0), target);
  EXPECT_EQ(db.Folder(question).NumNonFolderChildren, 0);
  EXPECT_EQ(db.Folder(box).NumFolderChildren, 0);
  ExpectSound();
}

TEST_P(TreeUtf8NamesTest, ANameWithoutUtf8FormIsRefusedAndChangesNothing) {
  TTestTree& db = Db();
  db.CreateFolder(L"kept", 0, db.Folders);
  const std::string before = db.Bytes();
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  for (int call = 0; call < 3; ++call) {
    try {
      if (call == 0) db.CreateFolder(lone, 0, db.Folders);
      if (call == 1)
        db.CreatePath(TString<wchar_t>((L"kept\\" + std::wstring(lone)).c_str()), db.Folders, 0);
      if (call == 2) (void)db.FindFolder(lone, 0, db.Folders);
      ADD_FAILURE() << "call " << call << " took the name";
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), MSG_NAME_NOT_CONVERTIBLE) << "call " << call;
    }
  }
  EXPECT_EQ(db.Bytes(), before);
  ExpectSound();
}

}  // namespace
}  // namespace jxdb::test
#endif
