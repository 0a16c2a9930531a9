// Walks over the lists of a hierarchy and counting from the folder counters. Each walk reads the
// neighbour it goes on with before it hands the current record to the callback, so the callback
// may detach or erase that record and everything below it.
//
// The walks descend with a stack of their own on the heap, never by recursion, so the depth of a
// tree is limited by the file alone. Every member is checked to be a record with a link for the
// hierarchy before the walk reads that link, and a walk takes no more steps than the file can
// hold records: a list or a descent that runs in a cycle ends with MSG_DAMAGED.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

namespace {
template <class T>
void PushLevel(std::vector<T>& stack, const T& level) {
  try {
    stack.push_back(level);
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, "the walk could not keep its path of folders");
  }
}
void Push(std::vector<unsigned>& stack, unsigned offset) { PushLevel(stack, offset); }
std::string Num(unsigned value) { return std::to_string(value); }
}  // namespace

TTreeDatabase::TWalkBound::TWalkBound(const TTreeDatabase& database, unsigned perRecord)
    : m_Database(database),
      m_PerRecord(perRecord),
      m_Limit(uint64_t{database.GetRecordBound()} * perRecord) {}

void TTreeDatabase::TWalkBound::Exceeded(unsigned int offset) {
  // A callback may have grown the file: only a walk longer than the file as it is now is damage.
  m_Limit = uint64_t{m_Database.GetRecordBound()} * m_PerRecord;
  if (m_Steps > m_Limit)
    ThrowDamaged(offset,
                 "the walk reached more records than the file can hold: a list or a "
                 "chain of folders runs in a cycle");
}

void TTreeDatabase::ThrowDamagedMember(unsigned int member, unsigned int owner,
                                       short hierarchy) const {
  if (!IsRecordAt(member))
    ThrowDamaged(SlotOwnerOffset(owner, hierarchy), "the list of " + ListName(owner, hierarchy) +
                                                        " goes on to " + Num(member) +
                                                        ", which names no record");
  TTypeLink known;
  const TTreeLink* link = FindLinkOfRecord(member, hierarchy, known);
  if (link == nullptr)
    ThrowDamaged(member, "a member of the list of " + ListName(owner, hierarchy) +
                             " has no link for its hierarchy");
  ThrowDamaged(member, "a member of the list of " + ListName(owner, hierarchy) + " names Parent " +
                           Num(link->Parent));
}

unsigned int TTreeDatabase::SlotOwnerOffset(unsigned int owner, short hierarchy) const {
  if (owner != 0) return owner;
  const TRecordInfo* info = FindHierarchy(hierarchy);
  return info ? static_cast<unsigned>(reinterpret_cast<const char*>(info) - GetViewStart()) : 0;
}

std::string TTreeDatabase::ListName(unsigned int owner, short hierarchy) {
  return owner ? "folder " + Num(owner)
               : "the root level of hierarchy " + std::to_string(hierarchy);
}

unsigned int TTreeDatabase::ForEach(unsigned int start, short hierarchy, bool recursive,
                                    TWalkCallback callback, void* user) {
  TWalkBound bound(*this);
  TTypeLink known;
  std::vector<unsigned> above;  // the folders whose lists are being walked, below start
  unsigned owner = start;       // the folder whose list holds c
  unsigned c = GetFirstChild(start, hierarchy);
  for (;;) {
    if (c == 0) {  // the end of a list: back to the folder that holds it
      if (above.empty()) return 0;
      c = above.back();
      above.pop_back();
      owner = above.empty() ? start : above.back();
    } else {
      const TTreeLink* link = LinkOfMember(c, owner, hierarchy, known);
      bound.Step(c);
      if (recursive && GetType(c) == hierarchy) {
        // Its contents first; the folder itself when its list has ended.
        Push(above, c);
        owner = c;
        c = GetFirstChild(c, hierarchy);
        continue;
      }
      const unsigned next = link->NextBrother;  // before the call
      if (callback(c, this, user)) return c;
      c = next;
      continue;
    }
    // A folder whose contents have been walked: its neighbour after the walk below, before the
    // call.
    const unsigned next = LinkOfMember(c, owner, hierarchy, known)->NextBrother;
    if (callback(c, this, user)) return c;
    c = next;
  }
}

