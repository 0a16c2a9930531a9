#include "jxdb/common/Storage.h"

namespace jxdb {

TStorage::~TStorage() = default;

bool TStorage::TryLockWriter() { return true; }

void TStorage::LockForReading() {}

void TStorage::UnlockForReading() {}

TStorageFactory::~TStorageFactory() = default;

}  // namespace jxdb
