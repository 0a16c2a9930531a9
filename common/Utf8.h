// The one definition of valid UTF-8 that narrowing, widening and name comparison share on POSIX
// (internal to the common layer; not installed). Valid means the shortest form of a Unicode
// scalar value: no overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing beyond
// U+10FFFF, no cut-off sequence.
#pragma once
#include <cstddef>

namespace jxdb::utf8 {

// A byte that is not part of valid UTF-8 is carried in wide strings as U+DC00 + byte: a lone low
// surrogate in U+DC80..U+DCFF, which no valid UTF-8 decodes to.
constexpr char32_t ESCAPE_BASE = 0xDC00;
constexpr char32_t ESCAPE_FIRST = 0xDC80;
constexpr char32_t ESCAPE_LAST = 0xDCFF;

inline bool IsScalar(char32_t c) { return c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF); }

// Decodes the character at s, which starts a non-empty NUL-terminated string. Returns its length
// in bytes (1 to 4) and stores the code point, or returns 0 when the bytes at s are no valid
// UTF-8 character. Reads no further than a NUL (a NUL is never a continuation byte).
inline size_t Decode(const unsigned char* s, char32_t& out) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(s[1])) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogate).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(s[2])) return 0;
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90..BF (no overlong form), F4 needs 80..8F (nothing beyond U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(s[2]) || !cont(s[3])) return 0;
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
          (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;  // a continuation byte, C0, C1 or F5..FF
}

// Appends the UTF-8 form of the scalar value c (REQUIRES: IsScalar(c)).
template <class TOut>
void Encode(char32_t c, TOut& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace jxdb::utf8
