/*
 * Defines the abstract cache interface's destructor out of line.
 */
#include "jxdb/database/LayerCache.h"

namespace jxdb {

// Non-inline, so GCC and Clang emit the vtable only here.
TLayerCache::~TLayerCache() = default;

}  // namespace jxdb
