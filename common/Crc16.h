// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 reflected), initial value 0, no final XOR.
// The check value of "123456789" is 0xBB3D.
#pragma once
#include <cstddef>
#include <cstdint>

#include "jxdb/common/Export.h"

namespace jxdb {
JXDB_COMMON_API uint16_t ComputeCrc16(const void* data, size_t length);
// The CRC of the bytes that gave crc followed by data, so that data of any size is taken in
// pieces: ContinueCrc16(ComputeCrc16(a), b) == ComputeCrc16(a followed by b).
JXDB_COMMON_API uint16_t ContinueCrc16(uint16_t crc, const void* data, size_t length);
}  // namespace jxdb
