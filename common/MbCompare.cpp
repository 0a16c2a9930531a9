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

// The characters from the first that is no plain ASCII on: decoded under the locale and folded.
// Out of line, so that the ASCII loop of MbsICompare needs no stack frame.
[[gnu::noinline]] int CompareMultibyte(const char* sa, const char* sb) {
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
}  // namespace

int MbsICompare(const char* left, const char* right) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(left);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(right);
  // ASCII fast path: byte by byte while both sides are plain ASCII. Names compared in a folder
  // share long prefixes (seven bytes on average under /usr), so equal bytes go first, unfolded.
  while (*a < 0x80 && *b < 0x80) {
    if (*a == *b) {
      if (*a == 0) return 0;
      ++a;
      ++b;
      continue;
    }
    unsigned char ca = AsciiLower(*a), cb = AsciiLower(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++a;
    ++b;
  }
  return CompareMultibyte(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}
#endif

}  // namespace jxdb
