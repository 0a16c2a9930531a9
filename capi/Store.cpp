// <jxdb/c.h>: the library calls, open and close, and the record store.
#include <cstring>
#include <limits>

#include "jxdb/capi/Boundary.h"
#include "jxdb/database/RecordMaker.h"

using namespace jxdb;
using namespace jxdb::capi;

namespace {

// Copies name (at most 31 bytes, NUL-terminated) into a field of 32.
void CopyName(char (&field)[32], const std::string& name) {
  // Zeroing all 32 bytes first supplies the terminator and gives the bytes after a short name a
  // fixed value.
  std::memset(field, 0, sizeof field);
  // At most 31 bytes are copied: a 40-byte name is cut to 31 and byte 31 stays 0; a 5-byte name
  // leaves 27 zeros behind it.
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

// The frame shared by jxdb_open and jxdb_tree_open. The functor given fills a fresh handle inside
// Call, so an exception it raises becomes the returned status.
template <class TOpen>
int OpenHandle(jxdb_db** db, TOpen open) {
  return Call([&] {
    // This has to come before the handle is set to null, which already writes through db.
    RequirePointer(db, "the handle's address");
    *db = nullptr;
    // The handle stays owned here until open has succeeded. If open throws, the half-made handle
    // is destroyed and the caller keeps the null written above.
    auto handle = std::make_unique<jxdb_db>();
    open(*handle);
    *db = handle.release();
  });
}

// The image of a record: the header, fixed_size bytes of fixed part, then chain (a
// variable-data chain with its stop marker), or an empty chain.
std::unique_ptr<TRecordMaker> MakeImage(short type, const void* fixed, uint32_t fixedSize,
                                        const char* chain, size_t chainSize) {
  // The base size passed on below is an unsigned short that includes the header. With 28 header
  // bytes, 65507 gives 65535, while 65508 would wrap to 0. Subtracting on the limit's side also
  // keeps a fixedSize near 4 GiB from wrapping the test itself.
  if (fixedSize > std::numeric_limits<uint16_t>::max() - ITEM_HEADER_SIZE)
    Refuse("a fixed part of " + std::to_string(fixedSize) + " bytes (at most 65507)");
  if (fixed == nullptr && fixedSize != 0) Refuse("the fixed part is null");
  auto maker = std::make_unique<TRecordMaker>(
      type, static_cast<unsigned short>(ITEM_HEADER_SIZE + fixedSize), nullptr);
  // A fixed part of 0 bytes may come with a null pointer, which memcpy must not be given even for
  // a length of 0.
  if (fixedSize != 0)
    std::memcpy(static_cast<char*>(maker->GetRecordPtr()) + ITEM_HEADER_SIZE, fixed, fixedSize);
  // A new record needs a stop marker of its own. A chain taken from a stored record already ends
  // with one, so it is appended as it stands.
  if (chainSize == 0)
    maker->AppendVarStop();
  else
    maker->AppendData(chain, static_cast<unsigned>(chainSize));
  return maker;
}

// MSG_BAD_ARGUMENT for the tree's own types on a tree handle: their records carry links that
// only the tree calls keep.
void RequireHostType(const jxdb_db* db, short type) {
  // Tree is null on a handle of jxdb_open, so the first test also guards the two calls through it.
  if (db->Tree != nullptr && (type == db->Tree->GetHierarchy() || type == db->Tree->GetItemType()))
    Refuse("the folder tree's own types are written through the jxdb_tree_* calls");
}

}  // namespace

extern "C" {

const char* JXDB_CALL jxdb_version(void) { return JXDB_VERSION; }

const char* JXDB_CALL jxdb_errmsg(void) { return CurrentMessage(); }

// JXDB_OK and JXDB_E_UNEXPECTED are no ids of TException, so both are answered here before the
// library's message lookup.
const char* JXDB_CALL jxdb_status_text(int status) {
  if (status == JXDB_OK) return "no error";
  if (status == JXDB_E_UNEXPECTED) return "unexpected failure inside the library";
  return GetMessageText(static_cast<unsigned>(status));
}

// The block has to be freed by the library's own C runtime: on Windows the host may be linked with
// another one, whose free cannot take it.
void JXDB_CALL jxdb_free(void* block) { std::free(block); }

int JXDB_CALL jxdb_open(const char* file, const char* name, int mode, uint32_t grow_size,
                        jxdb_db** db) {
  return OpenHandle(db, [&](jxdb_db& handle) {
    handle.Database =
        std::make_unique<TDatabase>(FileNameOf(file), name == nullptr ? "" : name, mode, grow_size);
  });
}

int JXDB_CALL jxdb_tree_open(const char* file, const char* name, int mode, uint32_t grow_size,
                             jxdb_db** db) {
  return OpenHandle(db, [&](jxdb_db& handle) {
    // The grow step 0 is replaced by the tree's default here, whereas jxdb_open hands 0 on to the
    // database as given.
    auto tree = std::make_unique<TFolderTree>(
        FileNameOf(file), name == nullptr ? TFolderTree::DEFAULT_DATABASE_NAME : name, mode,
        grow_size == 0 ? TFolderTree::DEFAULT_GROW_STEP : grow_size);
    // Tree is a plain second pointer to the object Database owns, and is valid as long as that is.
    // It must be taken before the move below, which leaves tree null.
    handle.Tree = tree.get();
    handle.Database = std::move(tree);
  });
}

int JXDB_CALL jxdb_close(jxdb_db* db) {
  return Call([&] {
    // The null test is made here instead of through OpenDatabase, which refuses a closed handle:
    // closing twice has to succeed.
    if (db == nullptr) Refuse("the handle is null");
    db->Database->Close();
  });
}

// This does not go through Call and returns no status, so a commit that fails here goes
// unreported. A host that needs to know calls jxdb_commit or jxdb_close first.
void JXDB_CALL jxdb_release(jxdb_db* db) {
  // The destructor never raises: a journaled commit that fails there leaves the last one.
  delete db;
}

int JXDB_CALL jxdb_commit(jxdb_db* db) {
  return Call([&] { OpenDatabase(db).Flush(); });
}

int JXDB_CALL jxdb_rollback(jxdb_db* db) {
  return Call([&] { OpenDatabase(db).Rollback(); });
}

int JXDB_CALL jxdb_refresh(jxdb_db* db, int* changed) {
  return Call([&] {
    const bool moved = OpenDatabase(db).Refresh();
    if (changed) *changed = moved ? 1 : 0;
  });
}

int JXDB_CALL jxdb_get_info(jxdb_db* db, jxdb_info* info) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(info, "info");
    // The answer is built in a local and copied out at the end, so a call that throws halfway
    // leaves the caller's struct as it was.
    jxdb_info out{};
    // Both hole figures come from one count and so describe the same state.
    const TDatabase::TFreeSpace free = database.CountFreeSpace();
    out.free_bytes = free.Bytes;
    out.free_holes = free.Holes;
    out.file_size = database.GetFileSize();
    out.read_only = database.ReadOnly() ? 1 : 0;
    out.journaled = database.IsJournaled() ? 1 : 0;
    out.closed_cleanly = database.WasClosedCleanly() ? 1 : 0;
    out.newly_created = database.IsNewlyCreated() ? 1 : 0;
    out.is_tree = db->Tree != nullptr ? 1 : 0;
    out.type_count = static_cast<int32_t>(database.GetTypes().size());
    CopyName(out.name, database.GetDatabaseName());
    *info = out;
  });
}

