#include "jxdb/common/MbCompare.h"

#ifdef _WIN32
#include <mbstring.h>
#else
#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "jxdb/common/Utf8.h"
#endif

namespace jxdb {

#ifdef _WIN32
int MbsICompare(const char* left, const char* right) {
  return _mbsicmp(reinterpret_cast<const unsigned char*>(left),
                  reinterpret_cast<const unsigned char*>(right));
}

uint32_t MbsIHash(const char* name) {
  // Folding maps a single-byte character to one and a double-byte character to one, so equal
  // names have equal lengths and the same bytes below 0x40 at the same places.
  uint32_t h = 2166136261u;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  uint32_t i = 0;
  for (; s[i] != 0; ++i)
    if (s[i] < 0x40) h = (h ^ (s[i] | (i << 8))) * 16777619u;
  h = (h ^ i) * 16777619u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h;
}
#else
namespace {
inline unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Unicode simple case folding of a non-ASCII scalar value. The library stores the full folding;
// where that is one character it is also the simple one. Where it is several ("ẞ" -> "ss"), the
// simple folding is the simple lower case ("ẞ" -> "ß"), except for U+0130, whose
// only folding to "i" is the Turkic one, left out of the common folding.
char32_t SimpleFold(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  if (utf8proc_get_property(cp)->casefold_seqindex == UINT16_MAX) return c;
  utf8proc_int32_t full[4];
  int boundClass = 0;
  if (utf8proc_decompose_char(cp, full, 4, UTF8PROC_CASEFOLD, &boundClass) == 1)
    return static_cast<char32_t>(full[0]);
  return c == 0x130 ? c : static_cast<char32_t>(utf8proc_tolower(cp));
}

// The folded value of the character at s (not at the NUL), and s moved past it. A byte that is
// no valid UTF-8 comes back as itself above the range of code points, so that it equals only
// the same byte and sorts after every character.
char32_t NextFolded(const unsigned char*& s) {
  if (*s < 0x80) return AsciiLower(*s++);
  char32_t c;
  const size_t n = utf8::Decode(s, c);
  if (n == 0) return 0x110000 + *s++;
  s += n;
  return SimpleFold(c);
}

// The characters from the first that is no plain ASCII on. Out of line, so that the ASCII loop
// of MbsICompare needs no stack frame.
[[gnu::noinline]] int CompareFolded(const unsigned char* a, const unsigned char* b) {
  for (;;) {
    if (*a == 0 || *b == 0) {
      if (*a == *b) return 0;
      return *a == 0 ? -1 : 1;
    }
    const char32_t ca = NextFolded(a);
    const char32_t cb = NextFolded(b);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}
}  // namespace

int MbsICompare(const char* left, const char* right) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(left);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(right);
  // ASCII fast path: byte by byte while both sides are plain ASCII. Names compared in a folder
  // share long prefixes (seven bytes on average under /usr), so equal bytes go first, unfolded.
  // Both sides stop at the start of a character, so the folded comparison can go on from there.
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
  return CompareFolded(a, b);
}

namespace {
// Lowers the ASCII capitals of eight ASCII bytes at once.
inline uint64_t LowerAscii8(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  const uint64_t atLeastA = w + ONES * (0x80 - 'A');
  const uint64_t pastZ = w + ONES * (0x80 - 'Z' - 1);
  return w | (((atLeastA & ~pastZ) & (ONES * 0x80)) >> 2);
}

// Hashes a stream of bytes eight at a time, the same however the stream is fed.
class TStreamHash {
 public:
  void Byte(unsigned char b) {
    m_Word |= static_cast<uint64_t>(b) << (8 * m_Fill);
    if (++m_Fill == 8) Flush();
  }
  // Eight bytes at once; only on a word boundary.
  void Word(uint64_t w) {
    m_Word = w;
    m_Fill = 8;
    Flush();
  }
  uint32_t Finish() {
    if (m_Fill != 0) Flush();
    uint64_t h = m_Hash ^ m_Length;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
  }

 private:
  void Flush() {
    m_Hash = (m_Hash ^ m_Word) * 0x9E3779B97F4A7C15ull;
    m_Hash ^= m_Hash >> 29;
    m_Length += m_Fill;
    m_Word = 0;
    m_Fill = 0;
  }
  uint64_t m_Hash = 0x243F6A8885A308D3ull;
  uint64_t m_Word = 0;
  uint64_t m_Length = 0;
  unsigned m_Fill = 0;
};
}  // namespace

uint32_t MbsIHash(const char* name) {
  // The folded values MbsICompare compares, as a stream of bytes: a value below 0x80 as itself
  // (so that ASCII is its own stream), any other as four bytes with their high bit set. Plain
  // ASCII goes eight bytes at a time.
  const size_t length = std::strlen(name);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  const unsigned char* end = s + length;
  TStreamHash hash;
  for (; end - s >= 8; s += 8) {
    uint64_t w;
    std::memcpy(&w, s, sizeof w);
    if ((w & 0x8080808080808080ull) != 0) break;
    hash.Word(LowerAscii8(w));
  }
  while (*s != 0) {
    if (*s < 0x80) {
      hash.Byte(AsciiLower(*s++));
      continue;
    }
    const char32_t c = NextFolded(s);
    if (c < 0x80) {
      hash.Byte(static_cast<unsigned char>(c));
    } else {
      hash.Byte(static_cast<unsigned char>(0x80 | (c >> 21)));
      hash.Byte(static_cast<unsigned char>(0x80 | ((c >> 14) & 0x7F)));
      hash.Byte(static_cast<unsigned char>(0x80 | ((c >> 7) & 0x7F)));
      hash.Byte(static_cast<unsigned char>(0x80 | (c & 0x7F)));
    }
  }
  return hash.Finish();
}
#endif

}  // namespace jxdb
