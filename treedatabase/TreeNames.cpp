// Folders, names and paths. Names are stored narrow, with their NUL, under VAR_TAG_NAME; the
// operations take wide names, narrow them with TString<char> and compare with MbsICompare.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jxdb/common/FileName.h"
#include "jxdb/common/MbCompare.h"
#include "jxdb/database/LentMaker.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/TreeDatabase.h"
#include "jxdb/treedatabase/TreeNameIndex.h"

namespace jxdb {

bool TTreeDatabase::HasName(unsigned int offset, const char* name) const {
  unsigned length = 0;
  const char* stored = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
  if (stored == nullptr) return false;
  // A name written as a string ends in its NUL: no search through the entry for it.
  if ((length != 0 && stored[length - 1] == 0) || std::memchr(stored, 0, length) != nullptr)
    return MbsICompare(stored, name) == 0;
  // An entry without its NUL: compare no further than the entry.
  return MbsICompare(std::string(stored, length).c_str(), name) == 0;
}

bool TTreeDatabase::NameMatches(unsigned int offset, const TDatabase* database, void* user) {
  return static_cast<const TTreeDatabase*>(database)->HasName(offset,
                                                              static_cast<const char*>(user));
}

namespace {
// The key under which the tree keeps its name index in the list of observers; not const, so
// that no linker folds it with another constant.
char s_NameIndexKey;
}  // namespace

TTreeNameIndex* TTreeDatabase::GetNameIndex(bool create) const {
  // Only the tree adds an observer under its key, and always a name index.
  if (TStoreObserver* found = FindObserver(&s_NameIndexKey))
    return static_cast<TTreeNameIndex*>(found);
  if (!create || !IsOpen()) return nullptr;
  try {
    // The list is shared state beside the file, not the file: a const lookup may add to it.
    return static_cast<TTreeNameIndex*>(const_cast<TTreeDatabase*>(this)->AddObserver(
        std::make_unique<TTreeNameIndex>(), &s_NameIndexKey));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const TException&) {  // MSG_OUT_OF_MEMORY: the list could not grow
    return nullptr;
  }
}

void TTreeDatabase::DropNameIndex() { RemoveObserver(GetNameIndex(false)); }

TTreeDatabase::TNameIndexStats TTreeDatabase::GetNameIndexStats() const {
  TNameIndexStats stats;
  if (const TTreeNameIndex* index = GetNameIndex(false)) {
    const TTreeNameIndex::TStats s = index->GetStats();
    stats.Lists = s.Lists;
    stats.Members = s.Members;
    stats.Bytes = s.Bytes;
  }
  return stats;
}

unsigned int TTreeDatabase::WalkFolders(const char* name, unsigned int parent, short hierarchy,
                                        unsigned int skip) const {
  TWalkBound bound(*this);
  TTypeLink known;
  for (unsigned c = GetFirstChild(parent, hierarchy); c != 0;) {
    const TTreeLink* link = LinkOfMember(c, parent, hierarchy, known);  // GetNextBrother
    bound.Step(c);
    if (GetType(c) != hierarchy) return 0;  // folders lead every list: the first item ends it
    if (c != skip && HasName(c, name)) return c;
    c = link->NextBrother;
  }
  return 0;
}

unsigned int TTreeDatabase::FindFolder(const char* name, unsigned int parent, short hierarchy,
                                       unsigned int skip) const {
  if (TTreeNameIndex* index = GetNameIndex(true)) {
    const unsigned found = index->Find(*this, parent, hierarchy, true, name, skip);
    if (found != TTreeNameIndex::NOT_INDEXED) return found;
  }
  return WalkFolders(name, parent, hierarchy, skip);
}

namespace {
// A short ASCII name narrowed into buffer (it is its own narrow form); false for any other name,
// which the caller narrows with TString<char>.
bool NarrowShortAscii(const wchar_t* name, char (&buffer)[256]) {
  size_t n = 0;
  for (; name[n] != 0; ++n) {
    if (n + 1 == sizeof buffer || static_cast<std::make_unsigned_t<wchar_t>>(name[n]) >= 0x80)
      return false;
    buffer[n] = static_cast<char>(name[n]);
  }
  buffer[n] = 0;
  return true;
}
}  // namespace

unsigned int TTreeDatabase::FindFolder(const TString<wchar_t>& name, unsigned int parent,
                                       short hierarchy) {
  char buffer[256];
  if (NarrowShortAscii(name.c_str(), buffer)) return FindFolder(buffer, parent, hierarchy, 0);
  const TString<char> narrow(name.c_str());
  return FindFolder(narrow.c_str(), parent, hierarchy, 0);
}

unsigned int TTreeDatabase::AddFolder(const TDatabaseNodedItem& record, unsigned int parent) {
  const short hierarchy = record.Header.Type;
  const unsigned offset = AddRecord(&record.Header);  // may allocate: the view may have moved
  // The parent's list was checked before; only free space that overlapped it (damaged hole
  // lists) can have changed it since.
  const unsigned* first = nullptr;
  const unsigned* last = nullptr;
  GetParentSlots(parent, hierarchy, first, last);
  if (first == nullptr || FindLink(offset, hierarchy) == nullptr)
    ThrowDamaged(offset, "the new folder overlaps its parent's list: the free space is damaged");
  Attach(offset, parent, hierarchy);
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

  TLentMaker maker(*this, hierarchy, FOLDER_CLIENT_DATA_OFFSET, nullptr);
  maker->AppendVarString(VAR_TAG_NAME, narrow);  // nothing for an empty name
  maker->AppendVarStop();
  return AddFolder(*static_cast<const TDatabaseNodedItem*>(maker->GetRecordPtr()), parent);
}

void TTreeDatabase::RenameFolder(unsigned int* offset, const TString<wchar_t>& name) {
  TryRenameFolder(offset, name);
}

bool TTreeDatabase::TryRenameFolder(unsigned int* offset, const TString<wchar_t>& name) {
  RequireWritable();
  const TDatabaseFolder* folder = FindFolderRecord(*offset);
  if (folder == nullptr)
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(*offset) + " names no folder");
  const short hierarchy = folder->Header.Type;
  const unsigned parent = folder->Link.Parent;
  const TString<char> narrow(name.c_str());
  // A sibling of that name, or the folder itself in other letter case: nothing to do.
  if (FindFolder(narrow.c_str(), parent, hierarchy, 0) != 0) return false;
  // May allocate and move the folder; OnMove re-points every link, *offset follows.
  UpdateVarString(offset, VAR_TAG_NAME, narrow);
  return true;
}

