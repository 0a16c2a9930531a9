// jxdb_durable_bench: durable commits. jxdb journaled (OPEN_JOURNALED, a commit = Flush) against
// LMDB with its default durable commits and SQLite in WAL mode with synchronous=NORMAL and FULL,
// on W1 (N inserts of a 100-byte value) and W4 (N updates to 200 bytes, then N back to 100),
// with a commit every B operations and at the end. Every engine runs in a process of its own,
// the order of the engines turned at every repetition; the values are made before the clock
// starts, and W4's time includes closing the engine (its last checkpoint). Prints one line per
// run: operations, seconds, ns per operation, commits per second, and per commit the minor page
// faults, the syncs the process asked for (of any file: jxdb's log and file, LMDB's, SQLite's
// WAL and database) and the bytes the disk under --dir took while it ran (from every process:
// run on a quiet disk); then, per batch and
// workload, the median over the repetitions of jxdb's time over each peer's, with its range.
//
// With --readers, each run is made once per count of reader processes: every reader opens the
// engine's file read-only and loops, each pass one read of a consistent state (jxdb: Refresh of
// its snapshot; LMDB: mdb_txn_renew, mdb_txn_reset; SQLite: BEGIN, SELECT, COMMIT) that walks the
// first SAMPLE records reading every value. The readers start before the clock and stop after
// it; the run's line then also gives the passes and records they read while it ran, and the
// largest length the engine's side file reached (jxdb's log, SQLite's WAL), taken after every
// commit outside the time. The summary adds each engine's time with readers over its time
// without, in the same repetition.
//
//   jxdb_durable_bench [--count N[,N...]] [--batches 1,100,10000] [--dir DIRECTORY] [--repeat R]
//                      [--engines jxdb,lmdb,sqlite-normal,sqlite-full] [--readers 0,1,4]
// --count takes one N for every batch or one per batch, in the order of --batches.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ChildRuns.h"
#include "SyncCount.h"
#include "jxdb/jxdb.h"

namespace {

using jxdb::bench::Spread;

constexpr unsigned VALUE = 100;
constexpr unsigned GROWN = 200;
constexpr short TAG = 2;
// The records a reader's pass walks, and the most reader processes a run may have.
constexpr unsigned SAMPLE = 100;
constexpr unsigned MAX_READERS = 16;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "jxdb_durable_bench: %s\n", what.c_str());
  std::exit(1);
}

// Every record's values, made before the clock starts: record i's value of size bytes holds i in
// its first 8 bytes.
class TValues {
 public:
  explicit TValues(uint64_t count) : m_Small(Make(count, VALUE)), m_Grown(Make(count, GROWN)) {}
  const char* Of(uint64_t i, unsigned size) const {
    return size == VALUE ? &m_Small[i * VALUE] : &m_Grown[i * GROWN];
  }

 private:
  static std::vector<char> Make(uint64_t count, unsigned size) {
    std::vector<char> bytes(count * size);
    for (uint64_t i = 0; i < count; ++i) {
      char* value = &bytes[i * size];
      for (unsigned b = 0; b < size; ++b) value[b] = static_cast<char>('a' + (i + b) % 26);
      std::memcpy(value, &i, sizeof i);
    }
    return bytes;
  }
  std::vector<char> m_Small;
  std::vector<char> m_Grown;
};

// One engine: Put(i, value) inserts, Update(i, value) replaces, Commit makes it durable.
struct TEngine {
  virtual ~TEngine() = default;
  virtual void Put(uint64_t i, const char* value, unsigned size) = 0;
  virtual void Update(uint64_t i, const char* value, unsigned size) = 0;
  virtual void Commit() = 0;
  // Closes the engine, its last checkpoint included; nothing may follow.
  virtual void Close() = 0;
};

// The file beside the engine's that grows with commits (jxdb's log, SQLite's WAL), empty for
// none.
std::string SideFile(const std::string& engine, const std::string& directory) {
  if (engine == "jxdb") return directory + "/durable.jxdb-log";
  if (engine.rfind("sqlite", 0) == 0) return directory + "/durable.sqlite-wal";
  return "";
}

