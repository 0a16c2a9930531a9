/*
 * Holds ComputeCrc16 and ContinueCrc16 against a slow bit-at-a-time reference over pseudo-random
 * bytes, and ComputeCrc16 also against a fixed check value that does not depend on that reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "jxdb/common/Crc16.h"

namespace jxdb {
namespace {

uint16_t BitwiseCrc16(const unsigned char* p, size_t n) {
  uint16_t crc = 0;
  while (n--) {
    crc ^= *p++;
    // Low bit first: a set bit shifted out folds in the polynomial, so 0x0002 becomes 0x0001, then
    // 0xA001.
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

TEST(Crc16, CheckValueOfTheStandardString) {
  EXPECT_EQ(ComputeCrc16("123456789", 9), 0xBB3D);
  EXPECT_EQ(ComputeCrc16("", 0), 0);
}

TEST(Crc16, TableDrivenEqualsBitwiseAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<unsigned char> data(300);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  // Steps of 7 share no factor with 8, so the lengths leave every remainder modulo 8.
  for (size_t start = 0; start < 8; ++start)
    for (size_t length = 0; length + start <= data.size(); length += 7)
      ASSERT_EQ(ComputeCrc16(data.data() + start, length),
                BitwiseCrc16(data.data() + start, length))
          << "start " << start << " length " << length;
}

TEST(Crc16, ContinuedOverPiecesEqualsTheWholeAtEverySplit) {
  std::mt19937 random(11);
  std::vector<unsigned char> data(200);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  for (size_t length = 0; length <= data.size(); length += 13)
    for (size_t split = 0; split <= length; ++split) {
      // The CRC starts at 0 and has no final inversion, so the first piece's result is the state
      // to continue from; splits at 0 and length cover empty pieces.
      const uint16_t first = ComputeCrc16(data.data(), split);
      ASSERT_EQ(ContinueCrc16(first, data.data() + split, length - split),
                BitwiseCrc16(data.data(), length))
          << "length " << length << " split " << split;
    }
}

}  // namespace
}  // namespace jxdb
