// jxdb_durable_bench: durable commits. jxdb journaled (OPEN_JOURNALED, a commit = Flush) against
// LMDB with its default durable commits and SQLite in WAL mode with synchronous=NORMAL and FULL,
// on W1 (N inserts of a 100-byte value) and W4 (N updates to 200 bytes, then N back to 100),
// with a commit every B operations and at the end. Prints one line per engine, batch and
// workload: operations, seconds, ns per operation, commits per second.
//
//   jxdb_durable_bench [--count N] [--batches 1,100,10000] [--dir DIRECTORY]
//                      [--engines jxdb,lmdb,sqlite-normal,sqlite-full]
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "jxdb/jxdb.h"

namespace {

// Both sizes must lie between 8, for the index that ValueOf copies in, and GROWN, the length of
// its buffer; a longer value needs a larger GROWN.
constexpr unsigned VALUE = 100;
constexpr unsigned GROWN = 200;
// Put stores the value under this tag and Update names it again to find the value within the
// record.
constexpr short TAG = 2;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "jxdb_durable_bench: %s\n", what.c_str());
  std::exit(1);
}

// Record i's value, size bytes, with i in its first 8 bytes.
const char* ValueOf(uint64_t i, unsigned size) {
  // One buffer serves every call, so a returned pointer holds its value only until the next call,
  // and an engine must be done with the bytes when Put or Update returns.
  static char buffer[GROWN];
  // The letters depend on i modulo 26: for i = 27 byte 8 is 'a' + 35 % 26 = 'j', the same as for i
  // = 1. The index copied over the first 8 bytes keeps such values distinct.
  for (unsigned b = 0; b < size; ++b) buffer[b] = static_cast<char>('a' + (i + b) % 26);
  std::memcpy(buffer, &i, sizeof i);
  return buffer;
}

// One engine: Put(i, value) inserts, Update(i, value) replaces, Commit makes it durable.
struct TEngine {
  virtual ~TEngine() = default;
  virtual void Put(uint64_t i, const char* value, unsigned size) = 0;
  virtual void Update(uint64_t i, const char* value, unsigned size) = 0;
  // Must leave the engine ready for the next Put or Update, since Measure calls nothing in
  // between; the transactional engines therefore begin a new transaction here.
  virtual void Commit() = 0;
};

class TJxdb final : public TEngine {
 public:
  // The offsets get their full length up front: Put assigns by index, so i must stay below count,
  // and the vector never grows within the measured time.
  TJxdb(const std::string& directory, uint64_t count)
      : m_Db(jxdb::TFileName((directory + "/durable.jxdb").c_str()), "bench",
             jxdb::OPEN_WRITE | jxdb::OPEN_JOURNALED, 1 << 20),
        m_Offsets(count) {
    m_Type = m_Db.RegisterType("value", 0);
  }
  void Put(uint64_t i, const char* value, unsigned size) override {
    jxdb::TRecordMaker maker(m_Type, jxdb::ITEM_HEADER_SIZE, nullptr);
    maker.AppendVarData(TAG, value, size);
    maker.AppendVarStop();
    m_Offsets[i] = m_Db.AddRecord(static_cast<const jxdb::TBaseRecord*>(maker.GetRecordPtr()));
  }
  void Update(uint64_t i, const char* value, unsigned size) override {
    // The element's own address is passed, so whatever offset the call leaves there is the one
    // that the next update of i starts from.
    m_Db.UpdateVarData(&m_Offsets[i], TAG, value, size);
  }
  void Commit() override { m_Db.Flush(); }

 private:
  jxdb::TDatabase m_Db;
  short m_Type = 0;
  std::vector<unsigned> m_Offsets;
};

