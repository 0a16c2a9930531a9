// TStoreObserver: state that a layer above the store or the host keeps beside the file (the tree's
// name index, say) and keeps in step with it, hearing of every change made through the store.
// Observers live in a list in the shared state of a database object and its copies
// (TDatabase::AddObserver, Database.h): every sharer's changes reach every observer, in the
// order they were added. The list owns them and destroys them when the last sharer closes, the
// last added first. Nothing of them is ever stored in the file.
#pragma once
#include "jxdb/common/Export.h"

namespace jxdb {

class JXDB_API TStoreObserver {
 public:
  // What changed in the file; offset and other as OnChange gives them.
  enum EChange : int {
    RECORD_ADDED = 0,    // a new record at offset
    RECORD_UPDATED = 1,  // the record at offset took new contents in place
    RECORD_MOVED = 2,    // the record at offset now lies at other (the old place is freed)
    RECORD_ERASED = 3,   // the record at offset was freed
    BYTES_WRITTEN = 4,   // a raw Write stored at byte offset offset (of any item); other: bytes
    VIEW_MOVED = 5,      // the file grew and the view starts elsewhere: pointers are stale
    ROLLED_BACK = 6,     // journaled: every change since the last commit is gone (Rollback)
    REFRESHED = 7        // a reader's snapshot moved to a newer commit (Refresh): any record
                         // may differ, the view may start elsewhere
  };

  // Called when the list lets the observer go: the last sharer closes, or RemoveObserver's
  // caller drops it. The view is still there at the close; the observer must not call the
  // database.
  virtual ~TStoreObserver();

  // Called by the store after each change of a record's bytes that goes through it, through any
  // object sharing the list: AddRecord, UpdateRecord (and so the variable-data and rename calls),
  // Relocate, EraseRecord (and so DeleteAllRecords), the raw Write calls, a growth that moved
  // the view, a journaled database's Rollback (every change since the last commit is gone:
  // what the observer learnt since then no longer holds) and a reader's Refresh (what the
  // observer learnt of the file no longer holds). The type table's own moves are reported
  // as RECORD_MOVED too. The change is complete when the call comes, and every observer of the
  // list hears it, in the order they were added. Writes of a host through GetRecordPtr, the tree
  // layer's own link stores and writes by another process are not reported.
  // May read the database; must not change it, allocate in it, add or remove observers, or
  // raise.
  virtual void OnChange(EChange change, unsigned int offset, unsigned int other) = 0;

  // The interface of a layer above that this observer implements besides this one, named by an
  // address that layer chooses (TTreeObserver, treedatabase/TreeObserver.h, answers the tree's);
  // null, the default, for none. The layer sends its own events to the observers that answer its
  // address. Asked once, when the observer is added.
  virtual const void* GetLayerInterface() const { return nullptr; }
};

}  // namespace jxdb
