// Readers' snapshots of a journaled file: a reader sees the commit of its open (or of its last
// Refresh) byte for byte whatever the writer does, the writer keeps the pages readers still read
// out of the file and writes them once the readers go, and the file ends as the base mode would
// have left it.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jxdb/common/Journal.h"
#include "jxdb/database/Database.h"
#include "support/Environment.h"
#include "support/RecordImage.h"
#include "support/TempDir.h"
#include "support/WrittenPagesWays.h"

namespace jxdb {
namespace {

using test::FileLength;
using test::FindingPages;
using test::ReadFileBytes;
using test::TRecordImage;
using test::ViewBytes;

// A writer's random work on one type: records of 100 to 9000 bytes added, grown, shrunk and
// erased, so that commits change pages all over the file, grow it and move records.
class TWriterWork {
 public:
  TWriterWork(TDatabase& db, unsigned seed) : m_Db(&db), m_Random(seed) {
    m_Type = db.RegisterType("T", 0);
  }
  void Step() {
    const unsigned size = 100 + m_Random() % 9000;
    const auto seed = static_cast<unsigned char>(m_Random());
    const unsigned pick = m_Random() % 4;
    if (m_Live.size() < 8 || pick == 0) {
      m_Live.push_back(m_Db->AddRecord(TRecordImage(m_Type, size, seed).Get()));
    } else if (pick == 1) {
      const size_t i = m_Random() % m_Live.size();
      m_Db->EraseRecord(m_Live[i]);
      m_Live.erase(m_Live.begin() + static_cast<long>(i));
    } else {
      m_Db->UpdateRecord(&m_Live[m_Random() % m_Live.size()],
                         TRecordImage(m_Type, size, seed).Get());
    }
  }

