// The repair of a database image: rebuilds from the physical item chain what the chain
// determines — PrevInChain, the hole lists with adjacent holes merged, each type's list and Count,
// LastItem and FileSize — and reports what it cannot. It never removes a record that the chain
// holds: records keep their offsets and contents; only the chain and list fields of item
// headers (AllocatedSize, PrevInChain, Next, Prev, Flags), hole headers, the type table's
// RealSize and BaseSize, its entries' First and Count (the root slots of a free entry, and a
// whole entry used after a free one that holds no records and no root level) and the file header
// change. A list that already holds exactly its members, linked both ways (in file order for a
// sequential type), keeps its order; a rebuilt one lists holes and sequential types in file order,
// other types newest (highest offset) first.
//
// An AllocatedSize that the chain's own PrevInChain fields contradict is mended first, one item at
// a time: where the item after an item does not name it as its PrevInChain (or the walk breaks at
// it), its successor is the item that does — found backwards from the item after it, or from
// LastItem, or sought at multiples of 4 within 64 KiB behind its RealSize as an item that names
// it and is named by the item after it (a stale header inside an item that absorbed it is not:
// the item after it names the absorber). The item's RealSize must fit the new size. When the item
// the walk reached cannot be an item (its sizes do not fit), the successor of the item before it
// is sought so.
//
// Where the chain is still broken, the items before the break and those found backwards from
// LastItem are kept; the bytes between stay as they are unless fillGaps makes them a hole (or,
// when fewer than an item header, spare space of the item before). A file cut inside an item is
// extended with zero bytes to that item's end.
#pragma once
#include <string>
#include <vector>

#include "jxdb/database/offline/StoreScan.h"

namespace jxdb {

struct TRepairResult {
  TFileImage Repaired;               // the repaired bytes
  std::vector<std::string> Changes;  // what was changed, in plain words
  std::vector<std::string> Notes;    // what could not be rebuilt
};

// Restores in image a signature that is one or two bits off, when the header then names a type
// table that the chain holds (the header is a database's). True, with what it did in change,
// when it did; false, image unchanged, otherwise.
JXDB_API bool MendSignature(TFileImage& image, std::string& change);

// Repairs a copy of the scanned bytes; the scan and its image are not changed. Tree links are
// never rebuilt (they depend on the host's types): a note says so when a type has root slots set
// or when hasTree says the caller knows the file holds tree records. Never throws for what it
// finds; may allocate heap memory.
// REQUIRES: the scan found a header with the signature.
JXDB_API TRepairResult RepairImage(const TStoreScan& scan, bool fillGaps, bool hasTree = false);

}  // namespace jxdb