class TJxdb final : public TEngine {
 public:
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
    m_Db.UpdateVarData(&m_Offsets[i], TAG, value, size);
  }
  void Commit() override { m_Db.Flush(); }
  void Close() override { m_Db.Close(); }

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
  TLmdb(const std::string& directory, uint64_t count) {
    LmdbCheck(mdb_env_create(&m_Env), "env_create");
    LmdbCheck(mdb_env_set_mapsize(m_Env, (64u << 20) + count * 1024), "set_mapsize");
    LmdbCheck(mdb_env_open(m_Env, directory.c_str(), 0, 0644), "env_open");
    Begin();
    LmdbCheck(mdb_dbi_open(m_Txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &m_Dbi), "dbi_open");
  }
  ~TLmdb() override { Close(); }
  void Close() override {
    if (m_Txn) mdb_txn_abort(m_Txn);
    if (m_Env) mdb_env_close(m_Env);
    m_Txn = nullptr;
    m_Env = nullptr;
  }
  void Put(uint64_t i, const char* value, unsigned size) override { Store(i, value, size); }
  void Update(uint64_t i, const char* value, unsigned size) override { Store(i, value, size); }
  void Commit() override {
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
  TSqlite(const std::string& directory, bool full) {
    if (sqlite3_open((directory + "/durable.sqlite").c_str(), &m_Db) != SQLITE_OK)
      Fail("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    Prepare("INSERT INTO t(k, v) VALUES(?1, ?2)", &m_Insert);
    Prepare("UPDATE t SET v = ?2 WHERE k = ?1", &m_Update);
    Exec("BEGIN");
  }
  ~TSqlite() override { Close(); }
  // The open transaction holds nothing (the last commit began it); closing the last connection
  // checkpoints the write-ahead log into the database.
  void Close() override {
    if (!m_Db) return;
    Exec("COMMIT");
    sqlite3_finalize(m_Insert);
    sqlite3_finalize(m_Update);
    sqlite3_close(m_Db);
    m_Db = nullptr;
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

// What a reader reads in one pass: the values it walked, every byte of each summed, so that
// the compiler keeps the reads.
uint64_t SumValue(const void* data, size_t length) {
  uint64_t sum = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

// A reader of an engine's file: Pass reads one consistent state of it, the first SAMPLE records
// with their values, and returns how many it read.
struct TReader {
  virtual ~TReader() = default;
  virtual unsigned Pass(uint64_t& digest) = 0;
};

// A read-only open of the journaled file: a snapshot, moved to the newest commit by every pass.
class TJxdbReader final : public TReader {
 public:
  explicit TJxdbReader(const std::string& directory)
      : m_Db(jxdb::TFileName((directory + "/durable.jxdb").c_str()), "bench", 0, 0) {
    m_Type = m_Db.RegisterType("value", 0);
  }
  unsigned Pass(uint64_t& digest) override {
    m_Db.Refresh();
    unsigned records = 0;
    jxdb::TDatabase::TFinder finder(m_Db, m_Type);
    for (unsigned o = finder.GetFirst(); o != 0 && records < SAMPLE; o = finder.GetNext()) {
      unsigned length = 0;
      digest += SumValue(m_Db.GetVarData(o, TAG, &length), length);
      ++records;
    }
    return records;
  }

 private:
  jxdb::TDatabase m_Db;
  short m_Type = 0;
};

// One read transaction kept and renewed for every pass, its cursor with it: LMDB's cheap way to
// move a reader on.
class TLmdbReader final : public TReader {
 public:
  TLmdbReader(const std::string& directory, uint64_t count) {
    LmdbCheck(mdb_env_create(&m_Env), "env_create");
    LmdbCheck(mdb_env_set_mapsize(m_Env, (64u << 20) + count * 1024), "set_mapsize");
    LmdbCheck(mdb_env_open(m_Env, directory.c_str(), MDB_RDONLY, 0644), "env_open");
    LmdbCheck(mdb_txn_begin(m_Env, nullptr, MDB_RDONLY, &m_Txn), "txn_begin");
    LmdbCheck(mdb_dbi_open(m_Txn, nullptr, MDB_INTEGERKEY, &m_Dbi), "dbi_open");
    LmdbCheck(mdb_cursor_open(m_Txn, m_Dbi, &m_Cursor), "cursor_open");
    mdb_txn_reset(m_Txn);
  }
  ~TLmdbReader() override {
    mdb_cursor_close(m_Cursor);
    mdb_txn_abort(m_Txn);
    mdb_env_close(m_Env);
  }
  unsigned Pass(uint64_t& digest) override {
    LmdbCheck(mdb_txn_renew(m_Txn), "txn_renew");
    LmdbCheck(mdb_cursor_renew(m_Txn, m_Cursor), "cursor_renew");
    unsigned records = 0;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(m_Cursor, &k, &v, MDB_FIRST);
         rc == MDB_SUCCESS && records < SAMPLE; rc = mdb_cursor_get(m_Cursor, &k, &v, MDB_NEXT)) {
      digest += SumValue(v.mv_data, v.mv_size);
      ++records;
    }
    mdb_txn_reset(m_Txn);
    return records;
  }

 private:
  MDB_env* m_Env = nullptr;
  MDB_txn* m_Txn = nullptr;
  MDB_cursor* m_Cursor = nullptr;
  MDB_dbi m_Dbi = 0;
};

// A connection of its own, a read transaction per pass.
class TSqliteReader final : public TReader {
 public:
  explicit TSqliteReader(const std::string& directory) {
    if (sqlite3_open_v2((directory + "/durable.sqlite").c_str(), &m_Db, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK)
      Fail("sqlite reader open");
    sqlite3_busy_timeout(m_Db, 10000);
    if (sqlite3_prepare_v2(m_Db, "SELECT v FROM t LIMIT 100", -1, &m_Select, nullptr) != SQLITE_OK)
      Fail(std::string("sqlite reader prepare: ") + sqlite3_errmsg(m_Db));
  }
  ~TSqliteReader() override {
    sqlite3_finalize(m_Select);
    sqlite3_close(m_Db);
  }
  unsigned Pass(uint64_t& digest) override {
    Exec("BEGIN");
    unsigned records = 0;
    int rc;
    while ((rc = sqlite3_step(m_Select)) == SQLITE_ROW) {
      digest += SumValue(sqlite3_column_blob(m_Select, 0),
                         static_cast<size_t>(sqlite3_column_bytes(m_Select, 0)));
      ++records;
    }
    if (rc != SQLITE_DONE) Fail(std::string("sqlite reader step: ") + sqlite3_errmsg(m_Db));
    sqlite3_reset(m_Select);
    Exec("COMMIT");
    return records;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(m_Db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(std::string("sqlite reader ") + sql + ": " + sqlite3_errmsg(m_Db));
  }
  sqlite3* m_Db = nullptr;
  sqlite3_stmt* m_Select = nullptr;
};

std::unique_ptr<TReader> MakeReader(const std::string& name, const std::string& directory,
                                    uint64_t count) {
  if (name == "jxdb") return std::make_unique<TJxdbReader>(directory);
  if (name == "lmdb") return std::make_unique<TLmdbReader>(directory, count);
  return std::make_unique<TSqliteReader>(directory);
}

// What the writer and its readers share (an anonymous shared mapping made before they fork):
// the writer lets the readers open once the file holds its first commit and stops them after
// the runs; each reader counts its passes and the records they read.
struct TReaderBoard {
  std::atomic<int> Go{0};
  std::atomic<int> Stop{0};
  std::atomic<int> Open{0};
  std::atomic<uint64_t> Passes[MAX_READERS];
  std::atomic<uint64_t> Records[MAX_READERS];
  uint64_t SumPasses() const {
    uint64_t sum = 0;
    for (const auto& p : Passes) sum += p.load(std::memory_order_relaxed);
    return sum;
  }
  uint64_t SumRecords() const {
    uint64_t sum = 0;
    for (const auto& r : Records) sum += r.load(std::memory_order_relaxed);
    return sum;
  }
};

// A reader process's life: wait for the first commit, open, pass until told to stop.
[[noreturn]] void ReaderMain(const std::string& engine, const std::string& directory,
                             uint64_t count, unsigned index, TReaderBoard& board) {
  while (board.Go.load() == 0) usleep(100);
  try {
    std::unique_ptr<TReader> reader = MakeReader(engine, directory, count);
    board.Open.fetch_add(1);
    uint64_t digest = 0;
    while (board.Stop.load(std::memory_order_relaxed) == 0) {
      const unsigned records = reader->Pass(digest);
      board.Passes[index].fetch_add(1, std::memory_order_relaxed);
      board.Records[index].fetch_add(records, std::memory_order_relaxed);
    }
    asm volatile("" : : "r"(digest));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jxdb_durable_bench: %s reader: %s\n", engine.c_str(), e.what());
    _exit(1);
  }
  _exit(0);
}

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

// The bytes written so far to the disk that holds directory, by every process (0 where the system
// does not say: no block device under it). Not the process's write_bytes in /proc/self/io: that
// counts a whole large folio of the page cache each time a byte of it is dirtied, where the disk
// gets only the blocks written (a 4 KiB record in a log grown ahead by one large write of zeros
// counts 2 MiB there).
uint64_t DiskBytesWritten(const std::string& directory) {
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) return 0;
  std::ifstream stats("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                      std::to_string(minor(info.st_dev)) + "/stat");
  uint64_t field[7] = {};
  for (uint64_t& value : field) stats >> value;
  return stats ? field[6] * 512 : 0;  // the sectors written, of 512 bytes whatever the disk's
}

uint64_t MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_minflt);
}

// One measured run, as a child prints it for its parent: "RUN engine batch workload ops commits
// seconds faults bytes readers passes records sidefile syncs".
struct TRun {
  std::string Engine, Workload;
  uint64_t Batch = 0, Ops = 0, Commits = 0, Faults = 0, Bytes = 0;
  uint64_t Readers = 0, Passes = 0, Records = 0, SideFile = 0, Syncs = 0;
  double Seconds = 0;
};

// The length of file, 0 when it is missing.
uint64_t FileLength(const std::string& file) {
  struct stat info;
  return !file.empty() && stat(file.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Where a child's run measures: its engine, its readers' board, the side file to watch.
struct TRunContext {
  const char* Engine;
  uint64_t Batch;
  unsigned Readers;
  const TReaderBoard* Board;
  std::string SideFile;
  std::string Directory;
};

// Runs ops operations of body with a commit every batch of them and one at the end (and, with
// close, closes the engine inside the time); prints the run's line. The side file's length is
// taken after every commit, and the time that takes is left out of the run's.
void Measure(const TRunContext& context, const char* workload, uint64_t ops, TEngine& db,
             bool close, const std::function<void(uint64_t)>& body) {
  const uint64_t batch = context.Batch;
  uint64_t commits = 0;
  uint64_t sideFile = FileLength(context.SideFile);
  std::chrono::steady_clock::duration watching{};
  auto commit = [&] {
    db.Commit();
    ++commits;
    if (context.SideFile.empty()) return;
    const auto before = std::chrono::steady_clock::now();
    sideFile = std::max(sideFile, FileLength(context.SideFile));
    watching += std::chrono::steady_clock::now() - before;
  };
  const uint64_t faults = MinorFaults();
  const uint64_t bytes = DiskBytesWritten(context.Directory);
  const uint64_t syncs = jxdb::bench::SyncsSoFar();
  const uint64_t passes = context.Board ? context.Board->SumPasses() : 0;
  const uint64_t records = context.Board ? context.Board->SumRecords() : 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < ops; ++k) {
    body(k);
    if ((k + 1) % batch == 0) commit();
  }
  if (ops % batch != 0) commit();
  if (close) db.Close();
  const auto stop = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(stop - start - watching).count();
  const uint64_t readerPasses = context.Board ? context.Board->SumPasses() - passes : 0;
  const uint64_t readerRecords = context.Board ? context.Board->SumRecords() - records : 0;
  std::printf("RUN %s %llu %s %llu %llu %.9f %llu %llu %u %llu %llu %llu %llu\n", context.Engine,
              static_cast<unsigned long long>(batch), workload,
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(commits),
              seconds, static_cast<unsigned long long>(MinorFaults() - faults),
              static_cast<unsigned long long>(DiskBytesWritten(context.Directory) - bytes),
              context.Readers, static_cast<unsigned long long>(readerPasses),
              static_cast<unsigned long long>(readerRecords),
              static_cast<unsigned long long>(sideFile),
              static_cast<unsigned long long>(jxdb::bench::SyncsSoFar() - syncs));
  std::fflush(stdout);
}

// One engine at one batch size, W1 then W4, in a child process with readers of its own; its
// lines go to out. The readers fork before the engine exists and open its file once it holds a
// first commit (an empty one); the clock starts once every reader has it open.
void RunChild(const std::string& engine, uint64_t batch, uint64_t count, unsigned readers,
              const std::string& root, const TValues& values) {
  const std::string directory = root + "/jxdb-durable-" + std::to_string(getpid());
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  void* shared = mmap(nullptr, sizeof(TReaderBoard), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("mmap");
  TReaderBoard* board = new (shared) TReaderBoard;
  std::vector<pid_t> children;
  std::fflush(stdout);
  for (unsigned r = 0; r < readers; ++r) {
    const pid_t child = fork();
    if (child < 0) Fail("fork");
    if (child == 0) ReaderMain(engine, directory, count, r, *board);
    children.push_back(child);
  }
  {
    std::unique_ptr<TEngine> db = Make(engine, directory, count);
    db->Commit();
    board->Go.store(1);
    while (board->Open.load() < static_cast<int>(readers)) usleep(100);
    const TRunContext context{
        engine.c_str(), batch, readers, readers ? board : nullptr, SideFile(engine, directory),
        directory};
    Measure(context, "W1", count, *db, false,
            [&](uint64_t k) { db->Put(k, values.Of(k, VALUE), VALUE); });
    Measure(context, "W4", 2 * count, *db, true, [&](uint64_t k) {
      const uint64_t i = k % count;
      db->Update(i, values.Of(i, k < count ? GROWN : VALUE), k < count ? GROWN : VALUE);
    });
  }
  board->Stop.store(1);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail(engine + ": a reader failed");
  }
  munmap(shared, sizeof(TReaderBoard));
  std::filesystem::remove_all(directory);
}

// The runs a child printed.
std::vector<TRun> RunInChild(const std::string& engine, uint64_t batch, uint64_t count,
                             unsigned readers, const std::string& root, const TValues& values) {
  std::string text;
  if (!jxdb::bench::RunForOutput([&] { RunChild(engine, batch, count, readers, root, values); },
                                 text))
    Fail(engine + " at batch " + std::to_string(batch) + " failed");
  std::vector<TRun> runs;
  std::istringstream lines(text);
  for (std::string tag; lines >> tag;) {
    TRun run;
    lines >> run.Engine >> run.Batch >> run.Workload >> run.Ops >> run.Commits >> run.Seconds >>
        run.Faults >> run.Bytes >> run.Readers >> run.Passes >> run.Records >> run.SideFile >>
        run.Syncs;
    runs.push_back(run);
  }
  return runs;
}

void PrintRun(const TRun& run) {
  const double commits = static_cast<double>(std::max<uint64_t>(run.Commits, 1));
  std::printf(
      "%-14s batch %-6llu %-3s readers %llu ops %-8llu commits %-7llu %9.3f s %10.0f ns/op "
      "%10.1f commits/s %10.1f faults/commit %5.2f syncs/commit %12.0f disk bytes/commit",
      run.Engine.c_str(), static_cast<unsigned long long>(run.Batch), run.Workload.c_str(),
      static_cast<unsigned long long>(run.Readers), static_cast<unsigned long long>(run.Ops),
      static_cast<unsigned long long>(run.Commits), run.Seconds,
      run.Seconds * 1e9 / static_cast<double>(run.Ops),
      static_cast<double>(run.Commits) / run.Seconds, static_cast<double>(run.Faults) / commits,
      static_cast<double>(run.Syncs) / commits, static_cast<double>(run.Bytes) / commits);
  if (run.Readers > 0)
    std::printf(" %10.0f reader passes/s %12.0f records/s", run.Passes / run.Seconds,
                run.Records / run.Seconds);
  if (run.SideFile > 0)
    std::printf(" side file %llu", static_cast<unsigned long long>(run.SideFile));
  std::printf("\n");
  std::fflush(stdout);
}

// a[r] / b[r] for every repetition r both have.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) ratios.push_back(a[r] / b[r]);
  return ratios;
}

}  // namespace
int main(int argc, char** argv) {
  std::string counts = "100000";
  std::string batches = "1,100,10000";
  std::string engineList = "jxdb,lmdb,sqlite-normal,sqlite-full";
  std::string readerList = "0";
  std::string root = "/tmp";
  unsigned repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--count")
      counts = argv[i + 1];
    else if (option == "--batches")
      batches = argv[i + 1];
    else if (option == "--engines")
      engineList = argv[i + 1];
    else if (option == "--readers")
      readerList = argv[i + 1];
    else if (option == "--dir")
      root = argv[i + 1];
    else if (option == "--repeat")
      repeat = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else
      Fail("unknown option " + option);
  }
  if (repeat == 0) Fail("--repeat 0");
  const std::vector<std::string> engines = Split(engineList);
  const std::vector<std::string> batchTexts = Split(batches);
  const std::vector<std::string> countTexts = Split(counts);
  if (countTexts.size() != 1 && countTexts.size() != batchTexts.size())
    Fail("--count needs one N or one per batch");
  std::vector<uint64_t> batchSizes, batchCounts;
  for (size_t b = 0; b < batchTexts.size(); ++b) {
    batchSizes.push_back(std::strtoull(batchTexts[b].c_str(), nullptr, 10));
    batchCounts.push_back(
        std::strtoull(countTexts[countTexts.size() == 1 ? 0 : b].c_str(), nullptr, 10));
    if (batchSizes.back() == 0) Fail("a batch of 0");
    if (batchCounts.back() == 0) Fail("a count of 0");
  }
  std::vector<unsigned> readerCounts;
  for (const std::string& text : Split(readerList)) {
    readerCounts.push_back(static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10)));
    if (readerCounts.back() > MAX_READERS) Fail("more readers than " + std::to_string(MAX_READERS));
  }
  if (readerCounts.empty()) Fail("--readers needs a count");
  const TValues values(*std::max_element(batchCounts.begin(), batchCounts.end()));
  // Per batch, workload and readers, each engine's runs, one entry per repetition.
  using TKey = std::tuple<uint64_t, std::string, unsigned>;
  std::map<TKey, std::map<std::string, std::vector<TRun>>> runs;
  for (unsigned r = 0; r < repeat; ++r) {
    for (size_t b = 0; b < batchSizes.size(); ++b) {
      // Every count of readers with every engine, the pairs in an order turned by one place at
      // every repetition.
      std::vector<std::pair<unsigned, std::string>> order;
      for (unsigned readers : readerCounts)
        for (const std::string& engine : engines) order.emplace_back(readers, engine);
      std::rotate(order.begin(), order.begin() + r % order.size(), order.end());
      for (const auto& [readers, engine] : order) {
        for (const TRun& run :
             RunInChild(engine, batchSizes[b], batchCounts[b], readers, root, values)) {
          PrintRun(run);
          runs[{run.Batch, run.Workload, readers}][run.Engine].push_back(run);
        }
      }
    }
  }
  auto seconds = [](const std::vector<TRun>& list) {
    std::vector<double> s;
    for (const TRun& run : list) s.push_back(run.Seconds);
    return s;
  };
  const bool hasJxdb = std::find(engines.begin(), engines.end(), "jxdb") != engines.end();
  if (hasJxdb) {
    std::printf(
        "\njxdb's time over each peer's with the same readers, median over %u "
        "repetitions [lowest, highest]\n",
        repeat);
    for (const auto& [key, byEngine] : runs) {
      const auto jxdb = byEngine.find("jxdb");
      if (jxdb == byEngine.end()) continue;
      for (const auto& [engine, list] : byEngine) {
        if (engine == "jxdb") continue;
        std::printf("batch %-6llu %-3s readers %u jxdb/%-14s %s\n",
                    static_cast<unsigned long long>(std::get<0>(key)), std::get<1>(key).c_str(),
                    std::get<2>(key), engine.c_str(),
                    Spread(Ratios(seconds(jxdb->second), seconds(list))).c_str());
      }
    }
  }
  std::printf("\neach engine's time with readers over its time without, same repetition\n");
  for (const auto& [key, byEngine] : runs) {
    if (std::get<2>(key) == 0) continue;
    const auto alone = runs.find({std::get<0>(key), std::get<1>(key), 0});
    if (alone == runs.end()) continue;
    for (const auto& [engine, list] : byEngine) {
      const auto without = alone->second.find(engine);
      if (without == alone->second.end()) continue;
      std::printf("batch %-6llu %-3s readers %u %-14s %s\n",
                  static_cast<unsigned long long>(std::get<0>(key)), std::get<1>(key).c_str(),
                  std::get<2>(key), engine.c_str(),
                  Spread(Ratios(seconds(list), seconds(without->second))).c_str());
    }
  }
  std::printf(
      "\nmedian per run [lowest, highest]: commit time (us), reader passes/s, records/s, "
      "largest side file (KiB)\n");
  for (const auto& [key, byEngine] : runs) {
    for (const auto& [engine, list] : byEngine) {
      std::vector<double> perCommit, passes, records, side;
      for (const TRun& run : list) {
        perCommit.push_back(run.Seconds * 1e6 /
                            static_cast<double>(std::max<uint64_t>(run.Commits, 1)));
        passes.push_back(run.Passes / run.Seconds);
        records.push_back(run.Records / run.Seconds);
        side.push_back(run.SideFile / 1024.0);
      }
      std::printf(
          "batch %-6llu %-3s readers %u %-14s commit %s  passes/s %s  records/s %s  side %s\n",
          static_cast<unsigned long long>(std::get<0>(key)), std::get<1>(key).c_str(),
          std::get<2>(key), engine.c_str(), Spread(perCommit, "%.1f").c_str(),
          std::get<2>(key) ? Spread(passes, "%.0f").c_str() : "-",
          std::get<2>(key) ? Spread(records, "%.0f").c_str() : "-", Spread(side, "%.0f").c_str());
    }
  }
  return 0;
}
