// A file that a writer holds open: the read commands tell "in use by a writer" apart from
// "damaged", no command advises repair while the writer is there, repair leaves the file alone,
// and a second writer is refused instead of losing its changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ToolFixture.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb::test {
namespace {

class InUseTest : public TToolTest {
 protected:
  void SetUp() override {
    m_Tree = File("tree.jxdb");
    EXPECT_EQ(Jxdb({"put", m_Tree, "a/b", "1"}).ExitCode, 0);
  }
  // Writes a wrong Count into the type entry of the tool's folders through the writer, as a
  // change in progress would leave it for a moment: the checker finds a count that is off (the
  // read commands' own walk does not read it: they see it with --check).
  void PlantFindingThrough(TDatabase& writer) {
    TRawFile raw(m_Tree);
    const unsigned info = raw.Header().TypeTable + ITEM_HEADER_SIZE;  // type 0, the folders
    writer.Write(info, offsetof(TRecordInfo, Count), 77);
  }
  std::string m_Tree;
};

TEST_F(InUseTest, FindingsWhileAWriterHoldsTheFileAreNotCalledDamage) {
  auto writer = std::make_unique<TDatabase>(m_Tree.c_str(), "jxdb", OPEN_WRITE, 4096);
  PlantFindingThrough(*writer);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "--check", m_Tree},
                                               {"ls", "-R", "--check", m_Tree},
                                               {"get", "--check", m_Tree, "a/b"}}) {
    SCOPED_TRACE(Join(args));
    TToolRun run = Jxdb(args);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("in use by a writer"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("damaged"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("repair"), std::string::npos) << run.Err;
  }
  TToolRun check = Jxdb({"check", m_Tree});
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_NE(check.Out.find("in use by a writer"), std::string::npos) << check.Out;
  TToolRun json = Jxdb({"check", m_Tree, "--json"});
  EXPECT_TRUE(nlohmann::json::parse(json.Out).at("in_use_by_writer").get<bool>()) << json.Out;

  const std::string bytes = ReadFileBytes(m_Tree);
  TToolRun repair = Jxdb({"repair", m_Tree});
  EXPECT_EQ(repair.ExitCode, 2);
  EXPECT_NE(repair.Err.find("in use by a writer"), std::string::npos) << repair.Err;
  EXPECT_EQ(ReadFileBytes(m_Tree), bytes);
  EXPECT_EQ(FileLength(m_Tree + ".bak"), -1);

  // A second writer is refused and says why; the file keeps the first writer's bytes.
  TToolRun put = Jxdb({"put", m_Tree, "a/c", "2"});
  EXPECT_EQ(put.ExitCode, 2);
  EXPECT_NE(put.Err.find("open for writing elsewhere"), std::string::npos) << put.Err;
  EXPECT_EQ(ReadFileBytes(m_Tree), bytes);

  // Once the writer has gone, the same bytes are damage, and repair is advised.
  writer.reset();
  TToolRun ls = Jxdb({"ls", "--check", m_Tree});
  EXPECT_EQ(ls.ExitCode, 2);
  EXPECT_NE(ls.Err.find("is damaged"), std::string::npos) << ls.Err;
  EXPECT_NE(ls.Err.find("jxdb repair"), std::string::npos) << ls.Err;
  TToolRun after = Jxdb({"check", m_Tree, "--json"});
  EXPECT_EQ(after.ExitCode, 1);
  EXPECT_FALSE(nlohmann::json::parse(after.Out).at("in_use_by_writer").get<bool>()) << after.Out;
  EXPECT_EQ(Jxdb({"repair", m_Tree}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"check", m_Tree}).ExitCode, 0);
}

// A clean file read while a writer holds it reads as it is: the lock refuses no reader.
TEST_F(InUseTest, ACleanFileInUseIsReadAsUsual) {
  TDatabase writer(m_Tree.c_str(), "jxdb", OPEN_WRITE, 4096);
  TToolRun ls = Jxdb({"ls", "-R", m_Tree});
  EXPECT_EQ(ls.ExitCode, 0) << ls.Err;
  EXPECT_NE(ls.Out.find("b"), std::string::npos) << ls.Out;
  TToolRun check = Jxdb({"check", m_Tree, "--json"});
  EXPECT_EQ(check.ExitCode, 0) << check.Out;
  EXPECT_FALSE(nlohmann::json::parse(check.Out).at("in_use_by_writer").get<bool>());
}

