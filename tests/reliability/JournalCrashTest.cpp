// Kills of a journaled writer: a child runs random store operations (records added, rewritten
// in place and moved, erased, raw Write calls, host stores through GetRecordPtr, large records
// that grow the file) in batches, one commit per batch, and reports over a pipe the hash of its
// view before each commit and when the commit has returned. The parent kills it at a random
// moment (often in the middle of a commit), completes or discards the log as the next writable
// open does, and demands that the file be, byte for byte, the image of the last completed commit
// or of the commit in flight, and clean for the checker. POSIX forks the child and kills it with
// SIGKILL; Windows starts this test program again as the child (the test JournalCrashChild.Run,
// which reads its task from the environment) and ends it with TerminateProcess.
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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Budget.h"
#include "Workload.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/JournalControl.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "support/Environment.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

uint64_t HashOf(const char* data, size_t size) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
  return hash ^ size;
}

enum EPhase : uint32_t { ABOUT_TO_COMMIT = 0, COMMITTED = 1 };

struct TReport {
  uint32_t Commit;
  uint32_t Phase;
  uint64_t Hash;
};

// The writing end of the pipe the child reports over.
#ifdef _WIN32
using TChannel = HANDLE;

void Send(HANDLE pipe, const TReport& report) {
  DWORD written = 0;
  if (!WriteFile(pipe, &report, sizeof report, &written, nullptr) || written != sizeof report)
    _exit(4);
}
#else
using TChannel = int;

