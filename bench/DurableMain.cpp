// jxdb_durable_bench: durable commits. jxdb journaled (OPEN_JOURNALED, a commit = Flush) against
// LMDB with its default durable commits and SQLite in WAL mode with synchronous=NORMAL and FULL,
// on W1 (N inserts of a 100-byte value) and W4 (N updates to 200 bytes, then N back to 100),
// with a commit every B operations and at the end. Every engine runs in a process of its own,
// the order of the engines turned at every repetition; the values are made before the clock
// starts, and W4's time includes closing the engine (its last checkpoint). Prints one line per
// run: operations, seconds, ns per operation, commits per second, and per commit the minor page
// faults and the bytes the process wrote to the disk (/proc/self/io); then, per batch and
// workload, the median over the repetitions of jxdb's time over each peer's, with its range.
//
//   jxdb_durable_bench [--count N] [--batches 1,100,10000] [--dir DIRECTORY] [--repeat R]
//                      [--engines jxdb,lmdb,sqlite-normal,sqlite-full]
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "jxdb/jxdb.h"

namespace {

constexpr unsigned VALUE = 100;
constexpr unsigned GROWN = 200;
constexpr short TAG = 2;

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
    uint32_t key = static_cast<uint32_t>(i);
    MDB_val k{sizeof key, &key};
    MDB_val v{size, const_cast<char*>(value)};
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
    sqlite3_bind_blob(statement, 2, value, static_cast<int>(size), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE)
      Fail(std::string("sqlite step: ") + sqlite3_errmsg(m_Db));
    sqlite3_reset(statement);
  }
  sqlite3* m_Db = nullptr;
  sqlite3_stmt* m_Insert = nullptr;
  sqlite3_stmt* m_Update = nullptr;
};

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
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// What the process has written to the disk so far, in bytes (0 where the system does not say).
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "write_bytes:") return value;
  }
  return 0;
}

uint64_t MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_minflt);
}

// One measured run, as a child prints it for its parent: "RUN engine batch workload ops commits
// seconds faults bytes".
struct TRun {
  std::string Engine, Workload;
  uint64_t Batch = 0, Ops = 0, Commits = 0, Faults = 0, Bytes = 0;
  double Seconds = 0;
};

// Runs ops operations of body with a commit every batch of them and one at the end (and, with
// close, closes the engine inside the time); prints the run's line.
void Measure(const char* engine, uint64_t batch, const char* workload, uint64_t ops, TEngine& db,
             bool close, const std::function<void(uint64_t)>& body) {
  uint64_t commits = 0;
  const uint64_t faults = MinorFaults();
  const uint64_t bytes = BytesWritten();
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
  if (close) db.Close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RUN %s %llu %s %llu %llu %.9f %llu %llu\n", engine,
              static_cast<unsigned long long>(batch), workload,
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(commits),
              seconds, static_cast<unsigned long long>(MinorFaults() - faults),
              static_cast<unsigned long long>(BytesWritten() - bytes));
  std::fflush(stdout);
}

// One engine at one batch size, W1 then W4, in a child process; its lines go to out.
void RunChild(const std::string& engine, uint64_t batch, uint64_t count, const std::string& root,
              const TValues& values) {
  const std::string directory = root + "/jxdb-durable-" + std::to_string(getpid());
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  {
    std::unique_ptr<TEngine> db = Make(engine, directory, count);
    Measure(engine.c_str(), batch, "W1", count, *db, false,
            [&](uint64_t k) { db->Put(k, values.Of(k, VALUE), VALUE); });
    Measure(engine.c_str(), batch, "W4", 2 * count, *db, true, [&](uint64_t k) {
      const uint64_t i = k % count;
      db->Update(i, values.Of(i, k < count ? GROWN : VALUE), k < count ? GROWN : VALUE);
    });
  }
  std::filesystem::remove_all(directory);
}

