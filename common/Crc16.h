// CRC-16/ARC: reflected polynomial 0x8005 (0xA001 reflected), initial value 0, no final XOR.
// The check value of "123456789" is 0xBB3D.
#pragma once
#include <cstddef>
#include <cstdint>

#include "jxdb/common/Export.h"

namespace jxdb {
JXDB_COMMON_API uint16_t ComputeCrc16(const void* data, size_t length);
}  // namespace jxdb
