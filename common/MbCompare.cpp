#include "common/MbCompare.h"

#ifdef _WIN32
#include <mbstring.h>
#else
#include <cstring>
#include <cwchar>
#include <cwctype>
#endif

namespace jxdb {

#ifdef _WIN32
int MbsICompare(const char* left, const char* right) {
  return _mbsicmp(reinterpret_cast<const unsigned char*>(left),
                  reinterpret_cast<const unsigned char*>(right));
}
#else
namespace {
inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Decodes one character at s (at least one byte left); invalid bytes come back as themselves,
// marked above the range of wide characters so that they sort after every real character.
long DecodeFolded(const char*& s, const char* end, std::mbstate_t& state) {
  wchar_t wc;
  size_t n = std::mbrtowc(&wc, s, static_cast<size_t>(end - s), &state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
    state = std::mbstate_t{};
    long raw = 0x110000L + static_cast<unsigned char>(*s);
    ++s;
    return raw;
  }
  s += n;
  return static_cast<long>(std::towlower(static_cast<wint_t>(wc)));
}
}  // namespace

int MbsICompare(const char* left, const char* right) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(left);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(right);
  // ASCII fast path: byte by byte while both sides are plain ASCII.
  while (*a < 0x80 && *b < 0x80) {
    unsigned char ca = AsciiLower(*a), cb = AsciiLower(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
    ++a;
    ++b;
  }
  const char* sa = reinterpret_cast<const char*>(a);
  const char* sb = reinterpret_cast<const char*>(b);
  const char* endA = sa + std::strlen(sa);
  const char* endB = sb + std::strlen(sb);
  std::mbstate_t stateA{}, stateB{};
  for (;;) {
    if (*sa == 0 || *sb == 0) {
      if (*sa == *sb) return 0;
      return *sa == 0 ? -1 : 1;
    }
    long ca = DecodeFolded(sa, endA, stateA);
    long cb = DecodeFolded(sb, endB, stateB);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}
#endif

}  // namespace jxdb
