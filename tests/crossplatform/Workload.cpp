// A fixed scripted workload over every kind of operation, for comparing the files that builds
// for different platforms write.
//
//   jxdb_workload write FILE   replays the workload into a new FILE, then does what read does
//   jxdb_workload read FILE    opens FILE read-only, runs both checkers and prints everything the
//                              public interface reads back: header, types, records with their
//                              fixed bytes and variable data, both hierarchies with paths
//
// The exit status is 0 only when every check passes. The file and the printout depend on the
// operations alone, so two builds that agree write the same bytes and print the same text for
// each other's files. Everything the workload does is deterministic and ASCII: narrowing then
// gives the same bytes under any locale or code page.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/common/Crc16.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/String.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/DatabaseChecker.h"
#include "jxdb/database/RecordMaker.h"
#include "jxdb/treedatabase/TreeChecker.h"
#include "jxdb/treedatabase/TreeSchema.h"

namespace {

using jxdb::TString;

constexpr const char* DATABASE_NAME = "Workload";
constexpr unsigned GROW_STEP = 8192;  // small, so that the file grows many times
constexpr int NUM_PLAIN_TYPES = 45;   // the type table grows from 20 entries to 40 and to 60
constexpr short TAG_BLOB = 2;
constexpr short TAG_TEXT = 3;
constexpr short TAG_EXTRA = 5;

int s_failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++s_failures;
}

// The same numbers on every platform (std::rand and the standard distributions are not).
class TSequence {
 public:
  unsigned Next(unsigned bound) {
    m_State = m_State * 1103515245u + 12345u;
    return (m_State >> 8) % bound;
  }
  std::string Bytes(unsigned length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(Next(256));
    return bytes;
  }

 private:
  uint32_t m_State = 20240611u;
};

// Two hierarchies, Places and Topics; Doc items belong to both, Note items to Places alone;
// Plain00..Plain44 carry no links (every fourth keeps its list in file order).
jxdb::TTreeSchema WorkloadSchema() {
  jxdb::TTreeSchema schema;
  schema.AddHierarchy("Places")
      .AddHierarchy("Topics")
      .AddItemType("Doc", {"Places", "Topics"})
      .AddItemType("Note", {"Places"});
  return schema;
}

class TWorkloadDatabase : public jxdb::TSchemaTreeDatabase {
 public:
  TWorkloadDatabase(const std::string& file, int mode)
      : TSchemaTreeDatabase(file.c_str(), DATABASE_NAME, mode, GROW_STEP, WorkloadSchema()),
        Places(GetSchema().GetType("Places")),
        Topics(GetSchema().GetType("Topics")),
        Doc(GetSchema().GetType("Doc")),
        Note(GetSchema().GetType("Note")) {}

  using TDatabase::GetHeader;
  using TDatabase::GetItemInfo;
  using TTreeDatabase::GetClientDataOffset;
  using TTreeDatabase::GetFolderPtr;

  short Places, Topics, Doc, Note;
};

// --- The workload ---------------------------------------------------------------------------

// A record image with random fixed bytes behind the client-data offset and the given entries.
unsigned AddRecord(TWorkloadDatabase& db, TSequence& random, short type, unsigned fixedExtra,
                   const char* name, const std::string& blob, const char* text) {
  const unsigned clientData = db.GetClientDataOffset(type);
  const unsigned baseSize = clientData + fixedExtra;
  jxdb::TRecordMaker maker(type, static_cast<unsigned short>(baseSize), nullptr);
  const std::string fixed = random.Bytes(fixedExtra);
  std::memcpy(static_cast<char*>(maker.GetRecordPtr()) + clientData, fixed.data(), fixed.size());
  maker.AppendVarString(jxdb::VAR_TAG_NAME, name);
  maker.AppendVarData(TAG_BLOB, blob.data(), static_cast<unsigned>(blob.size()));
  maker.AppendVarString(TAG_TEXT, text);
  maker.AppendVarStop();
  return db.AddRecord(static_cast<const jxdb::TBaseRecord*>(maker.GetRecordPtr()));
}

std::string Numbered(const char* prefix, unsigned n) { return prefix + std::to_string(n); }

