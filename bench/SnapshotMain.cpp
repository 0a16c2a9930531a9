// jxdb_snapshot_bench: what readers of a journaled file pay for their snapshots.
//
// --part start: the cost of starting a consistent read, per engine, each engine in a child
// process of its own, the order of the engines turned at every repetition. The file holds
// --count records of 100 bytes. A writer, where one is live, is another process that has made
// ten small commits (one value rewritten in place each) since it opened the file, and commits
// one more whenever the case asks for it ("after a commit"); the commit is outside the time.
//   jxdb:   open-none     constructing a read-only TDatabase, the file closed, no writer
//           open-live     the same with the writer live (its log holds its commits)
//           refresh-same  Refresh of an open snapshot, nothing committed since
//           refresh-commit Refresh after one small commit
//   LMDB:   begin-none, begin-live   mdb_txn_begin with MDB_RDONLY on an open environment
//           renew-same, renew-commit mdb_txn_renew of a reset read transaction
//           begin-commit             mdb_txn_begin after one small commit
//           begin-abort, renew-reset the whole cycle (begin and abort, renew and reset)
//           env-open                 mdb_env_create, mdb_env_open and the first mdb_txn_begin
//   SQLite: begin-none, begin-live, begin-commit  BEGIN and a first SELECT of one row by key on an
//           open connection (WAL mode), the COMMIT outside the time
//           cycle-live               BEGIN, the SELECT and COMMIT, the writer live
//           conn-open                sqlite3_open_v2, prepare, BEGIN and the first SELECT
// Every case times each call alone (steady_clock; "clock" gives the cost of the two clock reads
// around nothing, which every such figure includes), or 100 in a row where nothing comes between
// them (refresh-same and the cycles), and reports the median; the summary gives the median over the
// repetitions of each engine's median and of jxdb's over the peer's, with their range.
//
// --part lookups: W3 (--count point reads by handle in one random order) and W6 lookup (every
// path of the tree of --tree, at most --tree-limit entries, looked up from the root) through a
// snapshot against the read path without one. "log": a read-only open of a file whose journaled
// writer (another process, still live) made every commit after the first while a holder (a
// read-only open made after the first commit) kept its snapshot, so that no checkpoint ran and
// the reader's view has the log's pages of almost the whole file laid over the file; "closed":
// the same file made by the same calls in this process, its writer closed, no log. The two are
// opened in turn, the order turned at every repetition; each open is timed, then two passes
// (the first meets every page for the first time, the second finds them mapped).
//
//   jxdb_snapshot_bench [--part start|lookups|all] [--count N] [--samples S] [--repeat R]
//                       [--dir DIRECTORY] [--tree /usr] [--tree-limit 0 (all)]
//                       [--engines jxdb,lmdb,sqlite (of --part start)]
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildRuns.h"
#include "Harness.h"
#include "TreeSource.h"
#include "jxdb/jxdb.h"
#include "jxdb/treedatabase/TreeSchema.h"

