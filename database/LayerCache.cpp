// The store observer's out-of-line parts (StoreObserver.h; LayerCache.h keeps its former name).
#include "jxdb/database/StoreObserver.h"

namespace jxdb {

TStoreObserver::~TStoreObserver() = default;

}  // namespace jxdb
