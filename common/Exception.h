// Errors. Every error of the libraries is a TException carrying a message id, raised through
// ThrowMessage(id). Nothing returns error codes.
#pragma once
#include <exception>
#include <string>

#include "jxdb/common/Export.h"

namespace jxdb {

// Message ids. 18022 to 18024 are the store's classic ones; ours start at 18025.
enum EMessageId : unsigned {
  MSG_FILE_NOT_GROWN_NO_VIEW = 18022,  // growth failed and the file could not be mapped again
  MSG_FILE_NOT_GROWN = 18023,          // growth failed; the database works on at its old size
  MSG_BAD_FILE = 18024,                // too short, foreign signature or other database name
  MSG_READ_ONLY = 18025,               // a modifying call on a database opened read-only
  MSG_NO_INITIAL_SIZE = 18026,         // a missing file cannot be created with growth step 0
  MSG_NAME_TOO_LONG = 18027,           // a database name of 32 bytes or more
  MSG_MISSING_READ_ONLY = 18028,       // a missing file cannot be created read-only
  MSG_FILE_ERROR = 18029,              // the operating system refused a file or mapping call
  MSG_OUT_OF_MEMORY = 18030,           // the heap could not supply a block
  MSG_BAD_ARGUMENT = 18031,            // an offset, type, size or image outside the file or table
  MSG_TREE_ATTACHED = 18032,           // attaching a record where it is attached already
  MSG_TREE_CYCLE = 18033,              // a folder below itself or one of its descendants
  MSG_TREE_NOT_EMPTY = 18034,          // erasing a folder that still has members
  MSG_TREE_ERASE_ATTACHED = 18035,     // EraseRecord of a record attached in a hierarchy
  MSG_NOT_OPEN = 18036,                // a modifying call on a closed database
  MSG_DAMAGED = 18037,                 // the file contradicts itself where a call reads it
  MSG_NAME_NOT_CONVERTIBLE = 18038,    // a wide name without a narrow form (String.h)
  MSG_WRITER_ELSEWHERE = 18039,        // the file is open for writing by another object or process
};

// The English text of a message id; a generic text for ids we do not know.
JXDB_COMMON_API const char* GetMessageText(unsigned messageId);

class JXDB_COMMON_API TException : public std::exception {
 public:
  TException(unsigned messageId, const std::string& detail);
  unsigned GetMessageId() const noexcept { return m_MessageId; }
  // The message text, followed by ": detail" when there is a detail.
  const char* what() const noexcept override { return m_Text.c_str(); }
  const std::string& GetDetail() const noexcept { return m_Detail; }

 private:
  unsigned m_MessageId;
  std::string m_Detail;
  std::string m_Text;
};

// Raises TException(messageId, detail). The classic form is
// TExceptionThrower(false).SetAndThrow(TResMess(id)) (common/Classic.h).
[[noreturn]] JXDB_COMMON_API void ThrowMessage(unsigned messageId,
                                               const std::string& detail = std::string());

// The one place MSG_DAMAGED is raised: "The database is damaged at offset N: what". offset is
// the item, slot or field whose contents cannot be true; what says in plain words why.
[[noreturn]] JXDB_COMMON_API void ThrowDamaged(unsigned offset, const std::string& what);

}  // namespace jxdb
