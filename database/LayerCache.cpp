#include "database/LayerCache.h"

namespace jxdb {

TLayerCache::~TLayerCache() = default;

}  // namespace jxdb