// The runs a child printed.
std::vector<TRun> RunInChild(const std::string& engine, uint64_t batch, uint64_t count,
                             const std::string& root, const TValues& values) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) Fail("pipe");
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    RunChild(engine, batch, count, root, values);
    std::fflush(stdout);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(engine + " at batch " + std::to_string(batch) + " failed");
  std::vector<TRun> runs;
  std::istringstream lines(text);
  for (std::string tag; lines >> tag;) {
    TRun run;
    lines >> run.Engine >> run.Batch >> run.Workload >> run.Ops >> run.Commits >> run.Seconds >>
        run.Faults >> run.Bytes;
    runs.push_back(run);
  }
  return runs;
}

void PrintRun(const TRun& run) {
  const double commits = static_cast<double>(std::max<uint64_t>(run.Commits, 1));
  std::printf(
      "%-14s batch %-6llu %-3s ops %-8llu commits %-7llu %9.3f s %10.0f ns/op %10.1f "
      "commits/s %10.1f faults/commit %12.0f bytes/commit\n",
      run.Engine.c_str(), static_cast<unsigned long long>(run.Batch), run.Workload.c_str(),
      static_cast<unsigned long long>(run.Ops), static_cast<unsigned long long>(run.Commits),
      run.Seconds, run.Seconds * 1e9 / static_cast<double>(run.Ops),
      static_cast<double>(run.Commits) / run.Seconds, static_cast<double>(run.Faults) / commits,
      static_cast<double>(run.Bytes) / commits);
  std::fflush(stdout);
}

}  // namespace
int main(int argc, char** argv) {
  uint64_t count = 100000;
  std::string batches = "1,100,10000";
  std::string engineList = "jxdb,lmdb,sqlite-normal,sqlite-full";
  std::string root = "/tmp";
  unsigned repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--count")
      count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--batches")
      batches = argv[i + 1];
    else if (option == "--engines")
      engineList = argv[i + 1];
    else if (option == "--dir")
      root = argv[i + 1];
    else if (option == "--repeat")
      repeat = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else
      Fail("unknown option " + option);
  }
  if (repeat == 0) Fail("--repeat 0");
  const TValues values(count);
  const std::vector<std::string> engines = Split(engineList);
  // Per batch and workload, each engine's seconds, one entry per repetition.
  std::map<std::pair<uint64_t, std::string>, std::map<std::string, std::vector<double>>> times;
  for (unsigned r = 0; r < repeat; ++r) {
    for (const std::string& batchText : Split(batches)) {
      const uint64_t batch = std::strtoull(batchText.c_str(), nullptr, 10);
      if (batch == 0) Fail("a batch of 0");
      for (size_t e = 0; e < engines.size(); ++e) {
        const std::string& engine = engines[(e + r) % engines.size()];
        for (const TRun& run : RunInChild(engine, batch, count, root, values)) {
          PrintRun(run);
          times[{batch, run.Workload}][run.Engine].push_back(run.Seconds);
        }
      }
    }
  }
  if (std::find(engines.begin(), engines.end(), "jxdb") == engines.end()) return 0;
  std::printf("\njxdb's time over each peer's, median over %u repetitions [lowest, highest]\n",
              repeat);
  for (const auto& [key, byEngine] : times) {
    const auto jxdb = byEngine.find("jxdb");
    if (jxdb == byEngine.end()) continue;
    for (const auto& [engine, seconds] : byEngine) {
      if (engine == "jxdb") continue;
      std::vector<double> ratios;
      for (size_t r = 0; r < seconds.size() && r < jxdb->second.size(); ++r)
        ratios.push_back(jxdb->second[r] / seconds[r]);
      std::sort(ratios.begin(), ratios.end());
      std::printf("batch %-6llu %-3s jxdb/%-14s %6.2f [%.2f, %.2f]\n",
                  static_cast<unsigned long long>(key.first), key.second.c_str(), engine.c_str(),
                  ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
  }
  return 0;
}