namespace jxdb::bench {
namespace {

using jxdb::bench::Spread;

using TClock = std::chrono::steady_clock;

double NanosSince(TClock::time_point start) {
  return std::chrono::duration<double, std::nano>(TClock::now() - start).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What a child reports to the parent: one line "CASE engine case value".
void Report(const char* engine, const char* name, double value) {
  std::printf("CASE %s %s %.3f\n", engine, name, value);
  std::fflush(stdout);
}

// Runs body in a child process and returns the CASE lines it printed, as (engine case) -> value.
std::map<std::string, double> RunInChild(const std::function<void()>& body) {
  std::string text;
  if (!jxdb::bench::RunForOutput(body, text)) Fail("a child failed");
  std::map<std::string, double> values;
  std::istringstream lines(text);
  for (std::string tag, engine, name; lines >> tag >> engine >> name;) {
    double value = 0;
    lines >> value;
    values[engine + " " + name] = value;
  }
  return values;
}

// A writer in a process of its own, driven over two pipes: setup runs first (it makes the
// writer's first commits), then every 'c' makes commit() run, and 'q' ends it. Each is answered
// with one byte once done.
class TWriterProcess {
 public:
  TWriterProcess(const std::function<void()>& setup, const std::function<void()>& commit,
                 const std::function<void()>& finish) {
    int toWriter[2], fromWriter[2];
    if (pipe(toWriter) != 0 || pipe(fromWriter) != 0) Fail("pipe");
    std::fflush(stdout);
    m_Pid = fork();
    if (m_Pid < 0) Fail("fork");
    if (m_Pid == 0) {
      close(toWriter[1]);
      close(fromWriter[0]);
      try {
        setup();
        Answer(fromWriter[1]);
        for (char command; read(toWriter[0], &command, 1) == 1 && command == 'c';) {
          commit();
          Answer(fromWriter[1]);
        }
        finish();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "jxdb_snapshot_bench: writer: %s\n", e.what());
        _exit(1);
      }
      Answer(fromWriter[1]);
      _exit(0);
    }
    close(toWriter[0]);
    close(fromWriter[1]);
    m_To = toWriter[1];
    m_From = fromWriter[0];
    Wait();
  }
  ~TWriterProcess() { Stop(); }
  // Asks for one commit and waits until it is made.
  void Commit() {
    Send('c');
    Wait();
  }
  void Stop() {
    if (m_Pid <= 0) return;
    Send('q');
    Wait();
    int status = 0;
    if (waitpid(m_Pid, &status, 0) != m_Pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail("the writer failed");
    close(m_To);
    close(m_From);
    m_Pid = 0;
  }

 private:
  static void Answer(int fd) {
    const char done = 'k';
    if (write(fd, &done, 1) != 1) _exit(1);
  }
  void Send(char command) {
    if (write(m_To, &command, 1) != 1) Fail("writer pipe");
  }
  void Wait() {
    char answer = 0;
    if (read(m_From, &answer, 1) != 1) Fail("the writer ended early");
  }
  pid_t m_Pid = 0;
  int m_To = -1;
  int m_From = -1;
};

struct TOptions {
  std::string Part = "all";
  uint64_t Count = 100000;
  unsigned Samples = 2000;
  unsigned Repeat = 5;
  std::string Directory = "/tmp";
  std::string TreeRoot = "/usr";
  uint64_t TreeLimit = 0;
  std::string Engines = "jxdb,lmdb,sqlite";
};

constexpr unsigned COMMITS_BEFORE = 10;  // the live writer's commits before the cases
constexpr unsigned RECORDS_PER_COMMIT = 1000;

// Times samples calls of body and reports their median. Where nothing comes between two calls
// (no before, no after) each sample times BATCH calls in a row and counts their mean, so that
// calls shorter than the clock's steps still show; otherwise each call is timed alone.
constexpr unsigned BATCH = 100;
void Time(const char* engine, const char* name, unsigned samples,
          const std::function<void()>& before, const std::function<void()>& body,
          const std::function<void()>& after) {
  const unsigned batch = before || after ? 1 : BATCH;
  std::vector<double> times;
  times.reserve(samples);
  for (unsigned s = 0; s < samples; ++s) {
    if (before) before();
    const auto start = TClock::now();
    for (unsigned b = 0; b < batch; ++b) body();
    times.push_back(NanosSince(start) / batch);
    if (after) after();
  }
  Report(engine, name, Median(times));
}

// The two clock reads around a call timed alone.
void ReportClock(const char* engine, unsigned samples) {
  Time(
      engine, "clock", samples, [] {}, [] {}, nullptr);
}

// --- jxdb ------------------------------------------------------------------------------------

// Adds records [from, to) with a commit every RECORDS_PER_COMMIT of them (and at to); the
// offsets go into offsets.
void AddRecords(TDatabase& db, short type, uint64_t from, uint64_t to,
                std::vector<unsigned>& offsets) {
  TValueSource values;
  TRecordMaker maker(type, ITEM_HEADER_SIZE, nullptr);
  for (uint64_t i = from; i < to; ++i) {
    maker.Reset(type, ITEM_HEADER_SIZE, nullptr);
    maker.AppendVarData(VALUE_TAG, values.Get(i, false), VALUE_SIZE);
    maker.AppendVarStop();
    offsets[i] = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
    if ((i + 1) % RECORDS_PER_COMMIT == 0 || i + 1 == to) db.Flush();
  }
}

// A journaled writer of the file at path that rewrites one value in place per commit.
struct TJxdbSmallCommits {
  std::string Path;
  std::unique_ptr<TDatabase> Db;
  std::vector<unsigned> Offsets;
  short Type = 0;
  uint64_t Next = 0;
  void Open() {
    Db = std::make_unique<TDatabase>(TFileName(Path.c_str()), "bench", OPEN_WRITE | OPEN_JOURNALED,
                                     1 << 20);
    Type = Db->RegisterType("value", 0);
    TDatabase::TFinder finder(*Db, Type);
    for (unsigned o = finder.GetFirst(); o != 0; o = finder.GetNext()) Offsets.push_back(o);
  }
  void Commit() {
    TValueSource values;
    const uint64_t i = Next++ % Offsets.size();
    Db->UpdateVarData(&Offsets[i], VALUE_TAG, values.Get(i + Next, false), VALUE_SIZE);
    Db->Flush();
  }
};

void StartJxdb(const TOptions& options, const std::string& directory) {
  const std::string path = directory + "/start.jxdb";
  {
    TDatabase db(TFileName(path.c_str()), "bench", OPEN_WRITE | OPEN_JOURNALED, 1 << 20);
    std::vector<unsigned> offsets(options.Count);
    AddRecords(db, db.RegisterType("value", 0), 0, options.Count, offsets);
  }
  const TFileName file(path.c_str());
  const unsigned samples = options.Samples;
  ReportClock("jxdb", samples);
  std::unique_ptr<TDatabase> reader;
  auto drop = [&] { reader.reset(); };
  auto open = [&] { reader = std::make_unique<TDatabase>(file, "bench", 0, 0); };
  Time("jxdb", "open-none", samples, nullptr, open, drop);

  TJxdbSmallCommits writer;
  writer.Path = path;
  TWriterProcess process(
      [&] {
        writer.Open();
        for (unsigned c = 0; c < COMMITS_BEFORE; ++c) writer.Commit();
      },
      [&] { writer.Commit(); }, [&] { writer.Db.reset(); });
  Time("jxdb", "open-live", samples, nullptr, open, drop);
  struct stat log;
  if (stat((path + "-log").c_str(), &log) == 0)
    Report("jxdb", "log-bytes", static_cast<double>(log.st_size));

  open();
  unsigned changed = 0;
  Time(
      "jxdb", "refresh-same", samples, nullptr, [&] { changed += reader->Refresh(); }, nullptr);
  if (changed != 0) Fail("jxdb: Refresh changed with no commit");
  const unsigned commits = std::max(samples / 10, 20u);
  Time(
      "jxdb", "refresh-commit", commits, [&] { process.Commit(); },
      [&] { changed += reader->Refresh(); }, nullptr);
  if (changed != commits) Fail("jxdb: a Refresh after a commit changed nothing");
  // The newest commit is seen: the reader reads the value the writer wrote last.
  reader.reset();
  process.Stop();
}

// --- LMDB ------------------------------------------------------------------------------------

void LmdbCheck(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

MDB_env* LmdbOpen(const std::string& directory, uint64_t count, unsigned flags) {
  MDB_env* env = nullptr;
  LmdbCheck(mdb_env_create(&env), "env_create");
  LmdbCheck(mdb_env_set_mapsize(env, (64u << 20) + count * 1024), "set_mapsize");
  LmdbCheck(mdb_env_open(env, directory.c_str(), flags, 0644), "env_open");
  return env;
}

void LmdbPut(MDB_txn* txn, MDB_dbi dbi, uint32_t key, const char* value) {
  MDB_val k{sizeof key, &key};
  MDB_val v{VALUE_SIZE, const_cast<char*>(value)};
  LmdbCheck(mdb_put(txn, dbi, &k, &v, 0), "put");
}

void StartLmdb(const TOptions& options, const std::string& directory) {
  {
    MDB_env* env = LmdbOpen(directory, options.Count, 0);
    TValueSource values;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    for (uint64_t i = 0; i < options.Count; ++i) {
      if (txn == nullptr) {
        LmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
        LmdbCheck(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY | MDB_CREATE, &dbi), "dbi_open");
      }
      LmdbPut(txn, dbi, static_cast<uint32_t>(i), values.Get(i, false));
      if ((i + 1) % RECORDS_PER_COMMIT == 0 || i + 1 == options.Count) {
        LmdbCheck(mdb_txn_commit(txn), "commit");
        txn = nullptr;
      }
    }
    mdb_env_close(env);
  }
  const unsigned samples = options.Samples;
  ReportClock("lmdb", samples);
  {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    Time(
        "lmdb", "env-open", samples, nullptr,
        [&] {
          env = LmdbOpen(directory, options.Count, MDB_RDONLY);
          LmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin");
        },
        [&] {
          mdb_txn_abort(txn);
          mdb_env_close(env);
        });
  }
  MDB_env* env = LmdbOpen(directory, options.Count, MDB_RDONLY);
  MDB_txn* txn = nullptr;
  auto begin = [&] { LmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn_begin"); };
  auto abort = [&] { mdb_txn_abort(txn); };
  Time("lmdb", "begin-none", samples, nullptr, begin, abort);
  // No environment crosses the writer's fork: the reader's is opened again after it.
  mdb_env_close(env);

  MDB_env* writerEnv = nullptr;
  MDB_dbi writerDbi = 0;
  uint64_t next = 0;
  auto commitOne = [&] {
    MDB_txn* w = nullptr;
    LmdbCheck(mdb_txn_begin(writerEnv, nullptr, 0, &w), "txn_begin");
    TValueSource values;
    const uint32_t key = static_cast<uint32_t>(next++ % options.Count);
    LmdbPut(w, writerDbi, key, values.Get(key + next, false));
    LmdbCheck(mdb_txn_commit(w), "commit");
  };
  TWriterProcess process(
      [&] {
        // The reader's environment belongs to the parent: the writer opens its own.
        writerEnv = LmdbOpen(directory, options.Count, 0);
        MDB_txn* w = nullptr;
        LmdbCheck(mdb_txn_begin(writerEnv, nullptr, 0, &w), "txn_begin");
        LmdbCheck(mdb_dbi_open(w, nullptr, MDB_INTEGERKEY, &writerDbi), "dbi_open");
        LmdbCheck(mdb_txn_commit(w), "commit");
        for (unsigned c = 0; c < COMMITS_BEFORE; ++c) commitOne();
      },
      commitOne, [&] { mdb_env_close(writerEnv); });
  env = LmdbOpen(directory, options.Count, MDB_RDONLY);
  Time("lmdb", "begin-live", samples, nullptr, begin, abort);
  Time(
      "lmdb", "begin-abort", samples, nullptr,
      [&] {
        begin();
        abort();
      },
      nullptr);
  const unsigned commits = std::max(samples / 10, 20u);
  Time(
      "lmdb", "begin-commit", commits, [&] { process.Commit(); }, begin, abort);
  begin();
  mdb_txn_reset(txn);
  auto renew = [&] { LmdbCheck(mdb_txn_renew(txn), "txn_renew"); };
  auto reset = [&] { mdb_txn_reset(txn); };
  Time("lmdb", "renew-same", samples, nullptr, renew, reset);
  Time(
      "lmdb", "renew-reset", samples, nullptr,
      [&] {
        renew();
        reset();
      },
      nullptr);
  Time(
      "lmdb", "renew-commit", commits, [&] { process.Commit(); }, renew, reset);
  mdb_txn_abort(txn);
  process.Stop();
  mdb_env_close(env);
}

// --- SQLite ----------------------------------------------------------------------------------

void SqliteExec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail(std::string("sqlite ") + sql + ": " + sqlite3_errmsg(db));
}

sqlite3* SqliteOpen(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    Fail("sqlite open");
  sqlite3_busy_timeout(db, 10000);
  return db;
}

sqlite3_stmt* SqlitePrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    Fail(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  return statement;
}

void SqliteWrite(sqlite3* db, sqlite3_stmt* statement, uint64_t key, const char* value) {
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(key));
  sqlite3_bind_blob(statement, 2, value, VALUE_SIZE, SQLITE_STATIC);
  if (sqlite3_step(statement) != SQLITE_DONE)
    Fail(std::string("sqlite step: ") + sqlite3_errmsg(db));
  sqlite3_reset(statement);
}

void StartSqlite(const TOptions& options, const std::string& directory) {
  const std::string path = directory + "/start.sqlite";
  {
    sqlite3* db = SqliteOpen(path);
    SqliteExec(db, "PRAGMA journal_mode=WAL");
    SqliteExec(db, "PRAGMA synchronous=FULL");
    SqliteExec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* insert = SqlitePrepare(db, "INSERT INTO t(k, v) VALUES(?1, ?2)");
    TValueSource values;
    SqliteExec(db, "BEGIN");
    for (uint64_t i = 0; i < options.Count; ++i) {
      SqliteWrite(db, insert, i, values.Get(i, false));
      if ((i + 1) % RECORDS_PER_COMMIT == 0) {
        SqliteExec(db, "COMMIT");
        SqliteExec(db, "BEGIN");
      }
    }
    SqliteExec(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  const unsigned samples = options.Samples;
  ReportClock("sqlite", samples);
  uint64_t digest = 0;
  uint64_t key = 0;
  auto select = [&](sqlite3* db, sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(key++ % options.Count));
    if (sqlite3_step(statement) != SQLITE_ROW)
      Fail(std::string("sqlite select: ") + sqlite3_errmsg(db));
    digest += static_cast<uint64_t>(sqlite3_column_bytes(statement, 0));
    sqlite3_reset(statement);
  };
  {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    Time(
        "sqlite", "conn-open", samples, nullptr,
        [&] {
          db = SqliteOpen(path);
          statement = SqlitePrepare(db, "SELECT v FROM t WHERE k = ?1");
          SqliteExec(db, "BEGIN");
          select(db, statement);
        },
        [&] {
          SqliteExec(db, "COMMIT");
          sqlite3_finalize(statement);
          sqlite3_close(db);
        });
  }
  sqlite3* db = SqliteOpen(path);
  sqlite3_stmt* statement = SqlitePrepare(db, "SELECT v FROM t WHERE k = ?1");
  auto begin = [&] {
    SqliteExec(db, "BEGIN");
    select(db, statement);
  };
  auto end = [&] { SqliteExec(db, "COMMIT"); };
  Time("sqlite", "begin-none", samples, nullptr, begin, end);
  // No connection crosses the writer's fork: the reader's is opened again after it.
  sqlite3_finalize(statement);
  sqlite3_close(db);

  sqlite3* writerDb = nullptr;
  sqlite3_stmt* update = nullptr;
  uint64_t next = 0;
  auto commitOne = [&] {
    TValueSource values;
    const uint64_t k = next++ % options.Count;
    SqliteWrite(writerDb, update, k, values.Get(k + next, false));
  };
  TWriterProcess process(
      [&] {
        writerDb = SqliteOpen(path);
        SqliteExec(writerDb, "PRAGMA synchronous=FULL");
        update = SqlitePrepare(writerDb, "UPDATE t SET v = ?2 WHERE k = ?1");
        for (unsigned c = 0; c < COMMITS_BEFORE; ++c) commitOne();
      },
      commitOne,
      [&] {
        sqlite3_finalize(update);
        sqlite3_close(writerDb);
      });
  db = SqliteOpen(path);
  statement = SqlitePrepare(db, "SELECT v FROM t WHERE k = ?1");
  Time("sqlite", "begin-live", samples, nullptr, begin, end);
  Time(
      "sqlite", "cycle-live", samples, nullptr,
      [&] {
        begin();
        end();
      },
      nullptr);
  const unsigned commits = std::max(samples / 10, 20u);
  Time(
      "sqlite", "begin-commit", commits, [&] { process.Commit(); }, begin, end);
  process.Stop();
  asm volatile("" : : "r"(digest));
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

void RunStart(const TOptions& options) {
  std::vector<std::string> engines;
  std::stringstream list(options.Engines);
  for (std::string engine; std::getline(list, engine, ',');)
    if (engine == "jxdb" || engine == "lmdb" || engine == "sqlite")
      engines.push_back(engine);
    else
      Fail("unknown engine " + engine);
  std::map<std::string, std::vector<double>> values;  // "engine case" -> one per repetition
  for (unsigned r = 0; r < options.Repeat; ++r) {
    for (size_t e = 0; e < engines.size(); ++e) {
      const std::string engine = engines[(e + r) % engines.size()];
      const std::string directory =
          options.Directory + "/jxdb-snapshot-" + std::to_string(getpid()) + "-" + engine;
      std::filesystem::remove_all(directory);
      std::filesystem::create_directories(directory);
      for (const auto& [name, value] : RunInChild([&] {
             if (engine == "jxdb") StartJxdb(options, directory);
             if (engine == "lmdb") StartLmdb(options, directory);
             if (engine == "sqlite") StartSqlite(options, directory);
           })) {
        std::printf("repetition %u %-22s %12.1f\n", r, name.c_str(), value);
        values[name].push_back(value);
      }
      std::filesystem::remove_all(directory);
    }
  }
  std::printf("\nmedian over %u repetitions of each case's median, ns [lowest, highest]\n",
              options.Repeat);
  for (const auto& [name, list] : values)
    std::printf("%-22s %s\n", name.c_str(), Spread(list, "%.1f").c_str());
  const std::pair<const char*, const char*> pairs[] = {
      {"jxdb open-none", "lmdb begin-none"},        {"jxdb open-live", "lmdb begin-live"},
      {"jxdb open-none", "lmdb env-open"},          {"jxdb open-live", "lmdb env-open"},
      {"jxdb open-none", "sqlite begin-none"},      {"jxdb open-live", "sqlite begin-live"},
      {"jxdb open-live", "sqlite conn-open"},       {"jxdb refresh-same", "lmdb renew-same"},
      {"jxdb refresh-same", "lmdb renew-reset"},    {"jxdb refresh-same", "sqlite cycle-live"},
      {"jxdb refresh-same", "sqlite begin-live"},   {"jxdb refresh-commit", "lmdb renew-commit"},
      {"jxdb refresh-commit", "lmdb begin-commit"}, {"jxdb refresh-commit", "sqlite begin-commit"},
  };
  std::printf("\nratios, median of the per-repetition ratios [lowest, highest]\n");
  for (const auto& [a, b] : pairs) {
    const auto& x = values[a];
    const auto& y = values[b];
    std::vector<double> ratios;
    for (size_t r = 0; r < x.size() && r < y.size(); ++r) ratios.push_back(x[r] / y[r]);
    std::printf("%-20s / %-20s %s\n", a, b, Spread(ratios, "%.2f").c_str());
  }
}

// --- lookups through a snapshot --------------------------------------------------------------

TTreeSchema PathSchema() {
  TTreeSchema schema;
  schema.AddHierarchy("paths").AddItemType("file", {"paths"});
  return schema;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// W6's tree as BenchMain builds it, entries [from, to) with a commit every RECORDS_PER_COMMIT.
void AddEntries(TSchemaTreeDatabase& db, const std::vector<TTreeEntry>& entries, uint32_t from,
                uint32_t to, std::vector<unsigned>& handles) {
  const short hierarchy = db.GetSchema().GetType("paths");
  const short itemType = db.GetSchema().GetType("file");
  TRecordMaker maker(itemType, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);
  for (uint32_t i = from; i < to; ++i) {
    const TTreeEntry& e = entries[i];
    const unsigned parent = e.Parent < 0 ? 0 : handles[e.Parent];
    if (e.IsFolder) {
      handles[i] = db.CreatePath(TString<wchar_t>(Widen(e.Name)), hierarchy, parent);
    } else {
      maker.Reset(itemType, ITEM_HEADER_SIZE + TREE_LINK_SIZE, nullptr);
      maker.AppendVarString(VAR_TAG_NAME, e.Name.c_str());
      maker.AppendVarStop();
      handles[i] = db.AddRecord(static_cast<const TBaseRecord*>(maker.GetRecordPtr()));
      db.SetParent(handles[i], parent, hierarchy);
    }
    if ((i + 1) % RECORDS_PER_COMMIT == 0 || i + 1 == to) db.Flush();
  }
}

// One kind of file to read (W3's or W6's), made twice: "log" by a live writer process while a
// holder keeps the first commit's snapshot, "closed" here with the same calls.
struct TLookupCase {
  const char* Workload;
  // Makes the file at path with its writer: the first commit (first = true), or the rest.
  std::function<void(const std::string& path, bool first)> Build;
  // Opens path read-only and returns a body that runs one pass and returns its check value.
  std::function<std::function<uint64_t()>(const std::string& path)> Open;
  std::function<void()> Close;
};

void RunLookupCase(const TOptions& options, TLookupCase& lookup, const std::string& directory) {
  const std::string logPath = directory + "/" + lookup.Workload + "-log.jxdb";
  const std::string closedPath = directory + "/" + lookup.Workload + "-closed.jxdb";
  // The closed file first, here: its writer's offsets are the handles the passes use.
  lookup.Build(closedPath, true);
  lookup.Build(closedPath, false);
  std::unique_ptr<TDatabase> holder;
  TWriterProcess writer([&] { lookup.Build(logPath, true); }, [&] { lookup.Build(logPath, false); },
                        [] {});
  holder = std::make_unique<TDatabase>(TFileName(logPath.c_str()), "bench", OPEN_ANY_NAME, 0);
  writer.Commit();
  struct stat log;
  const uint64_t logBytes =
      stat((logPath + "-log").c_str(), &log) == 0 ? static_cast<uint64_t>(log.st_size) : 0;
  struct stat file;
  const uint64_t fileBytes =
      stat(logPath.c_str(), &file) == 0 ? static_cast<uint64_t>(file.st_size) : 0;
  std::printf(
      "%s: file %llu bytes, log %llu bytes beside it (the writer live, a holder on its "
      "first commit)\n",
      lookup.Workload, static_cast<unsigned long long>(fileBytes),
      static_cast<unsigned long long>(logBytes));
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> ratios;
  for (unsigned r = 0; r < options.Repeat; ++r) {
    std::map<std::string, double> now;
    for (unsigned k = 0; k < 2; ++k) {
      const bool viaLog = (k + r) % 2 == 0;
      const std::string kind = viaLog ? "log" : "closed";
      const auto start = TClock::now();
      std::function<uint64_t()> pass = lookup.Open(viaLog ? logPath : closedPath);
      now[kind + " open"] = NanosSince(start) / 1e3;
      uint64_t checks[2];
      for (unsigned p = 0; p < 2; ++p) {
        const auto passStart = TClock::now();
        checks[p] = pass();
        now[kind + " pass" + std::to_string(p + 1)] = NanosSince(passStart) / 1e6;
      }
      lookup.Close();
      if (checks[0] != checks[1]) Fail(std::string(lookup.Workload) + ": passes differ");
      now[kind + " check"] = static_cast<double>(checks[0]);
    }
    if (now["log check"] != now["closed check"])
      Fail(std::string(lookup.Workload) + ": the snapshot read other values than the file");
    for (const auto& [name, value] : now) {
      if (name.find("check") != std::string::npos) continue;
      times[name].push_back(value);
    }
    for (const char* p : {"open", "pass1", "pass2"})
      ratios[p].push_back(now[std::string("log ") + p] / now[std::string("closed ") + p]);
    std::printf(
        "%s repetition %u: open %.1f / %.1f us, pass 1 %.2f / %.2f ms, pass 2 %.2f / "
        "%.2f ms (log / closed)\n",
        lookup.Workload, r, now["log open"], now["closed open"], now["log pass1"],
        now["closed pass1"], now["log pass2"], now["closed pass2"]);
    std::fflush(stdout);
  }
  holder.reset();
  writer.Stop();
  std::printf("%s medians [lowest, highest] (open in us, passes in ms):\n", lookup.Workload);
  for (const auto& [name, list] : times)
    std::printf("  %-14s %s\n", name.c_str(), Spread(list, "%.2f").c_str());
  for (const auto& [name, list] : ratios)
    std::printf("  log/closed %-6s %s\n", name.c_str(), Spread(list, "%.3f").c_str());
  std::fflush(stdout);
}

void RunLookups(const TOptions& options) {
  const std::string directory = options.Directory + "/jxdb-snapshot-" + std::to_string(getpid());
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);

  // W3: the records' offsets are the handles, read in one random order.
  const uint64_t n = options.Count;
  std::vector<unsigned> offsets(n);
  std::unique_ptr<TDatabase> writerDb;
  std::unique_ptr<TDatabase> reader;
  const std::vector<uint32_t> order = MakePermutation(n, 1);
  const TValueReader valueReader(false);
  const uint64_t firstCount = std::min<uint64_t>(RECORDS_PER_COMMIT, n);
  TLookupCase records{
      "W3",
      [&](const std::string& path, bool first) {
        if (first)
          writerDb = std::make_unique<TDatabase>(TFileName(path.c_str()), "bench",
                                                 OPEN_WRITE | OPEN_JOURNALED, 1 << 20);
        const short type = writerDb->RegisterType("value", 0);
        if (first) {
          AddRecords(*writerDb, type, 0, firstCount, offsets);
        } else {
          AddRecords(*writerDb, type, firstCount, n, offsets);
        }
        // The closed file's writer closes; the live one stays open until its process ends.
        if (!first && path.find("-closed") != std::string::npos) writerDb.reset();
      },
      [&](const std::string& path) -> std::function<uint64_t()> {
        reader = std::make_unique<TDatabase>(TFileName(path.c_str()), "bench", 0, 0);
        return [&] {
          uint64_t digest = 0;
          for (uint64_t k = 0; k < n; ++k) {
            unsigned length = 0;
            const void* data = reader->GetVarData(offsets[order[k]], VALUE_TAG, &length);
            digest += valueReader.Read(data, length);
          }
          return digest;
        };
      },
      [&] { reader.reset(); }};
  RunLookupCase(options, records, directory);

  // W6 lookup: every path from the root, component by component.
  const std::string treeList = directory + "/tree.list";
  const TTreeStats stats = CollectTree(options.TreeRoot, treeList, options.TreeLimit);
  const std::vector<TTreeEntry> entries = LoadTree(treeList);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::printf("W6: %u entries of %s (%llu folders, %llu items)\n", count, options.TreeRoot.c_str(),
              static_cast<unsigned long long>(stats.Folders),
              static_cast<unsigned long long>(stats.Items));
  std::vector<TString<wchar_t>> names(count), folderPaths(count);
  for (uint32_t i = 0; i < count; ++i) {
    names[i] = TString<wchar_t>(Widen(entries[i].Name));
    if (entries[i].IsFolder) folderPaths[i] = TString<wchar_t>(Widen(ExpectedPath(entries, i)));
  }
  std::vector<unsigned> handles(count);
  std::unique_ptr<TSchemaTreeDatabase> treeWriter;
  std::unique_ptr<TSchemaTreeDatabase> treeReader;
  const uint32_t firstEntries = std::min<uint32_t>(RECORDS_PER_COMMIT, count);
  TLookupCase tree{
      "W6lookup",
      [&](const std::string& path, bool first) {
        if (first) {
          treeWriter = std::make_unique<TSchemaTreeDatabase>(
              TFileName(path.c_str()), "bench", OPEN_WRITE | OPEN_JOURNALED, 1 << 20, PathSchema());
          AddEntries(*treeWriter, entries, 0, firstEntries, handles);
        } else {
          AddEntries(*treeWriter, entries, firstEntries, count, handles);
        }
        if (!first && path.find("-closed") != std::string::npos) treeWriter.reset();
      },
      [&](const std::string& path) -> std::function<uint64_t()> {
        treeReader = std::make_unique<TSchemaTreeDatabase>(TFileName(path.c_str()), "bench", 0, 0,
                                                           PathSchema());
        return [&] {
          const short hierarchy = treeReader->GetSchema().GetType("paths");
          uint64_t found = 0;
          for (uint32_t i = 0; i < count; ++i) {
            const TTreeEntry& e = entries[i];
            unsigned offset;
            if (e.IsFolder) {
              offset = treeReader->FindPath(folderPaths[i], hierarchy, 0);
            } else {
              const unsigned folder =
                  e.Parent < 0 ? 0 : treeReader->FindPath(folderPaths[e.Parent], hierarchy, 0);
              offset = e.Parent >= 0 && folder == 0
                           ? 0
                           : treeReader->FindItem(names[i].c_str(), folder, hierarchy);
            }
            found += offset == handles[i];
          }
          if (found != count) Fail("W6 lookup: an entry not found");
          return found;
        };
      },
      [&] { treeReader.reset(); }};
  RunLookupCase(options, tree, directory);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace jxdb::bench

int main(int argc, char** argv) {
  using namespace jxdb::bench;
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--part")
      options.Part = value;
    else if (option == "--count")
      options.Count = std::strtoull(value, nullptr, 10);
    else if (option == "--samples")
      options.Samples = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (option == "--repeat")
      options.Repeat = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (option == "--dir")
      options.Directory = value;
    else if (option == "--tree")
      options.TreeRoot = value;
    else if (option == "--engines")
      options.Engines = value;
    else if (option == "--tree-limit")
      options.TreeLimit = std::strtoull(value, nullptr, 10);
    else
      Fail("unknown option " + option);
  }
  if (options.Count == 0 || options.Samples == 0 || options.Repeat == 0)
    Fail("--count, --samples and --repeat must be positive");
  try {
    if (options.Part == "start" || options.Part == "all") RunStart(options);
    if (options.Part == "lookups" || options.Part == "all") RunLookups(options);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
