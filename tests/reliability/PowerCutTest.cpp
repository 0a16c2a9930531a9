// The power-cut simulator: the commit protocol (common/Journal.h) runs on a file layer that
// records every write, length change and sync of the database file and its log. For every point
// of that record, the test builds files a power cut there could leave: each file as its last
// sync left it, plus any subset of the operations issued on it since, each write possibly torn
// at 512-byte sectors. Each such pair of files must recover (the replay a writable open does) to
// the image before the commit or the image after it, byte for byte, and to the image after it
// once the log's sync had returned. The commits are those between snapshots of store and tree
// workloads (moves, merges of Move2, DeleteTree, type-table growth, file growth).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Budget.h"
#include "Workload.h"
#include "jxdb/common/Journal.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

using journal::TCommitFiles;

constexpr uint64_t SECTOR = 512;

// Two files in memory.
class TMemoryFiles : public TCommitFiles {
 public:
  std::string Bytes[2];

  int Write(EFile file, const char* data, uint64_t size, uint64_t offset) override {
    std::string& bytes = Bytes[file];
    if (bytes.size() < offset + size) bytes.resize(static_cast<size_t>(offset + size), '\0');
    std::memcpy(&bytes[static_cast<size_t>(offset)], data, static_cast<size_t>(size));
    return 0;
  }
  int SetLength(EFile file, uint64_t length) override {
    Bytes[file].resize(static_cast<size_t>(length), '\0');
    return 0;
  }
  int Sync(EFile) override { return 0; }
  int GetLength(EFile file, uint64_t& length) override {
    length = Bytes[file].size();
    return 0;
  }
  int ReadAll(EFile file, std::vector<char>& bytes) override {
    bytes.assign(Bytes[file].begin(), Bytes[file].end());
    return 0;
  }
};

// One operation the protocol issued.
struct TOperation {
  enum EKind { WRITE, SET_LENGTH, SYNC } Kind;
  TCommitFiles::EFile File;
  uint64_t Offset = 0;  // WRITE: where; SET_LENGTH: the length
  std::string Data;     // WRITE
};

class TRecordingFiles : public TMemoryFiles {
 public:
  std::vector<TOperation> Record;

  int Write(EFile file, const char* data, uint64_t size, uint64_t offset) override {
    Record.push_back({TOperation::WRITE, file, offset, std::string(data, size)});
    return TMemoryFiles::Write(file, data, size, offset);
  }
  int SetLength(EFile file, uint64_t length) override {
    Record.push_back({TOperation::SET_LENGTH, file, length, std::string()});
    return TMemoryFiles::SetLength(file, length);
  }
  int Sync(EFile file) override {
    Record.push_back({TOperation::SYNC, file, 0, std::string()});
    return 0;
  }
};

// Applies op to bytes; a write only with the sectors that keep says (all when keep is empty).
void Apply(const TOperation& op, std::string& bytes, const std::vector<bool>& keep = {}) {
  if (op.Kind == TOperation::SET_LENGTH) {
    bytes.resize(static_cast<size_t>(op.Offset), '\0');
    return;
  }
  if (op.Kind != TOperation::WRITE) return;
  const uint64_t first = op.Offset / SECTOR;
  for (uint64_t at = 0; at < op.Data.size();) {
    const uint64_t sector = (op.Offset + at) / SECTOR;
    const uint64_t end = std::min<uint64_t>(op.Data.size(), (sector + 1) * SECTOR - op.Offset);
    if (keep.empty() || keep[static_cast<size_t>(sector - first)]) {
      const uint64_t to = op.Offset + at;
      if (bytes.size() < op.Offset + end) bytes.resize(static_cast<size_t>(op.Offset + end), '\0');
      std::memcpy(&bytes[static_cast<size_t>(to)], op.Data.data() + at,
                  static_cast<size_t>(end - at));
    }
    at = end;
  }
}

size_t SectorsOf(const TOperation& op) {
  if (op.Kind != TOperation::WRITE || op.Data.empty()) return 0;
  return static_cast<size_t>((op.Offset + op.Data.size() - 1) / SECTOR - op.Offset / SECTOR + 1);
}

struct TFigures {
  uint64_t Commits = 0;
  uint64_t CutStates = 0;
  uint64_t Before = 0;
  uint64_t After = 0;
};

