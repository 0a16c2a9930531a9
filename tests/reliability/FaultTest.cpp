// Injected faults at every point of a workload: for each operation, the k-th file growth (or heap
// allocation, or growth together with mapping the file again) fails for k = 1, 2, ... until the
// operation runs to its end without meeting the fault. Each failing call must raise its error
// (18023, 18030, 18022), leave the file's bytes as they were, and leave a database that checks
// clean, agrees with the model and goes on working: the same operation is then tried again.
// Leaks are caught by LeakSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Budget.h"
#include "Workload.h"
#include "jxdb/common/FaultInjection.h"
#include "jxdb/database/DatabaseChecker.h"
#include "support/TempDir.h"

namespace jxdb::reliability {
namespace {

struct TFaultCase {
  const char* Name;
  bool Tree;
  int Point;
  uint64_t Seed;
};

class FaultTest : public test::TTempDirTest, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(FaultTest, EveryKthFaultRaisesItsErrorAndChangesNothing) {
  const TFaultCase& c = GetParam();
  TRunConfig config;
  config.Tree = c.Tree;
  config.MaxRecords = 40;
  // Growth needs a file that keeps growing: large values and more of them.
  const bool growth = c.Point != static_cast<int>(fault::EPoint::ALLOCATION);
  if (growth) config.MaxRecords = 1000;
  const size_t length = BudgetFromEnv("JXDB_RELIABILITY_FAULT_OPS", 800, 1500, 100000);
  // A growing file stops growing once it holds its most records: long workloads are run as
  // pieces of at most 1500 operations, each on a new file.
  constexpr size_t PIECE = 1500;
  uint64_t injected = 0;
  unsigned long deepest = 0;
  for (size_t done = 0, piece = 0; done < length; done += PIECE, ++piece) {
    const TProgram program =
        GenerateProgram(c.Seed + 1000 * piece, std::min(PIECE, length - done), c.Tree, growth);
    TRunner runner(File("fault.db"), config);
    for (size_t i = 0; i < program.size(); ++i) {
      if (program[i].Kind == OP_FAULT) continue;  // this test arms its own
      for (unsigned long k = 1;; ++k) {
        ASSERT_LT(k, 10000u) << "op " << i << " meets a fault at every k";
        const uint64_t firedBefore = runner.Stats().FaultsFired;
        runner.ArmFault(c.Point, k);
        const std::string failure = runner.Step(program[i]);
        ASSERT_EQ(failure, "") << "piece " << piece << ", op " << i << " ("
                               << OpName(program[i].Kind) << ") with fault " << k << "\n"
                               << FormatProgram(TProgram(program.begin(), program.begin() + i + 1));
        if (runner.Stats().FaultsFired == firedBefore) break;  // ran to its end: the next op
        ++injected;
        deepest = std::max(deepest, k);
      }
    }
  }
  std::printf("[ figures  ] %s: %zu operations, %llu faults injected, deepest k %lu\n", c.Name,
              length, static_cast<unsigned long long>(injected), deepest);
  // The workload must really have met faults, or the test shows nothing.
  EXPECT_GE(injected, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, FaultTest,
    ::testing::Values(
        TFaultCase{"store_growth", false, static_cast<int>(fault::EPoint::GROWTH), 71},
        TFaultCase{"store_allocation", false, static_cast<int>(fault::EPoint::ALLOCATION), 72},
        TFaultCase{"store_growth_and_mapping", false, FAULT_GROWTH_AND_MAPPING, 73},
        TFaultCase{"tree_growth", true, static_cast<int>(fault::EPoint::GROWTH), 74},
        TFaultCase{"tree_allocation", true, static_cast<int>(fault::EPoint::ALLOCATION), 75},
        TFaultCase{"tree_growth_and_mapping", true, FAULT_GROWTH_AND_MAPPING, 76}),
    [](const ::testing::TestParamInfo<TFaultCase>& info) { return std::string(info.param.Name); });

// A call that grows the file more than once: a path of three folders, each too large for the
// room left, on a database with growth step 0. Failing the k-th growth keeps the folders made
// before it (as CreatePath promises) and nothing else; the same call then completes the path.
class FaultPathTest : public test::TTempDirTest {};

TEST_F(FaultPathTest, EveryGrowthOfAPathCanFailAndThePathCompletesAfterwards) {
  const std::wstring a(4000, L'a'), b(4000, L'b'), c(4000, L'c');
  const std::wstring path = a + L"\\" + b + L"\\" + c;
  const std::vector<std::wstring> prefixes = {a, a + L"\\" + b, path};
  unsigned long k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 10u);
    const std::string file = File("path" + std::to_string(k) + ".db");
    {
      THostTree create(TFileName(file.c_str()), "path", OPEN_WRITE, 4096);
      for (short t = 0; t < NUM_TREE_TYPES; ++t) create.RegisterType(SchemaTypeName(t), 0);
    }
    THostTree db(TFileName(file.c_str()), "path", OPEN_WRITE, 0);  // each growth: what is asked
    fault::Arm(fault::EPoint::GROWTH, k);
    unsigned made = 0;
    try {
      made = db.CreatePath(TString<wchar_t>(path.c_str()), 0, 0);
    } catch (const TException& e) {
      EXPECT_EQ(e.GetMessageId(), static_cast<unsigned>(MSG_FILE_NOT_GROWN)) << e.what();
    }
    const bool fired = fault::Fired(fault::EPoint::GROWTH);
    fault::Reset();
    EXPECT_TRUE(TDatabaseChecker(db).IsClean()) << FormatFindings(TDatabaseChecker(db).Run());
    EXPECT_TRUE(TTreeChecker(db).IsClean()) << FormatFindings(TTreeChecker(db).Run());
    if (!fired) {
      EXPECT_NE(made, 0u);
      EXPECT_EQ(db.FindPath(TString<wchar_t>(path.c_str()), 0, 0), made);
      break;
    }
    // The folders before the failing growth are there, the rest are not.
    for (size_t i = 0; i < prefixes.size(); ++i)
      EXPECT_EQ(db.FindPath(TString<wchar_t>(prefixes[i].c_str()), 0, 0) != 0, i + 1 < k)
          << "k " << k << ", prefix " << i;
    made = db.CreatePath(TString<wchar_t>(path.c_str()), 0, 0);
    EXPECT_EQ(db.FindPath(TString<wchar_t>(path.c_str()), 0, 0), made);
    EXPECT_EQ(db.GetNumChildren(0, 0, true, TTreeDatabase::COUNT_FOLDERS), 2);
  }
  EXPECT_EQ(k, 4u) << "each of the three folders should have grown the file";
}

}  // namespace
}  // namespace jxdb::reliability
