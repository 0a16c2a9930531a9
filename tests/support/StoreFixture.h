// A fixture for tests of the record store: one database file in the test's own directory, opened
// on the tests' storage (support/FaultStorage.h), the fault counters disarmed and the integrity
// checker run at the end of every test.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "jxdb/common/FaultInjection.h"
#include "jxdb/database/Database.h"
#include "support/DatabaseInternals.h"
#include "support/DatabaseProbe.h"
#include "support/FaultStorage.h"
#include "support/RecordImage.h"
#include "support/TempDir.h"

namespace jxdb::test {

constexpr unsigned LINKS_END = 40;

// A subclass whose records keep bytes 28..40 for themselves, outside the checksum.
class TLinkedDatabase : public TDatabase {
 public:
  using TDatabase::TDatabase;
  unsigned int GetClientDataOffset(short type) const override {
    return type >= 0 ? LINKS_END : TDatabase::GetClientDataOffset(type);
  }
};

class TStoreTest : public TTempDirTest {
 protected:
  void TearDown() override {
    fault::Reset();
    if (m_Db && m_Db->IsOpen() && m_Db->GetViewStart()) {
      EXPECT_TRUE(IsClean(*m_Db));
    }
  }

  // Opens the database file (created when missing), closing the one open before. DB may be a
  // subclass with the constructor of TDatabase.
  template <class DB = TDatabase>
  DB& Open(unsigned growSize, int mode = OPEN_WRITE) {
    m_Db.reset();
    auto db =
        std::make_unique<DB>(TFileName(Path().c_str()), "store", mode, growSize, FaultOptions());
    DB& result = *db;
    m_Db = std::move(db);
    return result;
  }
  std::string Path() const { return m_Path.empty() ? File("store.db") : m_Path; }
  // Puts the database file elsewhere (on a small file system, say).
  void SetPath(const std::string& path) { m_Path = path; }
  // Closes the database and removes its file, so that the next Open creates a new one.
  void Discard() {
    m_Db.reset();
    std::remove(Path().c_str());
  }

  TDatabase& Db() const { return *m_Db; }
  TDatabaseHeader& Header() const { return *TDatabaseInternals::GetHeader(*m_Db); }
  // The item in the view, to change it; Head for reading it in comparisons.
  TBaseRecord& Item(unsigned offset) const { return *m_Db->GetRecordPtr(offset); }
  TItemHead Head(unsigned offset) const { return HeadOf(*m_Db, offset); }
  TRecordInfo& Info(short type) const { return *TDatabaseInternals::GetItemInfo(*m_Db, type); }

  // AddRecord of a TRecordImage.
  unsigned Add(short type, unsigned size, unsigned char seed = 1) {
    TRecordImage image(type, size, seed);
    return m_Db->AddRecord(image.Get());
  }
  // Adds a record of type that takes the whole hole at the end of the file, so that no hole is
  // left there. Returns its offset, or 0 when the last item is no hole.
  // REQUIRES: no other hole fits the record (it would be taken instead, which fails the test).
  unsigned FillTail(short type) {
    const unsigned last = Header().LastItem;
    if (Item(last).Type != TYPE_HOLE) return 0;
    const unsigned offset = Add(type, Item(last).AllocatedSize & ~(ALLOCATION_UNIT - 1));
    EXPECT_EQ(offset, last);
    EXPECT_EQ(Header().LastItem, last);
    return offset;
  }

  std::unique_ptr<TDatabase> m_Db;
  std::string m_Path;
};

}  // namespace jxdb::test
