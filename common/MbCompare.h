// Comparison of narrow names without regard to letter case. Returns <0, 0 or >0 like strcmp.
//
// POSIX: names are UTF-8, whatever the process locale. Each character stands for its Unicode
// simple case folding, one character to one: "été" equals "ÉTÉ" and never "àtà"; "ẞ" equals
// "ß" but not "ss"; the dotted capital İ (U+0130) and the dotless small ı (U+0131) fold to
// themselves, so neither equals "i" or "I". Nothing is normalized: "e" with a combining acute
// accent is another name than the precomposed "é". A byte that is not part of valid UTF-8 (as
// String.h defines it) stands for itself, equals only itself and orders after every character.
// Names are ordered by these folded values, character by character, a prefix first: a total
// order whose equality is "the same folded text", as sorting, merging and lookups need. Where
// both names are plain ASCII no table is consulted.
//
// Windows: the runtime's _mbsicmp, under the process's current locale and multibyte code page.
//
// REQUIRES: left and right are NUL-terminated. Never allocates, never raises.
#pragma once
#include <cstdint>

#include "jxdb/common/Export.h"

namespace jxdb {
JXDB_COMMON_API int MbsICompare(const char* left, const char* right);

// A hash of the name that names equal under MbsICompare share: on POSIX it mixes the folded
// values MbsICompare compares; on Windows, where the runtime's folding is the code page's, it
// mixes only the byte length and the bytes below 0x40 (digits, space, punctuation) with their
// positions, which no code page folds and no double-byte character contains.
// REQUIRES: name is NUL-terminated. Never allocates, never raises.
JXDB_COMMON_API uint32_t MbsIHash(const char* name);
}  // namespace jxdb
