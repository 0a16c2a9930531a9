// The checks that check and repair run: the store checker over a file's bytes and, for files of
// the tool's schema whose store is sound, the tree checker.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

struct TReportedFinding {
  uint32_t Offset;
  std::string Kind;  // "header", "chain", ..., "tree"
  std::string Message;
};

struct TCheckReport {
  bool Readable = false;     // the file has a header and the signature
  bool TreeChecked = false;  // the tree checker ran too
  std::vector<TReportedFinding> Findings;
};

// Checks the scanned bytes with the client-data offsets given (one per type-table entry); with
// withTree, the tree of a file of the tool's schema as well, when its store is sound.
TCheckReport CheckImage(const TStoreScan& scan, const std::vector<unsigned>& clientDataOffsets,
                        size_t maxFindings, bool withTree);

}  // namespace jxdb::tool
