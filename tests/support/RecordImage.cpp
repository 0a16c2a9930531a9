/*
 * Builds an image whose payload pattern lets a test recognise bytes that were moved or lost.
 */
#include "RecordImage.h"

#include <algorithm>

namespace jxdb::test {

TRecordImage::TRecordImage(short type, unsigned size, unsigned char seed, unsigned short baseSize)
    : m_Bytes(std::max(size, ITEM_HEADER_SIZE)) {
  // The sum is cut to a byte: with seed 1, byte 28 holds 29 and byte 255 holds 0.
  for (size_t i = ITEM_HEADER_SIZE; i < m_Bytes.size(); ++i)
    m_Bytes[i] = static_cast<char>(seed + i);
  TBaseRecord* header = Get();
  header->Type = type;
  header->RealSize = size;
  header->BaseSize = baseSize;
  header->AllocatedSize = 0xDEADBEEF;
  header->PrevInChain = 0xDEADBEEF;
  header->Next = 0xDEADBEEF;
  header->Prev = 0xDEADBEEF;
  header->Checksum = 0xBEEF;
  header->Flags = 0xFFFF;
}

// REQUIRES: from is at most RealSize, since the difference is unsigned.
std::string TRecordImage::Range(unsigned from) const {
  return std::string(m_Bytes.data() + from, Get()->RealSize - from);
}

}  // namespace jxdb::test