int JXDB_CALL jxdb_read_name(const char* file, char name[32]) {
  return Call([&] {
    RequirePointer(name, "name");
    const std::string stored = TDatabase::ReadName(FileNameOf(file));
    // The parameter name is really a char pointer in spite of its [32], so CopyName, which takes
    // an array by reference, cannot fill it. The local array is filled instead and all 32 bytes
    // are copied, whatever the name's length.
    char out[32];
    CopyName(out, stored);
    std::memcpy(name, out, sizeof out);
  });
}

int JXDB_CALL jxdb_register_type(jxdb_db* db, const char* name, uint16_t flags, int16_t* type) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    RequirePointer(name, "the type name");
    RequirePointer(type, "type");
    const short index = database.RegisterType(std::string_view(name), flags);
    // A negative index is the library's answer for a name that does not fit. It becomes a refusal
    // here, and *type is left alone.
    if (index < 0)
      Refuse(std::string("the type name '") + name + "' does not fit (at most 21 bytes)");
    *type = index;
  });
}

int JXDB_CALL jxdb_find_type(jxdb_db* db, const char* name, int16_t* type) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(name, "the type name");
    RequirePointer(type, "type");
    *type = database.FindType(name);
  });
}

int JXDB_CALL jxdb_list_types(jxdb_db* db, jxdb_type_info** types, size_t* count) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(types, "types");
    RequirePointer(count, "count");
    const std::vector<TDatabase::TTypeInfo> infos = database.GetTypes();
    // With no types registered the block stays null and nothing is allocated; null with a count of
    // 0 is a success.
    jxdb_type_info* block = nullptr;
    if (!infos.empty()) {
      // The names lie inside the entries, so a plain array is enough and no strings follow it.
      // From here on block is a bare pointer: a step added below that can throw would leak it.
      block = static_cast<jxdb_type_info*>(AllocateBlock(sizeof(jxdb_type_info) * infos.size()));
      for (size_t i = 0; i < infos.size(); ++i) {
        jxdb_type_info& out = block[i];
        // Clearing the entry zeroes name to its end, so the copy below, at most 23 bytes of 24,
        // stays terminated.
        out = jxdb_type_info{};
        out.count = infos[i].Count;
        out.first = infos[i].First;
        out.type = infos[i].Type;
        out.flags = infos[i].Flags;
        std::memcpy(out.name, infos[i].Name.data(),
                    std::min(infos[i].Name.size(), sizeof out.name - 1));
      }
    }
    *types = block;
    *count = infos.size();
  });
}

