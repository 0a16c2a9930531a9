// The power-cut simulator: the commit protocol (common/Journal.h) runs on a file layer that
// records every write, length change and sync of the database file and its log, over runs of
// several commits from one log's start, with a checkpoint among them and the log's end (a close)
// after every other run: the file's writes of those commits are synced only by the checkpoint
// and the close. For every point of that record, the test builds files a power cut there could
// leave: each file as its last sync left it, plus any subset of the operations issued on it
// since, each write possibly torn at 512-byte sectors. Each such pair of files must recover (the
// replay a writable open does) to the image of the last commit that had returned or of the one
// in flight, byte for byte, and to the latter once its log's sync had returned. The commits are
// those between snapshots of store and tree workloads (moves, merges of Move2, DeleteTree,
// type-table growth, file growth).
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
  uint64_t Checkpoints = 0;
  uint64_t CutStates = 0;
  uint64_t Before = 0;    // recovered to the last completed commit
  uint64_t InFlight = 0;  // recovered to the commit in flight
  uint64_t Unsynced = 0;  // states with file writes of a commit after the last sync of the file
  uint64_t DirectGrowths = 0;  // commits that wrote pages straight into the file
  uint64_t IntoZeroTail = 0;   // such commits that wrote into the zero tail below the old length
  uint64_t HeldBack = 0;       // commits that kept pages out of the file for readers' snapshots
};

// The pages of after that differ from before, or that lie past its end and hold a byte that is
// not zero (as a storage that compares its view with the file finds them).
std::vector<uint64_t> ChangedPages(const std::string& before, const std::string& after) {
  std::vector<uint64_t> pages;
  for (uint64_t page = 0; page < after.size(); page += journal::LOG_PAGE_SIZE) {
    const bool changed = page >= before.size()
                             ? after.find_first_not_of('\0', page) < page + journal::LOG_PAGE_SIZE
                             : before.compare(page, journal::LOG_PAGE_SIZE, after, page,
                                              journal::LOG_PAGE_SIZE) != 0;
    if (changed) pages.push_back(page);
  }
  return pages;
}

// A view of image: readable up to the end of its last page, as a storage's view is.
std::string ViewOf(const std::string& image) {
  std::string view = image;
  view.resize(
      (image.size() + journal::LOG_PAGE_SIZE - 1) / journal::LOG_PAGE_SIZE * journal::LOG_PAGE_SIZE,
      '\x5a');  // bytes past the length are never written into the file
  return view;
}

