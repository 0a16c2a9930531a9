#include "jxdb/common/Crc16.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define JXDB_CRC_FOLDING 1
#endif

namespace jxdb {
namespace {
// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes.
using TTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr TTables MakeTables() {
  TTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t crc = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    t[0][b] = crc;
  }
  for (unsigned b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k)
      t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}
constexpr TTables s_tables = MakeTables();

uint32_t SliceBy8(uint32_t crc, const unsigned char* p, size_t length) {
  while (length >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = s_tables[7][lo & 0xFF] ^ s_tables[6][(lo >> 8) & 0xFF] ^ s_tables[5][(lo >> 16) & 0xFF] ^
          s_tables[4][lo >> 24] ^ s_tables[3][hi & 0xFF] ^ s_tables[2][(hi >> 8) & 0xFF] ^
          s_tables[1][(hi >> 16) & 0xFF] ^ s_tables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) crc = (crc >> 8) ^ s_tables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#ifdef JXDB_CRC_FOLDING
// Folding with carry-less multiplication, 16 bytes a step. In the reflected bit order of this
// CRC a 16-byte block read little-endian is the polynomial sum b_k x^(127-k), and a product of two
// 64-bit words comes out multiplied by an extra x. Carrying a block A across the next 128 bits is
// A.lo * x^192 + A.hi * x^128 (mod P); with that extra x the factors are x^191 and x^127 mod P.
// The folded block has the CRC of everything folded into it, which the tables then give.
constexpr uint32_t XPowerModP(unsigned n) {  // bit d: coefficient of x^d; P = x^16+x^15+x^2+1
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  return r;
}
constexpr uint64_t Reflected(uint32_t polynomial) {  // x^d at bit 63 - d
  uint64_t word = 0;
  for (unsigned d = 0; d < 16; ++d)
    if ((polynomial >> d) & 1) word |= uint64_t{1} << (63 - d);
  return word;
}
// Carrying a block across d more bits takes the factors x^(d+63) and x^(d-1): 16 bytes ahead as
// above, and 32, 48 and 64 bytes ahead for four blocks folded side by side (four independent
// chains of products, so that one product's latency does not hold up the next).
constexpr uint64_t FOLD_LO = Reflected(XPowerModP(191));
constexpr uint64_t FOLD_HI = Reflected(XPowerModP(127));
constexpr uint64_t FOLD32_LO = Reflected(XPowerModP(319));
constexpr uint64_t FOLD32_HI = Reflected(XPowerModP(255));
constexpr uint64_t FOLD48_LO = Reflected(XPowerModP(447));
constexpr uint64_t FOLD48_HI = Reflected(XPowerModP(383));
constexpr uint64_t FOLD64_LO = Reflected(XPowerModP(575));
constexpr uint64_t FOLD64_HI = Reflected(XPowerModP(511));

// Shuffle masks that move the first r bytes of a block to its end behind 16 - r zero bytes:
// leading zeros do not change a CRC that starts at 0, so a head of r bytes becomes a full block.
struct THeadMasks {
  unsigned char Mask[16][16];
};
constexpr THeadMasks MakeHeadMasks() {
  THeadMasks t{};
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 16; ++i)
      t.Mask[r][i] = i >= 16 - r ? static_cast<unsigned char>(i - (16 - r)) : 0x80;
  return t;
}
constexpr THeadMasks s_headMasks = MakeHeadMasks();

__attribute__((target("pclmul,ssse3"))) inline __m128i Factors(uint64_t lo, uint64_t hi) {
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// The block a carried ahead by the distance the factors stand for (not yet added to anything).
__attribute__((target("pclmul,ssse3"))) inline __m128i Carry(__m128i a, __m128i factors) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, factors, 0x00),
                       _mm_clmulepi64_si128(a, factors, 0x11));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// REQUIRES: length >= 16.
// With initial: REQUIRES length a multiple of 16. A CRC that starts at c equals one that starts at
// 0 over the data whose first two bytes are XORed with c (low byte first), in this bit order.
__attribute__((target("pclmul,ssse3"))) uint16_t FoldedCrc16(const unsigned char* p, size_t length,
                                                             uint16_t initial = 0) {
  const __m128i factors = Factors(FOLD_LO, FOLD_HI);
  const unsigned char* const end = p + length;
  const size_t head = length & 15;
  __m128i a = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(initial));
  if (head != 0) a = _mm_shuffle_epi8(a, Load(s_headMasks.Mask[head]));
  const unsigned char* q = p + (head != 0 ? head : 16);
  // From eight blocks on, four chains side by side: a and the three blocks behind it, each
  // carried 64 bytes ahead onto the block four further on, then all carried onto the last.
  if (end - q >= std::ptrdiff_t{7} * 16) {
    const __m128i ahead64 = Factors(FOLD64_LO, FOLD64_HI);
    __m128i b = Load(q), c = Load(q + 16), d = Load(q + 32);
    for (q += 48; end - q >= 64; q += 64) {
      a = _mm_xor_si128(Carry(a, ahead64), Load(q));
      b = _mm_xor_si128(Carry(b, ahead64), Load(q + 16));
      c = _mm_xor_si128(Carry(c, ahead64), Load(q + 32));
      d = _mm_xor_si128(Carry(d, ahead64), Load(q + 48));
    }
    a = _mm_xor_si128(_mm_xor_si128(Carry(a, Factors(FOLD48_LO, FOLD48_HI)),
                                    Carry(b, Factors(FOLD32_LO, FOLD32_HI))),
                      _mm_xor_si128(Carry(c, factors), d));
  }
  for (; q < end; q += 16) a = _mm_xor_si128(Carry(a, factors), Load(q));
  unsigned char folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), a);
  return static_cast<uint16_t>(SliceBy8(0, folded, sizeof folded));
}
#endif
}  // namespace

uint16_t ComputeCrc16(const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#ifdef JXDB_CRC_FOLDING
  // About three times faster from 100 bytes on; short data stays with the tables.
  if (length >= 16 && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"))
    return FoldedCrc16(p, length);
#endif
  return static_cast<uint16_t>(SliceBy8(0, p, length));
}

uint16_t ContinueCrc16(uint16_t crc, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#ifdef JXDB_CRC_FOLDING
  if (length >= 32 && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) {
    // The bytes before a multiple of 16 through the tables, the rest folded.
    const size_t head = length & 15;
    crc = static_cast<uint16_t>(SliceBy8(crc, p, head));
    return FoldedCrc16(p + head, length - head, crc);
  }
#endif
  return static_cast<uint16_t>(SliceBy8(crc, p, length));
}

}  // namespace jxdb
