#include "support/FaultStorage.h"

#include "jxdb/common/Exception.h"
#include "jxdb/common/FaultInjection.h"
#include "support/ForwardingStorage.h"

namespace jxdb::test {
namespace {

class TFaultStorage final : public TForwardingStorage {
 public:
  void Map(uint64_t size) override {
    if (JXDB_FAULT_POINT(MAPPING)) ThrowMessage(MSG_FILE_ERROR, "injected mapping failure");
    m_Inner->Map(size);
  }
  void Grow(uint64_t newSize) override {
    if (JXDB_FAULT_POINT(GROWTH)) {
      // A mapping fault armed as well: the backend had to give the view up and cannot map the
      // old length again. Otherwise the view stays, as the POSIX backend keeps it.
      if (fault::IsArmed(fault::EPoint::MAPPING) && JXDB_FAULT_POINT(MAPPING)) m_Inner->Unmap();
      ThrowMessage(MSG_FILE_ERROR, "injected growth failure");
    }
    m_Inner->Grow(newSize);
  }
};

}  // namespace

std::unique_ptr<TStorage> TFaultStorageFactory::CreateStorage() const {
  return std::make_unique<TFaultStorage>();
}

const TDatabase::TOpenOptions& FaultOptions() {
  static const TFaultStorageFactory factory;
  static const TDatabase::TOpenOptions options{&factory};
  return options;
}

}  // namespace jxdb::test
