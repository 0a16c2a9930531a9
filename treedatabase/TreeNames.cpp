// Folders, names and paths. Names are stored narrow, with their NUL, under VAR_TAG_NAME; the
// operations take wide names, narrow them with TString<char> and compare with MbsICompare.
#include <cstring>
#include <string>

#include "common/FileName.h"
#include "common/MbCompare.h"
#include "database/RecordMaker.h"
#include "treedatabase/TreeDatabase.h"

namespace jxdb {

bool TTreeDatabase::HasName(unsigned int offset, const char* name) const {
  unsigned length = 0;
  const char* stored = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
  if (stored == nullptr) return false;
  if (std::memchr(stored, 0, length) != nullptr) return MbsICompare(stored, name) == 0;
  // An entry without its NUL: compare no further than the entry.
  return MbsICompare(std::string(stored, length).c_str(), name) == 0;
}

bool TTreeDatabase::NameMatches(unsigned int offset, const TDatabase* database, void* user) {
  return static_cast<const TTreeDatabase*>(database)->HasName(offset,
                                                              static_cast<const char*>(user));
}

unsigned int TTreeDatabase::FindFolder(const char* name, unsigned int parent, short hierarchy,
                                       unsigned int skip) const {
  const unsigned bound = GetRecordBound();
  unsigned steps = 0;
  for (unsigned c = GetFirstChild(parent, hierarchy); c != 0 && steps < bound; ++steps) {
    if (!IsRecordAt(c)) return 0;
    if (c != skip && GetType(c) == hierarchy && HasName(c, name)) return c;
    c = GetNextBrother(c, hierarchy);
  }
  return 0;
}

unsigned int TTreeDatabase::FindFolder(const TString<wchar_t>& name, unsigned int parent,
                                       short hierarchy) {
  const TString<char> narrow(name.c_str());
  return FindFolder(narrow.c_str(), parent, hierarchy, 0);
}

unsigned int TTreeDatabase::AddFolder(const TDatabaseNodedItem& record, unsigned int parent) {
  const unsigned offset = AddRecord(&record.Header);  // may allocate: the view may have moved
  Attach(offset, parent, record.Header.Type);
  return offset;
}

unsigned int TTreeDatabase::CreateFolder(const TString<wchar_t>& name, unsigned int parent,
                                         short hierarchy) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  RequireAttachable(parent, hierarchy, true);
  const TString<char> narrow(name.c_str());
  const unsigned found = FindFolder(narrow.c_str(), parent, hierarchy, 0);
  if (found != 0) return found;

  TRecordMaker maker(hierarchy, FOLDER_CLIENT_DATA_OFFSET, nullptr);
  maker.AppendVarString(VAR_TAG_NAME, narrow);  // nothing for an empty name
  maker.AppendVarStop();
  return AddFolder(*static_cast<const TDatabaseNodedItem*>(maker.GetRecordPtr()), parent);
}

void TTreeDatabase::RenameFolder(unsigned int* offset, const TString<wchar_t>& name) {
  RequireWritable();
  const TDatabaseFolder* folder = FindFolderRecord(*offset);
  if (folder == nullptr)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(*offset) + " names no folder");
  const short hierarchy = folder->Header.Type;
  const unsigned parent = folder->Link.Parent;
  const TString<char> narrow(name.c_str());
  // A sibling of that name, or the folder itself in other letter case: nothing to do.
  if (FindFolder(narrow.c_str(), parent, hierarchy, 0) != 0) return;
  // May allocate and move the folder; OnMove re-points every link, *offset follows.
  UpdateVarString(offset, VAR_TAG_NAME, narrow);
}

namespace {
TFlexList<LString<wchar_t>> SplitPath(const TString<wchar_t>& path) {
  TFileName name(path);
  name.RemovePathSeparator(1);
  TFlexList<LString<wchar_t>> components(TDoubleList(true, nullptr));
  name.Explode(nullptr, components, false);
  return components;
}
}  // namespace

unsigned int TTreeDatabase::CreatePath(const TString<wchar_t>& path, short hierarchy,
                                       unsigned int parent) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  unsigned current = parent;
  for (const LString<wchar_t>& component : SplitPath(path))
    current = CreateFolder(component, current, hierarchy);  // may allocate
  return current;
}

unsigned int TTreeDatabase::FindPath(const TString<wchar_t>& path, short hierarchy,
                                     unsigned int parent) {
  const TFlexList<LString<wchar_t>> components = SplitPath(path);
  if (components.GetCount() == 0) return 0;
  unsigned current = parent;
  for (const LString<wchar_t>& component : components) {
    current = FindFolder(component, current, hierarchy);
    if (current == 0) return 0;
  }
  return current;
}

char* TTreeDatabase::GetFolderName(unsigned int offset) const {
  return static_cast<char*>(GetVarData(offset, VAR_TAG_NAME, nullptr));
}

unsigned int TTreeDatabase::FindItem(const wchar_t* name, unsigned int parent, short hierarchy) {
  const TString<char> narrow(name);
  return ForEachItem(parent, hierarchy, false, NameMatches, const_cast<char*>(narrow.c_str()));
}

TString<char> TTreeDatabase::GetPath(unsigned int offset, short hierarchy, bool withOwnName) const {
  std::string path;
  if (withOwnName && IsRecordAt(offset) && IsFolderType(GetType(offset)))
    path = GetVarString(offset, VAR_TAG_NAME).Str();
  const unsigned bound = GetRecordBound();
  unsigned steps = 0;
  for (unsigned a = GetItemParent(offset, hierarchy, 0); a != 0 && steps < bound;
       a = GetItemParent(a, hierarchy, 0), ++steps) {
    const std::string name = IsRecordAt(a) ? GetVarString(a, VAR_TAG_NAME).Str() : std::string();
    path = path.empty() ? name : name + "\\" + path;
  }
  return TString<char>(path);
}

}  // namespace jxdb
