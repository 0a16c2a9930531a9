// The journaled mode: nothing reaches the file before a commit, every commit leaves the file
// equal to the view byte for byte (host writes through pointers included), the file's bytes are
// the base mode's, Rollback drops everything since the last commit, a full disk fails the
// commit with the previous one intact, and a log left by a crash is replayed or discarded.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jxdb/common/Journal.h"
#include "jxdb/common/JournalControl.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/LayerCache.h"
#include "support/Environment.h"
#include "support/Errors.h"
#include "support/ForwardingStorage.h"
#include "support/RecordImage.h"
#include "support/TempDir.h"
#include "support/WrittenPagesWays.h"
#ifndef _WIN32
#include "jxdb/common/posix/WriteWatch.h"
#endif

namespace jxdb {
namespace {

using test::FileLength;
using test::FindingPages;
using test::MessageOf;
using test::NameOf;
using test::ReadFileBytes;
using test::SystemWatchesStores;
using test::TRecordImage;
using test::ViewBytes;
using test::WriteFileBytes;

// Random store operations on one type, raw Write calls and host writes through GetRecordPtr;
// the same seed gives the same calls. Host writes are not announced: whichever way the
// database finds the pages to commit must find them too.
class TWorkload {
 public:
  TWorkload(TDatabase& db, unsigned seed) : m_Db(db), m_Random(seed) {
    m_Type = m_Db.RegisterType("Journal", 0);
  }

  void Step() {
    const unsigned choice = Pick(100);
    if (m_Live.empty() || choice < 35) {
      // Now and then a large record, so that the file grows by more than one step.
      const unsigned size = Pick(10) == 0 ? 20000 + Pick(20000) : ITEM_HEADER_SIZE + Pick(1500);
      m_Live.push_back(m_Db.AddRecord(TRecordImage(m_Type, size, Seed()).Get()));
    } else if (choice < 55) {
      unsigned& offset = m_Live[Pick(m_Live.size())];
      m_Db.UpdateRecord(&offset, TRecordImage(m_Type, ITEM_HEADER_SIZE + Pick(3000), Seed()).Get());
    } else if (choice < 70) {
      const size_t at = Pick(m_Live.size());
      m_Db.EraseRecord(m_Live[at]);
      m_Live.erase(m_Live.begin() + static_cast<long>(at));
    } else if (choice < 85) {
      const unsigned offset = m_Live[Pick(m_Live.size())];
      const unsigned room = m_Db.GetRecordPtr(offset)->RealSize - ITEM_HEADER_SIZE;
      if (room >= 4)
        m_Db.Write(offset, ITEM_HEADER_SIZE + Pick(room - 3), static_cast<int>(Seed()));
    } else {
      // A host's own store, past the write path.
      const unsigned offset = m_Live[Pick(m_Live.size())];
      TBaseRecord* record = m_Db.GetRecordPtr(offset);
      const unsigned room = record->RealSize - ITEM_HEADER_SIZE;
      if (room == 0) return;
      const unsigned at = ITEM_HEADER_SIZE + Pick(room);
      const unsigned length = 1 + Pick(room - (at - ITEM_HEADER_SIZE));
      std::memset(reinterpret_cast<char*>(record) + at, Seed(), length);
    }
  }

 private:
  unsigned Pick(size_t n) { return static_cast<unsigned>(m_Random() % n); }
  unsigned char Seed() { return static_cast<unsigned char>(m_Random()); }

  TDatabase& m_Db;
  std::mt19937 m_Random;
  short m_Type = 0;
  std::vector<unsigned> m_Live;
};

class JournalTest : public test::TTempDirTest {
 protected:
  std::string Path() const { return File("journal.jxdb"); }
  std::unique_ptr<TDatabase> OpenJournaled(EWrittenPages way = WRITTEN_PAGES_WATCHED,
                                           unsigned growSize = 16384) {
    return std::make_unique<TDatabase>(Path().c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, growSize,
                                       FindingPages(way));
  }
};

// How the pages to commit are found: the system's watch on stores, its page map, or comparing
// the view with the file.
class DirtyPageFinderTest : public JournalTest,
                            public ::testing::WithParamInterface<EWrittenPages> {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    if (GetParam() == WRITTEN_PAGES_WATCHED && !SystemWatchesStores())
      GTEST_SKIP() << "this system has no write watch: the watched way is the page map's here";
  }
};

TEST_P(DirtyPageFinderTest, EveryCommitLeavesTheFileEqualToTheView) {
  const EWrittenPages way = GetParam();
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::remove(Path().c_str());
    auto db = OpenJournaled(way);
    EXPECT_TRUE(db->IsJournaled());
    std::string committed = ReadFileBytes(Path());
    EXPECT_EQ(committed, ViewBytes(*db));  // the new file's first commit
    TWorkload workload(*db, seed);
    std::mt19937 rounds(seed);
    for (int round = 0; round < 40; ++round) {
      for (unsigned step = rounds() % 40; step > 0; --step) workload.Step();
      ASSERT_EQ(ReadFileBytes(Path()), committed) << "round " << round << ": written early";
      db->Flush();
      committed = ReadFileBytes(Path());
      ASSERT_EQ(committed.size(), db->GetMappedSize()) << "round " << round;
      ASSERT_TRUE(committed == ViewBytes(*db)) << "round " << round << ": a page was missed";
    }
    db.reset();
    EXPECT_EQ(FileLength(journal::LogPath(Path())), -1);  // no log is left behind
  }
}

// The journaled file holds, after its commits, the very bytes the base mode writes for the same
// calls; and it opens in the base mode.
TEST_P(DirtyPageFinderTest, TheFileHoldsTheBytesOfTheBaseMode) {
  const std::string base = File("base.jxdb");
  const EWrittenPages way = GetParam();
  std::remove(Path().c_str());
  std::remove(base.c_str());
  {
    auto journaled = OpenJournaled(way);
    TDatabase plain(base.c_str(), "J", OPEN_WRITE, 16384);
    TWorkload a(*journaled, 7);
    TWorkload b(plain, 7);
    for (int step = 0; step < 600; ++step) {
      a.Step();
      b.Step();
      if (step % 97 == 0) journaled->Flush();
    }
  }
  EXPECT_TRUE(ReadFileBytes(Path()) == ReadFileBytes(base));
  TDatabase reopened(Path().c_str(), "J", OPEN_WRITE, 16384);
  EXPECT_FALSE(reopened.IsJournaled());
}