void LmdbCheck(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// LMDB's defaults: every commit synced (no MDB_NOSYNC, no MDB_WRITEMAP).
class TLmdb final : public TEngine {
 public:
  // Leaves a write transaction open, as Store needs one. The database handle is opened in that
  // first transaction and stays usable in later ones once it has been committed.
  TLmdb(const std::string& directory, uint64_t count) {
    LmdbCheck(mdb_env_create(&m_Env), "env_create");
    // The map size is the upper bound of the database, and a put beyond it fails. It is 64 MiB
    // plus 1 KiB per record: for 100000 records 67108864 + 102400000 = 169508864 bytes.
    LmdbCheck(mdb_env_set_mapsize(m_Env, (64u << 20) + count * 1024), "set_mapsize");
    LmdbCheck(mdb_env_open(m_Env, directory.c_str(), 0, 0644), "env_open");
    Begin();
    LmdbCheck(mdb_dbi_open(m_Txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &m_Dbi), "dbi_open");
  }
  ~TLmdb() override {
    // Commit always begins a successor, so a transaction without changes is still open after the
    // last one; it has to end before the environment is closed.
    if (m_Txn) mdb_txn_abort(m_Txn);
    mdb_env_close(m_Env);
  }
  void Put(uint64_t i, const char* value, unsigned size) override { Store(i, value, size); }
  void Update(uint64_t i, const char* value, unsigned size) override { Store(i, value, size); }
  void Commit() override {
    // A commit frees the transaction handle, so m_Txn must be replaced before the next Store.
    LmdbCheck(mdb_txn_commit(m_Txn), "commit");
    Begin();
  }

 private:
  void Begin() { LmdbCheck(mdb_txn_begin(m_Env, nullptr, 0, &m_Txn), "txn_begin"); }
  void Store(uint64_t i, const char* value, unsigned size) {
    // MDB_INTEGERKEY wants all keys in one native integer size, here 32 bits; indexes stay
    // distinct below 2^32.
    uint32_t key = static_cast<uint32_t>(i);
    MDB_val k{sizeof key, &key};
    MDB_val v{size, const_cast<char*>(value)};
    // Without flags a put inserts a missing key and overwrites an existing one, which is why Put
    // and Update can share this method.
    LmdbCheck(mdb_put(m_Txn, m_Dbi, &k, &v, 0), "put");
  }
  MDB_env* m_Env = nullptr;
  MDB_txn* m_Txn = nullptr;
  MDB_dbi m_Dbi = 0;
};

// SQLite in WAL mode, synchronous NORMAL or FULL; a commit ends the open transaction.
class TSqlite final : public TEngine {
 public:
  // The order matters: SQLite cannot switch to WAL inside a transaction, and the statements
  // compile only once their table exists. BEGIN comes last, so that the first Commit has a
  // transaction to end.
  TSqlite(const std::string& directory, bool full) {
    if (sqlite3_open((directory + "/durable.sqlite").c_str(), &m_Db) != SQLITE_OK)
      Fail("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    // The numbered parameters give both statements the key as 1 and the value as 2, although
    // UPDATE mentions the value first, so Run can bind either alike.
    Prepare("INSERT INTO t(k, v) VALUES(?1, ?2)", &m_Insert);
    Prepare("UPDATE t SET v = ?2 WHERE k = ?1", &m_Update);
    Exec("BEGIN");
  }
  ~TSqlite() override {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // some.
    sqlite3_finalize(m_Insert);
    sqlite3_finalize(m_Update);
    sqlite3_close(m_Db);
  }
  void Put(uint64_t i, const char* value, unsigned size) override { Run(m_Insert, i, value, size); }
  void Update(uint64_t i, const char* value, unsigned size) override {
    Run(m_Update, i, value, size);
  }
  void Commit() override {
    Exec("COMMIT");
    Exec("BEGIN");
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(m_Db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(std::string("sqlite ") + sql + ": " + sqlite3_errmsg(m_Db));
  }
  void Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(m_Db, sql, -1, statement, nullptr) != SQLITE_OK) Fail("sqlite prepare");
  }
  void Run(sqlite3_stmt* statement, uint64_t i, const char* value, unsigned size) {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they must stay unchanged
    // until the step below has finished.
    sqlite3_bind_blob(statement, 2, value, static_cast<int>(size), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE)
      Fail(std::string("sqlite step: ") + sqlite3_errmsg(m_Db));
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(statement);
  }
  sqlite3* m_Db = nullptr;
  sqlite3_stmt* m_Insert = nullptr;
  sqlite3_stmt* m_Update = nullptr;
};

// Expects an existing, empty directory: LMDB does not create it, and CREATE TABLE fails if the
// table is already there.
std::unique_ptr<TEngine> Make(const std::string& name, const std::string& directory,
                              uint64_t count) {
  if (name == "jxdb") return std::make_unique<TJxdb>(directory, count);
  if (name == "lmdb") return std::make_unique<TLmdb>(directory, count);
  if (name == "sqlite-normal") return std::make_unique<TSqlite>(directory, false);
  if (name == "sqlite-full") return std::make_unique<TSqlite>(directory, true);
  Fail("unknown engine " + name);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // Empty parts are dropped: "1,,100," gives "1" and "100", and an empty text gives no parts.
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Runs ops operations of body with a commit every batch of them and one at the end; prints the
// line of the workload.
void Measure(const char* engine, uint64_t batch, const char* workload, uint64_t ops, TEngine& db,
             const std::function<void(uint64_t)>& body) {
  // With 25 operations and a batch of 10, commits follow operations 10 and 20, and the one after
  // the loop covers the last 5, three in all. With 20 operations the loop's two suffice. The batch
  // must not be 0, which main checks.
  uint64_t commits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < ops; ++k) {
    body(k);
    if ((k + 1) % batch == 0) {
      db.Commit();
      ++commits;
    }
  }
  if (ops % batch != 0) {
    db.Commit();
    ++commits;
  }
  // Read after the last commit, so the time includes making all the operations durable, but not
  // opening or closing the engine.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%-14s batch %-6llu %-3s ops %-8llu commits %-7llu %9.3f s %10.0f ns/op %10.1f "
      "commits/s\n",
      engine, static_cast<unsigned long long>(batch), workload,
      static_cast<unsigned long long>(ops), static_cast<unsigned long long>(commits), seconds,
      seconds * 1e9 / static_cast<double>(ops), static_cast<double>(commits) / seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 100000;
  std::string batches = "1,100,10000";
  std::string engines = "jxdb,lmdb,sqlite-normal,sqlite-full";
  std::string root = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--count")
      count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--batches")
      batches = argv[i + 1];
    else if (option == "--engines")
      engines = argv[i + 1];
    else if (option == "--dir")
      root = argv[i + 1];
    else
      Fail("unknown option " + option);
  }
  for (const std::string& batchText : Split(batches)) {
    // Text that does not start with a number also parses as 0 and is rejected by the next check.
    const uint64_t batch = std::strtoull(batchText.c_str(), nullptr, 10);
    if (batch == 0) Fail("a batch of 0");
    for (const std::string& engine : Split(engines)) {
      // The process id keeps runs going on at the same time under one root apart.
      const std::string directory = root + "/jxdb-durable-" + std::to_string(getpid());
      std::filesystem::remove_all(directory);
      std::filesystem::create_directories(directory);
      {
        // The engine lives in a block of its own, so that its files are closed before the
        // directory is removed.
        std::unique_ptr<TEngine> db = Make(engine, directory, count);
        Measure(engine.c_str(), batch, "W1", count, *db,
                [&](uint64_t k) { db->Put(k, ValueOf(k, VALUE), VALUE); });
        // Runs on the same engine as W1, since it updates the records stored there. With a count
        // of 100000, k = 3 grows record 3 to 200 bytes and k = 100003 brings it back to 100.
        Measure(engine.c_str(), batch, "W4", 2 * count, *db, [&](uint64_t k) {
          const uint64_t i = k % count;
          if (k < count)
            db->Update(i, ValueOf(i, GROWN), GROWN);
          else
            db->Update(i, ValueOf(i, VALUE), VALUE);
        });
      }
      std::filesystem::remove_all(directory);
    }
  }
  return 0;
}
