// Arbitrary bytes as a database file. The checkers, the offline scan and the repair run on the raw
// bytes (they must never crash or read outside them; the repair's result is checked too); then
// the file is opened (a refusal is fine). Where both checkers call the
// file clean, everything is walked and read, a few changes are made, and the checkers must still
// find nothing: a file the checker passes is one the library can work on.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "jxdb/common/Heap.h"
#include "jxdb/database/offline/Repair.h"
#include "reliability/Workload.h"

using namespace jxdb;

namespace {

bool Visit(unsigned offset, const TDatabase* database, void* user) {
  const auto* tree = static_cast<const TTreeDatabase*>(database);
  (void)tree->GetPath(offset, *static_cast<short*>(user), true);
  (void)tree->GetNumParent(offset, *static_cast<short*>(user));
  return false;
}

bool HasSchema(const reliability::THostTree& db);

// Reads every record of every type, and walks every hierarchy of the schema.
void ReadEverything(reliability::THostTree& db) {
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(db.GetViewStart());
  const int types = header->NumTypeSlots;
  for (short type = 0; type < types; ++type) {
    TDatabase::TFinder finder(db, type);
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) {
      (void)db.IsChecksumOk(o);
      for (short tag = 1; tag <= 5; ++tag) {
        unsigned length = 0;
        (void)db.GetVarData(o, tag, &length);
        ZT_Heap::Free(db.LoadVarData(o, tag, &length));
        (void)db.GetVarString(o, tag);
      }
      ZT_Heap::Free(db.GetRecordCopy(o));
    }
  }
  for (short h = 0; h < reliability::NUM_HIERARCHIES && HasSchema(db); ++h) {
    (void)db.ForEach(0, h, true, Visit, &h);
    (void)db.ForEachItem(0, h, true, Visit, &h);
    (void)db.GetNumChildren(0, h, true, TTreeDatabase::COUNT_ALL);
    (void)db.FindPath(TString<wchar_t>(L"a\\b"), h, 0);
    (void)db.FindItem(L"x", 0, h);
  }
}

// Whether type 0 is the schema's first hierarchy: the host's answers fit the file's types only
// in a file made with this schema.
bool HasSchema(const reliability::THostTree& db) {
  const char* view = db.GetViewStart();
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(view);
  if (header->NumTypeSlots < reliability::NUM_TREE_TYPES) return false;
  for (short t = 0; t < reliability::NUM_TREE_TYPES; ++t) {
    const TRecordInfo* info = reinterpret_cast<const TRecordInfo*>(
        view + header->TypeTable + ITEM_HEADER_SIZE + RECORD_INFO_SIZE * t);
    if (std::strncmp(info->Name, reliability::SchemaTypeName(t), TYPE_NAME_SIZE) != 0) return false;
  }
  return true;
}

// A few changes that must keep a clean file clean.
void Change(reliability::THostTree& db, const uint8_t* data, size_t size) {
  const bool schema = HasSchema(db);
  const short type = db.RegisterType("fuzz-plain", 0);
  // A type the schema takes for a tree type would get a link area from it.
  if (type < reliability::NUM_TREE_TYPES) return;
  std::vector<char> image(ITEM_HEADER_SIZE + 2 + size % 200, '\x5a');
  TBaseRecord* header = reinterpret_cast<TBaseRecord*>(image.data());
  *header = TBaseRecord();
  header->Type = type;
  header->RealSize = static_cast<uint32_t>(image.size());
  header->BaseSize = ITEM_HEADER_SIZE;
  image[ITEM_HEADER_SIZE] = image[ITEM_HEADER_SIZE + 1] = 0;  // an empty chain
  unsigned offset = db.AddRecord(header);
  db.UpdateVarData(&offset, 2, data, static_cast<unsigned>(size < 3000 ? size : 3000));
  // Erase the first record of each plain type that the file held before.
  for (short t = reliability::NUM_TREE_TYPES; t < type; ++t) db.EraseRecord(db.GetFirstRecord(t));
  db.EraseRecord(offset);
  if (schema) db.CreatePath(TString<wchar_t>(L"fuzz\\made"), 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the input, so that the sanitizer sees any read past its end.
  std::vector<char> bytes(data, data + size);
  (void)TDatabaseChecker(bytes.data(), bytes.size()).Run(50);
  (void)TTreeChecker(bytes.data(), bytes.size(), reliability::SchemaAnswers()).Run(50);
  {
    const TFileImage image(bytes);
    const TStoreScan scan(image);
    if (scan.HasHeader() && scan.HasSignature()) {
      const TRepairResult repair = RepairImage(scan, size % 2 == 1);
      (void)TDatabaseChecker(repair.Repaired.Data(), repair.Repaired.Size()).Run(50);
    }
  }

  fuzz::WriteScratch(data, size);
  char name[DATABASE_NAME_SIZE] = "fuzz";
  if (size >= 48) {
    std::memcpy(name, data + 16, DATABASE_NAME_SIZE - 1);
    name[DATABASE_NAME_SIZE - 1] = 0;
  }
  try {
    reliability::THostTree db(TFileName(fuzz::ScratchPath().c_str()), name, OPEN_WRITE, 4096);
    if (!TDatabaseChecker(db).Run(1).empty() || !TTreeChecker(db).Run(1).empty()) return 0;
    ReadEverything(db);
    try {
      Change(db, data, size);
    } catch (const TException& e) {
      // Refusals are fine as long as they change nothing that the checkers see.
      (void)e;
    }
    fuzz::RequireClean(TDatabaseChecker(db).Run(20), "changes to a clean file (store)");
    fuzz::RequireClean(TTreeChecker(db).Run(20), "changes to a clean file (tree)");
  } catch (const TException&) {
    // A refused file: 18024 and the like.
  }
  return 0;
}