void Send(int fd, const TReport& report) {
  if (write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
}
#endif

// The child: never returns.
[[noreturn]] void RunWriter(const std::string& path, uint32_t seed, TChannel reportFd) {
  try {
    TDatabase db(path.c_str(), "crash", OPEN_WRITE | OPEN_JOURNALED, 4096);
    std::mt19937 random(seed);
    auto pick = [&random](size_t n) { return static_cast<unsigned>(random() % n); };
    const short type = db.RegisterType("plain", 0);
    const short ordered = db.RegisterType("ordered", RECORD_INFO_SEQUENTIAL);
    std::vector<unsigned> live;
    std::vector<char> image;
    auto makeImage = [&](short t, unsigned size) {
      image.assign(size, static_cast<char>(random()));
      TBaseRecord* header = reinterpret_cast<TBaseRecord*>(image.data());
      std::memset(image.data(), 0, ITEM_HEADER_SIZE);
      header->Type = t;
      header->RealSize = size;
      header->BaseSize = ITEM_HEADER_SIZE;
      return header;
    };
    for (uint32_t commit = 1;; ++commit) {
      for (unsigned step = 1 + pick(60); step > 0; --step) {
        const unsigned choice = pick(100);
        if (live.empty() || choice < 35) {
          const unsigned size = pick(12) == 0 ? 8000 + pick(40000) : ITEM_HEADER_SIZE + pick(2000);
          live.push_back(db.AddRecord(makeImage(pick(2) ? type : ordered, size)));
        } else if (choice < 60) {
          unsigned& offset = live[pick(live.size())];
          db.UpdateRecord(&offset, makeImage(db.GetType(offset), ITEM_HEADER_SIZE + pick(4000)));
        } else if (choice < 72) {
          const size_t at = pick(live.size());
          db.EraseRecord(live[at]);
          live.erase(live.begin() + static_cast<long>(at));
        } else if (choice < 86) {
          const unsigned offset = live[pick(live.size())];
          const unsigned room = db.GetRecordPtr(offset)->RealSize - ITEM_HEADER_SIZE;
          if (room >= 4)
            db.Write(offset, ITEM_HEADER_SIZE + pick(room - 3), static_cast<int>(random()));
        } else {
          const unsigned offset = live[pick(live.size())];
          TBaseRecord* record = db.GetRecordPtr(offset);
          const unsigned room = record->RealSize - ITEM_HEADER_SIZE;
          if (room > 0)
            std::memset(reinterpret_cast<char*>(record) + ITEM_HEADER_SIZE + pick(room),
                        static_cast<int>(random()), 1);
        }
      }
      const uint64_t hash = HashOf(db.GetViewStart(), static_cast<size_t>(db.GetMappedSize()));
      Send(reportFd, {commit, ABOUT_TO_COMMIT, hash});
      db.Flush();
      Send(reportFd, {commit, COMMITTED, hash});
    }
  } catch (...) {
    _exit(3);
  }
}

// The tree's child: folders made by paths of few names (so that Move2 merges), items attached
// in them, folders moved (merging with namesakes) and whole subtrees deleted, in hierarchy h2
// of the model test's schema. Never returns.
[[noreturn]] void RunTreeWriter(const std::string& path, uint32_t seed, TChannel reportFd) {
  try {
    THostTree tree(TFileName(path.c_str()), "crash", OPEN_WRITE | OPEN_JOURNALED, 4096);
    for (short t = 0; t < NUM_TREE_TYPES; ++t) {
      const short got = t < NUM_HIERARCHIES ? tree.RegisterHierarchy(SchemaTypeName(t))
                                            : tree.RegisterType(SchemaTypeName(t), 0);
      if (got != t) _exit(5);
    }
    constexpr short HIERARCHY = 2;  // folders of type 2; type 5 is an item of it alone
    constexpr short ITEM = 5;
    std::mt19937 random(seed);
    auto pick = [&random](size_t n) { return static_cast<unsigned>(random() % n); };
    std::vector<unsigned> folders;
    auto anyFolder = [&]() -> unsigned {
      return folders.empty() || pick(4) == 0 ? 0 : folders[pick(folders.size())];
    };
    auto refresh = [&] {  // after erasing operations: the folders that are left
      folders.clear();
      TDatabase::TFinder finder(tree, HIERARCHY);
      for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) folders.push_back(o);
    };
    const wchar_t* names[] = {L"a", L"b", L"c"};
    for (uint32_t commit = 1;; ++commit) {
      for (unsigned step = 1 + pick(40); step > 0; --step) {
        const unsigned choice = pick(100);
        if (folders.size() < 3 || choice < 30) {
          std::wstring path = names[pick(3)];
          for (unsigned depth = pick(3); depth > 0; --depth)
            path += std::wstring(L"\\") + names[pick(3)];
          folders.push_back(
              tree.CreatePath(TString<wchar_t>(path.c_str()), HIERARCHY, anyFolder()));
        } else if (choice < 70) {
          TRecordMaker maker(ITEM, static_cast<unsigned short>(ITEM_HEADER_SIZE + TREE_LINK_SIZE),
                             nullptr);
          maker.AppendVarString(VAR_TAG_NAME, "item");
          const std::string value(1 + pick(pick(10) == 0 ? 20000 : 600),
                                  static_cast<char>(random()));
          maker.AppendVarData(3, value.data(), static_cast<unsigned>(value.size()));
          maker.AppendVarStop();
          const unsigned item =
              tree.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
          tree.SetParent(item, anyFolder(), HIERARCHY);
        } else if (choice < 92) {
          try {
            tree.Move2(folders[pick(folders.size())], anyFolder(), HIERARCHY);
          } catch (const TException& e) {
            if (e.GetMessageId() != MSG_TREE_CYCLE) throw;
          }
          refresh();  // a merge frees folders
        } else {
          tree.DeleteTree(folders[pick(folders.size())], HIERARCHY);
          refresh();
        }
      }
      const uint64_t hash = HashOf(tree.GetViewStart(), static_cast<size_t>(tree.GetMappedSize()));
      Send(reportFd, {commit, ABOUT_TO_COMMIT, hash});
      tree.Flush();
      Send(reportFd, {commit, COMMITTED, hash});
    }
  } catch (...) {
    _exit(3);
  }
}

// Completes or discards the log as a writable open does, without writing anything else.
void Recover(const std::string& path) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  ASSERT_TRUE(storage->Open(TFileName(path.c_str()), true, false, reason)) << reason;
  ASSERT_TRUE(storage->TryLockWriter());
  journal::TJournal::Recover(*storage, TFileName(path.c_str()));
}