// A commit that a journaled writer left complete in its log: check reports it, and repair
// completes it before it looks for anything else.
TEST_F(InUseTest, APendingLogIsReportedAndRepairCompletesIt) {
  const std::string before = ReadFileBytes(m_Tree);
  EXPECT_EQ(Jxdb({"put", m_Tree, "a/c", "2"}).ExitCode, 0);
  const std::string after = ReadFileBytes(m_Tree);
  std::vector<uint64_t> pages;
  for (uint64_t page = 0; page < after.size(); page += journal::LOG_PAGE_SIZE)
    pages.push_back(page);
  const std::vector<char> log = journal::BuildLog(after.data(), after.size(), pages);
  WriteFileBytes(m_Tree, before);
  WriteFileBytes(journal::LogPath(m_Tree), std::string(log.begin(), log.end()));

  TToolRun check = Jxdb({"check", m_Tree, "--json"});
  EXPECT_TRUE(nlohmann::json::parse(check.Out).at("pending_log").get<bool>()) << check.Out;
  EXPECT_NE(Jxdb({"check", m_Tree}).Out.find("a commit is pending"), std::string::npos);
  EXPECT_TRUE(
      nlohmann::json::parse(Jxdb({"info", m_Tree, "--json"}).Out).at("pending_log").get<bool>());
  EXPECT_NE(Jxdb({"info", m_Tree}).Out.find("pending log"), std::string::npos);
  TToolRun dry = Jxdb({"repair", m_Tree, "--dry-run"});
  EXPECT_NE(dry.Out.find("repair would complete it"), std::string::npos) << dry.Out;
  EXPECT_TRUE(ReadFileBytes(m_Tree) == before);

  TToolRun repair = Jxdb({"repair", m_Tree});
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  EXPECT_NE(repair.Out.find("completed the commit"), std::string::npos) << repair.Out;
  EXPECT_TRUE(ReadFileBytes(m_Tree) == after);
  EXPECT_EQ(FileLength(journal::LogPath(m_Tree)), -1);
  TToolRun get = Jxdb({"get", m_Tree, "a/c"});
  EXPECT_EQ(get.Out, "2");
  EXPECT_FALSE(
      nlohmann::json::parse(Jxdb({"check", m_Tree, "--json"}).Out).at("pending_log").get<bool>());
}