namespace {
std::vector<TString<wchar_t>> SplitPath(const TString<wchar_t>& path) {
  TFileName name(path);
  name.RemoveTrailingSeparators();
  return name.GetComponents();
}
}  // namespace

unsigned int TTreeDatabase::CreatePath(const TString<wchar_t>& path, short hierarchy,
                                       unsigned int parent) {
  RequireWritable();
  RequireParent(parent, hierarchy);
  unsigned current = parent;
  for (const TString<wchar_t>& component : SplitPath(path))
    current = CreateFolder(component, current, hierarchy);  // may allocate
  return current;
}

unsigned int TTreeDatabase::FindPath(const TString<wchar_t>& path, short hierarchy,
                                     unsigned int parent) {
  // An ASCII path is its own narrow form: its components are split and narrowed in place. Any
  // other path goes the general way, which narrows it whole first (and refuses what has no
  // narrow form) as it always has.
  const wchar_t* text = path.c_str();
  const wchar_t* end = text;
  while (static_cast<std::make_unsigned_t<wchar_t>>(*end) - 1u < 0x7Fu) ++end;
  if (*end == 0) {
    char component[256];
    unsigned current = parent;
    bool any = false;
    for (const wchar_t* p = text; p != end;) {
      if (*p == L'\\' || *p == L'/') {
        ++p;
        continue;
      }
      size_t n = 0;
      for (; p + n != end && p[n] != L'\\' && p[n] != L'/'; ++n) {
        if (n + 1 == sizeof component) return FindPathBySplit(path, hierarchy, parent);
        component[n] = static_cast<char>(p[n]);
      }
      component[n] = 0;
      p += n;
      any = true;
      current = FindFolder(component, current, hierarchy, 0);
      if (current == 0) return 0;
    }
    return any ? current : 0;
  }
  return FindPathBySplit(path, hierarchy, parent);
}