// The writer's run over images[0] -> images[1] -> ... (a commit each), with a checkpoint after
// the commits that checkpointAfter names and the log's end (a close) when close says, growth
// of directGrowth bytes or more written straight into the file, recorded
// from images[0] with an empty log. Then, for every point of the record, files a power cut
// there could leave: each file as its last sync left it plus any subset of the operations
// issued on it since, each write possibly torn at 512-byte sectors (random states and the two
// extremes: nothing pending survived, everything did). Each must replay to the image of the last
// commit that had returned, or to the image of the commit in flight, byte for byte, and to the
// latter once that commit's log sync had returned; what the log tells about a pending commit must
// agree with what its replay changes.
// With readers, about every other commit keeps a random part of its pages (and of those that
// wait already) out of the file, as readers' snapshots make a writer do; the pages go in with a
// later commit, a checkpoint waits until none is left, and a close writes them first.
void CheckRun(const std::vector<std::string>& images, const std::vector<bool>& checkpointAfter,
              bool close, uint64_t directGrowth, std::mt19937& random, unsigned statesPerCut,
              TFigures& figures, bool readers = false) {
  TRecordingFiles files;
  files.Bytes[TCommitFiles::DATABASE] = images[0];
  journal::TLogState state;
  journal::StartLog(state, random(), images[0].size());
  state.DirectGrowth = directGrowth;
  // Per operation: the commits that had returned before it, and whether it lies after the log
  // sync of the commit in flight.
  std::vector<size_t> returned;
  std::vector<bool> committed;
  auto markSince = [&](size_t from, size_t done, size_t logSync) {
    for (size_t i = from; i < files.Record.size(); ++i) {
      returned.push_back(done);
      committed.push_back(i > logSync);
    }
  };
  std::vector<uint64_t> waiting;  // pages the file lacks, of the last commit
  for (size_t k = 1; k < images.size(); ++k) {
    const size_t first = files.Record.size();
    const std::string view = ViewOf(images[k]);
    const uint64_t length = images[k].size();
    const bool held = readers && k % 2 == 1;
    state.DirectGrowth = held || !waiting.empty() ? ~uint64_t{0} : directGrowth;
    auto plan = [&](const std::vector<uint64_t>& logged) {
      journal::TFileStep step;
      std::vector<uint64_t> all, kept;
      std::set_union(logged.begin(), logged.end(), waiting.begin(), waiting.end(),
                     std::back_inserter(all));
      for (uint64_t page : all) {
        if (page >= length) continue;
        if (held && random() % 2 == 0)
          kept.push_back(page);
        else
          step.Pages.push_back(page);
      }
      if (held && kept.empty() && !step.Pages.empty()) {
        kept.push_back(step.Pages.back());
        step.Pages.pop_back();
      }
      waiting = kept;
      step.Length = length;
      step.Behind = !waiting.empty();
      return step;
    };
    const journal::TCommitOutcome outcome =
        readers ? journal::WriteCommit(files, state, view.data(), length,
                                       ChangedPages(images[k - 1], images[k]), plan)
                : journal::WriteCommit(files, state, view.data(), length,
                                       ChangedPages(images[k - 1], images[k]));
    ASSERT_EQ(outcome.Step, journal::COMMIT_DONE);
    if (!waiting.empty()) ++figures.HeldBack;
    if (waiting.empty()) {
      ASSERT_TRUE(files.Bytes[TCommitFiles::DATABASE] == images[k]) << "commit " << k;
    }
    size_t logSync = files.Record.size();
    for (size_t i = first; i < files.Record.size(); ++i)
      if (files.Record[i].Kind == TOperation::SYNC && files.Record[i].File == TCommitFiles::LOG) {
        logSync = i;
        break;
      }
    ASSERT_LT(logSync, files.Record.size()) << "a commit without a sync of its log";
    // Only a commit that writes its growth straight into the file syncs the file, and only
    // before its record.
    for (size_t i = logSync; i < files.Record.size(); ++i)
      ASSERT_FALSE(files.Record[i].Kind == TOperation::SYNC &&
                   files.Record[i].File == TCommitFiles::DATABASE)
          << "a commit synced the file after its record";
    for (size_t i = first; i < logSync; ++i)
      if (files.Record[i].Kind == TOperation::SYNC &&
          files.Record[i].File == TCommitFiles::DATABASE) {
        ++figures.DirectGrowths;
        for (size_t w = first; w < i; ++w)
          if (files.Record[w].Kind == TOperation::WRITE &&
              files.Record[w].Offset < images[k - 1].size()) {
            ++figures.IntoZeroTail;
            break;
          }
        break;
      }
    markSince(first, k - 1, logSync);
    ++figures.Commits;
    if (checkpointAfter[k] && !state.FileBehind) {
      const size_t from = files.Record.size();
      ASSERT_EQ(journal::Checkpoint(files, state), 0);
      markSince(from, k, files.Record.size());
      ++figures.Checkpoints;
    }
  }
  if (close) {
    const size_t from = files.Record.size();
    if (state.FileBehind) {
      // The readers gone: the pages that waited go in first.
      journal::TFileStep step;
      step.Pages = waiting;
      step.Length = images.back().size();
      const std::string view = ViewOf(images.back());
      ASSERT_EQ(journal::WriteFileStep(files, state, view.data(), step.Length, step), 0);
      ASSERT_TRUE(files.Bytes[TCommitFiles::DATABASE] == images.back());
    }
    ASSERT_EQ(journal::EndLog(files, state), 0);
    markSince(from, images.size() - 1, files.Record.size());
    ASSERT_TRUE(files.Bytes[TCommitFiles::LOG].empty());
  }
  const std::vector<TOperation>& ops = files.Record;

  // Each file as its last sync before the cut left it, carried forward from cut to cut.
  std::string synced[2] = {images[0], std::string()};
  size_t syncedTo[2] = {0, 0};
  for (size_t cut = 0; cut <= ops.size(); ++cut) {
    if (cut > 0 && ops[cut - 1].Kind == TOperation::SYNC) {
      const int f = ops[cut - 1].File;
      for (size_t i = syncedTo[f]; i < cut; ++i)
        if (ops[i].File == f) Apply(ops[i], synced[f]);
      syncedTo[f] = cut;
    }
    // The last commit returned before the cut, and whether the one in flight passed its sync.
    const size_t done = cut < ops.size() ? returned[cut] : images.size() - 1;
    const bool mustHaveNext = cut > 0 && cut < ops.size() && returned[cut - 1] == done &&
                              committed[cut - 1] && done + 1 < images.size();
    size_t fileDurable = 0;
    for (size_t i = 0; i < cut; ++i)
      if (ops[i].File == TCommitFiles::DATABASE && ops[i].Kind == TOperation::SYNC)
        fileDurable = i + 1;
    for (unsigned stateNo = 0; stateNo < statesPerCut; ++stateNo) {
      TMemoryFiles crashed;
      bool unsynced = false;
      for (int f = 0; f < 2; ++f) {
        const auto file = static_cast<TCommitFiles::EFile>(f);
        // What the last sync before the cut made durable.
        std::string bytes = synced[f];
        // Any subset of what followed, torn at sectors.
        for (size_t i = syncedTo[f]; i < cut; ++i) {
          if (ops[i].File != file) continue;
          const bool all = stateNo == 1;
          const bool none = stateNo == 0;
          if (none || (!all && random() % 2 == 0)) continue;
          std::vector<bool> keep(SectorsOf(ops[i]), true);
          if (!all)
            for (size_t s = 0; s < keep.size(); ++s) keep[s] = random() % 4 != 0;
          Apply(ops[i], bytes, keep);
          if (file == TCommitFiles::DATABASE && ops[i].Kind != TOperation::SYNC) unsynced = true;
        }
        crashed.Bytes[f] = bytes;
      }
      const std::string fileBefore = crashed.Bytes[TCommitFiles::DATABASE];
      bool changes = false;
      ASSERT_EQ(journal::LogChangesFile(crashed, changes), 0);
      bool replayed = false;
      ASSERT_EQ(journal::ReplayLog(crashed, replayed), 0);
      const std::string& found = crashed.Bytes[TCommitFiles::DATABASE];
      ++figures.CutStates;
      if (unsynced) ++figures.Unsynced;
      EXPECT_EQ(changes, found != fileBefore)
          << "cut after " << cut << " of " << ops.size() << " operations, state " << stateNo
          << ": the log's pending commit and its replay disagree";
      if (done + 1 < images.size() && found == images[done + 1]) {
        ++figures.InFlight;
      } else {
        ASSERT_TRUE(found == images[done])
            << "cut after " << cut << " of " << ops.size() << " operations, state " << stateNo
            << ", " << done << " commits returned (file durable to operation " << fileDurable
            << "): the file recovered to neither image (" << found.size() << " bytes)";
        ASSERT_FALSE(mustHaveNext) << "cut after " << cut << " of " << ops.size()
                                   << " operations: the log was synced, yet the commit was lost";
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
  // Runs of 2 to 7 commits from one log's start, a checkpoint among them in most runs, the
  // log's end (the writer's close) after every other run.
  std::vector<std::string> images = {test::ReadFileBytes(path)};
  size_t runLength = 2 + random() % 6;
  size_t next = 0;
  bool close = false;
  unsigned runs = 0;
  for (unsigned commit = 0; commit < commits && next < program.size(); ++commit) {
    for (size_t n = 1 + random() % 40; n > 0 && next < program.size(); --n) {
      const TOp& op = program[next++];
      if (op.Kind == OP_REOPEN || op.Kind == OP_READ_ONLY || op.Kind == OP_FAULT) continue;
      ASSERT_EQ(runner.Step(op), "") << "operation " << next - 1;
    }
    const std::string after = test::ReadFileBytes(path);
    if (after == images.back()) continue;
    images.push_back(after);
    if (images.size() <= runLength && commit + 1 < commits) continue;
    std::vector<bool> checkpointAfter(images.size(), false);
    if (images.size() > 2) checkpointAfter[1 + random() % (images.size() - 2)] = true;
    // Growth straight into the file from one page on, or (as for small commits) never.
    const uint64_t directGrowth =
        random() % 4 != 0 ? journal::LOG_PAGE_SIZE : journal::LOG_DIRECT_GROWTH;
    // Every other run with readers holding pages back.
    CheckRun(images, checkpointAfter, close, directGrowth, random, statesPerCut, figures,
             ++runs % 2 == 0);
    if (HasFatalFailure()) return;
    close = !close;
    images = {images.back()};
    runLength = 2 + random() % 6;
  }
  EXPECT_GT(figures.Checkpoints, 0u);
  EXPECT_GT(figures.InFlight, 0u);
  EXPECT_GT(figures.Unsynced, 0u);  // cuts found commits' file writes that no sync had covered
  EXPECT_GT(figures.DirectGrowths, 0u);
  EXPECT_GT(figures.Commits, 0u);
  EXPECT_GT(figures.Before, 0u);  // the cuts reached both sides of the log's sync
  EXPECT_GT(figures.HeldBack, 0u);
  std::printf(
      "[ figures  ] power cuts %s: %llu commits (%llu with pages straight into the file, %llu "
      "keeping pages out of it for readers), %llu "
      "checkpoints, %llu cut states, %llu to the last commit, %llu to the one in flight\n",
      c.Label, static_cast<unsigned long long>(figures.Commits),
      static_cast<unsigned long long>(figures.DirectGrowths),
      static_cast<unsigned long long>(figures.HeldBack),
      static_cast<unsigned long long>(figures.Checkpoints),
      static_cast<unsigned long long>(figures.CutStates),
      static_cast<unsigned long long>(figures.Before),
      static_cast<unsigned long long>(figures.InFlight));
}

// Files that grow by zeros, shrink and grow again by any number of bytes, with pages changed
// anywhere: pages written straight into the zero tail or past the file's end must survive every
// cut that a later shrink, a partial last page or a checkpoint can bring about.
TEST(PowerCutLengthsTest, PagesStraightIntoTheFileSurviveCutsAndRegrowth) {
  // Small files: many runs cost little.
  const unsigned runs =
      5 * static_cast<unsigned>(BudgetFromEnv("JXDB_RELIABILITY_POWER_CUTS", 12, 60, 2000));
  std::mt19937 random(29);
  TFigures figures;
  constexpr uint64_t PAGE = journal::LOG_PAGE_SIZE;
  std::string image(static_cast<size_t>(3 * PAGE + 100), 'a');
  for (unsigned run = 0; run < runs; ++run) {
    std::vector<std::string> images = {image};
    for (size_t k = 2 + random() % 6; k > 0; --k) {
      // Bytes changed below the old length (zeros of a tail among them), then a new length: the
      // same, cut anywhere, or grown by zeros, a page at the end perhaps partial.
      std::string next = image;
      for (uint64_t at = 0; at < next.size(); at += PAGE)
        if (random() % 3 == 0)
          next[static_cast<size_t>(at + random() % std::min<uint64_t>(PAGE, next.size() - at))] =
              static_cast<char>('b' + random() % 20);
      const unsigned how = random() % 3;
      const uint64_t pages = how == 0   ? (next.size() + PAGE - 1) / PAGE
                             : how == 1 ? 1 + random() % 4
                                        : (next.size() + PAGE - 1) / PAGE + 1 + random() % 4;
      if (how != 0)
        next.resize(static_cast<size_t>(pages * PAGE - random() % 2 * (random() % PAGE)), '\0');
      if (next != image) images.push_back(next);
      image = next;
    }
    if (images.size() < 2) continue;
    std::vector<bool> checkpointAfter(images.size(), false);
    if (images.size() > 2 && random() % 2)
      checkpointAfter[1 + random() % (images.size() - 2)] = true;
    CheckRun(images, checkpointAfter, run % 2 == 1, PAGE, random, 6, figures);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(figures.IntoZeroTail, 0u);
  EXPECT_GT(figures.InFlight, 0u);
  EXPECT_GT(figures.Before, 0u);
  std::printf(
      "[ figures  ] power cuts over lengths: %llu commits (%llu with pages straight into "
      "the file, %llu of them into the zero tail), %llu cut states\n",
      static_cast<unsigned long long>(figures.Commits),
      static_cast<unsigned long long>(figures.DirectGrowths),
      static_cast<unsigned long long>(figures.IntoZeroTail),
      static_cast<unsigned long long>(figures.CutStates));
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
