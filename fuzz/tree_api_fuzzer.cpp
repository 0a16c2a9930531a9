// Arbitrary bytes as a database file of the reliability schema, opened for writing and run
// through the whole tree API without any check first: the queries and walks, the finds and
// paths, then the modifying calls. The library may refuse (every refusal is a TException) but
// must never crash, hang, read outside the file or trip a sanitizer. The checkers do not decide
// anything here; the file is taken as a host would take it.
//
// The input: the file image; its name is the 31 bytes at 16 (as the header holds it).
//
// JXDB_FUZZ_TREE_ONLY=1 leaves out the calls that allocate or free space in the store
// (CreateFolder, CreatePath, RenameFolder, Erase, DeleteTree, Move2): the store's free-space
// lists, which those calls follow, are not yet hardened against damage, and their findings
// would hide the tree's. CI runs the target that way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "reliability/Workload.h"

using namespace jxdb;

namespace {

using reliability::THostTree;

constexpr size_t MAX_SEEN = 48;

struct TSeen {
  THostTree* Db;
  short Hierarchy;
  std::vector<unsigned> Offsets;
};

// What a host asks of every record a walk hands it.
bool Visit(unsigned offset, const TDatabase* database, void* user) {
  TSeen* seen = static_cast<TSeen*>(user);
  const auto* tree = static_cast<const TTreeDatabase*>(database);
  const short h = seen->Hierarchy;
  (void)tree->GetPath(offset, h, true);
  (void)tree->GetNumParent(offset, h);
  (void)tree->GetItemParent(offset, h, 0);
  (void)tree->GetItemParent(offset, h, 3);
  (void)tree->HasChildren(offset);
  (void)tree->HasFolderChildren(offset);
  (void)tree->HasNonFolderChildren(offset);
  (void)tree->GetFirstChild(offset, h);
  for (short other = 0; other < reliability::NUM_HIERARCHIES; ++other)
    (void)tree->IsInHierarchy(offset, other);
  (void)tree->GetFolderName(offset);
  if (tree->IsFolder(offset))
    (void)seen->Db->GetNumChildren(offset, h, false, TTreeDatabase::COUNT_ALL);
  if (seen->Offsets.size() < MAX_SEEN) seen->Offsets.push_back(offset);
  return false;
}

// Runs call, taking a refusal as an answer.
template <class F>
void Try(F call) {
  try {
    call();
  } catch (const TException&) {
  }
}

unsigned Word(const uint8_t* data, size_t size, size_t at) {
  unsigned value = 0;
  if (at + 4 <= size) std::memcpy(&value, data + at, 4);
  return value;
}

void Query(THostTree& db, short h, TSeen& seen) {
  (void)db.GetFirstItemInHierarchy(h);
  Try([&] { db.ForEach(0, h, true, Visit, &seen); });
  Try([&] { db.ForEach(0, h, false, Visit, &seen); });
  Try([&] { db.ForEachFolder(0, h, true, Visit, &seen); });
  Try([&] { db.ForEachItem(0, h, true, Visit, &seen); });
  for (int count : {0, 1, 2, 7})
    for (bool recursive : {false, true})
      Try([&] {
        db.GetNumChildren(0, h, recursive, static_cast<TTreeDatabase::ECountType>(count));
      });
  Try([&] { db.FindPath(TString<wchar_t>(L"a\\b"), h, 0); });
  Try([&] { db.FindFolder(TString<wchar_t>(L"a"), 0, h); });
  Try([&] { db.FindItem(L"x", 0, h); });
  const std::vector<unsigned> reached = seen.Offsets;  // the walks below add to seen
  for (unsigned o : reached) {
    Try([&] { db.FindItem(L"x", o, h); });
    Try([&] { db.FindPath(TString<wchar_t>(L"a"), h, o); });
    Try([&] { db.ForEach(o, h, true, Visit, &seen); });
  }
}

bool TreeOnly() {
  static const bool treeOnly = [] {
    const char* value = std::getenv("JXDB_FUZZ_TREE_ONLY");
    return value != nullptr && value[0] == '1';
  }();
  return treeOnly;
}

void Modify(THostTree& db, short h, const std::vector<unsigned>& seen, const uint8_t* data,
            size_t size) {
  const bool store = !TreeOnly();
  // Offsets the walks handed over, and words of the input taken as offsets.
  std::vector<unsigned> offsets = seen;
  for (size_t at = 0; at + 4 <= size && offsets.size() < seen.size() + 8; at += size / 8 + 4)
    offsets.push_back(Word(data, size, at));
  const unsigned folder = offsets.empty() ? 0 : offsets[offsets.size() / 2];
  for (size_t i = 0; i < offsets.size(); ++i) {
    unsigned o = offsets[i];
    switch (i % 7) {
      case 0:
        Try([&] { db.DetachFromParent(o, h); });
        break;
      case 1:
        Try([&] { db.ChangeParent(o, folder, h); });
        break;
      case 2:
        if (store) Try([&] { db.Move2(o, 0, h); });
        break;
      case 3:
        Try([&] { db.SetParent(o, folder, h); });
        break;
      case 4:
        if (store) Try([&] { db.Erase(o); });
        break;
      case 5:
        if (store) Try([&] { db.RenameFolder(&o, TString<wchar_t>(L"renamed")); });
        break;
      default:
        if (store) Try([&] { db.DeleteTree(o, h); });
        break;
    }
  }
  if (!store) return;
  Try([&] { db.CreateFolder(TString<wchar_t>(L"a"), 0, h); });
  Try([&] { db.CreatePath(TString<wchar_t>(L"a\\b\\c"), h, 0); });
  Try([&] { db.Move2(folder, 0, h); });
  Try([&] { db.DeleteTree(0, h); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WriteScratch(data, size);
  char name[DATABASE_NAME_SIZE] = "fuzz";
  if (size >= 48) {
    std::memcpy(name, data + 16, DATABASE_NAME_SIZE - 1);
    name[DATABASE_NAME_SIZE - 1] = 0;
  }
  try {
    THostTree db(TFileName(fuzz::ScratchPath().c_str()), name, OPEN_WRITE, 4096);
    std::vector<std::vector<unsigned>> seen;
    for (short h = 0; h < reliability::NUM_HIERARCHIES; ++h) {
      TSeen walk{&db, h, {}};
      Query(db, h, walk);
      seen.push_back(walk.Offsets);
    }
    for (short h = 0; h < reliability::NUM_HIERARCHIES; ++h) Modify(db, h, seen[h], data, size);
    for (short h = 0; h < reliability::NUM_HIERARCHIES; ++h) {
      TSeen walk{&db, h, {}};
      Query(db, h, walk);  // what the changes left
    }
  } catch (const TException&) {
    // A refused file (18024 and the like), or a refusal that ended the run.
  }
  return 0;
}
