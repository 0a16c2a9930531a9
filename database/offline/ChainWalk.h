// The item chain of a database file read from raw bytes: every read is checked against the bytes
// given, no field is trusted before it is checked, and every walk ends. The store checker, the
// tree checker, the offline scan (StoreScan.h) and the repair all walk the chain through here;
// what a break means is theirs to judge.
#pragma once
#include <cstdint>
#include <vector>

#include "jxdb/database/DatabaseFormat.h"

namespace jxdb {

// An item of the chain: its offset and a copy of its 28-byte header.
struct TChainItem {
  uint32_t Offset;
  TBaseRecord Header;

  uint64_t End() const { return uint64_t{Offset} + Header.AllocatedSize; }
  bool IsHole() const { return Header.Type == TYPE_HOLE; }
  bool IsTable() const { return Header.Type == TYPE_TYPE_TABLE; }
  bool IsRecord() const { return Header.Type >= 0; }
};

// Why a forward walk stopped before its limit.
enum EChainStop {
  CHAIN_STOP_NONE,        // the walk goes on, or it reached its limit exactly
  CHAIN_STOP_NO_HEADER,   // fewer bytes than an item header are left before the limit
  CHAIN_STOP_TOO_SMALL,   // the item's AllocatedSize is smaller than an item header
  CHAIN_STOP_PAST_LIMIT,  // the item's AllocatedSize runs past the limit
};

// Walks the chain forwards from 284, item by item by AllocatedSize, never past limit.
class JXDB_API TChainWalker {
 public:
  // REQUIRES: bytes holds size readable bytes (null only with size 0); limit <= size.
  TChainWalker(const char* bytes, uint64_t size, uint64_t limit)
      : m_Bytes(bytes), m_Size(size), m_Limit(limit) {}

  // The next item, which lies whole before the limit: true and item set. False when the walk
  // reached the limit or stopped (Stop() says why); every later call returns false too.
  bool Next(TChainItem& item);
  // Where the next item starts: after the last item returned, or where the walk stopped.
  uint64_t Offset() const { return m_Offset; }
  // Whether the walk stopped before the limit, and why.
  EChainStop Stop() const { return m_Stop; }
  // The item at the stop, for CHAIN_STOP_TOO_SMALL and CHAIN_STOP_PAST_LIMIT (its header as read).
  const TChainItem& StopItem() const { return m_StopItem; }

 private:
  const char* m_Bytes;
  uint64_t m_Size;
  uint64_t m_Limit;
  uint64_t m_Offset = HEADER_SIZE;
  EChainStop m_Stop = CHAIN_STOP_NONE;
  TChainItem m_StopItem{};
};

// The tail of a broken chain, found backwards: the item at from, which must end exactly at end,
// then through PrevInChain each item that ends where the one after it starts, as long as they lie
// above floor. In file order; empty when the item at from does not end at end (or lies at or
// below floor). Ends on any bytes: every step goes to a smaller offset.
// REQUIRES: bytes holds size readable bytes.
JXDB_API std::vector<TChainItem> WalkChainBack(const char* bytes, uint64_t size, uint32_t from,
                                               uint64_t end, uint64_t floor);

}  // namespace jxdb