 private:
  TDatabase* m_Db;
  std::mt19937 m_Random;
  short m_Type = 0;
  std::vector<unsigned> m_Live;
};

// --- A reader in another process ------------------------------------------------------------
// The reader opens the file read-only and writes its view's bytes to DIR/seen; once DIR/go
// exists it writes them again to DIR/kept, refreshes, writes DIR/refreshed, and waits to be
// killed. Each file appears whole (written aside, then renamed).
void PublishView(const TDatabase& db, const std::string& path) {
  test::WriteFileBytes(path + ".part", ViewBytes(db));
  std::rename((path + ".part").c_str(), path.c_str());
}

[[noreturn]] void RunOtherReader(const std::string& file, const std::string& dir) {
  int status = 1;
  try {
    TDatabase reader(file.c_str(), "J", 0, 0);
    PublishView(reader, dir + "/seen");
    while (test::FileLength(dir + "/go") < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    PublishView(reader, dir + "/kept");
    reader.Refresh();
    PublishView(reader, dir + "/refreshed");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } catch (...) {
    status = 2;
  }
  std::_Exit(status);
}

#ifdef _WIN32
constexpr const char* CHILD_TASK = "JXDB_SNAPSHOT_CHILD";

// On Windows the reader is this test program started again, running only SnapshotChild.Run,
// which reads FILE and DIR from the environment ("FILE|DIR").
TEST(SnapshotChild, Run) {
  const char* task = std::getenv(CHILD_TASK);
  if (task == nullptr) GTEST_SKIP() << "runs only as the child of the cross-process test";
  const std::string text(task);
  const size_t bar = text.find('|');
  RunOtherReader(text.substr(0, bar), text.substr(bar + 1));
}

class TOtherReader {
 public:
  TOtherReader(const std::string& file, const std::string& dir)
      : m_Child(test::StartThisTestProgram("SnapshotChild.Run", CHILD_TASK, file + "|" + dir)) {}
  ~TOtherReader() { Kill(); }
  bool IsRunning() const { return m_Child && WaitForSingleObject(m_Child, 0) == WAIT_TIMEOUT; }
  void Kill() {
    if (!m_Child) return;
    TerminateProcess(m_Child, 9);
    WaitForSingleObject(m_Child, INFINITE);
    CloseHandle(m_Child);
    m_Child = nullptr;
  }

 private:
  HANDLE m_Child;
};
#else
class TOtherReader {
 public:
  TOtherReader(const std::string& file, const std::string& dir) : m_Child(fork()) {
    if (m_Child == 0) RunOtherReader(file, dir);
  }
  ~TOtherReader() { Kill(); }
  bool IsRunning() const {
    int status = 0;
    return m_Child > 0 && waitpid(m_Child, &status, WNOHANG) == 0;
  }
  void Kill() {
    if (m_Child <= 0) return;
    kill(m_Child, SIGKILL);
    int status = 0;
    waitpid(m_Child, &status, 0);
    m_Child = -1;
  }

 private:
  pid_t m_Child;
};
#endif

// Waits until the file at path exists while the reader runs (at most a minute); its bytes, or
// nothing when it never came.
std::string AwaitFile(const TOtherReader& reader, const std::string& path) {
  for (int i = 0; i < 30000 && test::FileLength(path) < 0 && reader.IsRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (test::FileLength(path) < 0) {
    ADD_FAILURE() << path << " never came; the reader " << (reader.IsRunning() ? "runs" : "ended");
    return std::string();
  }
  return ReadFileBytes(path);
}

class SnapshotTest : public test::TTempDirTest,
                     public ::testing::WithParamInterface<EWrittenPages> {
 protected:
  void SetUp() override {
    if (GetParam() == WRITTEN_PAGES_WATCHED && !test::SystemWatchesStores())
      GTEST_SKIP() << "this system has no write watch";
  }
  std::string Path() const { return File("snap.jxdb"); }
  std::string LogPath() const { return journal::LogPath(Path()); }
  std::unique_ptr<TDatabase> OpenWriter() {
    return std::make_unique<TDatabase>(Path().c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384,
                                       FindingPages(GetParam()));
  }
  std::unique_ptr<TDatabase> OpenReader() {
    return std::make_unique<TDatabase>(Path().c_str(), "J", 0, 0);
  }
};

TEST_P(SnapshotTest, AReaderSeesOneCommitUntilItRefreshes) {
  auto writer = OpenWriter();
  TWriterWork work(*writer, 7);
  for (int i = 0; i < 40; ++i) work.Step();
  writer->Flush();
  auto first = OpenReader();
  const std::string firstState = ViewBytes(*writer);
  ASSERT_TRUE(ViewBytes(*first) == firstState);
  std::unique_ptr<TDatabase> second;
  std::string secondState;
  for (int commit = 1; commit <= 300; ++commit) {
    if (commit == 200) {
      // A rollback gives the pages that wait for the readers their committed bytes back.
      const std::string committed = ViewBytes(*writer);
      const TWriterWork before = work;
      for (int i = 0; i < 10; ++i) work.Step();
      writer->Rollback();
      work = before;
      ASSERT_TRUE(ViewBytes(*writer) == committed) << "commit " << commit;
    }
    for (int i = 0; i < 3; ++i) work.Step();
    writer->Flush();
    if (commit == 120) {
      second = OpenReader();
      secondState = ViewBytes(*writer);
      ASSERT_TRUE(ViewBytes(*second) == secondState);
    }
    if (commit % 30 == 0) {
      ASSERT_TRUE(ViewBytes(*first) == firstState) << "commit " << commit;
      if (second) {
        ASSERT_TRUE(ViewBytes(*second) == secondState) << "commit " << commit;
      }
    }
  }
  // The log held every commit since the first reader's snapshot: no checkpoint could start it
  // anew, and the file kept the pages the readers read.
  EXPECT_GT(FileLength(LogPath()), static_cast<int64_t>(journal::WriterCheckpointSize()));
  EXPECT_FALSE(ReadFileBytes(Path()) == ViewBytes(*writer));

  EXPECT_TRUE(first->Refresh());
  EXPECT_TRUE(ViewBytes(*first) == ViewBytes(*writer));
  EXPECT_FALSE(first->Refresh());
  EXPECT_TRUE(ViewBytes(*second) == secondState);
  first.reset();
  second.reset();
  // With the readers gone the next commit writes every page that waited, and checkpoints.
  work.Step();
  writer->Flush();
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*writer));
  EXPECT_LT(FileLength(LogPath()), static_cast<int64_t>(journal::WriterCheckpointSize()));
  writer->Close();
  EXPECT_EQ(FileLength(LogPath()), -1);
  // And the file is the writer's: a reader without a log reads it as it is.
  const std::string closed = ReadFileBytes(Path());
  EXPECT_TRUE(ViewBytes(*OpenReader()) == closed);
}

// A reader that opens while a commit waits in the log (the writer holds pages back for an older
// reader) reads that commit, not the file's older bytes.
TEST_P(SnapshotTest, AReaderOpenedLaterSeesTheNewestCommitFromTheLog) {
  auto writer = OpenWriter();
  TWriterWork work(*writer, 11);
  for (int i = 0; i < 20; ++i) work.Step();
  writer->Flush();
  auto old = OpenReader();
  const std::string oldState = ViewBytes(*old);
  for (int commit = 0; commit < 50; ++commit) {
    work.Step();
    writer->Flush();
    auto later = OpenReader();
    ASSERT_TRUE(ViewBytes(*later) == ViewBytes(*writer)) << "commit " << commit;
  }
  EXPECT_TRUE(ViewBytes(*old) == oldState);
}

// A compaction cuts the file; while a reader reads the longer file the cut waits, and the bytes
// it leaves behind are not the writer's (growth after the cut reads zeros, a rollback finds
// them too), until the reader goes and the file is cut and made whole.
TEST_P(SnapshotTest, ACutWaitsForReadersAndLeavesNothingStale) {
  auto writer = OpenWriter();
  const short type = writer->RegisterType("T", 0);
  std::vector<unsigned> records;
  for (int i = 0; i < 60; ++i)
    records.push_back(
        writer->AddRecord(TRecordImage(type, 3000, static_cast<unsigned char>(i)).Get()));
  writer->Flush();
  for (size_t i = 0; i < records.size(); i += 2) writer->EraseRecord(records[i]);
  writer->Flush();
  auto reader = OpenReader();
  const std::string seen = ViewBytes(*reader);
  const uint64_t before = writer->GetMappedSize();
  writer->Compact();
  writer->Flush();
  ASSERT_LT(writer->GetMappedSize(), before);
  EXPECT_EQ(FileLength(Path()), static_cast<int64_t>(before));  // the cut waits
  // Growth over the cut-off bytes, a rollback of more, and commits.
  for (int i = 0; i < 5; ++i) writer->AddRecord(TRecordImage(type, 200, 9).Get());
  writer->Flush();
  const std::string committed = ViewBytes(*writer);
  for (int i = 0; i < 20; ++i) writer->AddRecord(TRecordImage(type, 2000, 7).Get());
  writer->Rollback();
  EXPECT_TRUE(ViewBytes(*writer) == committed);
  EXPECT_TRUE(ViewBytes(*reader) == seen);
  EXPECT_TRUE(ViewBytes(*OpenReader()) == committed);
  reader.reset();
  writer->AddRecord(TRecordImage(type, 100, 3).Get());
  writer->Flush();
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*writer));
  // The same work without a reader leaves the same file.
  const std::string withReader = ViewBytes(*writer);
  writer.reset();
  std::remove(Path().c_str());
  writer = OpenWriter();
  const short again = writer->RegisterType("T", 0);
  records.clear();
  for (int i = 0; i < 60; ++i)
    records.push_back(
        writer->AddRecord(TRecordImage(again, 3000, static_cast<unsigned char>(i)).Get()));
  writer->Flush();
  for (size_t i = 0; i < records.size(); i += 2) writer->EraseRecord(records[i]);
  writer->Flush();
  writer->Compact();
  for (int i = 0; i < 5; ++i) writer->AddRecord(TRecordImage(again, 200, 9).Get());
  writer->Flush();
  writer->AddRecord(TRecordImage(again, 100, 3).Get());
  writer->Flush();
  EXPECT_TRUE(ViewBytes(*writer) == withReader);
}

