// JXDB_ASSERT checks what an algorithm relies on, in debug builds only. It never writes.
#pragma once
#include "jxdb/common/Export.h"

namespace jxdb {
[[noreturn]] JXDB_COMMON_API void AssertFailed(const char* expression, const char* file, int line);
}  // namespace jxdb

#ifdef NDEBUG
#define JXDB_ASSERT(expression) ((void)0)
#else
#define JXDB_ASSERT(expression) \
  ((expression) ? (void)0 : ::jxdb::AssertFailed(#expression, __FILE__, __LINE__))
#endif
