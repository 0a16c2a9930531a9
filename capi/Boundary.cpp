// The C boundary: statuses, the thread's message, argument checks (capi/Boundary.h).
#include "jxdb/capi/Boundary.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace jxdb::capi {

// The statuses of <jxdb/c.h> are the library's message ids, one for one.
static_assert(JXDB_E_FILE_NOT_GROWN_NO_VIEW == MSG_FILE_NOT_GROWN_NO_VIEW);
// StatusOfCurrentException casts message ids straight to statuses, so a renumbering on either side
// must stop the build here.
static_assert(JXDB_E_FILE_NOT_GROWN == MSG_FILE_NOT_GROWN);
static_assert(JXDB_E_BAD_FILE == MSG_BAD_FILE);
static_assert(JXDB_E_READ_ONLY == MSG_READ_ONLY);
static_assert(JXDB_E_NO_INITIAL_SIZE == MSG_NO_INITIAL_SIZE);
static_assert(JXDB_E_NAME_TOO_LONG == MSG_NAME_TOO_LONG);
static_assert(JXDB_E_MISSING_READ_ONLY == MSG_MISSING_READ_ONLY);
static_assert(JXDB_E_FILE_ERROR == MSG_FILE_ERROR);
static_assert(JXDB_E_OUT_OF_MEMORY == MSG_OUT_OF_MEMORY);
static_assert(JXDB_E_BAD_ARGUMENT == MSG_BAD_ARGUMENT);
static_assert(JXDB_E_TREE_ATTACHED == MSG_TREE_ATTACHED);
static_assert(JXDB_E_TREE_CYCLE == MSG_TREE_CYCLE);
static_assert(JXDB_E_TREE_NOT_EMPTY == MSG_TREE_NOT_EMPTY);
static_assert(JXDB_E_TREE_ERASE_ATTACHED == MSG_TREE_ERASE_ATTACHED);
static_assert(JXDB_E_NOT_OPEN == MSG_NOT_OPEN);
static_assert(JXDB_E_DAMAGED == MSG_DAMAGED);
static_assert(JXDB_E_NAME_NOT_CONVERTIBLE == MSG_NAME_NOT_CONVERTIBLE);
static_assert(JXDB_E_WRITER_ELSEWHERE == MSG_WRITER_ELSEWHERE);

namespace {

// The message of the last call of this thread. A plain array: no constructor or destructor
// runs for it when a thread starts or ends, in a DLL as in a shared object.
constexpr size_t MESSAGE_SIZE = 1024;
// Starts zeroed, so a thread that has made no call yet reads an empty message.
thread_local char t_message[MESSAGE_SIZE];

}  // namespace

void SetMessage(const char* text) noexcept {
  // Keeps one byte for the terminator: a text of 2000 bytes is cut to 1023.
  const size_t length = std::min(std::strlen(text), MESSAGE_SIZE - 1);
  std::memcpy(t_message, text, length);
  t_message[length] = '\0';
}

int StatusOfCurrentException() noexcept {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none
    // active this would end the process. The std::bad_alloc clause must precede std::exception,
    // its base, or it would never be reached.
    throw;
  } catch (const TException& e) {
    SetMessage(e.what());
    return static_cast<int>(e.GetMessageId());
  } catch (const std::bad_alloc&) {
    SetMessage(GetMessageText(MSG_OUT_OF_MEMORY));
    return static_cast<int>(MSG_OUT_OF_MEMORY);
  } catch (const std::exception& e) {
    SetMessage("unexpected failure inside the library: ");
    const size_t used = std::strlen(t_message);
    // strncat adds its terminator beyond the count, hence the - 1: after the 39-byte prefix, 984
    // bytes are left for the text.
    std::strncat(t_message, e.what(), MESSAGE_SIZE - 1 - used);
    return JXDB_E_UNEXPECTED;
  } catch (...) {
    SetMessage("unexpected failure inside the library");
    return JXDB_E_UNEXPECTED;
  }
}

// Points at the thread's own buffer, which the next Call on that thread overwrites, with an empty
// text on success.
const char* CurrentMessage() noexcept { return t_message; }

void Refuse(const std::string& what) { ThrowMessage(MSG_BAD_ARGUMENT, what); }

TDatabase& OpenDatabase(jxdb_db* db) {
  if (db == nullptr) Refuse("the handle is null");
  if (!db->Database->IsOpen()) ThrowMessage(MSG_NOT_OPEN, "the handle is closed");
  return *db->Database;
}

TFolderTree& OpenTree(jxdb_db* db) {
  // Called for its checks alone, so a closed handle reports MSG_NOT_OPEN before the tree question
  // comes up.
  OpenDatabase(db);
  if (db->Tree == nullptr) Refuse("the handle is no folder tree (open it with jxdb_tree_open)");
  return *db->Tree;
}

void RequireType(const TDatabase& database, short type) {
  TDatabase::TTypeInfo info;
  if (!database.GetTypeInfo(type, info))
    Refuse("type " + std::to_string(type) + " is not registered");
}

short RequireRecord(const TDatabase& database, unsigned offset) {
  TDatabase::TTypeInfo info;
  // The order matters: GetType is asked only about an offset that IsItem has accepted.
  if (!database.IsItem(offset) || !database.GetTypeInfo(database.GetType(offset), info))
    Refuse("offset " + std::to_string(offset) + " names no record");
  return info.Type;
}

TFileName FileNameOf(const char* utf8) {
  RequirePointer(utf8, "the file name");
#if defined(_WIN32)
  // The -1 makes the length count the terminator, so "a.db" gives 5 and even an empty name gives
  // 1; 0 therefore means a failed conversion.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (length <= 0) Refuse("the file name is not UTF-8");
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), length);
  return TFileName(wide.c_str());
#else
  return TFileName(utf8);
#endif
}

void* AllocateBlock(size_t size) {
  // malloc(0) may return null, so an empty request takes one byte and null keeps meaning that
  // memory ran out.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace jxdb::capi