// A cut and a growth in one commit: the bytes past the cut are zeros when the file grows again,
// as the base mode's cut leaves them, also in the page the cut ends in.
TEST_P(DirtyPageFinderTest, ACutThenAGrowthInOneCommitHoldsTheBytesOfTheBaseMode) {
  const std::string base = File("base.jxdb");
  const EWrittenPages way = GetParam();
  std::remove(Path().c_str());
  std::remove(base.c_str());
  {
    auto journaled = OpenJournaled(way, 4096);
    TDatabase plain(base.c_str(), "J", OPEN_WRITE, 4096);
    for (TDatabase* db : {journaled.get(), &plain}) {
      const short type = db->RegisterType("T", 0);
      std::vector<unsigned> offsets;
      for (int i = 0; i < 60; ++i)
        offsets.push_back(db->AddRecord(TRecordImage(type, 700 + 13 * i, 9).Get()));
      if (db == journaled.get()) db->Flush();
      for (int i = 59; i >= 20; --i) db->EraseRecord(offsets[static_cast<size_t>(i)]);
      EXPECT_GT(db->Compact(), 0u);
      for (int i = 0; i < 30; ++i) db->AddRecord(TRecordImage(type, 333 + 7 * i, 4).Get());
    }
  }
  const std::string a = ReadFileBytes(Path());
  const std::string b = ReadFileBytes(base);
  ASSERT_EQ(a.size(), b.size());
  size_t first = 0;
  while (first < a.size() && a[first] == b[first]) ++first;
  EXPECT_EQ(first, a.size()) << "the files differ from byte " << first;
}

TEST_P(DirtyPageFinderTest, RollbackDropsEverythingSinceTheLastCommitTheLengthIncluded) {
  const EWrittenPages way = GetParam();
  std::remove(Path().c_str());
  auto db = OpenJournaled(way, 4096);
  TWorkload workload(*db, 3);
  for (int step = 0; step < 30; ++step) workload.Step();
  db->Flush();
  const std::string committed = ReadFileBytes(Path());

  // Changes in place, then growth well past the committed length.
  db->Write(0, 156, 1234);
  const short type = db->RegisterType("Later", 0);
  for (int i = 0; i < 40; ++i) db->AddRecord(TRecordImage(type, 3000, 5).Get());
  ASSERT_GT(db->GetMappedSize(), committed.size());
  db->Rollback();
  EXPECT_EQ(db->GetMappedSize(), committed.size());
  EXPECT_TRUE(ViewBytes(*db) == committed);
  EXPECT_TRUE(ReadFileBytes(Path()) == committed);
  EXPECT_EQ(db->ReadInt32(0, 156), 0);

  // The database works on from the last commit: the same growth again, committed.
  for (int i = 0; i < 40; ++i) db->AddRecord(TRecordImage(type, 3000, 5).Get());
  db->Flush();
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*db));
  db->Rollback();  // nothing to drop
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*db));
}

// A commit that fails leaves the pages it found to the next: after the caller made room, a
// commit writes them all.
TEST_P(DirtyPageFinderTest, ACommitThatFailedLeavesItsPagesToTheNext) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit";
#endif
  auto db = OpenJournaled(GetParam(), 16384);
  const short type = db->RegisterType("T", 0);
  std::vector<unsigned> records;
  for (int i = 0; i < 12; ++i) records.push_back(db->AddRecord(TRecordImage(type, 2500, 1).Get()));
  db->Flush();
  db->Flush();  // a commit of nothing
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string committed = ReadFileBytes(Path());
    for (const unsigned offset : records)
      db->Write(offset, ITEM_HEADER_SIZE + 4 * round, round + 7);
    for (int i = 0; i < 10; ++i) db->AddRecord(TRecordImage(type, 3000, 2).Get());
    {
      test::TFileSizeLimit limit(committed.size());
      if (!limit.IsActive()) GTEST_SKIP() << "no file-size limit here";
      EXPECT_EQ(MessageOf([&] { db->Flush(); }), MSG_FILE_NOT_GROWN);
    }
    EXPECT_TRUE(ReadFileBytes(Path()) == committed);
    db->Flush();
    EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*db));
  }
}

INSTANTIATE_TEST_SUITE_P(Finders, DirtyPageFinderTest,
                         ::testing::Values(WRITTEN_PAGES_WATCHED, WRITTEN_PAGES_MAPPED,
                                           WRITTEN_PAGES_COMPARED),
                         [](const auto& info) { return NameOf(info.param); });

// Close and the destructor commit; copies share the view, so a commit through one commits what
// any of them wrote.
TEST_F(JournalTest, CloseTheDestructorAndCopiesCommit) {
  auto db = OpenJournaled();
  const short type = db->RegisterType("T", 0);
  const unsigned first = db->AddRecord(TRecordImage(type, 100, 1).Get());
  {
    TDatabase copy(*db);
    EXPECT_TRUE(copy.IsJournaled());
    copy.AddRecord(TRecordImage(type, 200, 2).Get());
    db->Write(first, 40, 99);
    copy.Flush();
    EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*db));
    db->Write(first, 44, 98);
  }  // the copy's destructor commits
  std::string bytes = ReadFileBytes(Path());
  EXPECT_EQ(test::ReadFileBytes(Path()).substr(first + 44, 4), std::string("\x62\0\0\0", 4));
  db->Write(first, 48, 97);
  db->Close();
  bytes = ReadFileBytes(Path());
  int value = 0;
  std::memcpy(&value, bytes.data() + first + 48, sizeof value);
  EXPECT_EQ(value, 97);
  std::memcpy(&value, bytes.data() + 56, sizeof value);
  EXPECT_EQ(value, 1);  // ClosedMark, as the base mode's Close sets it
  db.reset();
}

