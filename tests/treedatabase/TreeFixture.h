// A test host with three hierarchies and item types of 0 to 3 links, and a fixture that gives each
// test its own database file and runs both checkers.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/TreeChecker.h"
#include "jxdb/treedatabase/TreeSchema.h"
#include "support/TempDir.h"

namespace jxdb::test {

// The hierarchies Folders, Tags, Places and the item types Doc (Folders, Tags), Note (Folders),
// Triple (Places, Folders, Tags: its link order differs from the hierarchies') and Plain (no
// link), registered in that order.
inline TTreeSchema TestSchema() {
  TTreeSchema schema;
  schema.AddHierarchy("Folders")
      .AddHierarchy("Tags")
      .AddHierarchy("Places")
      .AddItemType("Doc", {"Folders", "Tags"})
      .AddItemType("Note", {"Folders"})
      .AddItemType("Triple", {"Places", "Folders", "Tags"})
      .AddPlainType("Plain");
  return schema;
}

class TTestTree : public TSchemaTreeDatabase {
 public:
  // Registers (or, read-only, looks up) the types of TestSchema.
  explicit TTestTree(const std::string& file, int mode = OPEN_WRITE, unsigned growStep = 64 * 1024)
      : TSchemaTreeDatabase(file.c_str(), "TreeTest", mode, growStep, TestSchema()) {
    Folders = GetSchema().GetType("Folders");
    Tags = GetSchema().GetType("Tags");
    Places = GetSchema().GetType("Places");
    Doc = GetSchema().GetType("Doc");
    Note = GetSchema().GetType("Note");
    Triple = GetSchema().GetType("Triple");
    Plain = GetSchema().GetType("Plain");
  }

  // A folder type's link count is what FolderLinkAnswer says, so that tests can give a wrong one.
  int GetNumLinks(short type) const override {
    return IsFolderType(type) ? FolderLinkAnswer : TSchemaTreeDatabase::GetNumLinks(type);
  }

  using TDatabase::GetItemInfo;
  using TTreeDatabase::GetClientDataOffset;
  using TTreeDatabase::GetFolderPtr;
  using TTreeDatabase::GetNodedItemPtr;
  using TTreeDatabase::SetChecksum;

  // An unattached record of the type with a name (none for null) and extra bytes of client data.
  unsigned AddItem(short type, const char* name = nullptr, unsigned extra = 0) {
    TRecordMaker maker(type, static_cast<unsigned short>(GetClientDataOffset(type) + extra),
                       nullptr);
    maker.AppendVarString(VAR_TAG_NAME, name);
    maker.AppendVarStop();
    return AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
  }
  // The record's link for the hierarchy, by value.
  TTreeLink Link(unsigned offset, short hierarchy) const {
    return *GetNodedItemPtr(offset)->GetLink(GetLinkIndex(GetType(offset), hierarchy));
  }
  // The folder's slots and counters, by value: the counters at 50 and 54 are never aligned.
  struct TFolderFields {
    unsigned FirstChild, LastChild;
    int NumFolderChildren, NumNonFolderChildren;
  };
  TFolderFields Folder(unsigned offset) const {
    const TDatabaseFolder* f = GetFolderPtr(offset);
    return {f->FirstChild, f->LastChild, f->NumFolderChildren, f->NumNonFolderChildren};
  }
  unsigned RootFirst(short h) const { return GetItemInfo(h)->RootFirst; }
  unsigned RootLast(short h) const { return GetItemInfo(h)->RootLast; }
  // The members of parent's list (0: root level) from head to tail.
  std::vector<unsigned> List(unsigned parent, short h) const {
    std::vector<unsigned> members;
    for (unsigned c = parent ? Folder(parent).FirstChild : RootFirst(h); c && members.size() < 1000;
         c = Link(c, h).NextBrother)
      members.push_back(c);
    return members;
  }
  // The whole view, to compare before and after an operation.
  std::string Bytes() const {
    return std::string(GetViewStart(), static_cast<size_t>(GetMappedSize()));
  }

  // Set from the schema once it is registered.
  short Folders = -100, Tags = -100, Places = -100, Doc = -100, Note = -100, Triple = -100,
        Plain = -100;
  int FolderLinkAnswer = 1;
};

// Both checkers' findings, one per line; empty when the file is sound.
inline std::string CheckAll(const TTreeDatabase& db) {
  std::vector<TCheckFinding> findings = TDatabaseChecker(db).Run();
  std::vector<TCheckFinding> tree = TTreeChecker(db).Run();
  findings.insert(findings.end(), tree.begin(), tree.end());
  return FormatFindings(findings);
}

class TreeTest : public TTempDirTest {
 protected:
  void SetUp() override { m_Db = std::make_unique<TTestTree>(File("tree.jxdb")); }
  void TearDown() override { m_Db.reset(); }
  // Both checkers find nothing.
  void ExpectSound() const { EXPECT_EQ(CheckAll(*m_Db), ""); }

  TTestTree& Db() { return *m_Db; }
  std::unique_ptr<TTestTree> m_Db;
};

}  // namespace jxdb::test