int JXDB_CALL jxdb_add_record(jxdb_db* db, int16_t type, const void* fixed, uint32_t fixed_size,
                              uint32_t* offset) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    RequirePointer(offset, "offset");
    RequireType(database, type);
    RequireHostType(db, type);
    // No chain is passed, so the image ends in a bare stop marker. A fixed part that is refused
    // throws here, before the database is changed. The maker owns the image and must outlive
    // AddRecord.
    const auto maker = MakeImage(type, fixed, fixed_size, nullptr, 0);
    *offset = database.AddRecord(static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
  });
}

int JXDB_CALL jxdb_update_record(jxdb_db* db, uint32_t* offset, const void* fixed,
                                 uint32_t fixed_size) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    RequirePointer(offset, "offset");
    const short type = RequireRecord(database, *offset);
    RequireHostType(db, type);
    // The copy supplies the old variable data: the bytes below its BaseSize are replaced, those
    // from there on are carried over.
    const THeapPtr<TBaseRecord> stored = database.CopyRecord(*offset);
    const unsigned base = stored->BaseSize;
    const unsigned real = stored->RealSize;
    // BaseSize comes from the file and is used as an offset and in a subtraction. With a RealSize
    // of 100 and a BaseSize of 120, real - base would wrap to nearly 4 GiB.
    if (base < ITEM_HEADER_SIZE || base > real)
      ThrowDamaged(*offset, "BaseSize outside the record");
    // Example: with a base of 40 and a real size of 100, the 60 bytes from 40 on are kept. A new
    // fixed part of 20 bytes puts them at 28 + 20 = 48.
    const auto maker = MakeImage(type, fixed, fixed_size,
                                 reinterpret_cast<const char*>(stored.get()) + base, real - base);
    // The update works on a local, so the caller's offset still names the old record when
    // UpdateRecord throws.
    unsigned moved = *offset;
    database.UpdateRecord(&moved, static_cast<const TBaseRecord*>(maker->GetRecordPtr()));
    *offset = moved;
  });
}

int JXDB_CALL jxdb_erase_record(jxdb_db* db, uint32_t offset) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    // Called for its check alone; the type it returns is not needed.
    RequireRecord(database, offset);
    database.EraseRecord(offset);
  });
}

int JXDB_CALL jxdb_record_info_get(jxdb_db* db, uint32_t offset, jxdb_record_info* info) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(info, "info");
    const short type = RequireRecord(database, offset);
    // This points into the view, so it must not be kept past a call that can change or grow the
    // file. Here only reads follow.
    const TBaseRecord* record = database.GetRecordPtr(offset);
    jxdb_record_info out{};
    out.real_size = record->RealSize;
    out.allocated_size = record->AllocatedSize;
    const unsigned base = record->BaseSize;
    // A stored BaseSize below the header size gives 0 instead of wrapping; 40 gives 12.
    out.fixed_size = base > ITEM_HEADER_SIZE ? base - ITEM_HEADER_SIZE : 0;
    out.type = type;
    out.checksum_ok = database.IsChecksumOk(offset) ? 1 : 0;
    *info = out;
  });
}

int JXDB_CALL jxdb_record_copy(jxdb_db* db, uint32_t offset, void** image, size_t* size) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(image, "image");
    RequirePointer(size, "size");
    RequireRecord(database, offset);
    const THeapPtr<TBaseRecord> copy = database.CopyRecord(offset);
    const size_t length = copy->RealSize;
    // The copy belongs to its THeapPtr and goes with it. The caller needs a block that jxdb_free
    // can release, hence the second copy.
    void* block = AllocateBlock(length);
    std::memcpy(block, copy.get(), length);
    *image = block;
    *size = length;
  });
}

