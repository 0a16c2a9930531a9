// The ways a journaled view finds its written pages, as a test picks one.
#pragma once
#include <memory>
#include <string>

#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"
#include "support/ForwardingStorage.h"
#ifndef _WIN32
#include "jxdb/common/posix/WriteWatch.h"
#endif

namespace jxdb::test {

// A system storage that finds written pages the way a test chose, whatever the database asks.
class TWayStorage final : public test::TForwardingStorage {
 public:
  explicit TWayStorage(EWrittenPages way) : m_Way(way) {}
  bool MakeViewPrivate(EWrittenPages) override { return m_Inner->MakeViewPrivate(m_Way); }

 private:
  EWrittenPages m_Way;
};

class TWayFactory final : public TStorageFactory {
 public:
  explicit TWayFactory(EWrittenPages way) : m_Way(way) {}
  std::unique_ptr<TStorage> CreateStorage() const override {
    return std::make_unique<TWayStorage>(m_Way);
  }

 private:
  EWrittenPages m_Way;
};

// The options that make a journaled database find its written pages that way: the default for
// the watch, the system storage told so for the page map, the option for comparing.
inline TDatabase::TOpenOptions FindingPages(EWrittenPages way) {
  static const TWayFactory mapped(WRITTEN_PAGES_MAPPED);
  TDatabase::TOpenOptions options;
  if (way == WRITTEN_PAGES_MAPPED) options.Storage = &mapped;
  options.CompareWithFile = way == WRITTEN_PAGES_COMPARED;
  return options;
}

inline const char* NameOf(EWrittenPages way) {
  switch (way) {
    case WRITTEN_PAGES_WATCHED:
      return "Watched";
    case WRITTEN_PAGES_MAPPED:
      return "PageMap";
    case WRITTEN_PAGES_COMPARED:
      return "Compared";
  }
  return "?";
}

// The bytes of the database's view.
inline std::string ViewBytes(const TDatabase& db) {
  return std::string(db.GetViewStart(), static_cast<size_t>(db.GetMappedSize()));
}

// Whether this system can watch stores (the watched way is the mapped one where it cannot).
inline bool SystemWatchesStores() {
#ifdef _WIN32
  return false;
#else
  posix::TWriteWatch watch;
  return watch.Start();
#endif
}

}  // namespace jxdb::test