// A writer that closes while a reader reads an older commit leaves its log; the next journaled
// writer carries the log on rather than replaying it under the reader, and the file ends whole.
TEST_P(SnapshotTest, TheNextWriterCarriesOnALogThatReadersStillRead) {
  std::unique_ptr<TDatabase> reader;
  std::string seen;
  {
    auto writer = OpenWriter();
    TWriterWork work(*writer, 5);
    for (int i = 0; i < 30; ++i) work.Step();
    writer->Flush();
    reader = OpenReader();
    seen = ViewBytes(*reader);
    for (int commit = 0; commit < 40; ++commit) {
      work.Step();
      writer->Flush();
    }
  }
  ASSERT_GT(FileLength(LogPath()), 0) << "the log stays while the reader reads the old file";
  const std::string closedState = ViewBytes(*OpenReader());
  EXPECT_TRUE(ViewBytes(*reader) == seen);
  {
    auto writer = OpenWriter();
    // The writer's view is the closed state, save the mark it clears while it writes.
    std::string open = closedState;
    reinterpret_cast<TDatabaseHeader*>(open.data())->ClosedMark = 0;
    EXPECT_TRUE(ViewBytes(*writer) == open);
    TWriterWork work(*writer, 6);
    for (int commit = 0; commit < 40; ++commit) {
      work.Step();
      writer->Flush();
      ASSERT_TRUE(ViewBytes(*OpenReader()) == ViewBytes(*writer)) << "commit " << commit;
    }
    EXPECT_TRUE(ViewBytes(*reader) == seen);
    reader.reset();
    work.Step();
    writer->Flush();
    EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*writer));
  }
  EXPECT_EQ(FileLength(LogPath()), -1);
}

