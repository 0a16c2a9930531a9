/*
 * Supplies the defaults of a storage that keeps no locks, log or journal. Lock requests succeed,
 * queries answer false, and Shrink and Rollback, which could not do their work, raise
 * MSG_FILE_ERROR.
 */
#include "jxdb/common/Storage.h"

#include "jxdb/common/Exception.h"

#include "jxdb/common/Exception.h"

namespace jxdb {

TStorage::~TStorage() = default;

void TStorage::Shrink(uint64_t) {
  ThrowMessage(MSG_FILE_ERROR, "this storage cannot shrink its file");
}

bool TStorage::TryLockWriter() { return true; }

bool TStorage::IsWriterElsewhere() const { return false; }

void TStorage::LockForReading() {}

void TStorage::UnlockForReading() {}

bool TStorage::HasPendingLog() const { return false; }

// False means that no commit was completed, not that recovery failed.
bool TStorage::RecoverLog() { return false; }

bool TStorage::StartJournal(EWrittenPages) { return false; }

bool TStorage::IsJournaled() const { return false; }

void TStorage::Rollback() { ThrowMessage(MSG_FILE_ERROR, "the storage is not journaled"); }

TStorageFactory::~TStorageFactory() = default;

}  // namespace jxdb
