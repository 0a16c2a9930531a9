// Erasing, deleting and moving in the tree. Records are freed only once nothing can name them:
// detached from every hierarchy, and for a folder, emptied first.
#include <string>

#include "treedatabase/TreeDatabase.h"
#include "treedatabase/TreeNameIndex.h"

namespace jxdb {

namespace {
std::string Num(unsigned value) { return std::to_string(value); }
}  // namespace

void TTreeDatabase::EraseRecord(unsigned int offset) {
  if (offset == 0) return;
  RequireWritable();
  RequireRecord(offset);
  // The store frees without touching links: refuse what some link, slot or Parent still names.
  const short type = GetType(offset);
  const bool folder = IsFolderType(type);
  const int links = StoredLinkCount(offset);
  for (int i = 0; i < links; ++i) {
    const short h = folder ? type : GetLinkHierarchy(type, i);
    if (IsAttachedIn(offset, h, *GetNodedItemPtr(offset)->GetLink(i)))
      ThrowMessage(MSG_TREE_ERASE_ATTACHED, "record " + Num(offset) + " is attached in hierarchy " +
                                                std::to_string(h) +
                                                "; Erase detaches and frees it");
  }
  const TDatabaseFolder* record = FindFolderRecord(offset);
  if (record != nullptr && (record->FirstChild != 0 || record->LastChild != 0))
    ThrowMessage(MSG_TREE_NOT_EMPTY, "folder " + Num(offset) + " still has members");
  if (TTreeNameIndex* index = GetNameIndex(false)) index->ExpectErase(offset);  // in no list
  TDatabase::EraseRecord(offset);
}

void TTreeDatabase::Erase(unsigned int offset) {
  if (offset == 0) return;
  RequireWritable();
  RequireRecord(offset);
  const TDatabaseFolder* folder = FindFolderRecord(offset);
  if (folder != nullptr && (folder->FirstChild != 0 || folder->LastChild != 0))
    ThrowMessage(MSG_TREE_NOT_EMPTY, "folder " + Num(offset) + " still has members");
  RequireDetachable(offset, -1);
  Unlink(offset, -1);
  if (TTreeNameIndex* index = GetNameIndex(false)) index->ExpectErase(offset);  // in no list now
  TDatabase::EraseRecord(offset);  // the store's own: an override of EraseRecord is not called
}

void TTreeDatabase::DeleteTree(unsigned int start, short hierarchy) {
  RequireWritable();
  RequireParent(start, hierarchy);
  unsigned c = GetFirstChild(start, hierarchy);
  while (c != 0) {
    const unsigned next = GetNextBrother(c, hierarchy);  // before c is freed
    if (IsRecordAt(c) && IsFolderType(GetType(c)))
      DeleteTree(c, hierarchy);
    else
      Erase(c);
    c = next;
  }
  if (start != 0) Erase(start);
}

void TTreeDatabase::Move2(unsigned int offset, unsigned int parent, short hierarchy) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  RequireLink(offset, hierarchy);
  const bool folder = IsFolder(offset);
  if (folder) {
    RequireNoCycle(offset, parent, hierarchy);
    // The name goes to the search as a wide string, as FindFolder takes it; an unnamed folder has
    // no namesake.
    if (const char* name = GetFolderName(offset)) {
      const TString<wchar_t> wide(name);
      const TString<char> narrow(wide.c_str());
      const unsigned target = FindFolder(narrow.c_str(), parent, hierarchy, offset);
      if (target != 0) {
        // When this folder lies inside target, a member can merge back into it, adding members
        // the walk has passed: walk again until the folder is empty.
        do {
          unsigned c = GetFirstChild(offset, hierarchy);
          while (c != 0) {
            const unsigned next = GetNextBrother(c, hierarchy);  // before c leaves this list
            Move2(c, target, hierarchy);
            c = next;
          }
        } while (GetFirstChild(offset, hierarchy) != 0);
        Erase(offset);
        return;
      }
    }
  }
  RequireDetachable(offset, -1);
  RequireAttachable(parent, hierarchy, folder);
  Unlink(offset, -1);
  Attach(offset, parent, hierarchy);
}

}  // namespace jxdb
