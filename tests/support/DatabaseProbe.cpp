/*
 * Reads a database's layout directly from its view and header, so that tests can compare it with
 * expected values. The chain and list functions start at an offset taken from the header or the
 * database and hop from record to record through GetRecordPtr. The byte functions copy ranges out
 * of the view, so their results stay as they were when the database changes later. SameBytes and
 * IsClean return assertion results that carry their own failure text.
 */
#include "DatabaseProbe.h"

#include "jxdb/database/DatabaseChecker.h"
#include "support/DatabaseInternals.h"

namespace jxdb::test {
namespace {
// More members than any test list holds: a longer walk has met a cycle.
constexpr size_t MAX_LIST_WALK = 100000;

// Offset 0 ends a list, so a head of 0 gives an empty vector.
std::vector<unsigned> ListFrom(const TDatabase& db, unsigned head) {
  std::vector<unsigned> members;
  for (unsigned o = head; o != 0 && members.size() < MAX_LIST_WALK; o = db.GetRecordPtr(o)->Next)
    members.push_back(o);
  return members;
}
}  // namespace

TItemHead HeadOf(const TDatabase& db, unsigned offset) {
  const TBaseRecord& item = *db.GetRecordPtr(offset);
  return {item.Type, item.AllocatedSize, item.RealSize, item.BaseSize, item.PrevInChain,
          item.Next, item.Prev,          item.Checksum, item.Flags};
}

std::vector<TChainItem> ChainOf(const TDatabase& db) {
  const unsigned fileSize = TDatabaseInternals::GetHeader(db)->FileSize;
  std::vector<TChainItem> chain;
  // Items lie back to back: one at 284 with AllocatedSize 64 puts the next at 348. An item of size
  // 0 is still recorded before the walk stops; without that stop, o would never advance.
  for (unsigned o = HEADER_SIZE; o < fileSize;) {
    const TBaseRecord* item = db.GetRecordPtr(o);
    chain.push_back({o, item->Type, item->AllocatedSize, item->RealSize});
    if (item->AllocatedSize == 0) break;
    o += item->AllocatedSize;
  }
  return chain;
}

std::vector<unsigned> HoleListOf(const TDatabase& db, int c) {
  return ListFrom(db, TDatabaseInternals::GetHeader(db)->HoleSlots[c]);
}

std::vector<unsigned> TypeListOf(const TDatabase& db, short type) {
  return ListFrom(db, db.GetFirstRecord(type));
}

std::string ViewBytes(const TDatabase& db) {
  return std::string(db.GetViewStart(), TDatabaseInternals::GetHeader(db)->FileSize);
}

// Both bounds count from the item's first header byte and to is exclusive. It must not be below
// from, as the difference is unsigned.
std::string ItemBytes(const TDatabase& db, unsigned offset, unsigned from, unsigned to) {
  return std::string(db.GetViewStart() + offset + from, to - from);
}

::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, at stops at the shorter length: "abc" against "abcd"
  // gives 3, and no byte values are printed.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the bytes differ: " << expected.size() << " expected, " << actual.size()
          << " found, first difference at offset " << at;
  if (at < expected.size() && at < actual.size())
    failure << " (0x" << std::hex << (static_cast<unsigned>(expected[at]) & 0xFF) << " expected, 0x"
            << (static_cast<unsigned>(actual[at]) & 0xFF) << " found)";
  return failure;
}

::testing::AssertionResult IsClean(const TDatabase& db) {
  const std::vector<TCheckFinding> findings = TDatabaseChecker(db).Run();
  if (findings.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the checker found:\n" << FormatFindings(findings);
}

}  // namespace jxdb::test