unsigned int TTreeDatabase::ForEachFolder(unsigned int start, short hierarchy, bool recursive,
                                          TWalkCallback callback, void* user) {
  TWalkBound bound(*this);
  TTypeLink known;
  std::vector<unsigned> above;
  unsigned owner = start;
  unsigned c = GetFirstChild(start, hierarchy);
  for (;;) {
    // Folders lead every list: the first item ends it.
    if (c != 0) {
      LinkOfMember(c, owner, hierarchy, known);
      if (GetType(c) != hierarchy) c = 0;
    }
    if (c == 0) {
      if (above.empty()) return 0;
      c = above.back();
      above.pop_back();
      owner = above.empty() ? start : above.back();
    } else {
      bound.Step(c);
      if (recursive) {
        Push(above, c);
        owner = c;
        c = GetFirstChild(c, hierarchy);
        continue;
      }
    }
    const unsigned next = LinkOfMember(c, owner, hierarchy, known)->NextBrother;
    if (callback(c, this, user)) return c;
    c = next;
  }
}

unsigned int TTreeDatabase::ForEachItem(unsigned int start, short hierarchy, bool recursive,
                                        TWalkCallback callback, void* user) {
  TWalkBound bound(*this);
  TTypeLink known;
  // The folders descended into, each below the one before, with the folder in front of each
  // (read before the walk below it), where the walk of its list goes on.
  struct TLevel {
    unsigned Folder;
    unsigned Prev;
  };
  std::vector<TLevel> above;
  unsigned owner = start;
  unsigned c = GetLastChild(start, hierarchy);
  for (;;) {
    // Items close every list: from the tail up to the last folder.
    while (c != 0) {
      const TTreeLink* link = LinkOfMember(c, owner, hierarchy, known);
      if (GetType(c) == hierarchy) break;
      bound.Step(c);
      const unsigned prev = link->PrevBrother;
      if (callback(c, this, user)) return c;
      c = prev;
    }
    if (!recursive) return 0;
    // c is the last folder of the list, then the one before: each one's items, then its
    // folders', before the folder in front of it.
    while (c == 0) {
      if (above.empty()) return 0;
      c = above.back().Prev;
      above.pop_back();
      owner = above.empty() ? start : above.back().Folder;
    }
    const TTreeLink* link = LinkOfMember(c, owner, hierarchy, known);
    bound.Step(c);
    PushLevel(above, TLevel{c, link->PrevBrother});
    owner = c;
    c = GetLastChild(c, hierarchy);
  }
}

namespace {
struct TCounting {
  bool Items;
  bool Folders;
  int64_t Sum;
  int64_t Limit;  // more than the file can hold: a counter that lies
};
}  // namespace

bool TTreeDatabase::CountOne(unsigned int, const TDatabase*, void* user) {
  static_cast<TCounting*>(user)->Sum += 1;
  return false;
}

bool TTreeDatabase::AddFolderCounters(unsigned int offset, const TDatabase* database, void* user) {
  TCounting* counting = static_cast<TCounting*>(user);
  const TDatabaseFolder* folder =
      static_cast<const TTreeDatabase*>(database)->FindFolderRecord(offset);
  if (folder == nullptr) return false;
  const int64_t items = folder->NumNonFolderChildren;
  const int64_t folders = folder->NumFolderChildren;
  if (items < 0 || folders < 0 || items > counting->Limit || folders > counting->Limit)
    ThrowDamaged(offset, "the folder counts " + std::to_string(folders) + " folders and " +
                             std::to_string(items) + " items, more than the file can hold");
  if (counting->Items) counting->Sum += items;
  if (counting->Folders) counting->Sum += folders;
  return false;
}

int TTreeDatabase::GetNumChildren(unsigned int start, short hierarchy, bool recursive,
                                  ECountType countType) {
  TCounting counting{countType != COUNT_FOLDERS, countType != COUNT_ITEMS, 0, GetRecordBound()};
  if (start == 0 && counting.Items) ForEachItem(0, hierarchy, false, CountOne, &counting);
  ForEachFolder(start, hierarchy, recursive, AddFolderCounters, &counting);
  if (counting.Sum > counting.Limit)
    ThrowDamaged(start, "the folder counters below add up to " + std::to_string(counting.Sum) +
                            ", more than the file can hold");
  return static_cast<int>(counting.Sum);
}

}  // namespace jxdb