// Starts jxdb with args, its output thrown away, and kills it with SIGKILL after delay
// microseconds. True when the kill ended it, false when it had exited before.
bool RunAndKill(const std::vector<std::string>& args, useconds_t delay) {
  std::vector<char*> argv{const_cast<char*>(JXDB_TOOL_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(JXDB_TOOL_PATH, argv.data());
    ::_exit(127);
  }
  ::usleep(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The names in the directory, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The tool's writes go through commits: an import killed at a random moment leaves a file that
// is whole once its log is completed, holding whole batches of the import: none of it, its first
// file (a batch of its own) or all of it (the second batch here).
TEST_F(InUseTest, AKilledImportLeavesAWholeFile) {
  const std::string source = File("source");
  ::mkdir(source.c_str(), 0755);
  for (int i = 0; i < 400; ++i)
    WriteFileBytes(source + "/f" + std::to_string(i), std::string(100 + i * 7, 'a' + i % 26));
  const std::string before = ReadFileBytes(m_Tree);
  for (int kill = 0; kill < 12; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // The file as it was, without the log a killed import may leave beside it (a log of
    // another state of the file, which the import would refuse).
    WriteFileBytes(m_Tree, before);
    std::remove((m_Tree + "-log").c_str());
    RunAndKill({"import", m_Tree, source, "--into", "in"}, static_cast<useconds_t>(kill * 4000));
    TToolRun repair = Jxdb({"repair", m_Tree});  // completes a commit left in the log
    EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
    EXPECT_EQ(repair.Out.find("changed:"), std::string::npos) << repair.Out;
    EXPECT_EQ(Jxdb({"check", m_Tree}).ExitCode, 0);
    const std::string listing = Jxdb({"ls", "-R", m_Tree}).Out;
    size_t files = 0;
    for (int i = 0; i < 400; ++i)
      files += listing.find(" f" + std::to_string(i) + "\n") != std::string::npos;
    const bool first = files == 1 && listing.find(" f0\n") != std::string::npos;
    EXPECT_TRUE(files == 0 || first || files == 400) << listing;
  }
}

// An import that makes a new file writes it without a name and names it only once it is whole
// and on disk: a kill at any moment leaves no file at all (no log, nothing else beside it), or
// the whole import, closed cleanly.
TEST_F(InUseTest, AKilledImportOfANewFileLeavesNoFileOrTheWholeImport) {
  const std::string source = File("source");
  ::mkdir(source.c_str(), 0755);
  for (int i = 0; i < 400; ++i)
    WriteFileBytes(source + "/f" + std::to_string(i), std::string(100 + i * 7, 'a' + i % 26));
  const std::string large(3 << 20, 'L');  // stored in pieces, straight from the file
  WriteFileBytes(source + "/large", large);
  const std::string fresh = File("fresh.jxdb");
  const std::vector<std::string> before = Names(m_Dir.Path());
  std::vector<std::string> withFile = before;
  withFile.insert(std::lower_bound(withFile.begin(), withFile.end(), "fresh.jxdb"), "fresh.jxdb");
  int killed = 0, none = 0;
  for (int kill = 0; kill < 16; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ::unlink(fresh.c_str());
    if (RunAndKill({"import", fresh, source}, static_cast<useconds_t>(kill * 800))) ++killed;
    if (FileLength(fresh) < 0) {
      ++none;
      EXPECT_EQ(Names(m_Dir.Path()), before);
      continue;
    }
    EXPECT_EQ(Names(m_Dir.Path()), withFile);
    const TToolRun check = Jxdb({"check", fresh, "--json"});
    EXPECT_EQ(check.ExitCode, 0) << check.Out;
    EXPECT_NE(Jxdb({"info", fresh}).Out.find("closed mark   1"), std::string::npos);
    const std::string listing = Jxdb({"ls", fresh}).Out;
    EXPECT_NE(listing.find("f0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("f399\n"), std::string::npos) << listing;
    EXPECT_TRUE(Jxdb({"get", fresh, "large"}).Out == large);
  }
  std::printf("[ figures  ] 16 kills: %d during the import, %d left no file\n", killed, none);
  // Kills that found the import under way, and left nothing.
  EXPECT_GT(killed, 0);
  EXPECT_GT(none, 0);
}

// Whether the process has a file open that has no name in directory (what O_TMPFILE makes
// shows as "DIRECTORY/#INODE (deleted)").
bool HoldsAnUnnamedFileIn(pid_t process, const std::string& directory) {
  const std::string fds = "/proc/" + std::to_string(process) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind(directory + "/#", 0) == 0 && target.find(" (deleted)") != std::string::npos)
      return true;
  }
  return false;
}

// While an import makes a new file, no other command sees it, and a file that another process
// makes under its name meanwhile is never replaced: the import fails and leaves that file alone.
// The import reads a tar stream here, held half-way on a pipe.
TEST_F(InUseTest, ANewFileIsUnseenUntilItsImportEndsAndNeverReplacesOneMadeMeanwhile) {
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(Jxdb({"put", m_Tree, "s/f" + std::to_string(i), std::string(2000, 'x')}).ExitCode, 0);
  const std::string stream = Jxdb({"export", m_Tree, "-"}).Out;
  ASSERT_GT(stream.size(), 80000u);
  const std::string fresh = File("fresh.jxdb");
  const std::string errors = File("import.err");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execl(JXDB_TOOL_PATH, JXDB_TOOL_PATH, "import", fresh.c_str(), "-",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  // An import that ended early fails the writes below rather than end this program.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  const size_t half = stream.size() / 2;
  ASSERT_EQ(::write(input[1], stream.data(), half), static_cast<ssize_t>(half));
  bool unnamed = false;
  for (int wait = 0; wait < 500 && !unnamed; ++wait) {
    unnamed = HoldsAnUnnamedFileIn(child, m_Dir.Path());
    if (!unnamed) ::usleep(10000);
  }
  EXPECT_TRUE(unnamed) << "the import never opened its unnamed file";
  EXPECT_EQ(FileLength(fresh), -1);
  EXPECT_EQ(Jxdb({"ls", fresh}).ExitCode, 2);
  ASSERT_EQ(Jxdb({"mkdir", fresh, "made meanwhile"}).ExitCode, 0);
  const std::string other = ReadFileBytes(fresh);
  const size_t rest = stream.size() - half;
  ASSERT_EQ(::write(input[1], stream.data() + half, rest), static_cast<ssize_t>(rest));
  ::close(input[1]);
  ::sigaction(SIGPIPE, &saved, nullptr);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string said = ReadFileBytes(errors);
  EXPECT_NE(said.find(fresh + " was made by another process while this one wrote it"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(fresh + " was not made"), std::string::npos) << said;
  EXPECT_TRUE(ReadFileBytes(fresh) == other);
  EXPECT_EQ(Jxdb({"ls", fresh}).Out, "made meanwhile/\n");
}

// A commit under way holds the commit lock while it writes into the file; readers take
// snapshots and never wait for it: ls and find answer while the lock is held.
TEST_F(InUseTest, TheQuickReadsNeverWaitForACommitUnderWay) {
  std::unique_ptr<TStorage> writer = CreateSystemStorage();
  std::string reason;
  ASSERT_TRUE(writer->Open(TFileName(m_Tree.c_str()), true, false, reason)) << reason;
  writer->LockForCommit();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", m_Tree, "a"}, {"find", m_Tree, "--name", "b"}}) {
    SCOPED_TRACE(Join(args));
    TToolRun run;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      run = Jxdb(args);
      done = true;
    });
    // A reader that waited for the lock would still be waiting long after this.
    for (int tick = 0; tick < 1000 && !done; ++tick) ::usleep(10000);
    const bool answeredUnderTheLock = done;
    writer->UnlockForCommit();
    reader.join();
    writer->LockForCommit();
    EXPECT_TRUE(answeredUnderTheLock);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find('b'), std::string::npos) << run.Out;
  }
  writer->UnlockForCommit();
}

// Every reading command answers from one commit while writers commit one after another (each
// `put` a writer of its own, the next carrying on a log that readers still read): none waits,
// none fails on the sound file, and the file checks clean at the end.
TEST_F(InUseTest, ReadingCommandsNeverFailWhileWritersCommit) {
  std::atomic<bool> stop{false};
  std::atomic<int> puts{0};
  std::atomic<int> failedPuts{0};
  std::thread writers([&] {
    for (int i = 0; !stop; ++i) {
      // Values of up to 300 KB, from standard input: commits of many pages.
      const TToolRun put = RunTool(
          {"put", m_Tree, "w/f" + std::to_string(i % 300)},
          std::string(200 + (i * 7919) % 300000, static_cast<char>('a' + i % 26)), m_Dir.Path());
      if (put.ExitCode != 0) ++failedPuts;
      ++puts;
    }
  });
  const std::string copy = File("copy.jxdb");
  const std::string out = File("out");
  int reads = 0;
  for (int round = 0; round < 12; ++round) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "-R", m_Tree},
                                                 {"find", m_Tree, "--name", "b"},
                                                 {"get", m_Tree, "a/b"},
                                                 {"check", m_Tree},
                                                 {"info", m_Tree},
                                                 {"export", m_Tree, out + std::to_string(round)},
                                                 {"backup", "--force", m_Tree, copy}}) {
      SCOPED_TRACE(Join(args) + " in round " + std::to_string(round));
      const TToolRun run = RunTool(args, std::string(), m_Dir.Path());
      EXPECT_EQ(run.ExitCode, 0) << run.Err << run.Out;
      ++reads;
    }
    EXPECT_EQ(Jxdb({"check", copy}).ExitCode, 0);
  }
  stop = true;
  writers.join();
  EXPECT_GT(puts.load(), 0);
  EXPECT_EQ(failedPuts.load(), 0);
  EXPECT_EQ(Jxdb({"check", m_Tree}).ExitCode, 0);
  EXPECT_EQ(Jxdb({"get", m_Tree, "a/b"}).Out, "1");
  std::printf("[ figures  ] %d reading commands beside %d puts\n", reads, puts.load());
}

}  // namespace
}  // namespace jxdb::test
