// The chain walks; see ChainWalk.h.
#include "jxdb/database/offline/ChainWalk.h"

#include <algorithm>
#include <cstring>

namespace jxdb {

namespace {

bool ReadHeader(const char* bytes, uint64_t size, uint64_t offset, TBaseRecord& header) {
  // The subtraction comes after offset <= size, or the unsigned difference could wrap.
  if (offset > size || ITEM_HEADER_SIZE > size - offset) return false;
  std::memcpy(&header, bytes + offset, ITEM_HEADER_SIZE);
  return true;
}

}  // namespace

bool TChainWalker::Next(TChainItem& item) {
  if (m_Stop != CHAIN_STOP_NONE || m_Offset >= m_Limit) return false;
  TChainItem next{static_cast<uint32_t>(m_Offset), TBaseRecord()};
  if (m_Limit - m_Offset < ITEM_HEADER_SIZE ||
      !ReadHeader(m_Bytes, m_Size, m_Offset, next.Header)) {
    m_Stop = CHAIN_STOP_NO_HEADER;
    return false;
  }
  // An AllocatedSize of zero would leave the walk standing on the same item for ever. End() adds
  // in 64 bits, so a huge size cannot wrap back below m_Limit.
  if (next.Header.AllocatedSize < ITEM_HEADER_SIZE || next.End() > m_Limit) {
    m_Stop =
        next.Header.AllocatedSize < ITEM_HEADER_SIZE ? CHAIN_STOP_TOO_SMALL : CHAIN_STOP_PAST_LIMIT;
    m_StopItem = next;
    return false;
  }
  item = next;
  m_Offset = next.End();
  return true;
}

std::vector<TChainItem> WalkChainBack(const char* bytes, uint64_t size, uint32_t from, uint64_t end,
                                      uint64_t floor) {
  std::vector<TChainItem> tail;
  uint32_t offset = from;
  // After a step, end is the offset of the item just taken: a PrevInChain at or behind that item
  // fails offset < end, and a PrevInChain of 0 fails offset > floor.
  while (offset > floor && offset < end && end - offset >= ITEM_HEADER_SIZE) {
    TChainItem item{offset, TBaseRecord()};
    // With end 400, an item at 340 is taken only if its AllocatedSize is 60.
    if (!ReadHeader(bytes, size, offset, item.Header) || item.Header.AllocatedSize != end - offset)
      break;
    tail.push_back(item);
    end = offset;  // strictly falls: the walk ends
    offset = item.Header.PrevInChain;
  }
  std::reverse(tail.begin(), tail.end());
  return tail;
}

}  // namespace jxdb
