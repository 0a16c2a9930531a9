// Test access to TDatabase's private algorithms and state.
#pragma once
#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb {

// Each method is a static forwarder to the database it is given and adds no checks, so a test must
// itself meet whatever the private call requires. The class keeps no state. Its access rests on
// TDatabase naming it a friend, so renaming it or moving it to another namespace breaks the build.
class TDatabaseInternals {
 public:
  static TBaseRecord* GetHole(TDatabase& db, unsigned size) { return db.GetHole(size); }
  static TBaseRecord* RegisterHole(TDatabase& db, TBaseRecord* hole, bool mergePrev) {
    return db.RegisterHole(hole, mergePrev);
  }
  static void Unlink(TDatabase& db, TBaseRecord& item) { db.Unlink(item); }
  static void OptimizeSize(TDatabase& db, TBaseRecord& record) { db.OptimizeSize(record); }
  static int GetHoleSlotIndex(const TDatabase& db, unsigned size) {
    return db.GetHoleSlotIndex(size);
  }
  static int GetItemMinSize(const TDatabase& db) { return db.GetItemMinSize(); }
  static unsigned GetOffsetOfNextPhysicalItem(const TDatabase& db, TBaseRecord& item) {
    return db.GetOffsetOfNextPhysicalItem(item);
  }
  static bool IsOptimisedSequential(const TDatabase& db, short type) {
    return db.IsOptimisedSequential(type);
  }
  static const TDatabaseHeader* GetHeader(const TDatabase& db) { return db.GetHeader(); }
  // Overload resolution picks this one for a non-const database; the pointer is writable, so a
  // test can alter header fields directly.
  static TDatabaseHeader* GetHeader(TDatabase& db) { return db.GetHeader(); }
  static const TRecordInfo* GetItemInfo(const TDatabase& db, short type) {
    return db.GetItemInfo(type);
  }
  static TRecordInfo* GetItemInfo(TDatabase& db, short type) { return db.GetItemInfo(type); }
  static const unsigned* GetItemSlot(const TDatabase& db, short type) {
    return db.GetItemSlot(type);
  }
  static unsigned* GetItemSlot(TDatabase& db, short type) { return db.GetItemSlot(type); }
  static unsigned GetHashValue(const TDatabase& db, const char* data, int length, int modulus) {
    return db.GetHashValue(data, length, modulus);
  }
  static unsigned GetGrowSize(const TDatabase& db) { return db.m_GrowSize; }
  static int GetMode(const TDatabase& db) { return db.m_Mode; }
  // The null test must come first, since GetStart is called through m_Storage; storage without a
  // start address also counts as unmapped.
  static bool HasMapping(const TDatabase& db) {
    return db.m_Storage != nullptr && db.m_Storage->GetStart() != nullptr;
  }
  // Untyped, so callers can compare identity or test for null but not call into the storage.
  static const void* GetFile(const TDatabase& db) { return db.m_Storage; }
};

}  // namespace jxdb
