// TLayerCache: state that a layer above the store keeps beside the file (the tree's name index,
// say), in a slot of the shared state of a database object and its copies. The slot owns it and
// destroys it when the last sharer closes, or when another cache takes its place. Nothing of it
// is ever stored in the file.
#pragma once
#include "jxdb/common/Export.h"

namespace jxdb {

class JXDB_API TLayerCache {
 public:
  // What changed in the file; offset and other as OnChange gives them.
  enum EChange : int {
    RECORD_ADDED = 0,    // a new record at offset
    RECORD_UPDATED = 1,  // the record at offset took new contents in place
    RECORD_MOVED = 2,    // the record at offset now lies at other (the old place is freed)
    RECORD_ERASED = 3,   // the record at offset was freed
    BYTES_WRITTEN = 4,   // a raw Write stored at byte offset offset (of any item); other: bytes
    VIEW_MOVED = 5,      // the file grew and the view starts elsewhere: pointers are stale
    ROLLED_BACK = 6      // journaled: every change since the last commit is gone (Rollback)
  };

  virtual ~TLayerCache();

  // Called by the store after each change of a record's bytes that goes through it, through any
  // object sharing the slot: AddRecord, UpdateRecord (and so the variable-data and rename calls),
  // Relocate, EraseRecord (and so DeleteAllRecords), the raw Write calls, a growth that moved
  // the view, and a journaled database's Rollback (every change since the last commit is gone:
  // what the cache learnt since then no longer holds). The type table's own moves are reported as
  // RECORD_MOVED too. The change is complete when the call comes. Writes of a host through
  // GetRecordPtr, the tree layer's own link stores and writes by another process are not reported.
  // May read the database; must not change it, allocate in it or raise.
  virtual void OnChange(EChange change, unsigned int offset, unsigned int other) = 0;
};

}  // namespace jxdb
