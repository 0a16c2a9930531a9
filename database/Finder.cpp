// Enumeration of the records of one type, in list order, with read-ahead.
#include "jxdb/database/Database.h"

namespace jxdb {

TDatabase::TFinder::TFinder(const TDatabase& database, short type)
    : m_Database(&database), m_Type(type), m_NextOffset(0) {}

// A walk follows only links that name a record of the walked type whose Prev names the record
// before it (0 for the head). A list that passes this cannot run in a cycle: the first record met
// twice would have two different records before it. A walk that meets a link failing it ends
// there, as at the end of the list.
unsigned int TDatabase::TFinder::GetFirst() {
  m_NextOffset = 0;
  if (m_Type < 0 || m_Type >= m_Database->GetNumTypeSlot()) return 0;
  const unsigned head = m_Database->GetItemInfo(m_Type)->First;
  if (!m_Database->IsListed(head, m_Type, 0)) return 0;
  const unsigned next = m_Database->GetRecordPtr(head)->Next;
  m_NextOffset = m_Database->IsListed(next, m_Type, head) ? next : 0;
  return head;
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
  // A list that the finder would leave early is damaged: refuse it before erasing anything.
  const unsigned head = GetItemInfo(type)->First;
  TFinder finder(*this, type);
  unsigned end = finder.GetFirst();
  if (end != head) ThrowDamaged(head, "the head of a type list names no first record of its type");
  for (unsigned o = end; o != 0; o = finder.GetNext()) {
    if (!IsChainItem(o)) ThrowDamaged(o, "the record runs past its place in the chain");
    CheckErasable(o);
    end = o;
  }
  if (end != 0 && GetRecordPtr(end)->Next != 0)
    ThrowDamaged(end, "the record's Next names no record of its type that names it back");
  // The merges of many frees may reach any hole list, not only those the first free would.
  RequireHoleListHeads();
  ForEachRecord(type, EraseCallback, nullptr);
}

}  // namespace jxdb
