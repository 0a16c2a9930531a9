// TLayerCache: the former name of a store observer (StoreObserver.h), for the callers of
// TDatabase::SetLayerCache and GetLayerCache, which keep one observer of the shared list.
#pragma once
#include "jxdb/database/StoreObserver.h"

namespace jxdb {

using TLayerCache = TStoreObserver;

}  // namespace jxdb