int JXDB_CALL jxdb_read(jxdb_db* db, uint32_t offset, void* buffer, size_t size) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(buffer, "buffer");
    const uint64_t mapped = database.GetMappedSize();
    // Comparing with mapped - offset avoids a sum that could wrap, and the first test keeps the
    // difference from going below 0. With 4096 bytes mapped, 96 bytes at 4000 pass and 97 are
    // refused; 0 bytes at 4096 pass.
    if (offset > mapped || size > mapped - offset)
      Refuse(std::to_string(size) + " bytes at offset " + std::to_string(offset) +
             " pass the end of the file (" + std::to_string(mapped) + " bytes)");
    if (size != 0) std::memcpy(buffer, database.GetViewStart() + offset, size);
  });
}

int JXDB_CALL jxdb_get_var(jxdb_db* db, uint32_t offset, int16_t tag, void** data, size_t* size,
                           int* found) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(data, "data");
    RequirePointer(size, "size");
    RequirePointer(found, "found");
    if (tag == 0) Refuse("tag 0 is the stop marker");
    RequireRecord(database, offset);
    unsigned length = 0;
    const void* stored = database.GetVarData(offset, tag, &length);
    void* block = nullptr;
    // A missing entry and an empty one both give null and size 0, and only *found tells them
    // apart.
    if (stored != nullptr && length != 0) {
      block = AllocateBlock(length);
      std::memcpy(block, stored, length);
    }
    *data = block;
    *size = stored != nullptr ? length : 0;
    *found = stored != nullptr ? 1 : 0;
  });
}

int JXDB_CALL jxdb_set_var(jxdb_db* db, uint32_t* offset, int16_t tag, const void* data,
                           size_t size) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    RequirePointer(offset, "offset");
    if (tag == 0) Refuse("tag 0 is the stop marker");
    if (data == nullptr && size != 0) Refuse("the data is null");
    // The size is narrowed to 32 bits below, where 4 GiB + 1 would turn into 1.
    if (size > std::numeric_limits<uint32_t>::max()) Refuse("more than 4 GiB - 1 bytes of data");
    const short type = RequireRecord(database, *offset);
    RequireHostType(db, type);
    unsigned moved = *offset;
    database.UpdateVarData(&moved, tag, data, static_cast<unsigned>(size));
    *offset = moved;
  });
}

}  // extern "C"

// --- Enumeration ----------------------------------------------------------------------------

struct jxdb_finder {
  // Kept so that jxdb_finder_next can check that the database is still open.
  jxdb_db* Handle;
  TDatabase::TFinder Finder;
  // Tells the first jxdb_finder_next, which calls GetFirst, from the later ones, which call
  // GetNext.
  bool Started = false;
};

namespace {

struct TRecordVisit {
  jxdb_record_fn Visit;
  void* User;
};

// Adapts the library's callback to the C one: user carries the TRecordVisit, whose own User goes
// on to the host, and any non-zero result means stop.
bool VisitRecord(unsigned offset, const TDatabase*, void* user) {
  const TRecordVisit& visit = *static_cast<TRecordVisit*>(user);
  return visit.Visit(offset, visit.User) != 0;
}

}  // namespace

extern "C" {

int JXDB_CALL jxdb_for_each_record(jxdb_db* db, int16_t type, jxdb_record_fn visit, void* user,
                                   uint32_t* stopped_at) {
  return Call([&] {
    TDatabase& database = OpenDatabase(db);
    RequirePointer(reinterpret_cast<const void*>(visit), "the callback");
    RequireType(database, type);
    // The context may live on the stack because the callbacks run before ForEachRecord returns.
    TRecordVisit context{visit, user};
    const unsigned stopped = database.ForEachRecord(type, VisitRecord, &context);
    if (stopped_at != nullptr) *stopped_at = stopped;
  });
}

int JXDB_CALL jxdb_finder_open(jxdb_db* db, int16_t type, jxdb_finder** finder) {
  return Call([&] {
    const TDatabase& database = OpenDatabase(db);
    RequirePointer(finder, "the finder's address");
    *finder = nullptr;
    RequireType(database, type);
    *finder = new jxdb_finder{db, TDatabase::TFinder(database, type)};
  });
}

int JXDB_CALL jxdb_finder_next(jxdb_finder* finder, uint32_t* offset) {
  return Call([&] {
    RequirePointer(finder, "the finder");
    RequirePointer(offset, "offset");
    // The result is dropped: the call is made to refuse a closed handle before the finder reads
    // from its database.
    OpenDatabase(finder->Handle);
    if (!finder->Started) {
      finder->Started = true;
      *offset = finder->Finder.GetFirst();
    } else {
      *offset = finder->Finder.GetNext();
    }
  });
}

void JXDB_CALL jxdb_finder_free(jxdb_finder* finder) { delete finder; }

}  // extern "C"
