// The journal over a storage that lives in memory (tests/support/MemoryStorage.h), which knows no
// operating system: its commits leave the base mode's bytes, a rollback drops what followed the
// last commit, a full disk fails the commit with the last one intact, and a log left behind is
// completed by the next writer and refuses a reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxdb/common/Journal.h"
#include "jxdb/database/Database.h"
#include "support/Errors.h"
#include "support/MemoryStorage.h"
#include "support/RecordImage.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

using test::MessageOf;
using test::TMemoryDisk;
using test::TMemoryStorageFactory;
using test::TRecordImage;

constexpr const char* FILE_NAME = "memory.jxdb";

std::string Bytes(const std::vector<char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The same calls whatever the storage: growth, moves, erases and a compaction that cuts the file,
// with a commit after each phase (a commit is a sync in the base mode).
void Workload(TDatabase& db) {
  const short type = db.RegisterType("Memory", 0);
  std::vector<unsigned> offsets;
  for (unsigned i = 0; i < 40; ++i)
    offsets.push_back(
        db.AddRecord(TRecordImage(type, 100 + 37 * i, static_cast<unsigned char>(i)).Get()));
  offsets.push_back(db.AddRecord(TRecordImage(type, 30000, 7).Get()));  // past the growth step
  db.Flush();
  for (unsigned i = 0; i < offsets.size(); i += 3)
    db.UpdateRecord(&offsets[i],
                    TRecordImage(type, 900 + i, static_cast<unsigned char>(i + 50)).Get());
  for (unsigned i = 1; i < offsets.size(); i += 4) db.EraseRecord(offsets[i]);
  db.Flush();
  db.EraseRecord(offsets.back());
  db.Compact();
  db.Flush();
}

class MemoryStorageTest : public test::TTempDirTest {
 protected:
  TDatabase::TOpenOptions Options() const {
    TDatabase::TOpenOptions options;
    options.Storage = &m_Factory;
    return options;
  }
  std::unique_ptr<TDatabase> OpenJournaled() const {
    return std::make_unique<TDatabase>(FILE_NAME, "M", OPEN_WRITE | OPEN_JOURNALED, 8192,
                                       Options());
  }
  std::string FileBytes() { return Bytes(m_Disk.File(FILE_NAME)); }
  std::string LogBytes() { return Bytes(m_Disk.File(journal::LogPath(FILE_NAME))); }

  TMemoryDisk m_Disk;
  TMemoryStorageFactory m_Factory{m_Disk};
};

TEST_F(MemoryStorageTest, JournaledCommitsLeaveTheBaseModesBytes) {
  const std::string path = File("base.jxdb");
  {
    TDatabase base(path.c_str(), "M", OPEN_WRITE, 8192);
    Workload(base);
  }
  {
    auto db = OpenJournaled();
    Workload(*db);
    EXPECT_TRUE(m_Disk.Exists(journal::LogPath(FILE_NAME)));
  }
  EXPECT_TRUE(FileBytes() == test::ReadFileBytes(path));
  EXPECT_FALSE(m_Disk.Exists(journal::LogPath(FILE_NAME))) << "the close leaves its log";
}

TEST_F(MemoryStorageTest, ARollbackDropsWhatFollowedTheLastCommit) {
  auto db = OpenJournaled();
  const short type = db->RegisterType("Memory", 0);
  db->AddRecord(TRecordImage(type, 500, 1).Get());
  db->Flush();
  const std::string committed = FileBytes();
  db->AddRecord(TRecordImage(type, 20000, 2).Get());  // grows the view, not the file
  EXPECT_TRUE(FileBytes() == committed);
  db->Rollback();
  EXPECT_EQ(db->GetMappedSize(), committed.size());
  EXPECT_TRUE(std::string(db->GetViewStart(), committed.size()) == committed);
  db->Flush();  // nothing to commit
  EXPECT_TRUE(FileBytes() == committed);
}

// The first commit of a log, which writes nothing straight into the file: without a reservation
// first, the log would take the bytes that fit.
TEST_F(MemoryStorageTest, AFullDiskFailsTheCommitBeforeAByteIsWritten) {
  { OpenJournaled()->RegisterType("Memory", 0); }
  auto db = OpenJournaled();
  const short type = db->RegisterType("Memory", 0);
  const std::string committed = FileBytes();
  const std::string log = LogBytes();
  m_Disk.Capacity = m_Disk.Used() + 4096;
  db->AddRecord(TRecordImage(type, 40000, 3).Get());
  const std::string changed(db->GetViewStart(), static_cast<size_t>(db->GetMappedSize()));
  EXPECT_EQ(MessageOf([&] { db->Flush(); }), MSG_FILE_NOT_GROWN);
  EXPECT_TRUE(FileBytes() == committed);
  EXPECT_TRUE(LogBytes() == log);
  EXPECT_TRUE(std::string(db->GetViewStart(), changed.size()) == changed)
      << "the view lost its changes";
  m_Disk.Capacity = 0;
  db->Flush();
  EXPECT_TRUE(FileBytes() == changed);
}

// A writer stopped after its commit reached the log but not the file: the file as the commit
// before left it, the log holding both commits.
TEST_F(MemoryStorageTest, ALogLeftBehindIsCompletedByTheNextWriterAndRefusesAReader) {
  std::string before, after, log;
  {
    auto db = OpenJournaled();
    const short type = db->RegisterType("Memory", 0);
    unsigned offset = db->AddRecord(TRecordImage(type, 3000, 4).Get());
    db->Flush();
    before = FileBytes();
    // In place, so that the commit writes no page straight into the file: the file before it
    // is one a crash can leave.
    db->UpdateRecord(&offset, TRecordImage(type, 3000, 5).Get());
    db->Flush();
    after = FileBytes();
    log = LogBytes();
  }
  ASSERT_FALSE(before == after);
  m_Disk.File(FILE_NAME).assign(before.begin(), before.end());
  m_Disk.File(journal::LogPath(FILE_NAME)).assign(log.begin(), log.end());
  EXPECT_EQ(MessageOf([&] { TDatabase reader(FILE_NAME, "M", 0, 0, Options()); }), MSG_FILE_ERROR);
  TDatabase writer(FILE_NAME, "M", OPEN_WRITE, 8192, Options());
  EXPECT_FALSE(m_Disk.Exists(journal::LogPath(FILE_NAME)));
  EXPECT_TRUE(FileBytes() == after);
}

}  // namespace
}  // namespace jxdb