// A scope left by an exception commits nothing of its work: the last object rolls back and
// closes (the file as the last commit left it, marked closed), a copy lets go without a commit
// (the view it shares stays for the others); one destroyed inside a handler of an exception
// raised before it was made commits as usual.
TEST_F(JournalTest, ADestructorRollsBackWhileAnExceptionPropagates) {
  short type = 0;
  {
    auto db = OpenJournaled();
    type = db->RegisterType("T", 0);
    db->AddRecord(TRecordImage(type, 100, 1).Get());
  }
  const std::string committed = ReadFileBytes(Path());
  EXPECT_THROW(
      {
        auto db = OpenJournaled();
        db->AddRecord(TRecordImage(type, 30000, 2).Get());
        throw std::runtime_error("the host's work failed");
      },
      std::runtime_error);
  EXPECT_TRUE(ReadFileBytes(Path()) == committed);
  EXPECT_EQ(test::FileLength(journal::LogPath(Path())), -1) << "the close left its log";

  auto db = OpenJournaled();
  const unsigned kept = db->AddRecord(TRecordImage(type, 200, 3).Get());
  EXPECT_THROW(
      {
        TDatabase copy(*db);
        copy.AddRecord(TRecordImage(type, 300, 4).Get());
        throw std::runtime_error("the copy's work failed");
      },
      std::runtime_error);
  EXPECT_TRUE(ReadFileBytes(Path()) == committed) << "the copy committed as it went";
  try {
    throw std::runtime_error("raised before the object below was made");
  } catch (const std::runtime_error&) {
    TDatabase copy(*db);
    copy.Flush();
  }
  db.reset();
  TDatabase reopened(Path().c_str(), "J", 0, 0);
  EXPECT_TRUE(reopened.WasClosedCleanly());
  EXPECT_TRUE(reopened.IsItem(kept));
  // The view is shared: what the copy stored stays in it for the objects that go on.
  EXPECT_EQ(reopened.GetTypes().at(0).Count, 3);
}
// A commit that finds no room raises MSG_FILE_NOT_GROWN before it writes a byte: the file keeps
// the previous commit, the view its changes, so the caller may roll back or retry; a destructor
// whose commit fails leaves the previous commit too, and raises nothing.
TEST_F(JournalTest, AFullDiskFailsTheCommitAndKeepsThePreviousOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has neither a file-size limit nor a tmpfs to fill";
#endif
  struct TRoom {
    const char* Label;
    bool Tmpfs;
  };
  for (const TRoom room : {TRoom{"file-size limit", false}, TRoom{"full tmpfs", true}}) {
    SCOPED_TRACE(room.Label);
    test::TTmpfsMount mount(File(std::string("small-") + (room.Tmpfs ? "t" : "l")), 256 * 1024);
    if (room.Tmpfs && !mount.IsMounted()) continue;  // needs root
    const std::string path = room.Tmpfs ? mount.Path() + "/db.jxdb" : Path();
    for (const bool destructor : {false, true}) {
      std::remove(path.c_str());
      std::unique_ptr<test::TFileSizeLimit> limit;
      auto db = std::make_unique<TDatabase>(path.c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384);
      const short type = db->RegisterType("T", 0);
      db->AddRecord(TRecordImage(type, 500, 1).Get());
      db->Flush();
      const std::string committed = ReadFileBytes(path);
      if (!room.Tmpfs) limit = std::make_unique<test::TFileSizeLimit>(64 * 1024);
      // The view grows in memory as far as it likes; the file is asked for room at the commit.
      for (int i = 0; i < 100; ++i) db->AddRecord(TRecordImage(type, 4000, 2).Get());
      ASSERT_GT(db->GetMappedSize(), 256u * 1024);
      if (destructor) {
        db.reset();
      } else {
        EXPECT_EQ(MessageOf([&] { db->Flush(); }), MSG_FILE_NOT_GROWN);
        EXPECT_GT(db->GetMappedSize(), committed.size());  // the changes are still there
        EXPECT_TRUE(ReadFileBytes(path) == committed);
        db->Rollback();
        EXPECT_TRUE(ViewBytes(*db) == committed);
        db->AddRecord(TRecordImage(type, 300, 3).Get());
        db->Flush();  // a commit that fits
        EXPECT_TRUE(ReadFileBytes(path) == ViewBytes(*db));
        EXPECT_EQ(MessageOf([&] { db->Close(); }), 0u);
      }
      limit.reset();
      if (destructor) {
        EXPECT_TRUE(ReadFileBytes(path) == committed);
      }
      EXPECT_EQ(FileLength(journal::LogPath(path)), -1);
      TDatabase reopened(path.c_str(), "J", OPEN_WRITE, 16384);  // a sound file
      EXPECT_FALSE(reopened.IsNewlyCreated());
    }
  }
}

#ifdef _WIN32
// Private pages of the view in this process (the copies a written page makes), in KiB: those in
// the working set that are not shared with the file.
size_t PrivateDirtyKiB(const TDatabase& db, const std::string&) {
  typedef BOOL(WINAPI * TQuery)(HANDLE, PVOID, DWORD);
  const TQuery query = reinterpret_cast<TQuery>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32QueryWorkingSetEx")));
  if (query == nullptr) return 0;
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages(
      static_cast<size_t>((db.GetMappedSize() + 4095) / 4096));
  for (size_t i = 0; i < pages.size(); ++i)
    pages[i].VirtualAddress = const_cast<char*>(db.GetViewStart()) + i * 4096;
  if (!query(GetCurrentProcess(), pages.data(), static_cast<DWORD>(pages.size() * sizeof pages[0])))
    return 0;
  size_t total = 0;
  for (const auto& page : pages)
    if (page.VirtualAttributes.Valid && !page.VirtualAttributes.Shared) total += 4;
  return total;
}
#else
// The sum, in KiB, of one field ("Private_Dirty:", "Anonymous:") of /proc/self/smaps over the
// mappings that inMapping(first address, the mapping's line) takes.
template <typename TInMapping>
size_t SmapsKiB(const char* field, TInMapping inMapping) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return 0;
  const std::string format = std::string(field) + " %zu kB";
  char line[4096];
  bool taken = false;
  size_t total = 0;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long from = 0;
    unsigned long to = 0;
    char dash = 0;
    if (std::sscanf(line, "%lx%c%lx ", &from, &dash, &to) == 3 && dash == '-')  // a mapping
      taken = inMapping(from, line);
    size_t kib = 0;
    if (taken && std::sscanf(line, format.c_str(), &kib) == 1) total += kib;
  }
  std::fclose(smaps);
  return total;
}

// Private bytes of the mappings of path in this process (the copies a written page makes).
size_t PrivateDirtyKiB(const TDatabase&, const std::string& path) {
  return SmapsKiB("Private_Dirty:", [&](unsigned long, const char* line) {
    return std::strstr(line, path.c_str()) != nullptr;
  });
}
#endif

// Without the watch the copies of written pages go with the commit: memory does not double with
// the file.
TEST_F(JournalTest, ACommitDropsThePrivateCopiesOfThePages) {
  auto db = OpenJournaled(WRITTEN_PAGES_MAPPED, 1 << 20);
  const short type = db->RegisterType("T", 0);
  for (int i = 0; i < 400; ++i) db->AddRecord(TRecordImage(type, 4000, 1).Get());
  db->Flush();
  // Every record rewritten in place: each of its pages now has a private copy.
  const unsigned first = db->GetFirstRecord(type);
  for (unsigned o = first; o != 0; o = db->GetRecordPtr(o)->Next)
    std::memset(reinterpret_cast<char*>(db->GetRecordPtr(o)) + ITEM_HEADER_SIZE + 100, 7, 3000);
  const size_t before = PrivateDirtyKiB(*db, Path());
  EXPECT_GT(before, 1000u);  // some 1.6 MB were written
  db->Flush();
  EXPECT_LT(PrivateDirtyKiB(*db, Path()), before / 10);
  EXPECT_TRUE(ReadFileBytes(Path()) == ViewBytes(*db));
}

#ifndef _WIN32
// --- The watch on stores ----------------------------------------------------------------------
// With it, a commit keeps the pages it wrote as private copies, protected, and finds the next
// store into each; past a limit (64 pages in the test builds) it drops them all.

constexpr uint64_t PAGE = 4096;
constexpr uint64_t KEPT_LIMIT_PAGES = 64;

// Anonymous bytes, in KiB, of the mappings that begin inside [start, start + size): the copies
// that written pages make. (Not the private dirty bytes: a page of the file that a commit wrote
// and that only this process maps counts as private and dirty until it is written back.)
size_t CopiesKiBIn(const char* start, uint64_t size) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(start);
  return SmapsKiB("Anonymous:", [&](unsigned long begin, const char*) {
    return begin >= from && begin < from + size;
  });
}

// A journaled system storage of a new file, finding its written pages as the test says (with
// the watch unless it says otherwise).
class WriteWatchTest : public JournalTest {
 protected:
  void SetUp() override { StartStorage(WRITTEN_PAGES_WATCHED); }
  void TearDown() override {
    m_Journal.End();
    m_Storage.reset();
  }

