// Trees deeper than any stack: ls -R, export and import walk them with stacks of their own, and
// export and import keep only a few directories open however deep they go.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::test {
namespace {

// The names in a directory, without "." and "..", sorted.
std::vector<std::string> Names(int dirfd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::dup(dirfd));
  EXPECT_NE(dir, nullptr);
  if (!dir) return names;
  while (struct dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
      names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAt(int dirfd, const char* name) {
  std::string data;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << name;
  if (fd < 0) return data;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, got);
  ::close(fd);
  return data;
}

class DeepTreeTest : public TToolTest {
 protected:
  // A chain of levels folders "d" below the root level, the item "leaf" in the deepest and the
  // item "mid" beside the folder at level middle (1-based).
  void MakeChain(const std::string& db, int levels, int middle) {
    TFolderTree tree(db.c_str());
    unsigned folder = 0;
    for (int level = 1; level <= levels; ++level) {
      if (level == middle) tree.AddItem(folder, "mid", TFolderItemFields{3, 0, 0644, 0}, "mid");
      folder = tree.MakeFolder(folder, "d");
    }
    tree.AddItem(folder, "leaf", TFolderItemFields{4, 0, 0644, 0}, "leaf");
  }

  // Walks the exported chain below root level by level, one descriptor at a time, and checks
  // what each level holds; then removes it from the deepest level up (the temporary directory's
  // own cleanup works by path, which so deep a tree outgrows).
  void CheckAndRemoveChain(const std::string& root, int levels, int middle) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int depth = 0;
    for (;; ++depth) {
      const std::vector<std::string> names = Names(fd);
      if (depth == levels) {
        EXPECT_EQ(names, std::vector<std::string>{"leaf"});
        EXPECT_EQ(ReadAt(fd, "leaf"), "leaf");
        ::unlinkat(fd, "leaf", 0);
        break;
      }
      const std::vector<std::string> expected = depth + 1 == middle
                                                    ? std::vector<std::string>{"d", "mid"}
                                                    : std::vector<std::string>{"d"};
      if (names != expected) {
        ADD_FAILURE() << "level " << depth << " holds " << names.size() << " entries";
        break;
      }
      if (depth + 1 == middle) {
        EXPECT_EQ(ReadAt(fd, "mid"), "mid");
        ::unlinkat(fd, "mid", 0);
      }
      const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(sub, 0) << "level " << depth;
      ::close(fd);
      fd = sub;
    }
    EXPECT_EQ(depth, levels);
    for (; depth > 0; --depth) {
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(parent, 0);
      ::close(fd);
      fd = parent;
      ASSERT_EQ(::unlinkat(fd, "d", AT_REMOVEDIR), 0) << std::strerror(errno);
    }
    ::close(fd);
  }
};

// Far deeper than the 1000 levels the recursive walks stopped at. Under the sanitizers every
// level costs many times more (minutes for the whole chain), so the chain is shorter there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int DEEP_LEVELS = 3000;
#else
constexpr int DEEP_LEVELS = 20000;
#endif

TEST_F(DeepTreeTest, ExportAndImportRoundTripFarDeeperThanTheOldLimit) {
  constexpr int LEVELS = DEEP_LEVELS;
  constexpr int MIDDLE = LEVELS * 5 / 8;
  const std::string db = File("deep.jxdb");
  MakeChain(db, LEVELS, MIDDLE);

  TToolRun exported = Jxdb({"export", db, File("out")});
  ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
  EXPECT_NE(exported.Out.find(std::to_string(LEVELS) + " folders, 2 files"), std::string::npos)
      << exported.Out;

  const std::string copy = File("copy.jxdb");
  TToolRun imported = Jxdb({"import", copy, File("out")});
  ASSERT_EQ(imported.ExitCode, 0) << imported.Err;
  EXPECT_NE(imported.Out.find(std::to_string(LEVELS) + " folders, 2 files"), std::string::npos)
      << imported.Out;
  EXPECT_EQ(Jxdb({"check", copy}).ExitCode, 0);
  {
    TFolderTree tree(copy.c_str(), TFolderTree::DEFAULT_DATABASE_NAME, 0);
    std::string path;
    for (int level = 1; level <= LEVELS; ++level) {
      if (level == MIDDLE) {
        EXPECT_EQ(tree.Get(path + "mid").value_or("(none)"), "mid");
      }
      path += "d/";
    }
    EXPECT_EQ(tree.Get(path + "leaf").value_or("(none)"), "leaf");
  }
  CheckAndRemoveChain(File("out"), LEVELS, MIDDLE);
}

TEST_F(DeepTreeTest, LsAndFindShowEveryLevelOfATreeDeeperThanTheOldLimit) {
  constexpr int LEVELS = 1500;
  const std::string db = File("deep.jxdb");
  MakeChain(db, LEVELS, 1);
  // The chain hangs from the first member of the root level, the item "mid" its last; below
  // that each folder is the last member of its parent.
  std::string expected = "/\n├── d/\n";
  for (int level = 2; level <= LEVELS; ++level)
    expected += "│   " + std::string(4 * (level - 2), ' ') + "└── d/\n";
  expected += "│   " + std::string(4 * (LEVELS - 1), ' ') + "└── leaf\n";
  expected += "└── mid\n";
  TToolRun run = Jxdb({"ls", "-R", db});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, expected);

  std::string path;
  for (int level = 1; level <= LEVELS; ++level) path += "d/";
  TToolRun found = Jxdb({"find", db, "--name", "LEAF"});
  ASSERT_EQ(found.ExitCode, 0) << found.Err;
  EXPECT_EQ(found.Out, path + "leaf\n");
}

}  // namespace
}  // namespace jxdb::test
