// The tests' storages derive from the library's forwarding storage (common/ForwardingStorage.h)
// and override the calls they change.
#pragma once
#include <memory>

#include "jxdb/common/ForwardingStorage.h"

namespace jxdb::test {

using ::jxdb::TForwardingStorage;

// Makes storages of type S.
template <class S>
class TStorageFactoryOf final : public TStorageFactory {
 public:
  std::unique_ptr<TStorage> CreateStorage() const override { return std::make_unique<S>(); }
};

}  // namespace jxdb::test
