// The smallest host: create a database, write and read raw values in the header's reserved
// area, flush, close, reopen it under the name its file holds and print the header, the free
// space and the types.
#include <cinttypes>
#include <cstdio>

#include "jxdb/jxdb.h"

namespace {
// The header through the store's read-only accessors: no subclass needed.
void Print(const jxdb::TDatabase& db) {
  const jxdb::TDatabaseHeader h = db.GetHeaderCopy();
  std::printf("Signature     %.*s\n", static_cast<int>(jxdb::SIGNATURE_SIZE), h.Signature);
  std::printf("DatabaseName  %s\n", db.GetDatabaseName().c_str());
  std::printf("FileSize      %u\n", db.GetFileSize());
  std::printf("HeaderSize    %u\n", db.GetHeaderSize());
  std::printf("ClosedMark    %u (closed cleanly: %s)\n", h.ClosedMark,
              db.WasClosedCleanly() ? "yes" : "no");
  std::printf("LastItem      %u\n", h.LastItem);
  std::printf("TypeTable     %u\n", h.TypeTable);
  std::printf("NumTypeSlots  %d\n", h.NumTypeSlots);
  for (unsigned c = 0; c < jxdb::NUM_HOLE_SLOTS; ++c)
    if (h.HoleSlots[c]) std::printf("HoleSlots[%u]  %u\n", c, h.HoleSlots[c]);
  const jxdb::TDatabase::TFreeSpace space = db.CountFreeSpace();
  std::printf("free          %" PRIu64 " bytes in %u holes\n", space.Bytes, space.Holes);
  for (const jxdb::TDatabase::TTypeInfo& type : db.GetTypes())
    std::printf("type %d       %s, %d records\n", type.Type, type.Name.c_str(), type.Count);
}
}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.jxdb";
  std::remove(path);
  try {
    {
      jxdb::TDatabase db(path, "Example", jxdb::OPEN_WRITE, 4096);
      // Offsets 156..283 of the header are reserved and never read by the store.
      db.Write(0, 156, 42);
      db.Write(0, 160, static_cast<short>(-1));
      db.Write(0, 162, 'x');
      std::printf("wrote 42, -1, 'x'; read back %d, %d, '%c'\n", db.ReadInt32(0, 156),
                  db.ReadInt16(0, 160), db.ReadChar(0, 162));
      // One record of one type, for the type walk below: a bare 28-byte item header.
      const short note = db.RegisterType("Note", 0);
      jxdb::TBaseRecord record;
      record.SetType(note);
      record.SetRealSize(sizeof record);
      record.SetBaseSize(sizeof record);
      db.AddRecord(&record);
      db.Flush();
    }
    // Opened under whatever name the file holds, as a host that does not know it would.
    std::printf("the file's database name: %s\n", jxdb::TDatabase::ReadName(path).c_str());
    jxdb::TDatabase db(path, nullptr, jxdb::OPEN_WRITE | jxdb::OPEN_ANY_NAME, 4096);
    std::printf("reopened (newly created: %s); read %d, %d, '%c'\n",
                db.IsNewlyCreated() ? "yes" : "no", db.ReadInt32(0, 156), db.ReadInt16(0, 160),
                db.ReadChar(0, 162));
    Print(db);
  } catch (const jxdb::TException& e) {
    std::fprintf(stderr, "error %u: %s\n", e.GetMessageId(), e.what());
    return 1;
  }
  return 0;
}
