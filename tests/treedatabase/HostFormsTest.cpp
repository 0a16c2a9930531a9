// The host's conveniences over the classic calls: names and paths as bytes, walks with any
// callable, owning handles for heap copies, and a rename that says whether it renamed.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TreeFixture.h"
#include "jxdb/common/HeapBuffer.h"
#include "support/Errors.h"

namespace jxdb::test {
namespace {

using TList = std::vector<unsigned>;

int CountOf(const TTestTree& db, short type) { return db.GetItemInfo(type)->Count; }

TEST_F(TreeTest, NamesAsBytesMeetTheWideForms) {
  TTestTree& db = Db();
  // Plain ASCII, UTF-8 with letter case, bytes that are no UTF-8 at all.
  const std::string names[] = {"Docs", "\xC3\xA9t\xC3\xA9", "\xFF\xFE raw"};
  for (const std::string& name : names) {
    const unsigned made = db.CreateFolder(name, 0, db.Folders);
    ASSERT_NE(made, 0u) << name;
    EXPECT_EQ(std::string(db.GetFolderName(made)), name);
    // The wide form of the same bytes finds it, and makes no second folder.
    const TString<wchar_t> wide(WidenString(name.c_str()));
    EXPECT_EQ(db.FindFolder(wide, 0, db.Folders), made) << name;
    EXPECT_EQ(db.CreateFolder(wide, 0, db.Folders), made) << name;
    EXPECT_EQ(db.FindFolder(std::string_view(name), 0, db.Folders), made) << name;
  }
#ifndef _WIN32  // the narrow form is UTF-8 on POSIX, the ANSI code page on Windows
  EXPECT_EQ(db.FindFolder(std::string("\xC3\x89T\xC3\x89"), 0, db.Folders),
            db.FindFolder(std::string("\xC3\xA9t\xC3\xA9"), 0, db.Folders));  // ÉTÉ is été
#endif
  EXPECT_EQ(CountOf(db, db.Folders), 3);

  // A view is its own bytes, not the text after it.
  const std::string_view longer = "abcdef";
  const unsigned abc = db.CreateFolder(longer.substr(0, 3), 0, db.Folders);
  EXPECT_STREQ(db.GetFolderName(abc), "abc");
  EXPECT_EQ(db.FindFolder(longer.substr(0, 3), 0, db.Folders), abc);
  EXPECT_EQ(db.FindFolder(longer, 0, db.Folders), 0u);

  // Paths split as the wide form splits them.
  const unsigned inner = db.CreatePath(std::string("p/q\\r/"), db.Folders, 0);
  EXPECT_EQ(db.FindPath(L"P\\Q\\R", db.Folders, 0), inner);
  EXPECT_EQ(db.FindPath(std::string_view("p//q/r"), db.Folders, 0), inner);
  EXPECT_EQ(db.FindPath(std::string("p/q/r/s"), db.Folders, 0), 0u);

  // Items, and the store's rename.
  unsigned item = db.AddItem(db.Note, "first");
  db.SetParent(item, inner, db.Folders);
  db.RenameItem(&item, std::string("renamed \xC3\xA9"));
  EXPECT_EQ(db.FindItem(std::string("RENAMED \xC3\xA9"), inner, db.Folders), item);
#ifndef _WIN32
  EXPECT_EQ(db.FindItem(L"renamed \u00e9", inner, db.Folders), item);
#endif
  EXPECT_EQ(db.FindItem(std::string("first"), inner, db.Folders), 0u);
  ExpectSound();
}

TEST_F(TreeTest, ANameWithANulIsFoundNowhereAndNeverStored) {
  TTestTree& db = Db();
  const unsigned a = db.CreateFolder("a", 0, db.Folders);
  unsigned item = db.AddItem(db.Note, "n");
  db.SetParent(item, a, db.Folders);
  const std::string nul("a\0b", 3);
  EXPECT_EQ(db.FindFolder(nul, 0, db.Folders), 0u);
  EXPECT_EQ(db.FindPath(nul, db.Folders, 0), 0u);
  EXPECT_EQ(db.FindItem(std::string("n\0", 2), a, db.Folders), 0u);
  EXPECT_EQ(db.RegisterType(nul, 0), -1);
  EXPECT_EQ(db.RegisterHierarchy(nul), -1);

  const std::string before = db.Bytes();
  unsigned folder = a;
  EXPECT_EQ(MessageOf([&] { db.CreateFolder(nul, 0, db.Folders); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(MessageOf([&] { db.CreatePath(nul, db.Folders, 0); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(MessageOf([&] { db.RenameFolder(&folder, nul); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(MessageOf([&] { db.TryRenameFolder(&folder, nul); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(MessageOf([&] { db.RenameItem(&item, nul); }), MSG_BAD_ARGUMENT);
  EXPECT_EQ(db.Bytes(), before);
  EXPECT_EQ(folder, a);
  ExpectSound();
}

TEST_F(TreeTest, CallsWithLiteralsKeepTheirForms) {
  // Each call below had one form before the byte forms came; it must still compile and do the
  // same (a literal is widened for the wide form).
  TTestTree& db = Db();
  unsigned folder = db.CreateFolder("Lit", 0, db.Folders);
  EXPECT_EQ(db.FindFolder("LIT", 0, db.Folders), folder);
  EXPECT_EQ(db.FindFolder("LIT", 0, db.Folders, 0), folder);
  db.RenameFolder(&folder, "Lit2");
  EXPECT_TRUE(db.TryRenameFolder(&folder, "Lit3"));
  EXPECT_STREQ(db.GetFolderName(folder), "Lit3");
  const unsigned path = db.CreatePath("x/y", db.Folders, folder);
  EXPECT_EQ(db.FindPath("X/Y", db.Folders, folder), path);
  unsigned item = db.AddItem(db.Note, "i");
  db.RenameItem(&item, "j");
  EXPECT_EQ(db.GetVarString(item, VAR_TAG_NAME).Str(), "j");
  EXPECT_EQ(db.RegisterType("Note", 0), db.Note);
  EXPECT_EQ(db.RegisterType(std::string_view("Notebook").substr(0, 4), 0), db.Note);
  ExpectSound();
}

TEST_F(TreeTest, TryRenameFolderSaysWhetherItRenamed) {
  TTestTree& db = Db();
  const unsigned parent = db.CreateFolder(L"P", 0, db.Folders);
  unsigned docs = db.CreateFolder(L"Docs", parent, db.Folders);
  db.CreateFolder(L"Taken", parent, db.Folders);
  db.CreateFolder(L"Elsewhere", 0, db.Folders);

  const std::string before = db.Bytes();
  EXPECT_FALSE(db.TryRenameFolder(&docs, std::string("TAKEN")));  // a sibling has it
  EXPECT_FALSE(db.TryRenameFolder(&docs, L"docs"));               // itself, in other case
  EXPECT_EQ(db.Bytes(), before);
  // A name taken in another folder is free here; a long one moves the folder.
  EXPECT_TRUE(db.TryRenameFolder(&docs, std::string("Elsewhere")));
  const unsigned old = docs;
  EXPECT_TRUE(db.TryRenameFolder(&docs, std::string(400, 'L')));
  EXPECT_NE(docs, old);
  EXPECT_EQ(db.FindFolder(std::string(400, 'l'), parent, db.Folders), docs);
  // The classic form still says nothing and does the same.
  unsigned taken = db.FindFolder(L"Taken", parent, db.Folders);
  db.RenameFolder(&taken, L"Elsewhere");
  EXPECT_STREQ(db.GetFolderName(taken), "Elsewhere");
  ExpectSound();
}

TEST_F(TreeTest, WalksTakeAnyCallable) {
  TTestTree& db = Db();
  const unsigned top = db.CreatePath(std::string("top"), db.Folders, 0);
  const unsigned sub = db.CreateFolder("sub", top, db.Folders);
  TList items;
  for (const char* name : {"a", "b", "c"}) {
    items.push_back(db.AddItem(db.Note, name));
    db.SetParent(items.back(), name[0] == 'b' ? sub : top, db.Folders);
  }

  // The callable sees what the function-pointer form sees, in the same order.
  struct TCollect {
    static bool Add(unsigned offset, const TDatabase*, void* user) {
      static_cast<TList*>(user)->push_back(offset);
      return false;
    }
  };
  for (int walk = 0; walk < 3; ++walk) {
    TList byPointer, byLambda;
    auto collect = [&byLambda](unsigned offset) { byLambda.push_back(offset); };
    if (walk == 0) {
      db.ForEach(0, db.Folders, true, TCollect::Add, &byPointer);
      EXPECT_EQ(db.ForEach(0, db.Folders, true, collect), 0u);
    } else if (walk == 1) {
      db.ForEachFolder(0, db.Folders, true, TCollect::Add, &byPointer);
      EXPECT_EQ(db.ForEachFolder(0, db.Folders, true, collect), 0u);
    } else {
      db.ForEachItem(0, db.Folders, true, TCollect::Add, &byPointer);
      EXPECT_EQ(db.ForEachItem(0, db.Folders, true, collect), 0u);
    }
    EXPECT_EQ(byLambda, byPointer) << "walk " << walk;
    EXPECT_FALSE(byLambda.empty());
  }

  // A callable returning true stops the walk at that record, also found further down.
  EXPECT_EQ(db.ForEach(0, db.Folders, true, [&](unsigned offset) { return offset == items[1]; }),
            items[1]);
  // A mutable callable object keeps its state in place; what it raises leaves the walk.
  struct TCounter {
    int Calls = 0;
    bool operator()(unsigned) { return ++Calls == 2; }
  } counter;
  EXPECT_NE(db.ForEachItem(0, db.Folders, true, counter), 0u);
  EXPECT_EQ(counter.Calls, 2);
  EXPECT_THROW(db.ForEachFolder(0, db.Folders, true,
                                [](unsigned) -> bool { throw std::runtime_error("stop"); }),
               std::runtime_error);

  // The store's walk over a type, erasing what it is given.
  int erased = 0;
  db.ForEachRecord(db.Plain, [&](unsigned offset) {
    db.EraseRecord(offset);
    ++erased;
  });
  EXPECT_EQ(erased, 0);
  for (int i = 0; i < 4; ++i) db.AddItem(db.Plain, "plain");
  db.ForEachRecord(db.Plain, [&](unsigned offset) {
    db.EraseRecord(offset);
    ++erased;
  });
  EXPECT_EQ(erased, 4);
  EXPECT_EQ(db.GetFirstRecord(db.Plain), 0u);
  ExpectSound();
}

TEST_F(TreeTest, HeapCopiesComeInOwningHandles) {
  TTestTree& db = Db();
  const unsigned item = db.AddItem(db.Plain, "named");
  const std::string value("\x00\x01 value \xff", 10);
  unsigned offset = item;
  db.UpdateVarData(&offset, 7, value.data(), static_cast<unsigned>(value.size()));

  const THeapPtr<TBaseRecord> copy = db.CopyRecord(offset);
  ASSERT_NE(copy, nullptr);
  const unsigned size = db.GetRecordPtr(offset)->RealSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.get()), size),
            std::string(reinterpret_cast<const char*>(db.GetRecordPtr(offset)), size));

  THeapBuffer data = db.CopyVarData(offset, 7);
  ASSERT_TRUE(data);
  EXPECT_EQ(data.View(), value);
  EXPECT_EQ(data.Size(), value.size());
  EXPECT_GE(ZT_Heap::GetBlockSize(data.Data()), value.size());
  // Moving hands the block on; Release hands it to the caller.
  THeapBuffer moved = std::move(data);
  EXPECT_EQ(moved.View(), value);
  void* released = moved.Release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.Size(), 0u);
  ZT_Heap::Free(released);

  // An absent entry gives an empty buffer.
  const THeapBuffer none = db.CopyVarData(offset, 9);
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.View(), "");
  ExpectSound();
}

}  // namespace
}  // namespace jxdb::test
