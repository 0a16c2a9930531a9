// The tests' storage: the system's storage with the file faults of the test-only counters
// (common/FaultInjection.h) at its growth and mapping. Disarmed, it is the system's storage.
//   MAPPING  Map raises MSG_FILE_ERROR before mapping: the file stays as it was.
//   GROWTH   Grow raises MSG_FILE_ERROR with file and view as they were. When a MAPPING fault is
//            armed too, that growth also counts as a mapping, and if the mapping fault fires the
//            storage behaves as a backend that had to give its view up to change the length and
//            could not map the old length again: it is left without a view.
#pragma once
#include <memory>

#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb::test {

class TFaultStorageFactory : public TStorageFactory {
 public:
  std::unique_ptr<TStorage> CreateStorage() const override;
};

// Options that open a database on the tests' storage.
const TDatabase::TOpenOptions& FaultOptions();

}  // namespace jxdb::test
