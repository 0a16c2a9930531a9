// The smallest host: create a database, write and read raw values in the header's reserved
// area, flush, close, reopen and print the header.
#include <cstdio>

#include "jxdb/jxdb.h"

namespace {
class THeaderReader : public jxdb::TDatabase {
 public:
  using TDatabase::TDatabase;
  void Print() const {
    const jxdb::TDatabaseHeader* h = GetHeader();
    std::printf("Signature     %s\n", h->Signature);
    std::printf("DatabaseName  %s\n", h->DatabaseName);
    std::printf("FileSize      %u\n", h->FileSize);
    std::printf("HeaderSize    %u\n", h->HeaderSize);
    std::printf("ClosedMark    %u\n", h->ClosedMark);
    std::printf("LastItem      %u\n", h->LastItem);
    std::printf("TypeTable     %u\n", h->TypeTable);
    std::printf("NumTypeSlots  %d\n", h->NumTypeSlots);
    for (unsigned c = 0; c < jxdb::NUM_HOLE_SLOTS; ++c)
      if (h->HoleSlots[c]) std::printf("HoleSlots[%u]  %u\n", c, h->HoleSlots[c]);
  }
};
}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.jxdb";
  std::remove(path);
  try {
    {
      THeaderReader db(path, "Example", jxdb::OPEN_WRITE, 4096);
      // Offsets 156..283 of the header are reserved and never read by the store.
      db.Write(0, 156, 42);
      db.Write(0, 160, static_cast<short>(-1));
      db.Write(0, 162, 'x');
      std::printf("wrote 42, -1, 'x'; read back %d, %d, '%c'\n", db.ReadInt32(0, 156),
                  db.ReadInt16(0, 160), db.ReadChar(0, 162));
      db.Flush();
    }
    THeaderReader db(path, "Example", jxdb::OPEN_WRITE, 4096);
    std::printf("reopened (newly created: %s); read %d, %d, '%c'\n",
                db.IsNewlyCreated() ? "yes" : "no", db.ReadInt32(0, 156), db.ReadInt16(0, 160),
                db.ReadChar(0, 162));
    db.Print();
  } catch (const jxdb::TException& e) {
    std::fprintf(stderr, "error %u: %s\n", e.GetMessageId(), e.what());
    return 1;
  }
  return 0;
}