#ifndef _WIN32
// A commit's invariant that a torn state breaks: every record of type T holds, from byte 28 on,
// the pattern of the counter record C's seed (TRecordImage), so a reader that saw half of a
// commit finds two seeds.
bool StateIsOneCommit(const TDatabase& db, unsigned char& seed) {
  const short counter = db.FindType("C");
  const short type = db.FindType("T");
  if (counter < 0 || type < 0) return false;
  TDatabase::TFinder counters(db, counter);
  const unsigned at = counters.GetFirst();
  if (at == 0) return false;
  seed = static_cast<unsigned char>(reinterpret_cast<const char*>(db.GetRecordPtr(at))[28]);
  TDatabase::TFinder records(db, type);
  for (unsigned offset = records.GetFirst(); offset != 0; offset = records.GetNext()) {
    const char* bytes = reinterpret_cast<const char*>(db.GetRecordPtr(offset));
    if (static_cast<unsigned char>(bytes[28]) != seed) return false;
  }
  return true;
}

// Readers in other processes: each holds one snapshot whose bytes never change while the writer
// commits, refreshes to a whole newer commit, and some are killed on the way; the dead readers'
// claims go with them, and the writer ends with the file whole.
TEST_P(SnapshotTest, ReadersInOtherProcessesSeeWholeCommitsAndDieWithoutHelp) {
  auto writer = OpenWriter();
  const short counter = writer->RegisterType("C", 0);
  const short type = writer->RegisterType("T", 0);
  unsigned counterAt = writer->AddRecord(TRecordImage(counter, 64, 0).Get());
  std::vector<unsigned> records;
  for (int i = 0; i < 30; ++i)
    records.push_back(writer->AddRecord(TRecordImage(type, 900, 0).Get()));
  writer->Flush();
  std::vector<pid_t> readers;
  for (int r = 0; r < 4; ++r) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        TDatabase reader(Path().c_str(), "J", 0, 0);
        unsigned char seed = 0, last = 0;
        for (int round = 0; round < 40 && status == 0; ++round) {
          const std::string bytes = ViewBytes(reader);
          if (!StateIsOneCommit(reader, seed) || seed < last) status = 2;
          last = seed;
          for (int look = 0; look < 20 && status == 0; ++look) {
            usleep(200);
            if (ViewBytes(reader) != bytes) status = 3;
          }
          reader.Refresh();
        }
      } catch (...) {
        status = 4;
      }
      _exit(status);
    }
    readers.push_back(pid);
  }
  std::mt19937 random(3);
  for (unsigned char seed = 1; seed < 200; ++seed) {
    writer->UpdateRecord(&counterAt, TRecordImage(counter, 64, seed).Get());
    for (unsigned& offset : records)
      writer->UpdateRecord(&offset, TRecordImage(type, 900 + random() % 3000, seed).Get());
    writer->Flush();
    if (seed == 60) kill(readers[0], SIGKILL);
  }
  for (size_t r = 0; r < readers.size(); ++r) {
    int status = 0;
    ASSERT_EQ(waitpid(readers[r], &status, 0), readers[r]);
    if (r == 0) continue;  // killed
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "reader " << r << " status " << status;
  }
  writer->Flush();
  writer->UpdateRecord(&counterAt, TRecordImage(counter, 64, 200).Get());
  writer->Flush();
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*writer));
}
#endif

// The claims of a reader in another process hold the writer's pages back as those of this
// process do, and go with the reader when it is killed.
TEST_P(SnapshotTest, AReaderInAnotherProcessSeesOneCommit) {
  auto writer = OpenWriter();
  TWriterWork work(*writer, 13);
  for (int i = 0; i < 30; ++i) work.Step();
  writer->Flush();
  const std::string opened = ViewBytes(*writer);
  const std::string dir = m_Dir.Path();
  TOtherReader reader(Path(), dir);
  ASSERT_TRUE(AwaitFile(reader, dir + "/seen") == opened);
  for (int commit = 0; commit < 150; ++commit) {
    for (int i = 0; i < 3; ++i) work.Step();
    writer->Flush();
  }
  EXPECT_GT(FileLength(LogPath()), static_cast<int64_t>(journal::WriterCheckpointSize()));
  EXPECT_FALSE(ReadFileBytes(Path()) == ViewBytes(*writer));
  test::WriteFileBytes(dir + "/go", "go");
  EXPECT_TRUE(AwaitFile(reader, dir + "/kept") == opened);
  EXPECT_TRUE(AwaitFile(reader, dir + "/refreshed") == ViewBytes(*writer));
  reader.Kill();
  // Its claims died with it: the next commit writes every page that waited, and checkpoints.
  work.Step();
  writer->Flush();
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*writer));
  EXPECT_LT(FileLength(LogPath()), static_cast<int64_t>(journal::WriterCheckpointSize()));
}

INSTANTIATE_TEST_SUITE_P(Ways, SnapshotTest,
                         ::testing::Values(WRITTEN_PAGES_WATCHED, WRITTEN_PAGES_MAPPED,
                                           WRITTEN_PAGES_COMPARED),
                         [](const auto& info) { return std::string(test::NameOf(info.param)); });

}  // namespace
}  // namespace jxdb
