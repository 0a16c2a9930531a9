// Read-only views of a database's layout for tests: the item chain, the lists, the bytes, and
// the integrity checker's verdict.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxdb/database/Database.h"

namespace jxdb::test {

struct TChainItem {
  unsigned Offset;
  short Type;
  unsigned AllocatedSize;
  unsigned RealSize;
};

// An item's header copied out of the view into aligned fields, which comparisons can bind to
// (the view's fields are packed).
struct TItemHead {
  short Type;
  unsigned AllocatedSize;
  unsigned RealSize;
  unsigned short BaseSize;
  unsigned PrevInChain;
  unsigned Next;
  unsigned Prev;
  unsigned short Checksum;
  unsigned short Flags;
};
TItemHead HeadOf(const TDatabase& db, unsigned offset);

// The items from 284 up to FileSize, walked by AllocatedSize (a size of 0 ends the walk).
std::vector<TChainItem> ChainOf(const TDatabase& db);
// Members of the hole list of class c, head first.
std::vector<unsigned> HoleListOf(const TDatabase& db, int c);
// Members of the type's record list, head first.
std::vector<unsigned> TypeListOf(const TDatabase& db, short type);
// The first FileSize bytes of the view.
std::string ViewBytes(const TDatabase& db);
// Bytes from..to of the item at offset, from the view.
std::string ItemBytes(const TDatabase& db, unsigned offset, unsigned from, unsigned to);
// Success when the two byte strings are equal; else their lengths and the first difference.
::testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual);
// Success when the integrity checker finds nothing; else the findings, one a line.
::testing::AssertionResult IsClean(const TDatabase& db);

}  // namespace jxdb::test
