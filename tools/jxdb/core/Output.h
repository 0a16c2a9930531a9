// Output helpers shared by the commands (errors: ExitCodes.h).
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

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
// A name or path as the commands print it, lossless and safe on a terminal: a byte that is not
// part of valid UTF-8, a control character (below 0x20, and 0x7F) and a backslash become
// "\xHH" (two hex digits), so that any bytes (a link's target too) come back from the text.
// Names never hold a backslash (it separates components), and every path argument takes the
// escape back (SplitPath): what one command prints another accepts. Everything else is left as
// it is.
std::string EscapeName(const std::string& name);
// The length of the valid UTF-8 sequence at text[at] (1 to 4), 0 when none begins there
// (a byte that is no lead byte, a sequence cut short, an overlong form, a surrogate).
size_t Utf8SequenceAt(std::string_view text, size_t at);
// The bytes of one "\xHH" at text[at] (a backslash, 'x' or 'X', two hex digits); -1 when none
// begins there.
int EscapedByteAt(const std::string& text, size_t at);
// At most maxBytes bytes as hex pairs separated by spaces, "..." when there were more.
std::string HexBytes(const char* data, size_t length, size_t maxBytes);

}  // namespace jxdb::tool
