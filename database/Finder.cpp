// Enumeration of the records of one type, in list order, with read-ahead.
#include "jxdb/database/Database.h"

namespace jxdb {

TDatabase::TFinder::TFinder(const TDatabase& database, short type)
    : m_Database(&database), m_Type(type), m_NextOffset(0) {}

unsigned int TDatabase::TFinder::GetFirst() {
  const unsigned head = m_Database->GetItemInfo(m_Type)->First;
  m_NextOffset = head != 0 ? m_Database->GetRecordPtr(head)->Next : 0;
  return head;
}

unsigned int TDatabase::TFinder::GetNext() {
  const unsigned taken = m_NextOffset;
  if (taken != 0) m_NextOffset = m_Database->GetRecordPtr(taken)->Next;
  return taken;
}

unsigned int TDatabase::ForEachRecord(short type, TWalkCallback callback, void* user) {
  TFinder finder(*this, type);
  for (unsigned offset = finder.GetFirst(); offset != 0; offset = finder.GetNext())
    if (callback(offset, this, user)) return offset;
  return 0;
}

namespace {
bool EraseCallback(unsigned int offset, const TDatabase* database, void*) {
  // The walk runs over a database the caller may change: the callback gets it as const only.
  const_cast<TDatabase*>(database)->EraseRecord(offset);
  return false;
}
}  // namespace

void TDatabase::DeleteAllRecords(short type) {
  // The walk itself checks nothing: refuse before it reads a view or a table entry that is not
  // there.
  RequireWritable();
  RequireType(type);
  ForEachRecord(type, EraseCallback, nullptr);
}

}  // namespace jxdb
