// TDatabaseChecker: an integrity check of a database file, made on its raw bytes so that it can
// also examine files that TDatabase would refuse to open.
//
// What it checks (the invariants of DatabaseFormat.h):
//  - the header: signature, a terminated database name, FileSize within the bytes given and
//    large enough for one item, LastItem, TypeTable and NumTypeSlots consistent with the chain;
//  - the item chain from 284 up to FileSize: no gap, no overlap, every PrevInChain naming the
//    item before it (0 at 284), LastItem naming the item that ends at FileSize;
//  - every item: a known kind, RealSize within AllocatedSize, Flags 0; holes with RealSize equal
//    to AllocatedSize, Checksum 0 and no hole beside them; records of a registered type with
//    BaseSize from 28 (with CheckChains: from the type's client-data offset) up to RealSize
//    and a Checksum matching their client data; with CheckChains, every record's variable-data
//    chain lying inside it;
//  - the type table: exactly one, where TypeTable says, 28 + 56 * NumTypeSlots bytes in use,
//    NumTypeSlots a multiple of 20, entries used then free, names terminated and distinct;
//  - the 21 hole lists and every type list: heads with Prev 0, Prev and Next agreeing, no cycle,
//    members that are items of the chain of the right kind (holes of the list's class, records
//    of the list's type), no item in two lists, every hole and record listed, Count equal to the
//    list's length, lists of RECORD_INFO_SEQUENTIAL types in ascending file order.
//
// What it never does: write the bytes, throw for what it finds, read outside [view, view + size)
// or run without end. Every field is checked before it is used, the list walks mark the items
// they visited, and the run stops after its budget of findings. When the chain is broken it says
// where, takes up the chain's tail again from LastItem backwards, checks the items it has found,
// and follows the lists through the bytes it could not walk.
// Type lists, Count and checksums are checked only while the type table can be read.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jxdb/database/Database.h"

namespace jxdb {

// What a finding is about, for programs that sort or match findings.
enum ECheckKind : int {
  CHECK_HEADER,      // a header field: signature, name, FileSize, LastItem, NumTypeSlots
  CHECK_CHAIN,       // the item chain: a gap, an overlap, PrevInChain, LastItem
  CHECK_ITEM,        // an item's own fields: kind, sizes, Flags, registration of its type, a
                     // variable-data chain that runs past the record
  CHECK_HOLE,        // a hole's state or a hole beside another
  CHECK_LIST,        // the links of a hole list or a type list, or a member of the wrong kind
  CHECK_UNLISTED,    // a hole or record that its list does not reach
  CHECK_COUNT,       // a type's Count against the length of its list
  CHECK_ORDER,       // a sequential type's list out of file order
  CHECK_TYPE_TABLE,  // the type-table item and its entries
  CHECK_CHECKSUM     // a record whose Checksum does not match its client data
};

struct JXDB_API TCheckFinding {
  unsigned int Offset;  // the item, header field or type-table entry concerned
  ECheckKind Kind;
  std::string Message;  // plain words, with the numbers involved

  // "offset <Offset>: <Message>".
  std::string ToString() const;
};

// One finding per line, for printing and for test diagnostics.
JXDB_API std::string FormatFindings(const std::vector<TCheckFinding>& findings);

class JXDB_API TDatabaseChecker {
 public:
  // A type's client-data offset, as TDatabase::GetClientDataOffset gives it.
  typedef std::function<unsigned int(short type)> TClientDataOffset;

  // Checks the size bytes at view: a whole database file or a view of one. clientDataOffset is
  // asked only for registered types; empty means 28 for every type. view may be null (then
  // there is nothing to check, which is a finding). The bytes must stay readable and unchanged
  // during Run.
  TDatabaseChecker(const char* view, uint64_t size, TClientDataOffset clientDataOffset = {});
  // Checks database's view as it is at each Run, with its virtual GetClientDataOffset.
  // REQUIRES: database outlives the checker.
  explicit TDatabaseChecker(const TDatabase& database);

  // Runs every check and returns the findings in the order found, at most maxFindings of them
  // (a budget of 0 counts as 1); empty when the file is sound. Never writes the bytes.
  // May allocate heap memory (never in the view); raises MSG_OUT_OF_MEMORY when the heap cannot
  // supply it.
  std::vector<TCheckFinding> Run(size_t maxFindings = 100) const;
  // Whether Run finds nothing; stops at the first finding.
  bool IsClean() const { return Run(1).empty(); }

  // For files whose every record keeps its fixed part behind its client-data offset and a
  // variable-data chain behind that (TRecordMaker images with such a BaseSize, the tree's
  // folders, a host that never stores raw bytes behind BaseSize): Run then also reports
  // (CHECK_ITEM) a BaseSize below the type's client-data offset, and follows each record's
  // chain from BaseSize to report an entry whose head or data runs past RealSize, or a chain
  // without its stop marker. A record with BaseSize equal to RealSize has no chain and passes.
  // Off by default: the store accepts raw bytes and any BaseSize from 28 on.
  void CheckChains(bool on) { m_CheckChains = on; }

 private:
  const TDatabase* m_Database;  // null when checking raw bytes
  const char* m_View;
  uint64_t m_Size;
  TClientDataOffset m_ClientDataOffset;
  bool m_CheckChains = false;
};

}  // namespace jxdb
