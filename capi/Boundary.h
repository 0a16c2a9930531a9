// The C boundary's machinery, shared by the files that implement <jxdb/c.h>: the handle, the
// one place where exceptions become status codes, the thread's message, and the checks every
// call makes of its arguments before it reaches the C++ API.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "jxdb/c.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/FileName.h"
#include "jxdb/database/Database.h"
#include "jxdb/treedatabase/FolderTree.h"

// The handle of <jxdb/c.h>: the database object, and the same object as a tree for handles of
// jxdb_tree_open. It outlives its file: jxdb_close closes the file, jxdb_release the handle.
struct jxdb_db {
  std::unique_ptr<jxdb::TDatabase> Database;
  jxdb::TFolderTree* Tree = nullptr;  // Database itself, for tree handles; null otherwise
};

namespace jxdb::capi {

// The status of an exception caught at the boundary, with its text left as the thread's
// message: a TException gives its id, std::bad_alloc MSG_OUT_OF_MEMORY, anything else
// JXDB_E_UNEXPECTED. Call it only inside a catch block.
int StatusOfCurrentException() noexcept;

// Sets the thread's message (cut to the buffer's length). Never raises.
void SetMessage(const char* text) noexcept;
// The thread's message; never null.
const char* CurrentMessage() noexcept;

// Runs body, a callable taking no argument, and returns JXDB_OK with the message cleared, or
// the status of what it raised. The only way a C function enters the library: nothing escapes.
template <class F>
int Call(F&& body) noexcept {
  try {
    body();
    SetMessage("");
    return JXDB_OK;
  } catch (...) {
    return StatusOfCurrentException();
  }
}

// Raises MSG_BAD_ARGUMENT with what as its detail.
[[noreturn]] void Refuse(const std::string& what);
// MSG_BAD_ARGUMENT unless pointer is set; name says which argument.
inline void RequirePointer(const void* pointer, const char* name) {
  if (pointer == nullptr) Refuse(std::string(name) + " is null");
}
// The open database of db: MSG_BAD_ARGUMENT for a null handle, MSG_NOT_OPEN for a closed one.
TDatabase& OpenDatabase(jxdb_db* db);
// The open tree of db: as OpenDatabase, and MSG_BAD_ARGUMENT for a handle that is no tree.
TFolderTree& OpenTree(jxdb_db* db);
// MSG_BAD_ARGUMENT unless type is a registered type.
void RequireType(const TDatabase& database, short type);
// MSG_BAD_ARGUMENT unless offset names a record of a registered type; returns its type.
short RequireRecord(const TDatabase& database, unsigned offset);

// A file name of the interface (UTF-8, NUL-terminated) as the library takes it.
TFileName FileNameOf(const char* utf8);

// A block of size bytes for the caller (freed with jxdb_free); raises std::bad_alloc.
void* AllocateBlock(size_t size);
// A block holding count structs of T followed by the strings they point to, one allocation:
// Add reserves a string and gives its place, Finish copies everything into the block.
template <class T>
class TBlockBuilder {
 public:
  explicit TBlockBuilder(size_t count) : m_Items(count) {}
  T& operator[](size_t index) { return m_Items[index]; }
  // Records that field of item index is to point at a copy of text.
  void SetString(size_t index, const char* T::*field, const std::string& text) {
    m_Strings.push_back({index, field, text});
  }
  // The block (null for no items), every string field pointing into it.
  T* Finish() {
    if (m_Items.empty()) return nullptr;
    size_t size = sizeof(T) * m_Items.size();
    for (const TPending& s : m_Strings) size += s.Text.size() + 1;
    char* block = static_cast<char*>(AllocateBlock(size));
    T* items = reinterpret_cast<T*>(block);
    for (size_t i = 0; i < m_Items.size(); ++i) new (items + i) T(m_Items[i]);
    char* text = block + sizeof(T) * m_Items.size();
    for (const TPending& s : m_Strings) {
      std::copy(s.Text.begin(), s.Text.end(), text);
      text[s.Text.size()] = '\0';
      items[s.Index].*(s.Field) = text;
      text += s.Text.size() + 1;
    }
    return items;
  }

 private:
  struct TPending {
    size_t Index;
    const char* T::*Field;
    std::string Text;
  };
  std::vector<T> m_Items;
  std::vector<TPending> m_Strings;
};

}  // namespace jxdb::capi
