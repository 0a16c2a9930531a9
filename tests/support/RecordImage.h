// A record image in memory for tests of the store, independent of the record builder: a 28-byte
// header and a recognisable byte pattern behind it.
#pragma once
#include <string>
#include <vector>

#include "jxdb/database/DatabaseFormat.h"

namespace jxdb::test {

class TRecordImage {
 public:
  // An image of type with RealSize size and BaseSize baseSize; byte i from 28 on holds seed + i.
  // The buffer always holds a whole header, also when size is below 28. The header fields the
  // store must not read (AllocatedSize, PrevInChain, Next, Prev, Checksum, Flags) hold junk.
  TRecordImage(short type, unsigned size, unsigned char seed = 1,
               unsigned short baseSize = ITEM_HEADER_SIZE);

  TBaseRecord* Get() { return reinterpret_cast<TBaseRecord*>(m_Bytes.data()); }
  const TBaseRecord* Get() const { return reinterpret_cast<const TBaseRecord*>(m_Bytes.data()); }
  char* Bytes() { return m_Bytes.data(); }
  // Bytes from..RealSize of the image.
  std::string Range(unsigned from) const;

 private:
  std::vector<char> m_Bytes;
};

}  // namespace jxdb::test
