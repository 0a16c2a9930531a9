// Comparison of multibyte strings without regard to letter case, under the process's current
// locale (the runtime's _mbsicmp on Windows). Case is folded character by character on decoded
// characters, so "Ärger" equals "ärger" under a UTF-8 locale; bytes that do not decode are
// compared as they are. Returns <0, 0 or >0 like strcmp.
#pragma once
#include "common/Export.h"

namespace jxdb {
JXDB_COMMON_API int MbsICompare(const char* left, const char* right);
}  // namespace jxdb