// A writer in another process, reporting over a pipe, that ends only when it is killed.
#ifdef _WIN32
constexpr const char* CHILD_TASK = "JXDB_JOURNAL_CRASH_CHILD";

class TWriterProcess {
 public:
  TWriterProcess(bool tree, const std::string& path, uint32_t seed) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&m_Reports, &writeEnd, &inherit, 0)) return;
    SetHandleInformation(m_Reports, HANDLE_FLAG_INHERIT, 0);
    // "tree|store SEED HANDLE PATH", the handle being the inherited writing end of the pipe.
    const std::string task = std::string(tree ? "tree " : "store ") + std::to_string(seed) + " " +
                             std::to_string(reinterpret_cast<uintptr_t>(writeEnd)) + " " + path;
    m_Process = test::StartThisTestProgram("JournalCrashChild.Run", CHILD_TASK, task);
    CloseHandle(writeEnd);  // the child's copy alone keeps the pipe open
  }
  ~TWriterProcess() {
    if (m_Process) {
      TerminateProcess(m_Process, 9);
      WaitForSingleObject(m_Process, INFINITE);
      CloseHandle(m_Process);
    }
    if (m_Reports) CloseHandle(m_Reports);
  }
  bool IsRunning() const { return m_Process != nullptr; }
  // The next report; false once the child has gone (and every report was read).
  bool Read(TReport& report) {
    char* into = reinterpret_cast<char*>(&report);
    for (DWORD got = 0, total = 0; total < sizeof report; total += got)
      if (!ReadFile(m_Reports, into + total, sizeof report - total, &got, nullptr) || got == 0)
        return false;
    return true;
  }
  // Waits about microseconds, then kills the child; whether the kill ended it (not the child
  // itself, by an error).
  bool KillAfter(unsigned microseconds) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
      QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < microseconds);
    TerminateProcess(m_Process, KILLED);
    WaitForSingleObject(m_Process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(m_Process, &code);
    CloseHandle(m_Process);
    m_Process = nullptr;
    return code == KILLED;
  }

 private:
  static constexpr UINT KILLED = 99;
  HANDLE m_Process = nullptr;
  HANDLE m_Reports = nullptr;
};

TEST(JournalCrashChild, Run) {
  const char* task = std::getenv(CHILD_TASK);
  if (task == nullptr) GTEST_SKIP() << "runs only as the child of the kill tests";
  const std::string text(task);
  const size_t seedAt = text.find(' ') + 1;
  const size_t handleAt = text.find(' ', seedAt) + 1;
  const size_t pathAt = text.find(' ', handleAt) + 1;
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(text.c_str() + seedAt, nullptr, 10));
  HANDLE reports = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(text.c_str() + handleAt, nullptr, 10)));
  if (text.rfind("tree ", 0) == 0) RunTreeWriter(text.substr(pathAt), seed, reports);
  RunWriter(text.substr(pathAt), seed, reports);
}
#else
class TWriterProcess {
 public:
  TWriterProcess(bool tree, const std::string& path, uint32_t seed) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_Child = fork();
    if (m_Child == 0) {
      close(fds[0]);
      if (tree) RunTreeWriter(path, seed, fds[1]);
      RunWriter(path, seed, fds[1]);
    }
    close(fds[1]);
    m_Reports = fds[0];
  }
  ~TWriterProcess() {
    if (m_Child > 0) {
      kill(m_Child, SIGKILL);
      waitpid(m_Child, nullptr, 0);
    }
    if (m_Reports >= 0) close(m_Reports);
  }
  bool IsRunning() const { return m_Child > 0; }
  bool Read(TReport& report) { return read(m_Reports, &report, sizeof report) == sizeof report; }
  bool KillAfter(unsigned microseconds) {
    usleep(microseconds);
    kill(m_Child, SIGKILL);
    int status = 0;
    waitpid(m_Child, &status, 0);
    m_Child = -1;
    return WIFSIGNALED(status);
  }

 private:
  pid_t m_Child = -1;
  int m_Reports = -1;
};
#endif