void RunStore(TWorkloadDatabase& db, TSequence& random) {
  std::vector<short> types;
  std::vector<unsigned> records;
  // Types registered between records, so that the growing type table has to move.
  for (int t = 0; t < NUM_PLAIN_TYPES; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "Plain%02d", t);
    types.push_back(db.RegisterType(name, t % 4 == 3 ? jxdb::RECORD_INFO_SEQUENTIAL : 0));
    for (int k = 0; k < 4; ++k) {
      // One draw per statement: the order in which arguments are evaluated is the compiler's.
      const unsigned n = static_cast<unsigned>(records.size());
      const short type = types[random.Next(static_cast<unsigned>(types.size()))];
      const unsigned fixedExtra = random.Next(6) * 4;
      const std::string blob = random.Bytes(random.Next(90));
      const std::string name = Numbered("r", n), text = Numbered("record-", n);
      records.push_back(AddRecord(db, random, type, fixedExtra, n % 3 ? name.c_str() : nullptr,
                                  blob, text.c_str()));
    }
  }

  // Variable data that grows (the record moves), shrinks, disappears and appears.
  for (size_t i = 0; i < records.size(); i += 3) {
    unsigned& offset = records[i];
    switch (i % 5) {
      case 0: {
        const std::string big = random.Bytes(200 + random.Next(600));
        db.UpdateVarData(&offset, TAG_BLOB, big.data(), static_cast<unsigned>(big.size()));
        break;
      }
      case 1:
        db.UpdateVarData(&offset, TAG_BLOB, "tiny", 4);
        break;
      case 2:
        db.UpdateVarData(&offset, TAG_TEXT, nullptr, 0);
        break;
      case 3: {
        const std::string extra = random.Bytes(1 + random.Next(40));
        db.UpdateVarData(&offset, TAG_EXTRA, extra.data(), static_cast<unsigned>(extra.size()));
        break;
      }
      default:
        db.RenameItem(&offset, TString<char>(Numbered("a longer name for record ", i).c_str()));
        break;
    }
  }
  // Whole records replaced, larger and smaller.
  for (size_t i = 1; i < records.size(); i += 7) {
    const short type = db.GetType(records[i]);
    jxdb::TRecordMaker maker(type, static_cast<unsigned short>(28 + (i % 2 ? 120 : 4)), nullptr);
    maker.AppendVarString(TAG_TEXT, Numbered("replaced-", static_cast<unsigned>(i)).c_str());
    maker.AppendVarStop();
    db.UpdateRecord(&records[i], static_cast<const jxdb::TBaseRecord*>(maker.GetRecordPtr()));
  }
  // Erasures here and there, then whole types.
  for (size_t i = 2; i < records.size(); i += 5) {
    db.EraseRecord(records[i]);
    records[i] = 0;
  }
  db.DeleteAllRecords(types[7]);
  db.DeleteAllRecords(types[11]);  // a sequential one
}

unsigned AddItem(TWorkloadDatabase& db, TSequence& random, short type, const std::string& name) {
  const std::string blob = random.Bytes(random.Next(30));
  return AddRecord(db, random, type, 8, name.c_str(), blob, nullptr);
}

