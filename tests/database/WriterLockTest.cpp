// One writer at a time: the writer lock of the system's storage between two objects of one
// process, copies that share it, and other processes (forked on POSIX, started anew on Windows).
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <memory>
#include <string>

#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"
#include "support/Environment.h"
#include "support/Errors.h"
#include "support/TempDir.h"

namespace jxdb {
namespace {

using test::MessageOf;
using test::ReadFileBytes;

// What an open of the file made of it, as a child process reports it in its exit code.
enum EOpenOutcome : int {
  OPENED_WRITABLE = 0,
  OPENED_READ_ONLY = 10,
  REFUSED_WRITER_ELSEWHERE = 39,
  FAILED_OTHERWISE = 1,
};

EOpenOutcome TryOpen(const std::string& path, int mode) {
  try {
    TDatabase db(path.c_str(), "Db", mode, 4096);
    return db.ReadOnly() ? OPENED_READ_ONLY : OPENED_WRITABLE;
  } catch (const TException& e) {
    return e.GetMessageId() == MSG_WRITER_ELSEWHERE ? REFUSED_WRITER_ELSEWHERE : FAILED_OTHERWISE;
  }
}

// Whether a storage of its own, opened for reading, sees a writer of the file.
bool WriterSeenFromOutside(const std::string& path) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  if (!storage->Open(TFileName(path.c_str()), false, false, reason)) {
    ADD_FAILURE() << reason;
    return false;
  }
  return storage->IsWriterElsewhere();
}

// --- Other processes ----------------------------------------------------------------------
// On Windows the child is this test program started again, running only the test
// WriterLockChild.Run, which reads its task from the environment: "open MODE PATH" opens the
// file and exits with the outcome; "hold PATH READY" opens it for writing, creates the file
// READY and waits to be killed.
#ifdef _WIN32
constexpr const char* CHILD_TASK = "JXDB_WRITER_LOCK_CHILD";

HANDLE StartChild(const std::string& task) {
  return test::StartThisTestProgram("WriterLockChild.Run", CHILD_TASK, task);
}

int WaitForChild(HANDLE child) {
  WaitForSingleObject(child, INFINITE);
  DWORD code = FAILED_OTHERWISE;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  return static_cast<int>(code);
}

// The outcome of an open of path with mode in another process.
int OpenInOtherProcess(const std::string& path, int mode) {
  HANDLE child = StartChild("open " + std::to_string(mode) + " " + path);
  if (child == nullptr) return -1;
  return WaitForChild(child);
}

// Another process that holds the file open for writing until it is killed.
class TOtherWriter {
 public:
  explicit TOtherWriter(const std::string& path) : m_Ready(path + ".ready") {
    m_Child = StartChild("hold " + path + " " + m_Ready);
    // The child has the lock once it has made the file READY (or it has ended: it failed).
    while (m_Child != nullptr && GetFileAttributesA(m_Ready.c_str()) == INVALID_FILE_ATTRIBUTES &&
           WaitForSingleObject(m_Child, 5) == WAIT_TIMEOUT) {
    }
  }
  ~TOtherWriter() { Kill(); }
  bool IsHolding() const {
    return m_Child != nullptr && GetFileAttributesA(m_Ready.c_str()) != INVALID_FILE_ATTRIBUTES &&
           WaitForSingleObject(m_Child, 0) == WAIT_TIMEOUT;
  }
  void Kill() {
    if (m_Child == nullptr) return;
    TerminateProcess(m_Child, 9);
    WaitForChild(m_Child);
    m_Child = nullptr;
  }

 private:
  std::string m_Ready;
  HANDLE m_Child = nullptr;
};

TEST(WriterLockChild, Run) {
  const char* task = std::getenv(CHILD_TASK);
  if (task == nullptr) GTEST_SKIP() << "runs only as the child of the cross-process tests";
  const std::string text(task);
  if (text.rfind("open ", 0) == 0) {
    const size_t space = text.find(' ', 5);
    const int mode = std::atoi(text.substr(5, space - 5).c_str());
    std::_Exit(TryOpen(text.substr(space + 1), mode));
  }
  const size_t space = text.rfind(' ');
  const std::string path = text.substr(5, space - 5);
  try {
    TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
    test::WriteFileBytes(text.substr(space + 1), "ready");
    for (;;) Sleep(1000);
  } catch (...) {
    std::_Exit(FAILED_OTHERWISE);
  }
}
#else
int OpenInOtherProcess(const std::string& path, int mode) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(TryOpen(path, mode));
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class TOtherWriter {
 public:
  explicit TOtherWriter(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    m_Child = fork();
    if (m_Child == 0) {
      close(ready[0]);
      try {
        TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(FAILED_OTHERWISE);
        for (;;) pause();
      } catch (...) {
        _exit(FAILED_OTHERWISE);
      }
    }
    close(ready[1]);
    char byte = 0;
    m_Holding = m_Child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~TOtherWriter() { Kill(); }
  bool IsHolding() const { return m_Holding; }
  // SIGKILL: the system gives the lock up with the process, whatever it was doing.
  void Kill() {
    if (m_Child <= 0) return;
    kill(m_Child, SIGKILL);
    waitpid(m_Child, nullptr, 0);
    m_Child = -1;
    m_Holding = false;
  }

 private:
  pid_t m_Child = -1;
  bool m_Holding = false;
};
#endif

class WriterLockTest : public test::TTempDirTest {
 protected:
  // A closed database "Db" of 4096 bytes.
  std::string MakeDatabase() {
    const std::string path = File("db.jxdb");
    TDatabase(path.c_str(), "Db", OPEN_WRITE, 4096);
    return path;
  }
};

// How each open mode fares against a writer that holds the file, in this process (another
// object, not a copy) and in another process.
struct TAgainstWriterCase {
  const char* Label;
  int Mode;
  EOpenOutcome Expected;
};

const TAgainstWriterCase AGAINST_WRITER[] = {
    {"write", OPEN_WRITE, REFUSED_WRITER_ELSEWHERE},
    {"fallback", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, OPENED_READ_ONLY},
    {"read", 0, OPENED_READ_ONLY},
};

TEST_F(WriterLockTest, ASecondObjectOfTheProcessIsRefusedWritingButMayRead) {
  const std::string path = MakeDatabase();
  TDatabase writer(path.c_str(), "Db", OPEN_WRITE, 4096);
  const unsigned record = [&] {
    const short type = writer.RegisterType("T", 0);
    TBaseRecord image{};
    image.Type = type;
    image.RealSize = ITEM_HEADER_SIZE;
    return writer.AddRecord(&image);
  }();
  for (const TAgainstWriterCase& c : AGAINST_WRITER) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(TryOpen(path, c.Mode), c.Expected);
    if (c.Expected == OPENED_READ_ONLY) {
      // The reader sees the writer's bytes through the shared file.
      TDatabase reader(path.c_str(), "Db", c.Mode, 4096);
      EXPECT_EQ(reader.GetType(record), writer.GetType(record));
    }
  }
  EXPECT_TRUE(WriterSeenFromOutside(path));
  // The refusals took nothing from the writer: it still writes, and still holds the lock.
  writer.Write(record, ITEM_HEADER_SIZE, 7);  // past RealSize, inside the unit
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
  writer.Close();
  EXPECT_FALSE(WriterSeenFromOutside(path));
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), OPENED_WRITABLE);
  writer.Open();
  EXPECT_FALSE(writer.ReadOnly());
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
}