struct TCrashCase {
  bool Tree;
  // A reader in this process takes a snapshot during the writer's commits and holds it through
  // the kill: the writer's commits keep pages out of the file for it, and the next journaled
  // writer carries the log on under it.
  bool Reader;
};

class JournalCrashTest : public test::TTempDirTest,
                         public ::testing::WithParamInterface<TCrashCase> {};

// The view's hash, as the writer reports it (the file's closed mark cleared, as a writer has it).
uint64_t WriterHashOf(std::string bytes) {
  if (bytes.size() >= HEADER_SIZE) reinterpret_cast<TDatabaseHeader*>(bytes.data())->ClosedMark = 0;
  return HashOf(bytes.data(), bytes.size());
}

TEST_P(JournalCrashTest, AKilledWriterLeavesTheLastOrTheInFlightCommit) {
  const bool tree = GetParam().Tree;
  const bool withReader = GetParam().Reader;
  const unsigned kills =
      static_cast<unsigned>(BudgetFromEnv("JXDB_RELIABILITY_KILLS", 40, 300, 10000));
  // The image of the new file's own first commit, made inside the constructor.
  const std::string first = File("first.db");
  std::string created;
  {
    TDatabase db(first.c_str(), "crash", OPEN_WRITE | OPEN_JOURNALED, 4096);
    created = test::ReadFileBytes(first);
  }
  const uint64_t createdHash = HashOf(created.data(), created.size());
  std::map<std::string, unsigned> outcomes;
  std::mt19937 random(static_cast<uint32_t>(4242 + SeedBaseFromEnv()));
  for (unsigned k = 0; k < kills; ++k) {
    const std::string path = File("crash" + std::to_string(k) + ".db");
    const uint32_t target = k % 20 == 0 ? 0 : 1 + random() % 25;
    TWriterProcess child(tree, path, 77 + k);
    ASSERT_TRUE(child.IsRunning());
    TReport report;
    uint64_t committed = createdHash;
    uint64_t inFlight = 0;
    bool anyInFlight = false;
    auto take = [&](const TReport& r) {
      if (r.Phase == ABOUT_TO_COMMIT) {
        inFlight = r.Hash;
        anyInFlight = true;
      } else {
        committed = r.Hash;
        anyInFlight = false;
      }
    };
    bool reached = target == 0;
    std::unique_ptr<TDatabase> reader;
    std::vector<uint64_t> commits = {createdHash};
    const uint32_t readFrom = target / 2;
    while (!reached && child.Read(report)) {
      take(report);
      if (report.Phase == COMMITTED) commits.push_back(report.Hash);
      if (withReader && !reader && report.Phase == COMMITTED && report.Commit >= readFrom)
        reader = std::make_unique<TDatabase>(path.c_str(), "crash", 0, 0);
      reached = report.Commit >= target && report.Phase == ABOUT_TO_COMMIT;
    }
    // Somewhere inside the commit, or a little after it.
    const bool killed = child.KillAfter(random() % 1500);
    while (child.Read(report)) {
      take(report);
      if (report.Phase == COMMITTED) commits.push_back(report.Hash);
    }
    ASSERT_TRUE(killed) << "the writer ended by itself";
    // A snapshot taken while a commit was under way may be that commit, once its record was
    // complete.
    if (anyInFlight) commits.push_back(inFlight);

    if (test::FileLength(path) <= 0 && committed == createdHash && !anyInFlight) {
      ++outcomes["killed while creating the file"];
      continue;
    }
    if (reader) {
      // The reader still reads a whole commit; a journaled writer opened beside it carries the
      // log on and finds the last commit or the one in flight, and leaves the reader alone.
      const std::string seen(reader->GetViewStart(), reader->GetMappedSize());
      const uint64_t seenHash = HashOf(seen.data(), seen.size());
      EXPECT_NE(std::find(commits.begin(), commits.end(), seenHash), commits.end())
          << "kill " << k << ": the reader's snapshot is no commit";
      const bool hadLog = test::FileLength(journal::LogPath(path)) > 0;
      {
        TDatabase next(path.c_str(), "crash", OPEN_WRITE | OPEN_JOURNALED, 4096);
        const std::string view(next.GetViewStart(), next.GetMappedSize());
        const uint64_t hash = HashOf(view.data(), view.size());
        EXPECT_TRUE(hash == committed || (anyInFlight && hash == inFlight))
            << "kill " << k << ": the next writer's view is neither the last commit nor the one in "
            << "flight";
        EXPECT_TRUE(std::string(reader->GetViewStart(), reader->GetMappedSize()) == seen)
            << "kill " << k;
      }
      ++outcomes[hadLog ? "read through the kill, the next writer carrying the log on"
                        : "read through the kill and the next writer"];
      reader.reset();
      // The next writer's close (with its closed mark) is what the file and log now hold.
      Recover(path);
      const std::string after = test::ReadFileBytes(path);
      const uint64_t afterHash = WriterHashOf(after);
      EXPECT_TRUE(afterHash == committed || (anyInFlight && afterHash == inFlight))
          << "kill " << k << ": the file after the next writer is neither commit";
      EXPECT_LE(test::FileLength(journal::LogPath(path)), 0) << "kill " << k;
      std::remove(path.c_str());
      std::remove(journal::LogPath(path).c_str());
      continue;
    }
    Recover(path);
    const std::string bytes = test::ReadFileBytes(path);
    const uint64_t hash = HashOf(bytes.data(), bytes.size());
    if (hash == committed) {
      ++outcomes[anyInFlight ? "the last commit (the one in flight lost)" : "the last commit"];
    } else if (anyInFlight && hash == inFlight) {
      ++outcomes["the commit in flight"];
    } else {
      ADD_FAILURE() << "kill " << k << ": the file (" << bytes.size()
                    << " bytes) is neither the last commit nor the one in flight";
      break;
    }
    // The store's raw stores into client data leave checksums stale on purpose; nothing else
    // may be found. The tree's file is clean for both checkers.
    if (tree) {
      // Checksums begin behind the links (and a folder's fields), as the tree places them.
      TDatabaseChecker store(bytes.data(), bytes.size(), [](short type) -> unsigned {
        if (type < 0 || type >= NUM_TREE_TYPES) return ITEM_HEADER_SIZE;
        if (SchemaIsFolderType(type)) return FOLDER_CLIENT_DATA_OFFSET;
        return ITEM_HEADER_SIZE + TREE_LINK_SIZE * static_cast<unsigned>(SchemaNumLinks(type));
      });
      EXPECT_TRUE(store.IsClean()) << "kill " << k << ": " << store.Run().front().Message;
    } else {
      for (const TCheckFinding& finding : TDatabaseChecker(bytes.data(), bytes.size()).Run())
        EXPECT_EQ(finding.Kind, CHECK_CHECKSUM) << "kill " << k << ": " << finding.Message;
    }
    EXPECT_LE(test::FileLength(journal::LogPath(path)), 0) << "kill " << k;
    std::remove(path.c_str());
    std::remove(journal::LogPath(path).c_str());
  }
  std::string summary;
  for (const auto& [outcome, count] : outcomes)
    summary += "\n  " + std::to_string(count) + " " + outcome;
  std::printf("[ figures  ] journal kills (%s): %u%s\n", tree ? "tree" : "store", kills,
              summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Workloads, JournalCrashTest,
                         ::testing::Values(TCrashCase{false, false}, TCrashCase{true, false},
                                           TCrashCase{false, true}, TCrashCase{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.Tree ? "Tree" : "Store") +
                                  (info.param.Reader ? "WithReader" : "");
                         });

}  // namespace
}  // namespace jxdb::reliability
