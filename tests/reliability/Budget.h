// How much the reliability tests do. Three budgets: by default a quick one, for every run of the
// suite (also under the sanitizers); JXDB_RELIABILITY=ci the CI stage's (about 10^5 model
// operations, a few dozen kills); JXDB_RELIABILITY=long the long mode (10^7 operations, a thousand
// kills). Single figures can be set on their own:
//   JXDB_RELIABILITY_OPS    model operations over all seeds of one test
//   JXDB_RELIABILITY_KILLS  kills of the crash test
//   JXDB_RELIABILITY_FAULT_OPS  operations of each fault-injection workload
//   JXDB_RELIABILITY_FULL_OPS   operations of each full-disk workload
//   JXDB_RELIABILITY_SEED   run only this seed of the model tests (to replay a failure)
//   JXDB_RELIABILITY_SEED_BASE  added to every first seed, so that runs in parallel processes
//                               cover different seeds
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace jxdb::reliability {

enum EBudget { BUDGET_QUICK, BUDGET_CI, BUDGET_LONG };

inline EBudget BudgetMode() {
  const char* mode = std::getenv("JXDB_RELIABILITY");
  if (mode && std::strcmp(mode, "long") == 0) return BUDGET_LONG;
  if (mode && std::strcmp(mode, "ci") == 0) return BUDGET_CI;
  return BUDGET_QUICK;
}

// The figure called name: from the environment when set there, else that of the budget.
inline uint64_t BudgetFromEnv(const char* name, uint64_t quick, uint64_t ci, uint64_t longMode) {
  if (const char* value = std::getenv(name)) return std::strtoull(value, nullptr, 10);
  switch (BudgetMode()) {
    case BUDGET_LONG:
      return longMode;
    case BUDGET_CI:
      return ci;
    default:
      return quick;
  }
}

inline uint64_t SeedBaseFromEnv() {
  const char* value = std::getenv("JXDB_RELIABILITY_SEED_BASE");
  return value ? std::strtoull(value, nullptr, 10) : 0;
}

// The one seed asked for, or 0 for all.
inline uint64_t SeedFromEnv() {
  const char* value = std::getenv("JXDB_RELIABILITY_SEED");
  return value ? std::strtoull(value, nullptr, 10) : 0;
}

}  // namespace jxdb::reliability
