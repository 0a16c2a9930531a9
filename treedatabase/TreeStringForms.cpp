// The tree's name and path calls with names as bytes: each widens the narrow string for the
// wide form, as a call with a narrow literal always did, or compares the bytes where a narrow
// form exists.
#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

namespace {

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The wide form of a name or path that is to be stored, refusing one with a NUL.
TString<wchar_t> WideToStore(std::string_view text) {
  if (HoldsNul(text)) ThrowMessage(MSG_BAD_ARGUMENT, "a name or path holding a NUL byte");
  return TString<wchar_t>(std::string(text).c_str());
}

}  // namespace

unsigned int TTreeDatabase::FindFolder(std::string_view name, unsigned int parent,
                                       short hierarchy) const {
  if (HoldsNul(name)) return 0;
  return FindFolder(std::string(name).c_str(), parent, hierarchy, 0);
}

unsigned int TTreeDatabase::FindFolder(const char* name, unsigned int parent, short hierarchy) {
  return FindFolder(TString<wchar_t>(name), parent, hierarchy);
}

unsigned int TTreeDatabase::CreateFolder(std::string_view name, unsigned int parent,
                                         short hierarchy) {
  return CreateFolder(WideToStore(name), parent, hierarchy);
}

unsigned int TTreeDatabase::CreateFolder(const char* name, unsigned int parent, short hierarchy) {
  return CreateFolder(TString<wchar_t>(name), parent, hierarchy);
}

void TTreeDatabase::RenameFolder(unsigned int* offset, std::string_view name) {
  TryRenameFolder(offset, WideToStore(name));
}

void TTreeDatabase::RenameFolder(unsigned int* offset, const char* name) {
  TryRenameFolder(offset, TString<wchar_t>(name));
}

bool TTreeDatabase::TryRenameFolder(unsigned int* offset, std::string_view name) {
  return TryRenameFolder(offset, WideToStore(name));
}

bool TTreeDatabase::TryRenameFolder(unsigned int* offset, const char* name) {
  return TryRenameFolder(offset, TString<wchar_t>(name));
}

unsigned int TTreeDatabase::CreatePath(std::string_view path, short hierarchy,
                                       unsigned int parent) {
  return CreatePath(WideToStore(path), hierarchy, parent);
}

unsigned int TTreeDatabase::CreatePath(const char* path, short hierarchy, unsigned int parent) {
  return CreatePath(TString<wchar_t>(path), hierarchy, parent);
}

unsigned int TTreeDatabase::FindPath(std::string_view path, short hierarchy, unsigned int parent) {
  if (HoldsNul(path)) return 0;
  return FindPath(TString<wchar_t>(std::string(path).c_str()), hierarchy, parent);
}

unsigned int TTreeDatabase::FindPath(const char* path, short hierarchy, unsigned int parent) {
  return FindPath(TString<wchar_t>(path), hierarchy, parent);
}

unsigned int TTreeDatabase::FindItem(std::string_view name, unsigned int parent, short hierarchy) {
  if (HoldsNul(name)) return 0;
  return FindItem(std::string(name).c_str(), parent, hierarchy);
}

short TTreeDatabase::RegisterHierarchy(std::string_view name) { return RegisterType(name, 0); }

}  // namespace jxdb
