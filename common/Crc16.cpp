#include "common/Crc16.h"

#include <array>
#include <cstring>

namespace jxdb {
namespace {
// Slicing by eight: table[k][b] is the CRC of byte b followed by k zero bytes.
using TTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr TTables MakeTables() {
  TTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t crc = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    t[0][b] = crc;
  }
  for (unsigned b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k)
      t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}
constexpr TTables s_tables = MakeTables();
}  // namespace

uint16_t ComputeCrc16(const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0;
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
  return static_cast<uint16_t>(crc);
}

}  // namespace jxdb