  void StartStorage(EWrittenPages way) {
    if (way == WRITTEN_PAGES_WATCHED && !SystemWatchesStores())
      GTEST_SKIP() << "this system has no write watch";
    m_Storage = CreateSystemStorage();
    std::string reason;
    ASSERT_TRUE(m_Storage->Open(TFileName(Path().c_str()), true, true, reason)) << reason;
    ASSERT_TRUE(m_Storage->TryLockWriter());
    ASSERT_TRUE(m_Journal.Start(*m_Storage, TFileName(Path().c_str()), way));
  }

  char* View() const { return m_Storage->GetStart(); }
  // Stores seed into a byte of each page from page first up to page end.
  void Store(uint64_t first, uint64_t end, char seed) const {
    for (uint64_t page = first; page < end; ++page) View()[page * PAGE + 100 + page] = seed;
  }
  bool FileIsTheView() const {
    return ReadFileBytes(Path()) == std::string(View(), static_cast<size_t>(m_Storage->GetSize()));
  }
  size_t KeptKiB() const { return CopiesKiBIn(View(), m_Storage->GetSize()); }

  std::unique_ptr<TStorage> m_Storage;
  journal::TJournal m_Journal;
};

TEST_F(WriteWatchTest, ACommitKeepsItsCopiesFindsTheNextStoresAndDropsThemPastTheLimit) {
  // Pages of the file part and of growth since: both are kept.
  m_Storage->Map(16 * PAGE);
  Store(0, 16, 'a');
  m_Journal.Commit();
  EXPECT_TRUE(FileIsTheView());
  m_Storage->Grow(48 * PAGE);
  Store(0, 48, 'b');
  m_Journal.Commit();
  EXPECT_TRUE(FileIsTheView());
  EXPECT_GE(KeptKiB(), 48 * PAGE / 1024) << "the commit dropped its copies";

  // Stores into kept copies, one page at a time, each found by the next commit.
  for (const uint64_t page : {3, 17, 40, 3}) {
    SCOPED_TRACE("page " + std::to_string(page));
    View()[page * PAGE + 4000] = static_cast<char>('c' + page);
    m_Journal.Commit();
    EXPECT_TRUE(FileIsTheView());
    EXPECT_EQ(ReadFileBytes(Path())[page * PAGE + 4000], static_cast<char>('c' + page));
  }
  EXPECT_GE(KeptKiB(), 48 * PAGE / 1024);

  // More pages than the limit: the copies go, the view still reads the file, and the watch
  // goes on finding stores.
  m_Storage->Grow(2 * KEPT_LIMIT_PAGES * PAGE);
  Store(40, 2 * KEPT_LIMIT_PAGES, 'd');
  m_Journal.Commit();
  EXPECT_TRUE(FileIsTheView());
  EXPECT_LT(KeptKiB(), 16u) << "the copies past the limit were kept";
  Store(5, 6, 'e');
  Store(100, 101, 'e');
  m_Journal.Commit();
  EXPECT_TRUE(FileIsTheView());
  EXPECT_GE(KeptKiB(), 2 * PAGE / 1024);
}

// A rollback drops the kept copies too, and the watch finds the stores that follow.
TEST_F(WriteWatchTest, ARollbackDropsTheKeptCopiesAndTheWatchGoesOn) {
  m_Storage->Map(32 * PAGE);
  Store(0, 32, 'a');
  m_Journal.Commit();
  const std::string committed = ReadFileBytes(Path());
  Store(0, 32, 'b');
  m_Storage->Grow(40 * PAGE);
  Store(32, 40, 'b');
  m_Journal.Rollback();
  EXPECT_TRUE(FileIsTheView());
  EXPECT_LT(KeptKiB(), 16u);
  Store(7, 8, 'c');
  m_Storage->Grow(36 * PAGE);
  Store(35, 36, 'c');
  m_Journal.Commit();
  EXPECT_TRUE(FileIsTheView());
  EXPECT_FALSE(ReadFileBytes(Path()) == committed);
}

// A forked child's mappings lose the watch, and the page map it inherits is its parent's: its
// commits find their pages through its own page map, kept anonymous copies inside the file part
// included, and they leave the file equal to its view. The same holds without the watch.
class ForkedWriterTest : public WriteWatchTest,
                         public ::testing::WithParamInterface<EWrittenPages> {
 protected:
  void SetUp() override { StartStorage(GetParam()); }
};

TEST_P(ForkedWriterTest, AForkedChildFindsItsPages) {
  m_Storage->Map(16 * PAGE);
  Store(0, 16, 'a');
  m_Journal.Commit();
  m_Storage->Grow(40 * PAGE);  // kept anonymous pages, inside the file part after the commit
  Store(0, 40, 'b');
  m_Journal.Commit();
  ASSERT_TRUE(FileIsTheView());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int outcome = 0;
    try {
      // Stores into kept copies alone first: nothing but the scan tells of them.
      Store(2, 3, 'x');
      Store(30, 31, 'y');
      m_Journal.Commit();
      if (!FileIsTheView()) outcome = 1;
      m_Storage->Grow(50 * PAGE);
      Store(45, 50, 'z');
      Store(7, 8, 'w');
      Store(33, 34, 'v');
      m_Journal.Commit();
      if (outcome == 0 && !FileIsTheView()) outcome = 2;
      if (outcome == 0 && ReadFileBytes(Path())[33 * PAGE + 133] != 'v') outcome = 3;
    } catch (...) {
      outcome = 4;
    }
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: the file differs from the view after the first, "
                                       "second commit; 3: a store missed; 4: an error";
}

INSTANTIATE_TEST_SUITE_P(Finders, ForkedWriterTest,
                         ::testing::Values(WRITTEN_PAGES_WATCHED, WRITTEN_PAGES_MAPPED),
                         [](const auto& info) { return NameOf(info.param); });
#endif  // !_WIN32

// A rollback through one object moves the view of every object sharing it.
TEST_F(JournalTest, RollbackThroughACopyIsSeenByAllOfThem) {
  auto db = OpenJournaled(WRITTEN_PAGES_WATCHED, 4096);
  TDatabase copy(*db);
  const short type = db->RegisterType("T", 0);
  db->Flush();
  const std::string committed = ReadFileBytes(Path());
  for (int i = 0; i < 20; ++i) db->AddRecord(TRecordImage(type, 3000, 2).Get());
  copy.Rollback();
  EXPECT_EQ(db->GetViewStart(), copy.GetViewStart());
  EXPECT_EQ(db->GetMappedSize(), committed.size());
  EXPECT_TRUE(ViewBytes(*db) == committed);
  EXPECT_EQ(db->GetFirstRecord(type), 0u);
}

// A layer cache hears of a rollback: what it learnt since the last commit is gone.
TEST_F(JournalTest, ALayerCacheHearsOfARollback) {
  struct TCounting : TLayerCache {
    int* RolledBack;
    explicit TCounting(int* counter) : RolledBack(counter) {}
    void OnChange(EChange change, unsigned int, unsigned int) override {
      if (change == ROLLED_BACK) ++*RolledBack;
    }
  };
  int rolledBack = 0;
  auto db = OpenJournaled();
  db->SetLayerCache(std::make_unique<TCounting>(&rolledBack));
  const short type = db->RegisterType("T", 0);
  db->AddRecord(TRecordImage(type, 100, 1).Get());
  db->Rollback();
  EXPECT_EQ(rolledBack, 1);
}

// --- Logs left behind by a crash --------------------------------------------------------------

