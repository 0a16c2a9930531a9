/*
 * Turns a message id and an optional detail into a thrown TException. ThrowDamaged and
 * TExceptionThrower::SetAndThrow both go through ThrowMessage, whose TException constructor has
 * ComposeText join the fixed text from GetMessageText with the detail. The id, the detail and the
 * joined text then travel together in the exception, so a handler can test the id or show the
 * text.
 */
#include "jxdb/common/Exception.h"

#include "jxdb/common/Classic.h"

namespace jxdb {

// Returns string literals, so the pointer stays valid for the whole run and the caller must not
// free it.
const char* GetMessageText(unsigned messageId) {
  switch (messageId) {
    case MSG_FILE_NOT_GROWN_NO_VIEW:
      return "The database file could not be enlarged and could not be mapped again; "
             "close the database and open it anew";
    case MSG_FILE_NOT_GROWN:
      return "The database file could not be enlarged (disk full or file size limit); "
             "nothing was changed and the database can still be used";
    case MSG_BAD_FILE:
      return "The file is not a database of this name: it is too short, has a foreign "
             "signature or another database name";
    case MSG_READ_ONLY:
      return "The database is open read-only; open it for writing to change it";
    case MSG_NO_INITIAL_SIZE:
      return "The database file does not exist and cannot be created with a growth step of 0; "
             "give a growth step of at least 1";
    case MSG_NAME_TOO_LONG:
      return "The database name is too long: at most 31 bytes can be stored";
    case MSG_MISSING_READ_ONLY:
      return "The database file does not exist and cannot be created when opened read-only";
    case MSG_FILE_ERROR:
      return "The operating system refused a file operation";
    case MSG_OUT_OF_MEMORY:
      return "Out of memory";
    case MSG_BAD_ARGUMENT:
      return "An argument lies outside the database file or its type table";
    case MSG_TREE_ATTACHED:
      return "The record is attached in this hierarchy already; detach it first";
    case MSG_TREE_CYCLE:
      return "A folder cannot be placed below itself or below one of its descendants";
    case MSG_TREE_NOT_EMPTY:
      return "The folder still has members; delete them first or use DeleteTree";
    case MSG_TREE_ERASE_ATTACHED:
      return "The record is attached in a hierarchy; erase it with Erase, which detaches it";
    case MSG_NOT_OPEN:
      return "The database is closed; open it first";
    case MSG_DAMAGED:
      return "The database is damaged";
    case MSG_NAME_NOT_CONVERTIBLE:
      return "The name holds a value that has no UTF-8 form (an unpaired surrogate or a value "
             "beyond U+10FFFF)";
    case MSG_WRITER_ELSEWHERE:
      return "The database is open for writing elsewhere; one writer at a time can open it "
             "(open it read-only, or with the read-only fall-back)";
    // An id without a case still gets a non-null text, which ComposeText needs because it builds a
    // std::string from the result.
    default:
      return "jxdb error";
  }
}

static std::string ComposeText(unsigned messageId, const std::string& detail) {
  std::string text = GetMessageText(messageId);
  // "damaged at offset N: ..." reads on without a colon.
  if (!detail.empty()) text += (messageId == MSG_DAMAGED ? " " : ": ") + detail;
  return text;
}

// The text is composed once, here, so that what() can be noexcept and merely hand out a pointer
// into m_Text; that pointer lives as long as the exception object.
TException::TException(unsigned messageId, const std::string& detail)
    : m_MessageId(messageId), m_Detail(detail), m_Text(ComposeText(messageId, detail)) {}

void ThrowMessage(unsigned messageId, const std::string& detail) {
  throw TException(messageId, detail);
}

// Unpacks the message into the same id and detail that ThrowMessage takes; m_Silent has no effect
// on what is thrown.
void TExceptionThrower::SetAndThrow(const TResMess& message) const {
  (void)m_Silent;
  ThrowMessage(message.GetMessageId(), message.GetDetail());
}

// The detail begins with "at offset" because ComposeText joins it to the MSG_DAMAGED text with a
// space only: offset 64 and "bad size" give "The database is damaged at offset 64: bad size".
void ThrowDamaged(unsigned offset, const std::string& what) {
  ThrowMessage(MSG_DAMAGED, "at offset " + std::to_string(offset) + ": " + what);
}

}  // namespace jxdb