// The commit from before to after: its log, the protocol recorded, and every cut point with
// states chosen at random (and the two extremes: nothing pending survived, everything did).
void CheckCommit(const std::string& before, const std::string& after, const std::string& staleLog,
                 std::mt19937& random, unsigned statesPerCut, TFigures& figures) {
  std::vector<uint64_t> pages;
  for (uint64_t page = 0; page < after.size(); page += journal::LOG_PAGE_SIZE)
    if (page >= before.size() ||
        before.compare(page, journal::LOG_PAGE_SIZE, after, page, journal::LOG_PAGE_SIZE) != 0)
      pages.push_back(page);
  const std::vector<char> log = journal::BuildLog(after.data(), after.size(), pages);

  TRecordingFiles files;
  files.Bytes[TCommitFiles::DATABASE] = before;
  files.Bytes[TCommitFiles::LOG] = staleLog;
  ASSERT_EQ(journal::WriteCommit(files, log).Step, journal::COMMIT_DONE);
  ASSERT_TRUE(files.Bytes[TCommitFiles::DATABASE] == after);
  const std::vector<TOperation>& ops = files.Record;
  ++figures.Commits;

  size_t logSynced = ops.size();  // the first sync of the log
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].Kind == TOperation::SYNC && ops[i].File == TCommitFiles::LOG) {
      logSynced = i;
      break;
    }

  for (size_t cut = 0; cut <= ops.size(); ++cut) {
    for (unsigned state = 0; state < statesPerCut; ++state) {
      TMemoryFiles crashed;
      const std::string initial[2] = {before, staleLog};
      for (int f = 0; f < 2; ++f) {
        const auto file = static_cast<TCommitFiles::EFile>(f);
        // What the last sync before the cut made durable.
        size_t durable = 0;
        for (size_t i = 0; i < cut; ++i)
          if (ops[i].File == file && ops[i].Kind == TOperation::SYNC) durable = i + 1;
        std::string bytes = initial[f];
        for (size_t i = 0; i < durable; ++i)
          if (ops[i].File == file) Apply(ops[i], bytes);
        // Any subset of what followed, torn at sectors.
        for (size_t i = durable; i < cut; ++i) {
          if (ops[i].File != file) continue;
          const bool all = state == 1;
          const bool none = state == 0;
          if (none || (!all && random() % 2 == 0)) continue;
          std::vector<bool> keep(SectorsOf(ops[i]), true);
          if (!all)
            for (size_t s = 0; s < keep.size(); ++s) keep[s] = random() % 4 != 0;
          Apply(ops[i], bytes, keep);
        }
        crashed.Bytes[f] = bytes;
      }
      bool replayed = false;
      ASSERT_EQ(journal::ReplayLog(crashed, replayed), 0);
      const std::string& found = crashed.Bytes[TCommitFiles::DATABASE];
      ++figures.CutStates;
      if (found == after) {
        ++figures.After;
      } else {
        ASSERT_TRUE(found == before)
            << "cut after " << cut << " of " << ops.size() << " operations, state " << state
            << ": the file recovered to neither image (" << found.size() << " bytes)";
        ASSERT_LE(cut, logSynced) << "the log was synced, yet the commit was lost";
        ++figures.Before;
      }
      journal::TParsedLog left;
      const std::string& logLeft = crashed.Bytes[TCommitFiles::LOG];
      ASSERT_FALSE(journal::ParseLog(logLeft.data(), logLeft.size(), left));
    }
  }
}

struct TPowerCutCase {
  const char* Label;
  bool Tree;
  bool LargeRecords;
  unsigned GrowStep;
};

class PowerCutTest : public test::TTempDirTest,
                     public ::testing::WithParamInterface<TPowerCutCase> {};

TEST_P(PowerCutTest, EveryCutRecoversToTheImageBeforeOrAfterTheCommit) {
  const TPowerCutCase& c = GetParam();
  const unsigned commits =
      static_cast<unsigned>(BudgetFromEnv("JXDB_RELIABILITY_POWER_CUTS", 12, 60, 2000));
  const unsigned statesPerCut = BudgetMode() == BUDGET_QUICK ? 6 : 20;
  TRunConfig config;
  config.Tree = c.Tree;
  config.LargeRecords = c.LargeRecords;
  config.GrowStep = c.GrowStep;
  config.CheckEveryStep = false;
  const std::string path = File("cut.db");
  TRunner runner(path, config);
  // Long enough for every kind of operation; snapshots between batches of 1 to 40 of them.
  const TProgram program = GenerateProgram(31 + SeedBaseFromEnv(), commits * 40, c.Tree, true);
  std::mt19937 random(17);
  TFigures figures;
  std::string before = test::ReadFileBytes(path);
  std::string staleLog;
  size_t next = 0;
  for (unsigned commit = 0; commit < commits && next < program.size(); ++commit) {
    for (size_t n = 1 + random() % 40; n > 0 && next < program.size(); --n) {
      const TOp& op = program[next++];
      if (op.Kind == OP_REOPEN || op.Kind == OP_READ_ONLY || op.Kind == OP_FAULT) continue;
      ASSERT_EQ(runner.Step(op), "") << "operation " << next - 1;
    }
    const std::string after = test::ReadFileBytes(path);
    if (after == before) continue;
    CheckCommit(before, after, commit % 2 ? staleLog : std::string(), random, statesPerCut,
                figures);
    if (HasFatalFailure()) return;
    // The log of this commit, as it would lie on disk when its emptying was not synced.
    std::vector<uint64_t> all;
    for (uint64_t page = 0; page < after.size(); page += journal::LOG_PAGE_SIZE)
      all.push_back(page);
    const std::vector<char> log = journal::BuildLog(after.data(), after.size(), all);
    staleLog.assign(log.begin(), log.end());
    before = after;
  }
  EXPECT_GT(figures.Commits, 0u);
  EXPECT_GT(figures.Before, 0u);  // the cuts reached both sides of the log's sync
  EXPECT_GT(figures.After, 0u);
  std::printf(
      "[ figures  ] power cuts %s: %llu commits, %llu cut states, %llu before, %llu after\n",
      c.Label, static_cast<unsigned long long>(figures.Commits),
      static_cast<unsigned long long>(figures.CutStates),
      static_cast<unsigned long long>(figures.Before),
      static_cast<unsigned long long>(figures.After));
}

const TPowerCutCase POWER_CUT_CASES[] = {
    {"store", false, false, 4096},
    {"store_large_records", false, true, 4096},
    {"tree", true, false, 4096},
    {"tree_large_records", true, true, 8192},
};

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutTest, ::testing::ValuesIn(POWER_CUT_CASES),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
}  // namespace jxdb::reliability