// A log as a commit writes it, edited by each case; the file after the next open is the commit
// (replayed) or the file as it was (discarded).
struct TLogCase {
  const char* Label;
  void (*Edit)(std::vector<char>& log);
  bool Replayed;
};

// Record 0 of log (of one record) given a new ZeroFrom and version, its checksums made again as
// the log's description says: the header's over its bytes 0..31; the record's over its bytes
// 0..31, then (from version 3 on) 40..47, then its page offsets and each page.
void Restamp(std::vector<char>& log, uint32_t version, uint64_t zeroFrom) {
  using journal::LogChecksum;
  char* header = log.data();
  std::memcpy(header + 8, &version, sizeof version);
  const uint64_t headerSum = LogChecksum(header, 32);
  std::memcpy(header + 32, &headerSum, sizeof headerSum);
  char* record = header + journal::LOG_HEADER_SIZE;
  std::memcpy(record + 40, &zeroFrom, sizeof zeroFrom);
  uint32_t pages = 0;
  std::memcpy(&pages, record + 24, sizeof pages);
  uint64_t sum = LogChecksum(record, 32);
  if (version >= 3) sum = LogChecksum(record + 40, 8, sum);
  sum = LogChecksum(record + journal::LOG_RECORD_HEADER_SIZE, 8 * pages, sum);
  const char* data = record + journal::LOG_RECORD_HEADER_SIZE + 8 * pages;
  for (uint32_t i = 0; i < pages; ++i)
    sum = LogChecksum(data + static_cast<size_t>(i) * journal::LOG_PAGE_SIZE,
                      journal::LOG_PAGE_SIZE, sum);
  std::memcpy(record + 32, &sum, sizeof sum);
}

uint64_t NewLengthOf(const std::vector<char>& log) {
  uint64_t length = 0;
  std::memcpy(&length, log.data() + journal::LOG_HEADER_SIZE + 16, sizeof length);
  return length;
}

const TLogCase LOG_CASES[] = {
    {"complete", [](std::vector<char>&) {}, true},
    {"complete, the rest of a larger log behind",
     [](std::vector<char>& log) { log.insert(log.end(), 3 * journal::LOG_ENTRY_SIZE, 'x'); }, true},
    {"torn: last byte missing", [](std::vector<char>& log) { log.pop_back(); }, false},
    {"torn: last page missing",
     [](std::vector<char>& log) { log.resize(log.size() - journal::LOG_ENTRY_SIZE); }, false},
    {"a byte of a page changed", [](std::vector<char>& log) { log[log.size() - 100] ^= 1; }, false},
    {"the length changed", [](std::vector<char>& log) { log[16] ^= 0x40; }, false},
    {"only the header", [](std::vector<char>& log) { log.resize(journal::LOG_HEADER_SIZE); },
     false},
    {"zeros", [](std::vector<char>& log) { std::fill(log.begin(), log.end(), 0); }, false},
    {"as the previous version wrote it (2)", [](std::vector<char>& log) { Restamp(log, 2, 0); },
     true},
    {"version 2 with a zero tail", [](std::vector<char>& log) { Restamp(log, 2, 4096); }, false},
    {"its zero tail past its length",
     [](std::vector<char>& log) { Restamp(log, 3, NewLengthOf(log) + 1); }, false},
};

class PendingLogTest : public JournalTest, public ::testing::WithParamInterface<TLogCase> {};