TEST_F(WriterLockTest, ACreatingOpenTakesTheLockAtOnce) {
  const std::string path = File("new.jxdb");
  TDatabase writer(path.c_str(), "Db", OPEN_WRITE, 4096);
  EXPECT_TRUE(writer.IsNewlyCreated());
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
}

// Copies and assignments share the writer's storage and so its lock: the lock goes with the
// last of them, whichever that is.
TEST_F(WriterLockTest, CopiesShareTheLockUntilTheLastOfThemCloses) {
  const std::string path = MakeDatabase();
  auto original = std::make_unique<TDatabase>(path.c_str(), "Db", OPEN_WRITE, 4096);
  TDatabase copy(*original);
  TDatabase assigned(path.c_str(), "Db", 0, 4096);  // a reader, then the writer's share
  assigned = *original;
  EXPECT_FALSE(copy.ReadOnly());
  EXPECT_FALSE(assigned.ReadOnly());
  copy.Write(HEADER_SIZE, ITEM_HEADER_SIZE, 1);  // inside the first hole, past its header
  original.reset();
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
  copy.Close();
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
  assigned.Write(HEADER_SIZE, ITEM_HEADER_SIZE, 2);
  assigned.Close();
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), OPENED_WRITABLE);
}

// Locks that belong to the process, not to the open file, would be dropped by any close of the
// file in the process: readers opening and closing it, a plain descriptor of it closed.
TEST_F(WriterLockTest, ClosingOtherOpensOfTheFileKeepsTheLock) {
  const std::string path = MakeDatabase();
  TDatabase writer(path.c_str(), "Db", OPEN_WRITE, 4096);
  { TDatabase reader(path.c_str(), "Db", 0, 4096); }
  { TDatabase fallback(path.c_str(), "Db", OPEN_WRITE | OPEN_READ_ONLY_FALLBACK, 4096); }
  EXPECT_EQ(ReadFileBytes(path).size(), 4096u);  // an open and close through the C library
#ifndef _WIN32
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);
#endif
  EXPECT_TRUE(WriterSeenFromOutside(path));
  EXPECT_EQ(TryOpen(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
  EXPECT_EQ(OpenInOtherProcess(path, OPEN_WRITE), REFUSED_WRITER_ELSEWHERE);
}

TEST_F(WriterLockTest, AnotherProcessIsRefusedWritingButMayRead) {
  const std::string path = MakeDatabase();
  TDatabase writer(path.c_str(), "Db", OPEN_WRITE, 4096);
  for (const TAgainstWriterCase& c : AGAINST_WRITER) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(OpenInOtherProcess(path, c.Mode), c.Expected);
  }
  writer.Close();
  EXPECT_EQ(OpenInOtherProcess(path, OPEN_WRITE), OPENED_WRITABLE);
}

// A writer in another process refuses this one; killed, it leaves the lock behind with the
// process, and the file opens for writing again.
TEST_F(WriterLockTest, AKilledWriterOfAnotherProcessGivesTheLockUp) {
  const std::string path = MakeDatabase();
  TOtherWriter other(path);
  ASSERT_TRUE(other.IsHolding());
  EXPECT_TRUE(WriterSeenFromOutside(path));
  for (const TAgainstWriterCase& c : AGAINST_WRITER) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(TryOpen(path, c.Mode), c.Expected);
  }
  EXPECT_EQ(MessageOf([&] { TDatabase db(path.c_str(), "Db", OPEN_WRITE, 4096); }),
            MSG_WRITER_ELSEWHERE);
  other.Kill();
  EXPECT_FALSE(WriterSeenFromOutside(path));
  TDatabase writer(path.c_str(), "Db", OPEN_WRITE, 4096);
  EXPECT_FALSE(writer.ReadOnly());
}

}  // namespace
}  // namespace jxdb
