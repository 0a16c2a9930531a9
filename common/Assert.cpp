/*
 * Reports a failed assertion on stderr, then aborts the process instead of returning.
 */
#include "jxdb/common/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace jxdb {
void AssertFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "jxdb: assertion failed: %s (%s:%d)\n", expression, file, line);
  std::abort();
}
}  // namespace jxdb
