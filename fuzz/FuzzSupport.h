// What the fuzz targets share: a scratch file per process and a way to stop with a report.
#pragma once
#include <string>
#include <vector>

#include "jxdb/database/DatabaseChecker.h"

namespace jxdb::fuzz {

// A file name of this process's own, on a RAM file system when there is one.
const std::string& ScratchPath();
// Writes bytes to the scratch file, replacing what was there.
void WriteScratch(const void* data, size_t size);
// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string& what);
// Fails when the findings are not empty.
void RequireClean(const std::vector<TCheckFinding>& findings, const char* after);

}  // namespace jxdb::fuzz