void RunTree(TWorkloadDatabase& db, TSequence& random) {
  const short places = db.Places, topics = db.Topics;
  unsigned paris = db.CreatePath(L"Europe\\France\\Paris", places, 0);
  unsigned italy = db.CreatePath(L"Europe/Italy", places, 0);
  const unsigned japan = db.CreatePath(L"Asia\\Japan", places, 0);
  const unsigned asia = db.FindPath(L"Asia", places, 0);
  const unsigned spain = db.CreatePath(L"\\Archive\\Europe\\Spain\\", places, 0);
  const unsigned lyon = db.CreatePath(L"Archive\\EUROPE\\france\\Lyon", places, 0);
  const unsigned reports = db.CreatePath(L"Work\\Reports", topics, 0);
  const unsigned home = db.CreateFolder(L"Home", 0, topics);
  unsigned travel = db.CreateFolder(L"Travel", 0, topics);
  db.CreateFolder(L"", home, topics);  // an unnamed folder

  const unsigned placeFolders[] = {paris, italy, japan, spain, lyon, 0};
  const unsigned topicFolders[] = {reports, home, travel, 0};
  std::vector<unsigned> docs, notes;
  for (unsigned i = 0; i < 30; ++i) {
    docs.push_back(AddItem(db, random, db.Doc, Numbered("doc-", i)));
    db.SetParent(docs.back(), placeFolders[i % 6], places);
    if (i % 4 != 3) db.SetParent(docs.back(), topicFolders[i % 4], topics);
  }
  for (unsigned i = 0; i < 20; ++i) {
    notes.push_back(AddItem(db, random, db.Note, Numbered("note-", i)));
    if (i % 5 != 4) db.SetParent(notes.back(), placeFolders[(i + 2) % 6], places);
  }

  // Renames: items and folders that outgrow their place move, and every link follows.
  db.RenameItem(&docs[3], TString<char>("doc-3, renamed to a name long enough to move it"));
  db.RenameItem(&notes[1], TString<char>("n1"));
  db.RenameFolder(&italy, L"Italia, the folder renamed to a name long enough to move it");
  db.RenameFolder(&travel, L"HOME");  // a namesake in the list: nothing happens
  db.RenameFolder(&paris, L"Paris (city)");
  const std::string blob = random.Bytes(700);
  db.UpdateVarData(&docs[5], TAG_BLOB, blob.data(), static_cast<unsigned>(blob.size()));

  // Re-linking within a hierarchy and out of it.
  db.ChangeParent(docs[0], japan, places);
  db.ChangeParent(docs[1], 0, topics);
  db.DetachFromParent(notes[2], places);
  db.DetachFromParent(docs[2], topics);

  // Moves: Archive\Europe meets the root's Europe and merges into it, France into France.
  db.Move2(db.FindPath(L"Archive\\Europe", places, 0), 0, places);
  db.Move2(docs[8], reports, topics);  // an item leaves every hierarchy but this one
  db.Move2(db.FindPath(L"Work", topics, 0), home, topics);

  // Deletions.
  db.Erase(docs[9]);
  db.Erase(notes[4]);  // never attached
  db.DeleteTree(asia, places);
  db.DeleteTree(db.FindPath(L"Archive", places, 0), places);
}

// Errors raised in the common library must cross both DLLs and reach the host.
void ExpectErrorsReachTheHost(TWorkloadDatabase& db) {
  unsigned raised = 0;
  try {
    const unsigned folder = db.FindPath(L"Europe", db.Places, 0);
    db.SetParent(folder, 0, db.Places);  // attached already
  } catch (const jxdb::TException& e) {
    raised = e.GetMessageId();
  }
  if (raised != jxdb::MSG_TREE_ATTACHED)
    Fail("SetParent of an attached folder: " + std::to_string(raised));
}

void ExpectForeignNameRefused(const std::string& path) {
  unsigned raised = 0;
  try {
    jxdb::TDatabase other(path.c_str(), "NotTheWorkload", 0, 0);
  } catch (const jxdb::TException& e) {
    raised = e.GetMessageId();
  }
  if (raised != jxdb::MSG_BAD_FILE) Fail("opening under another name: " + std::to_string(raised));
}

// --- The printout ---------------------------------------------------------------------------

std::string Hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void PrintEntry(const TWorkloadDatabase& db, unsigned offset, short tag) {
  unsigned length = 0;
  const void* data = db.GetVarData(offset, tag, &length);
  if (!data) return;
  std::printf("    tag %d: %u bytes, crc %04x, %s\n", tag, length, jxdb::ComputeCrc16(data, length),
              Hex(data, length < 12 ? length : 12).c_str());
}

