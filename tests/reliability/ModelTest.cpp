// The store and the tree against the reference model: random programs from fixed seeds, every
// operation followed by both checkers and a full comparison with the model. A failing seed is
// shrunk to a short program, printed ready to paste into the regression table below.
#include <gtest/gtest.h>

#include <cstdio>

#include "Budget.h"
#include "Workload.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

class ModelTest : public test::TTempDirTest {
 protected:
  // Runs programs of opsPerSeed operations for seeds first, first + 1, ... until ops operations
  // ran; shrinks and reports the first failure.
  void RunSeeds(const TRunConfig& config, uint64_t first, uint64_t ops, size_t opsPerSeed) {
    const std::string path = File("model.db");
    TRunStats total;
    uint64_t seeds = 0;
    const uint64_t only = SeedFromEnv();
    for (uint64_t seed = only ? only : first + SeedBaseFromEnv(); total.Operations < ops; ++seed) {
      const TProgram program = GenerateProgram(seed, opsPerSeed, config.Tree);
      TRunStats stats;
      size_t failedAt = 0;
      const std::string failure = RunProgram(path, config, program, &failedAt, &stats);
      ++seeds;
      total.Operations += stats.Operations;
      total.Moves += stats.Moves;
      total.FaultsArmed += stats.FaultsArmed;
      total.FaultsFired += stats.FaultsFired;
      total.ExpectedErrors += stats.ExpectedErrors;
      if (!failure.empty()) {
        const TProgram shrunk = ShrinkProgram(path, config, program);
        size_t at = 0;
        const std::string shrunkFailure = RunProgram(path, config, shrunk, &at);
        ADD_FAILURE() << "seed " << seed << " fails at op " << failedAt << ": " << failure
                      << "\nshrunk to " << shrunk.size() << " ops, failing with: " << shrunkFailure
                      << "\n"
                      << FormatProgram(shrunk);
        return;
      }
      if (only) break;
    }
    std::printf(
        "[ figures  ] %s: %llu seeds, %llu operations, %llu moves, %llu faults armed, "
        "%llu fired, %llu refusals predicted\n",
        config.Tree ? "tree" : "store", static_cast<unsigned long long>(seeds),
        static_cast<unsigned long long>(total.Operations),
        static_cast<unsigned long long>(total.Moves),
        static_cast<unsigned long long>(total.FaultsArmed),
        static_cast<unsigned long long>(total.FaultsFired),
        static_cast<unsigned long long>(total.ExpectedErrors));
  }
};

TEST_F(ModelTest, StoreAgreesWithTheModelAfterEveryOperation) {
  TRunConfig config;
  RunSeeds(config, 1, BudgetFromEnv("JXDB_RELIABILITY_OPS", 12000, 50000, 5000000), 3000);
}

TEST_F(ModelTest, StoreWithFewLargeRecordsAgrees) {
  TRunConfig config;
  config.MaxRecords = 20;  // few records, so that large ones dominate and the file grows often
  config.LargeRecords = true;
  RunSeeds(config, 1000, BudgetFromEnv("JXDB_RELIABILITY_OPS", 12000, 50000, 5000000) / 4, 1000);
}

TEST_F(ModelTest, TreeAgreesWithTheModelAfterEveryOperation) {
  TRunConfig config;
  config.Tree = true;
  RunSeeds(config, 5000, BudgetFromEnv("JXDB_RELIABILITY_OPS", 12000, 50000, 5000000) * 4 / 5,
           3000);
}

// Short programs for cases that once went wrong, each run with the full comparison after every
// operation.
struct TKnownCase {
  const char* Name;
  bool Tree;
  TProgram Program;
};

const TKnownCase KNOWN_CASES[] = {
    // A folder moved to the root level, where its namesake is its own parent: its child of the
    // same name merges back into it, and it must be emptied again before it is freed. Folders
    // DOCS > docs > Docs > item "a"; Move2(docs, root) leaves DOCS > item "a".
    {"MergeIntoOwnParent",
     true,
     {{OP_MKDIR, 0u, 0u, 4u, 0u},
      {OP_MKDIR, 1u, 0u, 3u, 0u},
      {OP_MKDIR, 2u, 0u, 5u, 0u},
      {OP_ADD_ITEM, 3u, 0u, 0u, 7u},
      {OP_MOVE2, 1u, 0u, 0u, 0u}}},
};

TEST_F(ModelTest, KnownCasesAgreeWithTheModel) {
  for (const TKnownCase& c : KNOWN_CASES) {
    TRunConfig config;
    config.Tree = c.Tree;
    size_t failedAt = 0;
    TRunStats stats;
    EXPECT_EQ(RunProgram(File("known.db"), config, c.Program, &failedAt, &stats), "")
        << c.Name << ", op " << failedAt;
    EXPECT_EQ(stats.Operations, c.Program.size()) << c.Name;
  }
}

TEST_F(ModelTest, AFailingProgramShrinksToAShortCase) {
  // A model that misses removals of tag 3 must be caught, and the program shrunk to the few ops
  // that matter: a type, a record carrying tag 3, the removal.
  TRunConfig config;
  config.Sabotage = true;
  const std::string path = File("model.db");
  TProgram program;
  for (uint64_t seed = 1; seed < 50 && program.empty(); ++seed) {
    TProgram candidate = GenerateProgram(seed, 2000, false);
    if (!RunProgram(path, config, candidate).empty()) program = candidate;
  }
  ASSERT_FALSE(program.empty()) << "no seed met the sabotage";
  const TProgram shrunk = ShrinkProgram(path, config, program);
  EXPECT_FALSE(RunProgram(path, config, shrunk).empty());
  EXPECT_LE(shrunk.size(), 4u) << FormatProgram(shrunk);
  config.Sabotage = false;
  EXPECT_EQ(RunProgram(path, config, shrunk), "");
}

}  // namespace
}  // namespace jxdb::reliability
