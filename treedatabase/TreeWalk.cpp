// Walks over the lists of a hierarchy and counting from the folder counters. Each walk reads the
// neighbour it goes on with before it hands the current record to the callback, so the callback
// may detach or erase that record and everything below it.
#include "treedatabase/TreeDatabase.h"

namespace jxdb {

unsigned int TTreeDatabase::ForEach(unsigned int start, short hierarchy, bool recursive,
                                    TWalkCallback callback, void* user) {
  unsigned c = GetFirstChild(start, hierarchy);
  while (c != 0 && IsRecordAt(c)) {
    if (recursive && GetType(c) == hierarchy) {
      const unsigned found = ForEach(c, hierarchy, recursive, callback, user);
      if (found != 0) return found;
    }
    const unsigned next = GetNextBrother(c, hierarchy);  // after the walk below, before the call
    if (callback(c, this, user)) return c;
    c = next;
  }
  return 0;
}

unsigned int TTreeDatabase::ForEachFolder(unsigned int start, short hierarchy, bool recursive,
                                          TWalkCallback callback, void* user) {
  unsigned c = GetFirstChild(start, hierarchy);
  // Folders lead every list: the first item ends the walk.
  while (c != 0 && IsRecordAt(c) && GetType(c) == hierarchy) {
    if (recursive) {
      const unsigned found = ForEachFolder(c, hierarchy, recursive, callback, user);
      if (found != 0) return found;
    }
    const unsigned next = GetNextBrother(c, hierarchy);
    if (callback(c, this, user)) return c;
    c = next;
  }
  return 0;
}

unsigned int TTreeDatabase::ForEachItem(unsigned int start, short hierarchy, bool recursive,
                                        TWalkCallback callback, void* user) {
  unsigned c = GetLastChild(start, hierarchy);
  // Items close every list: from the tail up to the last folder.
  TTypeLink known;
  while (c != 0 && IsRecordAt(c) && GetType(c) != hierarchy) {
    const TTreeLink* link = FindLinkOfRecord(c, hierarchy, known);  // GetPrevBrother
    const unsigned prev = link ? link->PrevBrother : 0;
    if (callback(c, this, user)) return c;
    c = prev;
  }
  if (!recursive) return 0;
  while (c != 0 && IsRecordAt(c)) {  // c is the last folder of the list, then the one before
    const unsigned prev = GetPrevBrother(c, hierarchy);
    const unsigned found = ForEachItem(c, hierarchy, recursive, callback, user);
    if (found != 0) return found;
    c = prev;
  }
  return 0;
}

namespace {
struct TCounting {
  bool Items;
  bool Folders;
  int Sum;
};
}  // namespace

bool TTreeDatabase::CountOne(unsigned int, const TDatabase*, void* user) {
  *static_cast<int*>(user) += 1;
  return false;
}

bool TTreeDatabase::AddFolderCounters(unsigned int offset, const TDatabase* database, void* user) {
  TCounting* counting = static_cast<TCounting*>(user);
  const TDatabaseFolder* folder =
      static_cast<const TTreeDatabase*>(database)->FindFolderRecord(offset);
  if (folder == nullptr) return false;
  if (counting->Items) counting->Sum += folder->NumNonFolderChildren;
  if (counting->Folders) counting->Sum += folder->NumFolderChildren;
  return false;
}

int TTreeDatabase::GetNumChildren(unsigned int start, short hierarchy, bool recursive,
                                  ECountType countType) {
  TCounting counting{countType != COUNT_FOLDERS, countType != COUNT_ITEMS, 0};
  if (start == 0 && counting.Items) ForEachItem(0, hierarchy, false, CountOne, &counting.Sum);
  ForEachFolder(start, hierarchy, recursive, AddFolderCounters, &counting);
  return counting.Sum;
}

}  // namespace jxdb
