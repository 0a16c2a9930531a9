#include "common/Storage.h"

namespace jxdb {

TStorage::~TStorage() = default;

bool TStorage::TryLockWriter() { return true; }

bool TStorage::IsWriterElsewhere() const { return false; }

void TStorage::LockForReading() {}

void TStorage::UnlockForReading() {}

TStorageFactory::~TStorageFactory() = default;

}  // namespace jxdb
