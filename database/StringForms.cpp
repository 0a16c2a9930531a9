// The store's calls with names as bytes: each is the call with the classic string types.
#include <string>

#include "jxdb/database/Database.h"

namespace jxdb {

short TDatabase::RegisterType(std::string_view name, unsigned short flags) {
  if (name.find('\0') != std::string_view::npos) return -1;  // no type name holds a NUL
  return RegisterType(std::string(name).c_str(), flags);
}

void TDatabase::RenameItem(unsigned int* offset, std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    ThrowMessage(MSG_BAD_ARGUMENT, "a name holding a NUL byte");
  RenameItem(offset, TString<char>(std::string(name)));
}

void TDatabase::RenameItem(unsigned int* offset, const char* name) {
  RenameItem(offset, TString<char>(name));
}

}  // namespace jxdb
