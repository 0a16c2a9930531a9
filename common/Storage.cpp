#include "jxdb/common/Storage.h"

#include "jxdb/common/Exception.h"

namespace jxdb {

TStorage::~TStorage() = default;

void TStorage::Shrink(uint64_t) {
  ThrowMessage(MSG_FILE_ERROR, "this storage cannot shrink its file");
}

bool TStorage::TryLockWriter() { return true; }

void TStorage::LockForReading() {}

void TStorage::UnlockForReading() {}

TStorageFactory::~TStorageFactory() = default;

}  // namespace jxdb
