/*
 * Checks the message ids, their texts and the exception that carries both. The ids are compared
 * with literal numbers, the texts with each other and with the fallback for unknown ids. The last
 * test throws through TExceptionThrower and ThrowMessage and takes the result apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "jxdb/common/Classic.h"
#include "jxdb/common/Exception.h"

namespace jxdb {
namespace {

// A new id has to be added here by hand, or the range and text checks below do not see it.
const unsigned ALL_IDS[] = {
    MSG_FILE_NOT_GROWN_NO_VIEW, MSG_FILE_NOT_GROWN,      MSG_BAD_FILE,          MSG_READ_ONLY,
    MSG_NO_INITIAL_SIZE,        MSG_NAME_TOO_LONG,       MSG_MISSING_READ_ONLY, MSG_FILE_ERROR,
    MSG_OUT_OF_MEMORY,          MSG_BAD_ARGUMENT,        MSG_TREE_ATTACHED,     MSG_TREE_CYCLE,
    MSG_TREE_NOT_EMPTY,         MSG_TREE_ERASE_ATTACHED,
};

TEST(Exception, TheClassicIdsKeepTheirValues) {
  // Hosts compare against these numbers.
  EXPECT_EQ(MSG_FILE_NOT_GROWN_NO_VIEW, 18022u);
  EXPECT_EQ(MSG_FILE_NOT_GROWN, 18023u);
  EXPECT_EQ(MSG_BAD_FILE, 18024u);
  for (unsigned id : ALL_IDS) EXPECT_GE(id, 18022u);
}

TEST(Exception, EveryIdHasItsOwnText) {
  // Id 1 lies below the range of real ids, so this is the fallback text.
  const std::string generic = GetMessageText(1);
  std::set<std::string> texts;
  for (unsigned id : ALL_IDS) {
    std::string text = GetMessageText(id);
    EXPECT_NE(text, generic) << "id " << id << " has no text of its own";
    // insert reports false in second when the set already holds the text.
    EXPECT_TRUE(texts.insert(text).second) << "id " << id << " shares its text";
  }
}

TEST(Exception, ThrowerRaisesTExceptionWithIdTextAndDetail) {
  try {
    TExceptionThrower(false).SetAndThrow(TResMess(MSG_BAD_FILE, "db.jxdb: foreign signature"));
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    // Caught as std::exception first, to show that code knowing only the standard class can catch
    // it.
    const TException* te = dynamic_cast<const TException*>(&e);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->GetMessageId(), 18024u);
    EXPECT_EQ(te->GetDetail(), "db.jxdb: foreign signature");
    EXPECT_EQ(std::string(e.what()),
              std::string(GetMessageText(MSG_BAD_FILE)) + ": db.jxdb: foreign signature");
  }
  // Without a detail what() is the plain message text; an unknown id still gets a text.
  try {
    ThrowMessage(MSG_FILE_NOT_GROWN);
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), 18023u);
    EXPECT_STREQ(e.what(), GetMessageText(MSG_FILE_NOT_GROWN));
  }
  try {
    ThrowMessage(424242, "x");
  } catch (const TException& e) {
    EXPECT_EQ(e.GetMessageId(), 424242u);
    EXPECT_GT(std::strlen(e.what()), 3u);
  }
}

}  // namespace
}  // namespace jxdb