void PrintStore(TWorkloadDatabase& db) {
  const jxdb::TDatabaseHeader* header = db.GetHeader();
  std::printf("file %u bytes, last item %u, type table %u with %d slots\n", header->FileSize,
              header->LastItem, header->TypeTable, header->NumTypeSlots);
  for (unsigned c = 0; c < jxdb::NUM_HOLE_SLOTS; ++c)
    if (header->HoleSlots[c]) std::printf("hole class %u starts at %u\n", c, header->HoleSlots[c]);
  const int slots = header->NumTypeSlots;
  for (short type = 0; type < slots; ++type) {
    const jxdb::TRecordInfo* info = db.GetItemInfo(type);
    if (!info->Name[0]) break;
    std::printf("type %d %s flags %u count %d\n", type, info->Name, info->Flags, info->Count);
    jxdb::TDatabase::TFinder finder(db, type);
    for (unsigned offset = finder.GetFirst(); offset; offset = finder.GetNext()) {
      const jxdb::TBaseRecord* record = db.GetRecordPtr(offset);
      std::printf("  record %u: real %u base %u checksum %s fixed %s\n", offset,
                  record->GetRealSize(), static_cast<unsigned>(record->BaseSize),
                  db.IsChecksumOk(offset) ? "ok" : "BAD", Hex(record, record->BaseSize).c_str());
      if (!db.IsChecksumOk(offset)) Fail("checksum of record " + std::to_string(offset));
      for (short tag : {jxdb::VAR_TAG_NAME, TAG_BLOB, TAG_TEXT, TAG_EXTRA})
        PrintEntry(db, offset, tag);
      const TString<char> text = db.GetVarString(offset, TAG_TEXT);
      if (!text.IsEmpty()) std::printf("    text \"%s\"\n", text.c_str());
    }
  }
}

struct TTreeWalk {
  TWorkloadDatabase* Db;
  short Hierarchy;
};

bool PrintMember(unsigned offset, const jxdb::TDatabase*, void* user) {
  const TTreeWalk& walk = *static_cast<TTreeWalk*>(user);
  TWorkloadDatabase& db = *walk.Db;
  const char* name = db.GetFolderName(offset);
  const TString<char> path = db.GetPath(offset, walk.Hierarchy, true);
  std::printf("  %s %u \"%s\" depth %d path \"%s\"", db.IsFolder(offset) ? "folder" : "item",
              offset, name ? name : "", db.GetNumParent(offset, walk.Hierarchy), path.c_str());
  if (db.IsFolder(offset)) {
    const jxdb::TDatabaseFolder* folder = db.GetFolderPtr(offset);
    std::printf(" holds %d folders, %d items; %d one level further down", folder->NumFolderChildren,
                folder->NumNonFolderChildren,
                db.GetNumChildren(offset, walk.Hierarchy, false, jxdb::TTreeDatabase::COUNT_ALL));
  }
  std::printf("\n");
  return false;
}

void PrintTree(TWorkloadDatabase& db) {
  for (short hierarchy : {db.Places, db.Topics}) {
    std::printf("hierarchy %d: %d items, %d folders below the root\n", hierarchy,
                db.GetNumChildren(0, hierarchy, true, jxdb::TTreeDatabase::COUNT_ITEMS),
                db.GetNumChildren(0, hierarchy, true, jxdb::TTreeDatabase::COUNT_FOLDERS));
    TTreeWalk walk{&db, hierarchy};
    db.ForEach(0, hierarchy, true, PrintMember, &walk);
  }
  std::printf("find Europe\\France\\Lyon: %u\n",
              db.FindPath(L"europe\\FRANCE\\lyon", db.Places, 0));
  std::printf("find doc-12 in Reports: %u\n",
              db.FindItem(L"doc-12", db.FindPath(L"Home\\Work\\Reports", db.Topics, 0), db.Topics));
}

bool Read(const std::string& path) {
  TWorkloadDatabase db(path, 0);
  for (const jxdb::TCheckFinding& finding : jxdb::TDatabaseChecker(db).Run())
    Fail("store check: " + finding.ToString());
  for (const jxdb::TCheckFinding& finding : jxdb::TTreeChecker(db).Run())
    Fail("tree check: " + finding.ToString());
  PrintStore(db);
  PrintTree(db);
  return s_failures == 0;
}

bool Write(const std::string& path) {
  std::remove(path.c_str());
  {
    TWorkloadDatabase db(path, jxdb::OPEN_WRITE);
    TSequence random;
    RunStore(db, random);
    RunTree(db, random);
    ExpectErrorsReachTheHost(db);
  }
  ExpectForeignNameRefused(path);
  return Read(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: %s write|read FILE\n", argv[0]);
    return 2;
  }
  try {
    const bool ok = std::strcmp(argv[1], "write") == 0 ? Write(argv[2]) : Read(argv[2]);
    return ok ? 0 : 1;
  } catch (const jxdb::TException& e) {
    std::fprintf(stderr, "FAILED: error %u: %s\n", e.GetMessageId(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED: %s\n", e.what());
  }
  return 1;
}
