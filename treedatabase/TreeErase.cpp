// Erasing, deleting and moving in the tree. Records are freed only once nothing can name them:
// detached from every hierarchy, and for a folder, emptied first. DeleteTree and the merge of
// Move2 keep the path of folders they work in on a stack of their own, never by recursion.
#include <new>
#include <string>
#include <vector>

#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

namespace {
std::string Num(unsigned value) { return std::to_string(value); }

template <class T>
void PushFrame(std::vector<T>& stack, const T& frame) {
  try {
    stack.push_back(frame);
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, "no room for the path of folders being worked on");
  }
}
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
  // In no list: the erase that follows is the tree's.
  NotifyTreeObservers([&](TTreeObserver& observer) { observer.OnErase(*this, offset); });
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
  // In no list now: the erase that follows is the tree's.
  NotifyTreeObservers([&](TTreeObserver& observer) { observer.OnErase(*this, offset); });
  TDatabase::EraseRecord(offset);  // the store's own: an override of EraseRecord is not called
}

void TTreeDatabase::DeleteTree(unsigned int start, short hierarchy) {
  RequireWritable();
  RequireParent(start, hierarchy);
  // The whole subtree is walked once before anything is freed: damage below start raises
  // before the first record goes.
  RequireSoundSubtree(start, hierarchy, true);
  if (start != 0) {
    RequireDetachable(start, -1);
    RequireFreeable(start);
  }
  // The merges of many frees may reach any hole list.
  RequireHoleListHeads();

  struct TFrame {
    unsigned Folder;
    unsigned Next;  // the folder's neighbour, taken before the folder is touched
  };
  std::vector<TFrame> above;  // the folders being emptied, each below the one before
  TWalkBound bound(*this);
  unsigned c = GetFirstChild(start, hierarchy);
  for (;;) {
    if (c == 0) {
      if (above.empty()) break;
      const TFrame emptied = above.back();
      above.pop_back();
      Erase(emptied.Folder);
      c = emptied.Next;
      continue;
    }
    bound.Step(c);
    const unsigned next = GetNextBrother(c, hierarchy);  // before c is freed
    if (IsRecordAt(c) && IsFolderType(GetType(c))) {
      PushFrame(above, TFrame{c, next});
      c = GetFirstChild(c, hierarchy);
      continue;
    }
    Erase(c);
    c = next;
  }
  if (start != 0) Erase(start);
}

unsigned int TTreeDatabase::FindMergeTarget(unsigned int offset, unsigned int parent,
                                            short hierarchy, bool checkCycle) const {
  if (!IsFolder(offset)) return 0;
  if (checkCycle) RequireNoCycle(offset, parent, hierarchy);
  // The name goes to the search as a wide string, as FindFolder takes it; an unnamed folder has
  // no namesake.
  const char* name = GetFolderName(offset);
  if (name == nullptr) return 0;
  const TString<wchar_t> wide(name);
  const TString<char> narrow(wide.c_str());
  return FindFolder(narrow.c_str(), parent, hierarchy, offset);
}

void TTreeDatabase::MoveRecord(unsigned int offset, unsigned int parent, short hierarchy) {
  const bool folder = IsFolder(offset);
  RequireDetachable(offset, -1);
  RequireAttachable(parent, hierarchy, folder);
  Unlink(offset, -1);
  Attach(offset, parent, hierarchy);
}

void TTreeDatabase::Move2(unsigned int offset, unsigned int parent, short hierarchy) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  RequireLink(offset, hierarchy);
  const unsigned target = FindMergeTarget(offset, parent, hierarchy, true);
  if (target == 0) {
    MoveRecord(offset, parent, hierarchy);
    return;
  }
  // A merge touches the moved folder's subtree and the target's: both are walked before the
  // first member moves, so that damage in them raises before anything has changed.
  RequireSoundSubtree(offset, hierarchy);
  RequireSoundSubtree(target, hierarchy);

  // Each frame merges one folder into its namesake: its members are moved one by one, a folder
  // with a namesake of its own in the target by a frame above it, and the emptied folder is
  // freed. When the folder lies inside its target, a member can merge back into it, adding
  // members the walk has passed: its list is walked again until it is empty.
  struct TFrame {
    unsigned Folder;
    unsigned Target;
    unsigned Next;  // the member to move next, taken before the one before it left the list
  };
  std::vector<TFrame> merges;
  PushFrame(merges, TFrame{offset, target, GetFirstChild(offset, hierarchy)});
  TWalkBound bound(*this, 4);  // a member can come back a few times when it merges back
  while (!merges.empty()) {
    TFrame& top = merges.back();
    if (top.Next == 0) {
      top.Next = GetFirstChild(top.Folder, hierarchy);
      if (top.Next != 0) continue;  // members came back: walk again
      const unsigned emptied = top.Folder;
      merges.pop_back();
      Erase(emptied);
      continue;
    }
    const unsigned c = top.Next;
    const unsigned into = top.Target;
    bound.Step(c);
    top.Next = GetNextBrother(c, hierarchy);  // before c leaves this list
    RequireParent(into, hierarchy);
    RequireLink(c, hierarchy);
    // A member of the merged folder never holds the folder it merges into (which lies beside
    // or above the merged folder): no walk up the parents, which would cost the depth per
    // level.
    const unsigned namesake = FindMergeTarget(c, into, hierarchy, false);
    if (namesake != 0)
      PushFrame(merges, TFrame{c, namesake, GetFirstChild(c, hierarchy)});  // top is gone now
    else
      MoveRecord(c, into, hierarchy);
  }
}

void TTreeDatabase::RequireSoundSubtree(unsigned int start, short hierarchy, bool freeing) const {
  struct TLevel {
    unsigned Owner;  // the folder whose list holds the folder descended into
    unsigned Folder;
    unsigned Next;  // the folder's neighbour in Owner's list
  };
  std::vector<TLevel> above;
  TWalkBound bound(*this);
  TTypeLink known;
  unsigned owner = start;
  unsigned prev = 0;
  unsigned c = GetFirstChild(start, hierarchy);
  for (;;) {
    if (c == 0) {
      const unsigned last = GetLastChild(owner, hierarchy);
      if (last != prev)
        ThrowDamaged(SlotOwnerOffset(owner, hierarchy),
                     "the last slot of the list of " + ListName(owner, hierarchy) + " names " +
                         Num(last) + ", but the list ends at " + Num(prev));
      if (above.empty()) return;
      const TLevel level = above.back();
      above.pop_back();
      owner = level.Owner;
      prev = level.Folder;
      c = level.Next;
      continue;
    }
    const TTreeLink* link = LinkOfMember(c, owner, hierarchy, known);
    bound.Step(c);
    if (link->PrevBrother != prev)
      ThrowDamaged(c, "the member after " + Num(prev) + " in the list of " +
                          ListName(owner, hierarchy) + " names PrevBrother " +
                          Num(link->PrevBrother));
    const unsigned next = link->NextBrother;
    RequireDetachable(c, -1, true);  // its links in other hierarchies too
    if (freeing) RequireFreeable(c);
    if (GetType(c) == hierarchy) {
      PushFrame(above, TLevel{owner, c, next});
      owner = c;
      prev = 0;
      c = GetFirstChild(c, hierarchy);
      continue;
    }
    prev = c;
    c = next;
  }
}

}  // namespace jxdb
