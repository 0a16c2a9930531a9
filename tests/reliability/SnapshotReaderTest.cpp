// Readers' snapshots under a writer's random tree work: a reader process holds a snapshot whose
// bytes never change while the writer commits, refreshes to the writer's state at some commit
// no older than the one before, and finds every item its walk lists by its path (the name index
// answers for the snapshot); more readers start and are killed at random, and once all have gone
// the writer's file is its view and its log starts anew.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Budget.h"
#include "jxdb/common/Journal.h"
#include "jxdb/treedatabase/FolderTree.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

uint64_t Digest(const TDatabase& db) {
  uint64_t hash = 0xcbf29ce484222325ull;
  const char* bytes = db.GetViewStart();
  for (uint64_t i = 0; i < db.GetMappedSize(); ++i)
    hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
  return hash;
}

// The reader: reports the digest of each snapshot it held (after the open and each refresh)
// over the pipe, and exits 0, or 2 when a snapshot's bytes changed, 3 when the name index and
// the walk disagree.
[[noreturn]] void RunReader(const std::string& path, int reports, unsigned rounds) {
  int status = 0;
  try {
    TFolderTree tree(TFileName(path.c_str()), TFolderTree::DEFAULT_DATABASE_NAME, 0, 0);
    for (unsigned round = 0; round < rounds && status == 0; ++round) {
      const uint64_t digest = Digest(tree);
      if (write(reports, &digest, sizeof digest) != sizeof digest) break;
      tree.Walk("", [&](const TFolderTree::TEntry& entry) {
        if (entry.Node.IsItem() && tree.Find(entry.Path).Offset != entry.Node.Offset) status = 3;
        return false;
      });
      for (int look = 0; look < 5 && status == 0; ++look) {
        usleep(300);
        if (Digest(tree) != digest) status = 2;
      }
      tree.Refresh();
    }
  } catch (...) {
    status = 4;
  }
  close(reports);
  _exit(status);
}

TEST(SnapshotReaderTest, AReaderSeesWholeCommitsOnlyForwardWhileReadersComeAndDie) {
  const unsigned commits =
      static_cast<unsigned>(BudgetFromEnv("JXDB_RELIABILITY_SNAPSHOT_COMMITS", 300, 2000, 10000));
  test::TTempDir dir;
  const std::string path = dir.File("snap.jxdb");
  TFolderTree writer(TFileName(path.c_str()), TFolderTree::DEFAULT_DATABASE_NAME,
                     OPEN_WRITE | OPEN_JOURNALED, 65536);
  writer.Put("seed/one", "1");
  writer.Flush();
  std::vector<uint64_t> digests = {Digest(writer)};  // the writer's state at each commit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(fds[0]);
    RunReader(path, fds[1], commits / 4 + 10);
  }
  close(fds[1]);

  std::mt19937 random(91);
  std::vector<std::string> items;
  std::vector<pid_t> mortals;  // readers that are killed at random
  unsigned killed = 0;
  for (unsigned commit = 0; commit < commits; ++commit) {
    for (unsigned n = 1 + random() % 4; n > 0; --n) {
      const unsigned pick = random() % 10;
      const std::string folder = "d" + std::to_string(random() % 12);
      const std::string name = folder + "/f" + std::to_string(random() % 200);
      if (items.empty() || pick < 5) {
        writer.Put(name, std::string(20 + random() % 3000, static_cast<char>('a' + commit % 26)));
        if (std::find(items.begin(), items.end(), name) == items.end()) items.push_back(name);
      } else if (pick < 7) {
        const size_t i = random() % items.size();
        writer.Remove(items[i]);
        items.erase(items.begin() + static_cast<long>(i));
      } else {
        const size_t i = random() % items.size();
        const std::string moved = folder + items[i].substr(items[i].find('/'));
        writer.MakeFolders(folder);
        if (!writer.Find(moved)) {
          writer.Move(items[i], folder);
          items[i] = moved;
        }
      }
    }
    writer.Flush();
    digests.push_back(Digest(writer));
    if (random() % 50 == 0) {
      const pid_t mortal = fork();
      ASSERT_GE(mortal, 0);
      if (mortal == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        RunReader(path, null, 1000000);
      }
      mortals.push_back(mortal);
    }
    if (!mortals.empty() && random() % 40 == 0) {
      kill(mortals.front(), SIGKILL);
      waitpid(mortals.front(), nullptr, 0);
      mortals.erase(mortals.begin());
      ++killed;
    }
  }
  for (pid_t mortal : mortals) {
    kill(mortal, SIGKILL);
    waitpid(mortal, nullptr, 0);
    ++killed;
  }
  // The reader's snapshots, in the order it held them.
  std::vector<uint64_t> seen;
  uint64_t digest = 0;
  while (read(fds[0], &digest, sizeof digest) == sizeof digest) seen.push_back(digest);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  size_t at = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto found = std::find(digests.begin() + static_cast<long>(at), digests.end(), seen[i]);
    ASSERT_NE(found, digests.end())
        << "snapshot " << i << " is no commit at or after commit " << at;
    at = static_cast<size_t>(found - digests.begin());
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_GT(at, 0u) << "the reader never moved forward";
  // Every reader gone, dead or not: the next commit lets every page in and checkpoints.
  writer.Put("last", "x");
  writer.Flush();
  EXPECT_LT(test::FileLength(journal::LogPath(path)),
            static_cast<int64_t>(2 * journal::WriterCheckpointSize()));
  std::printf(
      "[ figures  ] snapshots: %u commits, %zu snapshots of one reader (the last of "
      "commit %zu), %u readers killed\n",
      commits, seen.size(), at, killed);
}

}  // namespace
}  // namespace jxdb::reliability
#endif