unsigned int TTreeDatabase::FindPathBySplit(const TString<wchar_t>& path, short hierarchy,
                                            unsigned int parent) {
  const std::vector<TString<wchar_t>> components = SplitPath(path);
  if (components.empty()) return 0;
  unsigned current = parent;
  for (const TString<wchar_t>& component : components) {
    current = FindFolder(component, current, hierarchy);
    if (current == 0) return 0;
  }
  return current;
}

const char* TTreeDatabase::GetFolderName(unsigned int offset) const {
  return static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, nullptr));
}

#ifndef JXDB_CHECK_WRITE_PATH
char* TTreeDatabase::GetFolderName(unsigned int offset) {
  return static_cast<char*>(GetVarData(offset, VAR_TAG_NAME, nullptr));
}
#endif

unsigned int TTreeDatabase::FindItem(const wchar_t* name, unsigned int parent, short hierarchy) {
  char buffer[256];
  if (name != nullptr && NarrowShortAscii(name, buffer)) return FindItem(buffer, parent, hierarchy);
  const TString<char> narrow(name);
  return FindItem(narrow.c_str(), parent, hierarchy);
}

unsigned int TTreeDatabase::FindItem(const char* name, unsigned int parent, short hierarchy) {
  if (TTreeNameIndex* index = GetNameIndex(true)) {
    const unsigned found = index->Find(*this, parent, hierarchy, false, name, 0);
    if (found != TTreeNameIndex::NOT_INDEXED) return found;
  }
  return ForEachItem(parent, hierarchy, false, NameMatches, const_cast<char*>(name));
}

namespace {
// The names a path is made of: a few levels in place, more on the heap.
class TNameChain {
 public:
  void Add(std::string_view name) {
    if (m_Count < FIXED)
      m_Fixed[m_Count] = name;
    else
      m_More.push_back(name);
    ++m_Count;
  }
  size_t Count() const { return m_Count; }
  std::string_view operator[](size_t i) const { return i < FIXED ? m_Fixed[i] : m_More[i - FIXED]; }

 private:
  static constexpr size_t FIXED = 32;
  std::string_view m_Fixed[FIXED];
  std::vector<std::string_view> m_More;
  size_t m_Count = 0;
};
}  // namespace

std::string_view TTreeDatabase::GetNameView(unsigned int offset) const {
  if (!IsRecordAt(offset)) return {};
  return NameViewOfRecord(offset);
}

std::string_view TTreeDatabase::NameViewOfRecord(unsigned int offset) const {
  unsigned length = 0;
  const char* data = static_cast<const char*>(GetVarData(offset, VAR_TAG_NAME, &length));
  if (data == nullptr) return {};
  // Up to the NUL, or the whole entry when it holds none (as GetVarString reads it).
  const void* nul = std::memchr(data, 0, length);
  return {data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length};
}

TString<char> TTreeDatabase::GetPath(unsigned int offset, short hierarchy, bool withOwnName) const {
  // The names from the record up to the outermost ancestor, then joined once from the outermost
  // down. Each ancestor is put in front of what stands so far, with a backslash only when that
  // is not empty (an unnamed record adds nothing, not even a separator, below the first name).
  TNameChain names;
  if (withOwnName && IsRecordAt(offset) && IsFolderType(GetType(offset)))
    names.Add(GetNameView(offset));
  // No record has more ancestors than the hierarchy has folders: a longer chain runs in a
  // cycle, and the path of a damaged chain is none.
  const unsigned bound = GetFolderBound(hierarchy);
  unsigned steps = 0;
  for (unsigned a = GetItemParent(offset, hierarchy, 0); a != 0;) {
    const TTreeLink* link = FindLink(a, hierarchy);  // a record of the hierarchy, or damage
    if (link == nullptr || ++steps > bound) return TString<char>();
    names.Add(NameViewOfRecord(a));
    a = link->Parent;
  }

  size_t innermostNamed = names.Count();  // the first name that is not empty
  size_t size = 0;
  for (size_t i = names.Count(); i-- > 0;) {
    if (!names[i].empty()) innermostNamed = i;
    size += names[i].size() + 1;
  }
  std::string path;
  path.reserve(size);
  for (size_t i = names.Count(); i-- > 0;) {
    path.append(names[i]);
    if (i > innermostNamed) path += '\\';
  }
  return TString<char>(std::move(path));
}

}  // namespace jxdb
