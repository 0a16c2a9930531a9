// Output helpers shared by the commands (errors: ExitCodes.h).
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/ExitCodes.h"

namespace jxdb::tool {

// How much the commands tell, from -q and -v: -1 quiet (no summaries, no progress), 0 the
// default, 1 and more one line per thing done. Errors are always printed.
int GetVerbosity();
void SetVerbosity(int verbosity);

// Writes value to standard output, indented; bytes that are not UTF-8 print as U+FFFD.
void PrintJson(const nlohmann::ordered_json& value);
// Whether every byte is printable ASCII, tab or newline (a trailing NUL allowed).
bool IsPrintableText(const char* data, size_t length);
// The bytes as quoted text with C escapes for quotes and backslashes.
std::string QuoteText(const char* data, size_t length);
// At most maxBytes bytes as hex pairs separated by spaces, "..." when there were more.
std::string HexBytes(const char* data, size_t length, size_t maxBytes);

}  // namespace jxdb::tool
