// TDatabase::TLentMaker: a record builder lent by a database for the length of one call, so that
// the library's own rebuilds (UpdateVarData, the tree's CreateFolder) reuse one buffer instead of
// taking a new one from the heap for every record.
//
// The database keeps one spare builder with the file it shares (its copies share it too). A lent
// builder starts exactly as TRecordMaker(type, baseSize, source) would; when the spare is already
// lent (a hook that rebuilds a record inside a rebuild) or the database is closed, a new builder
// serves instead. The builder goes back to the database when the lent object is destroyed, also
// when an exception passes; one that holds more than a small record's memory is freed instead.
#pragma once
#include "jxdb/database/Database.h"
#include "jxdb/database/RecordMaker.h"

namespace jxdb {

class TDatabase::TLentMaker {
 public:
  // REQUIRES: as TRecordMaker's constructor; the lent object does not outlive database.
  // Raises MSG_OUT_OF_MEMORY.
  TLentMaker(const TDatabase& database, short type, unsigned short baseSize, const void* source);
  ~TLentMaker();
  TLentMaker(const TLentMaker&) = delete;
  TLentMaker& operator=(const TLentMaker&) = delete;

  TRecordMaker& operator*() const { return *m_Maker; }
  TRecordMaker* operator->() const { return m_Maker; }

 private:
  const TDatabase& m_Database;
  TRecordMaker* m_Maker;
};

}  // namespace jxdb
