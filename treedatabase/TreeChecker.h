// TTreeChecker: an integrity check of the tree records of a database file (layout and list rules
// in TreeFormat.h), made on the raw bytes with the host's four answers.
//
// What it checks:
//  - every list (the root level of each hierarchy, the children of each folder, attached or
//    not): linked both ways from its first slot to its last, each member a live record whose
//    type has a link for the list's hierarchy, its Parent the list's owner, folders before
//    items, no member twice in the lists of one hierarchy;
//  - each folder's NumFolderChildren and NumNonFolderChildren against its list;
//  - no folder among its own ancestors;
//  - every record's links lying inside the record, and each link that no list of its hierarchy
//    holds being all zero;
//  - the variable-data chain of every folder and item (where its name lies) ending with its
//    stop marker inside the record;
//  - the host's answers agreeing with each other for every type in the file (GetLinkIndex of the
//    hierarchy of link i giving i).
// The item chain is walked to know which offsets are live records; where it breaks, records
// behind the break count as missing (the store's checker says more about the break).
//
// What it never does: write the bytes, throw for what it finds, read outside [view, view + size)
// or run without end. It stops after its budget of findings.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/treedatabase/TreeDatabase.h"

namespace jxdb {

// The host's answers, as TTreeDatabase's pure virtual functions give them.
struct TTreeAnswers {
  std::function<bool(short type)> IsFolderType;
  std::function<int(short type, short hierarchy)> GetLinkIndex;
  std::function<short(short type, int index)> GetLinkHierarchy;
  std::function<int(short type)> GetNumLinks;
};

class JXDB_API TTreeChecker {
 public:
  // Checks the size bytes at view (a whole database file) with the answers, all four of which
  // must be set. view may be null (a finding). The bytes must stay unchanged during Run.
  TTreeChecker(const char* view, uint64_t size, TTreeAnswers answers);
  // Checks database's view as it is at each Run, with its answers.
  // REQUIRES: database outlives the checker.
  explicit TTreeChecker(const TTreeDatabase& database);

  // Runs every check and returns the findings in the order found, at most maxFindings of them
  // (a budget of 0 counts as 1); empty when the tree is sound. Never writes the bytes. Raises
  // MSG_OUT_OF_MEMORY when the heap cannot supply its bookkeeping, and whatever the host's
  // answers raise.
  std::vector<TCheckFinding> Run(size_t maxFindings = 100) const;
  // Whether Run finds nothing; stops at the first finding.
  bool IsClean() const { return Run(1).empty(); }

 private:
  const TTreeDatabase* m_Database;  // null when checking raw bytes
  const char* m_View;
  uint64_t m_Size;
  TTreeAnswers m_Answers;
};

}  // namespace jxdb
