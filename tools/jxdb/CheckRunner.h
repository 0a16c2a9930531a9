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
  // Whose layout it ran with: "tool" (the tool's schema), "host" (one recognised from the
  // records, HostTree.h); empty when it did not run.
  std::string TreeSchema;
  std::vector<TReportedFinding> Findings;
  // What the check could not know or had to take on itself (no damage): a host type's client
  // data offset found from its records, or its checksums left unverified.
  std::vector<std::string> Notes;
};

// Checks the scanned bytes with the client-data offsets given (one per type-table entry); with
// withTree, the tree of a file of the tool's schema as well, when its store is sound, and on
// another host's file the tree its layout tells (RecogniseHostTree), with a note saying that
// it was checked, or why not when the layout looks like a tree but does not tell one. known, when
// given, says which of the offsets are known (the tool's own types, those the user gave); for
// any other type with records the offset is taken from the records themselves where only one
// run of starts makes every record's checksum match (zero bytes before the true start match as
// well: the last start of the run is taken), and its checksums are left unverified (a note, not
// a finding) where none or several do. Without known every offset is taken as known.
TCheckReport CheckImage(const TStoreScan& scan, std::vector<unsigned> clientDataOffsets,
                        size_t maxFindings, bool withTree,
                        const std::vector<bool>* known = nullptr);

}  // namespace jxdb::tool