TEST_P(PendingLogTest, AWritableOpenReplaysACompleteLogAndDiscardsAnyOther) {
  const TLogCase& c = GetParam();
  std::string before;
  std::string after;
  {
    TDatabase db(Path().c_str(), "J", OPEN_WRITE, 8192);
    const short type = db.RegisterType("T", 0);
    db.AddRecord(TRecordImage(type, 200, 1).Get());
    db.Close();
    before = ReadFileBytes(Path());
    db.Open();
    db.AddRecord(TRecordImage(type, 9000, 2).Get());  // grows the file
    db.Close();
    after = ReadFileBytes(Path());
  }
  ASSERT_GT(after.size(), before.size());
  // The commit from before to after, as the log of a writer killed before it wrote the file.
  std::vector<uint64_t> pages;
  for (uint64_t page = 0; page < after.size(); page += journal::LOG_PAGE_SIZE)
    if (page >= before.size() ||
        before.compare(page, journal::LOG_PAGE_SIZE, after, page, journal::LOG_PAGE_SIZE) != 0)
      pages.push_back(page);
  std::vector<char> log = journal::BuildLog(after.data(), after.size(), pages);
  c.Edit(log);
  const std::string logPath = journal::LogPath(Path());
  WriteFileBytes(Path(), before);
  WriteFileBytes(logPath, std::string(log.begin(), log.end()));

  // A reader with no writer about reads what a replay would leave, and changes neither file.
  {
    TDatabase reader(Path().c_str(), "J", 0, 8192);
    EXPECT_TRUE(test::ViewBytes(reader) == (c.Replayed ? after : before));
  }
  EXPECT_TRUE(ReadFileBytes(Path()) == before);
  EXPECT_TRUE(ReadFileBytes(logPath) == std::string(log.begin(), log.end()));

  { TDatabase writer(Path().c_str(), "J", OPEN_WRITE, 8192); }  // the base mode recovers too
  std::string expected = c.Replayed ? after : before;
  std::string found = ReadFileBytes(Path());
  // The writer's close set ClosedMark, which both images hold already.
  EXPECT_TRUE(found == expected) << "file of " << found.size() << " bytes";
  EXPECT_EQ(FileLength(logPath), -1);
  TDatabase reader(Path().c_str(), "J", 0, 8192);
  EXPECT_TRUE(reader.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Logs, PendingLogTest, ::testing::ValuesIn(LOG_CASES),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.Label; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// A log that a newer version wrote is neither replayed nor discarded: opens are refused with a
// message that says so, and the file and the log stay as they are for that version.
#ifndef _WIN32
// A log name that is no regular file (a FIFO, a device) is no log: a writable open refuses the
// file at once, saying so, and leaves the name alone; a reader, which never reads the log, opens.
TEST_F(JournalTest, ALogThatIsNoRegularFileIsRefused) {
  { auto db = OpenJournaled(); }
  const std::string logPath = journal::LogPath(Path());
  const std::vector<std::pair<const char*, std::function<int()>>> makers = {
      {"FIFO", [&] { return mkfifo(logPath.c_str(), 0600); }},
      {"/dev/zero", [&] { return symlink("/dev/zero", logPath.c_str()); }},
      {"/dev/full", [&] { return symlink("/dev/full", logPath.c_str()); }},
  };
  for (const auto& [what, make] : makers) {
    SCOPED_TRACE(what);
    ASSERT_EQ(make(), 0) << std::strerror(errno);
    for (const int mode : {int{OPEN_WRITE}, OPEN_WRITE | OPEN_JOURNALED}) {
      std::string message;
      try {
        TDatabase db(Path().c_str(), "J", mode, 16384);
      } catch (const TException& e) {
        message = e.what();
        EXPECT_EQ(e.GetMessageId(), MSG_FILE_ERROR);
      }
      EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
    }
    EXPECT_NO_THROW(TDatabase(Path().c_str(), "J", 0, 0));
    ASSERT_EQ(unlink(logPath.c_str()), 0) << "the log's name was removed or replaced";
  }
}
#endif

TEST_F(JournalTest, ALogOfANewerVersionIsLeftAlone) {
  { TDatabase db(Path().c_str(), "J", OPEN_WRITE, 8192); }
  const std::string before = ReadFileBytes(Path());
  std::vector<char> log = journal::BuildLog(before.data(), before.size(), {0});
  Restamp(log, journal::LOG_VERSION + 1, NewLengthOf(log));
  log[journal::LOG_HEADER_SIZE + journal::LOG_RECORD_HEADER_SIZE + 8 + 100] ^= 1;  // a change
  const std::string logPath = journal::LogPath(Path());
  const std::string logBytes(log.begin(), log.end());
  WriteFileBytes(logPath, logBytes);
  for (const int mode : {int{OPEN_WRITE}, OPEN_WRITE | OPEN_JOURNALED, 0}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string what;
    try {
      TDatabase db(Path().c_str(), "J", mode, 8192);
    } catch (const std::exception& e) {
      what = e.what();
    }
    // Readers and writers alike hear why they cannot read the log.
    EXPECT_NE(what.find("newer version"), std::string::npos) << what;
    EXPECT_TRUE(ReadFileBytes(Path()) == before);
    EXPECT_TRUE(ReadFileBytes(logPath) == logBytes);
  }
}

// A copy of an old log put back beside a newer file (whole, or cut so that it holds its first
// record alone) belongs to another state of the file: a writable open refuses the file and
// leaves both files as they are, and a reader reads the file as it is.
TEST_F(JournalTest, AStaleLogIsNeverReplayedOverANewerFile) {
  const std::string logPath = journal::LogPath(Path());
  std::string staleLog;
  {
    auto db = OpenJournaled();
    const short type = db->RegisterType("T", 0);
    for (unsigned commit = 1; commit <= 6; ++commit) {
      db->AddRecord(TRecordImage(type, 300 * commit, static_cast<unsigned char>(commit)).Get());
      db->Flush();
      if (commit == 2) staleLog = ReadFileBytes(logPath);
    }
  }
  const std::string closed = ReadFileBytes(Path());
  ASSERT_EQ(FileLength(logPath), -1);
  journal::TParsedLog parsed;
  ASSERT_TRUE(journal::ParseLog(staleLog.data(), 5000, parsed)) << "the cut must keep a record";
  for (const size_t cut : {staleLog.size(), size_t{5000}}) {
    SCOPED_TRACE("the log cut to " + std::to_string(cut) + " bytes");
    const std::string log = staleLog.substr(0, cut);
    WriteFileBytes(logPath, log);
    for (const int mode : {int{OPEN_WRITE}, OPEN_WRITE | OPEN_JOURNALED}) {
      std::string message;
      try {
        TDatabase writer(Path().c_str(), "J", mode, 16384);
      } catch (const TException& e) {
        EXPECT_EQ(e.GetMessageId(), MSG_FILE_ERROR);
        message = e.what();
      }
      EXPECT_NE(message.find("another state of the file"), std::string::npos) << message;
      EXPECT_TRUE(ReadFileBytes(Path()) == closed);
      EXPECT_TRUE(ReadFileBytes(logPath) == log);
    }
    TDatabase reader(Path().c_str(), "J", 0, 0);
    EXPECT_EQ(reader.GetTypes().at(0).Count, 6);
  }
}

#ifndef _WIN32
// A child that inherits a journaled database across fork cannot commit through it, and its

// A log whose last commit wrote its growth straight into the file replays from that commit on,
// trusting the file to hold the earlier ones: put back beside the file as it was when the log
// began, it is stale too, and the file is refused rather than left with zeros where that growth
// was.
TEST_F(JournalTest, ALogReplayedFromASyncedRecordIsStaleOverTheFileItBeganOn) {
  const std::string logPath = journal::LogPath(Path());
  { TDatabase(Path().c_str(), "J", OPEN_WRITE, 16384).RegisterType("T", 0); }
  const std::string begun = ReadFileBytes(Path());
  std::string log;
  {
    auto db = OpenJournaled();
    const short type = db->GetTypes().at(0).Type;
    db->AddRecord(TRecordImage(type, 300, 1).Get());
    db->Flush();
    for (unsigned i = 0; i < 100; ++i) db->AddRecord(TRecordImage(type, 4000, 2).Get());
    db->Flush();  // 400 KB of growth: written straight into the file
    log = ReadFileBytes(logPath);
  }
  journal::TParsedLog parsed;
  ASSERT_TRUE(journal::ParseLog(log.data(), log.size(), parsed));
  ASSERT_EQ(parsed.FirstToReplay(), 1u) << "the growth must have gone straight into the file";
  WriteFileBytes(Path(), begun);
  WriteFileBytes(logPath, log);
  std::string message;
  try {
    TDatabase writer(Path().c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384);
  } catch (const TException& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("another state of the file"), std::string::npos) << message;
  EXPECT_TRUE(ReadFileBytes(Path()) == begun);
  EXPECT_TRUE(ReadFileBytes(logPath) == log);
}
// close leaves the parent's log alone: the parent's next commits keep everything they hold.
TEST_F(JournalTest, AnObjectInheritedAcrossForkNeitherCommitsNorEndsTheLog) {
  auto db = OpenJournaled();
  const short type = db->RegisterType("T", 0);
  const unsigned first = db->AddRecord(TRecordImage(type, 300, 1).Get());
  db->Flush();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int outcome = 0;
    try {
      db->AddRecord(TRecordImage(type, 5000, 2).Get());
      if (MessageOf([&] { db->Flush(); }) != MSG_FILE_ERROR) outcome = 1;
      if (outcome == 0 && MessageOf([&] { db->Rollback(); }) != MSG_FILE_ERROR) outcome = 2;
      db.reset();
    } catch (...) {
      outcome = 3;
    }
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: the child committed or rolled back; 3: it raised";
  EXPECT_GT(FileLength(journal::LogPath(Path())), 0) << "the child ended the parent's log";
  const unsigned second = db->AddRecord(TRecordImage(type, 700, 3).Get());
  db->Flush();
  db.reset();
  TDatabase reopened(Path().c_str(), "J", 0, 0);
  EXPECT_EQ(reopened.GetTypes().at(0).Count, 2);
  EXPECT_TRUE(reopened.IsItem(first));
  EXPECT_TRUE(reopened.IsItem(second));
  EXPECT_TRUE(reopened.WasClosedCleanly());
}

// A child that takes the database over (its opener leaving it alone, as one that detaches into
// the background does: it ends without closing it) commits and closes it as the opener would.
TEST_F(JournalTest, AChildThatTakesTheDatabaseOverCommitsIt) {
  const pid_t opener = fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    int outcome = 0;
    try {
      auto db = OpenJournaled();
      const short type = db->RegisterType("T", 0);
      db->Flush();
      const pid_t child = fork();
      if (child == 0) {
        try {
          db->TakeOverAfterFork();
          db->AddRecord(TRecordImage(type, 5000, 2).Get());
          db->Flush();
          db.reset();
        } catch (...) {
          _exit(1);
        }
        _exit(0);
      }
      int status = 0;
      outcome = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
                    ? WEXITSTATUS(status)
                    : 2;
      _exit(outcome);  // without closing db: it is the child's
    } catch (...) {
      outcome = 3;
    }
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(waitpid(opener, &status, 0), opener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child's commit raised; 2, 3: the opener failed";
  EXPECT_EQ(FileLength(journal::LogPath(Path())), -1) << "the child's close left its log";
  TDatabase reopened(Path().c_str(), "J", 0, 0);
  EXPECT_EQ(reopened.GetTypes().at(0).Count, 1);
  EXPECT_TRUE(reopened.WasClosedCleanly());
}
#endif

// The log keeps the commits a writer made since its last checkpoint, which the file holds too:
// that log is pending for no one while the writer holds the file, nor once a killed writer left
// it, as long as the file holds what it says; it is pending once the file lacks a commit of it.
TEST_F(JournalTest, ALogIsPendingOnlyWhenTheFileLacksWhatItHolds) {
  const std::string logPath = journal::LogPath(Path());
  auto pending = [&] {
    std::unique_ptr<TStorage> storage = CreateSystemStorage();
    std::string reason;
    EXPECT_TRUE(storage->Open(TFileName(Path().c_str()), false, false, reason)) << reason;
    return journal::TJournal::IsPending(*storage, TFileName(Path().c_str()));
  };
  auto logRecords = [&] {
    const std::string bytes = ReadFileBytes(logPath);
    journal::TParsedLog log;
    return journal::ParseLog(bytes.data(), bytes.size(), log) ? log.Records.size() : size_t{0};
  };
  { auto db = OpenJournaled(); }
  const std::string before = ReadFileBytes(Path());
  {
    auto writer = OpenJournaled();
    const short type = writer->RegisterType("T", 0);
    writer->AddRecord(TRecordImage(type, 300, 1).Get());
    writer->Flush();
    writer->AddRecord(TRecordImage(type, 5000, 2).Get());
    writer->Flush();
    EXPECT_GE(logRecords(), 2u);
    EXPECT_FALSE(pending());
    TDatabase reader(Path().c_str(), "J", 0, 16384);  // a reader opens while the writer writes
    EXPECT_TRUE(reader.IsOpen());
  }
  EXPECT_EQ(FileLength(logPath), -1);  // the close checkpointed and removed the log

  // A writer killed after its commits leaves its log, and the file holds all of it: both files
  // as they stand between a commit and the close.
  std::string committed, killedLog;
  const std::string beforeKilled = ReadFileBytes(Path());  // as the killed writer found it
  {
    TDatabase db(Path().c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384);
    const short type = db.RegisterType("T", 0);
    db.AddRecord(TRecordImage(type, 700, 3).Get());
    db.Flush();
    committed = ReadFileBytes(Path());
    killedLog = ReadFileBytes(logPath);
  }
  WriteFileBytes(Path(), committed);
  WriteFileBytes(logPath, killedLog);
  ASSERT_GE(logRecords(), 1u);
  EXPECT_FALSE(pending());
  { TDatabase reader(Path().c_str(), "J", 0, 16384); }
  EXPECT_TRUE(ReadFileBytes(Path()) == committed);

  // The file without that commit (as a power cut can leave it): now the log is pending; a
  // reader reads the commit from the log without changing either file, and the next writable
  // open completes it.
  WriteFileBytes(Path(), beforeKilled);
  EXPECT_TRUE(pending());
  {
    TDatabase reader(Path().c_str(), "J", 0, 16384);
    const std::string seen(reader.GetViewStart(), reader.GetMappedSize());
    EXPECT_TRUE(seen == committed) << seen.size() << " bytes, " << committed.size();
  }
  EXPECT_TRUE(ReadFileBytes(Path()) == beforeKilled);
  EXPECT_TRUE(ReadFileBytes(logPath) == killedLog);
  { TDatabase writer(Path().c_str(), "J", OPEN_WRITE, 16384); }
  EXPECT_EQ(FileLength(logPath), -1);
  const std::string recovered = ReadFileBytes(Path());
  // What the same open and close make of the committed image itself (the close marks the file
  // closed, which the killed writer never did).
  WriteFileBytes(Path(), committed);
  { TDatabase writer(Path().c_str(), "J", OPEN_WRITE, 16384); }
  const std::string expected = ReadFileBytes(Path());
  EXPECT_TRUE(recovered == expected) << recovered.size() << " bytes, " << expected.size();
  EXPECT_FALSE(recovered == beforeKilled);
}

// A reader that holds the reader lock while it loads an image keeps a commit out of the file
// until it lets go: the commit (in another process; on Windows in another thread, as the locks
// of two handles conflict there in one process too) waits, and lands whole afterwards.
#ifdef _WIN32
TEST_F(JournalTest, ACommitWaitsForTheReadersLock) {
  { auto db = OpenJournaled(); }
  const std::string before = ReadFileBytes(Path());
  std::unique_ptr<TStorage> reader = CreateSystemStorage();
  std::string reason;
  ASSERT_TRUE(reader->Open(TFileName(Path().c_str()), false, false, reason)) << reason;
  reader->LockForReading();
  struct TWriter {
    std::string Path;
    HANDLE Done;
    int Outcome = -1;
    static DWORD WINAPI Run(void* self) {
      TWriter& writer = *static_cast<TWriter*>(self);
      try {
        TDatabase db(writer.Path.c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384);
        const short type = db.RegisterType("T", 0);
        for (int i = 0; i < 20; ++i) db.AddRecord(TRecordImage(type, 2000, 4).Get());
        db.Flush();
        writer.Outcome = 0;
        SetEvent(writer.Done);
      } catch (...) {
        writer.Outcome = 2;
        SetEvent(writer.Done);
      }
      return 0;
    }
  } writer{Path(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ASSERT_NE(writer.Done, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, &TWriter::Run, &writer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The writer reaches its commit and waits there; nothing of it is in the file.
  EXPECT_EQ(WaitForSingleObject(writer.Done, 300), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the commit did not wait for the reader";
  EXPECT_TRUE(ReadFileBytes(Path()) == before);
  reader->UnlockForReading();
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(writer.Done);
  EXPECT_EQ(writer.Outcome, 0);
  EXPECT_GT(ReadFileBytes(Path()).size(), before.size());
}
#else
TEST_F(JournalTest, ACommitWaitsForTheReadersLock) {
  { auto db = OpenJournaled(); }
  const std::string before = ReadFileBytes(Path());
  std::unique_ptr<TStorage> reader = CreateSystemStorage();
  std::string reason;
  ASSERT_TRUE(reader->Open(TFileName(Path().c_str()), false, false, reason)) << reason;
  reader->LockForReading();
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      TDatabase db(Path().c_str(), "J", OPEN_WRITE | OPEN_JOURNALED, 16384);
      const short type = db.RegisterType("T", 0);
      for (int i = 0; i < 20; ++i) db.AddRecord(TRecordImage(type, 2000, 4).Get());
      db.Flush();
      const char byte = 1;
      _exit(write(done[1], &byte, 1) == 1 ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  close(done[1]);
  // The child reaches its commit and waits there; nothing of it is in the file.
  pollfd wait = {done[0], POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 300), 0) << "the commit did not wait for the reader";
  EXPECT_TRUE(ReadFileBytes(Path()) == before);
  reader->UnlockForReading();
  char byte = 0;
  EXPECT_EQ(read(done[0], &byte, 1), 1);
  close(done[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(ReadFileBytes(Path()).size(), before.size());
}
#endif  // _WIN32

TEST(JournalFormatTest, TheLogOfNoPagesIsCompleteAndTheEmptyLogIsNot) {
  const char view[1] = {0};
  const std::vector<char> log = journal::BuildLog(view, 8192, {});
  EXPECT_EQ(log.size(), journal::LOG_HEADER_SIZE + journal::LOG_RECORD_HEADER_SIZE);
  journal::TParsedLog parsed;
  EXPECT_TRUE(journal::ParseLog(log.data(), log.size(), parsed));
  ASSERT_EQ(parsed.Records.size(), 1u);
  EXPECT_EQ(parsed.Records[0].NewLength, 8192u);
  EXPECT_FALSE(journal::ParseLog(log.data(), 0, parsed));
}

#ifdef _WIN32
// --- The view that moves ----------------------------------------------------------------------
// The Windows view holds address space behind its end to grow into; past it, the pages written
// since the last commit are saved, the view is placed anew, and they are put back.

// The end of the address space the view holds: the reservation its last byte lies in.
const char* EndOfReservation(const TDatabase& db) {
  const char* last = db.GetViewStart() + db.GetMappedSize() - 1;
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(last, &region, sizeof region) != sizeof region) return last + 1;
  const void* allocation = region.AllocationBase;
  const char* end = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  while (VirtualQuery(end, &region, sizeof region) == sizeof region &&
         region.AllocationBase == allocation && region.State != MEM_FREE)
    end = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  return end;
}

// The same calls on a journaled database and on one of the base mode: raw writes, host writes
// through pointers (never announced) and records that reach past
// the address space the journaled view holds, with that space blocked behind it.
struct TMovingCalls {
  TDatabase& Journaled;
  TDatabase& Plain;
  short Type;
  std::vector<unsigned> Records;

  template <typename TCall>
  void Both(TCall call) {
    call(Journaled);
    call(Plain);
  }
  void ChangeInPlace(int seed) {
    for (size_t i = 0; i + 1 < Records.size(); i += 3) {
      const unsigned raw = Records[i];
      const unsigned host = Records[i + 1];
      Both([&](TDatabase& db) {
        db.Write(raw, ITEM_HEADER_SIZE, seed + static_cast<int>(i));
        char* bytes = reinterpret_cast<char*>(db.GetRecordPtr(host)) + ITEM_HEADER_SIZE + 8;
        std::memset(bytes, seed, 500);
      });
    }
  }
  // A record too large for the space behind the view: the view must move.
  void GrowPastTheView(unsigned char seed) {
    const char* start = Journaled.GetViewStart();
    test::TViewBlocker blocker(start, static_cast<uint64_t>(EndOfReservation(Journaled) - start));
    Both([&](TDatabase& db) { db.AddRecord(TRecordImage(Type, 3u << 20, seed).Get()); });
    EXPECT_NE(Journaled.GetViewStart(), start) << "the view did not move";
  }
};

// (The watched way is the page map's on Windows.)
class MovingViewTest : public JournalTest, public ::testing::WithParamInterface<EWrittenPages> {};

TEST_P(MovingViewTest, TheWrittenPagesMoveWithTheViewThenCommitOrRollBack) {
  const std::string base = File("base.jxdb");
  auto journaled = OpenJournaled(GetParam(), 65536);
  TDatabase plain(base.c_str(), "J", OPEN_WRITE, 65536);
  TMovingCalls calls{*journaled, plain, 0, {}};
  calls.Both([&](TDatabase& db) { calls.Type = db.RegisterType("T", 0); });
  for (int i = 0; i < 60; ++i) {
    unsigned offset = 0;
    calls.Both([&](TDatabase& db) {
      offset = db.AddRecord(TRecordImage(calls.Type, 3000, static_cast<unsigned char>(i)).Get());
    });
    calls.Records.push_back(offset);
  }
  journaled->Flush();
  const std::string first = ReadFileBytes(Path());
  ASSERT_GT(first.size(), 65536u);  // a file part and private memory behind it

  // Changes in both parts of the view, then a growth that moves it: nothing reaches the file,
  // and the view holds every change; the commit writes them all.
  calls.ChangeInPlace(0x5A);
  calls.GrowPastTheView(2);
  EXPECT_TRUE(ReadFileBytes(Path()) == first);
  plain.Flush();
  EXPECT_TRUE(ViewBytes(*journaled) == ReadFileBytes(base)) << "a change was lost in the move";
  journaled->Flush();
  const std::string second = ReadFileBytes(Path());
  EXPECT_TRUE(second == ReadFileBytes(base));
  EXPECT_TRUE(second == ViewBytes(*journaled));

  // Again, then a rollback: the view and the length are those of the second commit.
  calls.ChangeInPlace(0x33);
  calls.GrowPastTheView(3);
  journaled->Rollback();
  EXPECT_EQ(journaled->GetMappedSize(), second.size());
  EXPECT_TRUE(ViewBytes(*journaled) == second);
  EXPECT_TRUE(ReadFileBytes(Path()) == second);
}

INSTANTIATE_TEST_SUITE_P(Finders, MovingViewTest,
                         ::testing::Values(WRITTEN_PAGES_MAPPED, WRITTEN_PAGES_COMPARED),
                         [](const auto& info) { return NameOf(info.param); });

// A growth that finds no address space at all (a view of 3 GiB in a 32-bit process) fails and
// leaves the view with its changes, at the old length; the file is untouched.
TEST_F(JournalTest, AGrowthThatCannotBePlacedKeepsTheChanges) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit process could place the view";
  { TDatabase db(Path().c_str(), "J", OPEN_WRITE, 200000); }
  const std::string committed = ReadFileBytes(Path());
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  ASSERT_TRUE(storage->Open(TFileName(Path().c_str()), true, false, reason)) << reason;
  ASSERT_TRUE(storage->TryLockWriter());
  journal::TJournal journal;
  ASSERT_TRUE(journal.Start(*storage, TFileName(Path().c_str()), WRITTEN_PAGES_WATCHED));
  storage->Map(0);
  storage->GetStart()[100] = 'a';                   // the file part
  storage->GetStart()[committed.size() - 1] = 'z';  // the private part behind it
  const std::string changed(storage->GetStart(), committed.size());
  EXPECT_EQ(MessageOf([&] { storage->Grow(3ull << 30); }), MSG_FILE_ERROR);
  ASSERT_NE(storage->GetStart(), nullptr);
  EXPECT_EQ(storage->GetSize(), committed.size());
  EXPECT_TRUE(std::string(storage->GetStart(), committed.size()) == changed);
  EXPECT_TRUE(ReadFileBytes(Path()) == committed);
  journal.Commit();
  EXPECT_TRUE(ReadFileBytes(Path()) == changed);
}
#endif  // _WIN32

}  // namespace
}  // namespace jxdb
