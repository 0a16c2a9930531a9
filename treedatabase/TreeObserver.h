// TTreeObserver: a store observer (database/StoreObserver.h) that also hears the tree's own
// changes of its lists, which the store does not report: the tree's link stores are no store
// change. Added to the shared list like any observer (TDatabase::AddObserver, through any object
// sharing the file, a plain TDatabase copy too); the tree database calls the functions below on
// every tree observer of the list, in the order they were added, with nothing allocated for the
// call. The tree's name index is one (TreeNameIndex.h); a host's index of its own may be
// another.
//
// All of them: the tree is the object that made the change (a copy of the one the observer was
// added through, perhaps). They may read the database; they must not change it, allocate in it,
// add or remove observers, or raise. The store's OnChange calls that a tree operation causes
// come as well, each after its own change: a detach and an attach are link stores (no OnChange),
// a move is followed by RECORD_MOVED of the same offsets, an announced erase by RECORD_ERASED of
// its offset.
#pragma once
#include "jxdb/database/StoreObserver.h"

namespace jxdb {

class TTreeDatabase;

class JXDB_API TTreeObserver : public TStoreObserver {
 public:
  ~TTreeObserver() override;

  // After offset was attached to parent's list (0: the root level) in hierarchy: its link, the
  // list's slots and the parent's counters are in place. Does nothing here, as do the others.
  virtual void OnAttach(const TTreeDatabase& tree, unsigned int offset, unsigned int parent,
                        short hierarchy) noexcept;
  // Before offset leaves parent's list in hierarchy: its link, its name and the list are intact.
  // An item that leaves several hierarchies gives one call for each.
  virtual void OnDetach(const TTreeDatabase& tree, unsigned int offset, unsigned int parent,
                        short hierarchy) noexcept;
  // From the tree's OnMove, before it re-points any link: the record moved from oldOffset to
  // newOffset, both copies exist and the old one is still linked into its lists.
  virtual void OnMove(const TTreeDatabase& tree, unsigned int oldOffset,
                      unsigned int newOffset) noexcept;
  // Before the tree frees offset, a record that is in no list (detached from all, or never
  // attached): the RECORD_ERASED of offset that follows is the tree's.
  virtual void OnErase(const TTreeDatabase& tree, unsigned int offset) noexcept;

  // The tree's address (InterfaceOfTree), so that the tree finds its observers in the list.
  const void* GetLayerInterface() const final;
  static const void* InterfaceOfTree();
};

}  // namespace jxdb
