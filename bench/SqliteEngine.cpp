// SQLite in its fastest single-threaded setting for data that fits in memory: no journal, no
// syncs, an exclusive lock, a page cache that holds the whole database, prepared statements and
// one transaction per workload.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harness.h"
#include "TreeSource.h"

namespace jxdb::bench {

namespace {

// Runs the benchmark's workloads against SQLite's C API: records in a key-value table, or the
// nodes of a folder tree when the configuration names a tree list. Each workload is a lambda
// handed to the recorder; it prepares its statement, then binds, steps and resets it for each
// operation. TConnection owns the database handle and sends errors to Fail, while TStatement ties
// a prepared statement to a scope inside the lambda, so it is finalized before the connection
// closes. Order matters within a run: the build workload fills the table that the later ones read,
// change or empty.
class TConnection {
 public:
  explicit TConnection(const std::string& file) {
    if (sqlite3_open(file.c_str(), &m_Db) != SQLITE_OK) Fail("sqlite open: " + Error());
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA temp_store=MEMORY");
    // A negative cache_size counts KiB instead of pages, so the limit does not depend on the page
    // size.
    Exec("PRAGMA cache_size=-2097152");  // 2 GiB: every page stays cached
  }
  // sqlite3_close refuses to close while a prepared statement is left, so every TStatement must be
  // gone by now.
  ~TConnection() { sqlite3_close(m_Db); }

  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_Db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // Copied before the free below, because SQLite allocated the message; it can also stay null,
      // hence the "?".
      std::string text = message ? message : "?";
      sqlite3_free(message);
      Fail(std::string("sqlite ") + sql + ": " + text);
    }
  }
  // The caller owns the result and must finalize it, which TStatement does.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_Db, sql, -1, &statement, nullptr) != SQLITE_OK)
      Fail(std::string("sqlite prepare ") + sql + ": " + Error());
    return statement;
  }
  // Steps a statement that returns no row (or whose row is not wanted) and resets it.
  void Run(sqlite3_stmt* statement) {
    // Anything but SQLITE_DONE goes to Fail, a returned row (SQLITE_ROW) included.
    if (sqlite3_step(statement) != SQLITE_DONE) Fail("sqlite step: " + Error());
    // Without the reset, the next bind on this statement would be refused as misuse.
    sqlite3_reset(statement);
  }
  std::string Error() const { return sqlite3_errmsg(m_Db); }

 private:
  sqlite3* m_Db = nullptr;
};

// Finalizes a statement at the end of its scope.
class TStatement {
 public:
  TStatement(TConnection& connection, const char* sql) : m_Statement(connection.Prepare(sql)) {}
  ~TStatement() { sqlite3_finalize(m_Statement); }
  operator sqlite3_stmt*() const { return m_Statement; }  // NOLINT(google-explicit-constructor)

 private:
  sqlite3_stmt* m_Statement;
};

// The workloads share one table: W1 inserts ids 0 to n - 1, W2 and W3 read them, W4 rewrites them
// and W5 deletes them, so they must keep this order. CREATE TABLE fails if the file already holds
// kv.
void RunRecords(const TRunConfig& config, TRecorder& recorder) {
  const uint64_t n = config.Count;
  TConnection db(config.Directory + "/records.sqlite");
  // An INTEGER PRIMARY KEY is the rowid itself, so a lookup by id searches the table's own tree
  // and needs no second index.
  db.Exec("CREATE TABLE kv(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  TValueSource values;
  const TValueReader reader(config.CopyValues);
  const std::vector<uint32_t> order = MakePermutation(n, config.Seed);

  recorder.Measure("W1", n, [&] {
    TStatement insert(db, "INSERT INTO kv(id, v) VALUES(?1, ?2)");
    db.Exec("BEGIN");
    for (uint64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      // SQLITE_STATIC makes SQLite read the value in place instead of copying it, so the buffer
      // must stay unchanged until Run has stepped the statement.
      sqlite3_bind_blob(insert, 2, values.Get(i, false), VALUE_SIZE, SQLITE_STATIC);
      db.Run(insert);
    }
    db.Exec("COMMIT");
    return n;
  });

  // Shared by W2 and the check after W4. Each blob pointer is valid only until the next step, so
  // the reader consumes it at once.
  auto scan = [&] {
    uint64_t digest = 0;
    TStatement select(db, "SELECT v FROM kv");
    while (sqlite3_step(select) == SQLITE_ROW)
      digest += reader.Read(sqlite3_column_blob(select, 0),
                            static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    return digest;
  };
  recorder.Measure("W2", n, scan);

  recorder.Measure("W3", n, [&] {
    uint64_t digest = 0;
    TStatement select(db, "SELECT v FROM kv WHERE id = ?1");
    for (uint32_t key : order) {
      sqlite3_bind_int64(select, 1, key);
      if (sqlite3_step(select) != SQLITE_ROW) Fail("sqlite: a key is missing");
      digest += reader.Read(sqlite3_column_blob(select, 0),
                            static_cast<size_t>(sqlite3_column_bytes(select, 0)));
      // The reset comes after the read because it invalidates the blob pointer.
      sqlite3_reset(select);
    }
    return digest;
  });

  // Pass 0 writes every value at GROWN_VALUE_SIZE and pass 1 puts back the ones W1 wrote, both in
  // one transaction; with n = 1000 that is 2000 updates.
  recorder.Measure("W4", 2 * n, [&] {
    TStatement update(db, "UPDATE kv SET v = ?2 WHERE id = ?1");
    db.Exec("BEGIN");
    for (int pass = 0; pass < 2; ++pass) {
      const bool grown = pass == 0;
      for (uint64_t i = 0; i < n; ++i) {
        sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_blob(update, 2, values.Get(i, grown), grown ? GROWN_VALUE_SIZE : VALUE_SIZE,
                          SQLITE_STATIC);
        db.Run(update);
      }
    }
    db.Exec("COMMIT");
    return 2 * n;
  });
  // Runs outside Measure, so the check adds nothing to W4's time.
  recorder.Verify("W4", scan());

  recorder.Measure("W5", n, [&] {
    TStatement erase(db, "DELETE FROM kv WHERE id = ?1");
    db.Exec("BEGIN");
    for (uint64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(erase, 1, static_cast<sqlite3_int64>(i));
      db.Run(erase);
    }
    db.Exec("COMMIT");
    return n;
  });
}

void RunTree(const TRunConfig& config, TRecorder& recorder) {
  const std::vector<TTreeEntry> entries = LoadTree(config.TreeList);
  const TTreeChains chains(entries);
  const uint64_t count = entries.size();
  const std::string file = config.Directory + "/tree.sqlite";
  auto connection = std::make_unique<TConnection>(file);
  // Valid only until connection.reset() below; W6cold goes through the pointer instead.
  TConnection& db = *connection;
  // The UNIQUE constraint creates an index on (parent, name) without regard to ASCII case. It
  // rejects duplicate siblings and also answers the lookups, whose NOCASE matches its collation.
  db.Exec(
      "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, "
      "folder INTEGER NOT NULL, UNIQUE(parent, name COLLATE NOCASE))");

  recorder.Measure("W6build", count, [&] {
    TStatement insert(db, "INSERT INTO nodes(id, parent, name, folder) VALUES(?1, ?2, ?3, ?4)");
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < count; ++i) {
      const TTreeEntry& e = entries[i];
      sqlite3_bind_int64(insert, 1, i + 1);
      // Ids are entry indices plus one, so the root level's parent of -1 becomes 0, an id no node
      // has.
      sqlite3_bind_int64(insert, 2, e.Parent + 1);
      sqlite3_bind_text(insert, 3, e.Name.data(), static_cast<int>(e.Name.size()), SQLITE_STATIC);
      sqlite3_bind_int(insert, 4, e.IsFolder ? 1 : 0);
      db.Run(insert);
    }
    db.Exec("COMMIT");
    return count;
  });

  // Every path looked up from the root, one name at a time.
  auto lookUp = [&](TConnection& connected) {
    uint64_t found = 0;
    TStatement select(connected,
                      "SELECT id FROM nodes WHERE parent = ?1 AND name = ?2 COLLATE NOCASE");
    for (uint32_t i = 0; i < count; ++i) {
      sqlite3_int64 current = 0;
      // Each step's id is the next step's parent. For entry 5 in root folder 2, the chain is 2, 5:
      // (0, name of 2) gives id 3, then (3, name of 5) gives id 6, which is 5 + 1.
      for (uint32_t c = chains.Start[i]; c < chains.Start[i + 1]; ++c) {
        const std::string& name = entries[chains.Data[c]].Name;
        sqlite3_bind_int64(select, 1, current);
        sqlite3_bind_text(select, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        const bool hit = sqlite3_step(select) == SQLITE_ROW;
        current = hit ? sqlite3_column_int64(select, 0) : 0;
        // Done before the break, so that a miss also leaves the statement ready for the next
        // entry.
        sqlite3_reset(select);
        if (!hit) break;
      }
      found += current == i + 1;
    }
    return found;
  };
  recorder.Measure("W6lookup", count, [&] { return lookUp(db); });

  recorder.Measure("W6path", count, [&] {
    uint64_t length = 0;
    TStatement select(db, "SELECT parent, name FROM nodes WHERE id = ?1");
    std::string path;
    for (uint32_t i = 0; i < count; ++i) {
      path.clear();
      // A folder's path includes itself, an item's starts at its holder. For an item at the root
      // level this is 0, so the loop is skipped and the path stays empty.
      sqlite3_int64 id = entries[i].IsFolder ? i + 1 : entries[i].Parent + 1;
      while (id != 0) {
        sqlite3_bind_int64(select, 1, id);
        if (sqlite3_step(select) != SQLITE_ROW) Fail("sqlite: a node is missing");
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        const std::string_view name(text, static_cast<size_t>(sqlite3_column_bytes(select, 1)));
        // The walk goes upwards, so names are put in front: "doc" becomes "\doc", then
        // "share\doc".
        if (!path.empty()) path.insert(0, 1, '\\');
        path.insert(0, name);
        // The parent is read, and the name copied into path, before the reset invalidates the row.
        id = sqlite3_column_int64(select, 0);
        sqlite3_reset(select);
      }
      length += path.size();
    }
    return length;
  });

  // A cold start: the connection closed (outside the clock), then opened again, its page cache
  // empty, and every path looked up. The file's pages stay in the system's cache.
  connection.reset();
  recorder.Measure("W6cold", count, [&] {
    connection = std::make_unique<TConnection>(file);
    return lookUp(*connection);
  });
}

// W7: one file per size, the table of W6 with its UNIQUE check.
void RunWide(const TRunConfig& config, TRecorder& recorder, uint32_t size) {
  TConnection db(config.Directory + "/wide-" + std::to_string(size) + ".sqlite");
  db.Exec(
      "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, "
      "folder INTEGER NOT NULL, UNIQUE(parent, name COLLATE NOCASE))");
  std::vector<std::string> names(size);
  // Made before the clock starts, and kept for both workloads because the binds point into these
  // strings. The names do not come in sorted order: child 126 is "Entry-997794.Dat", child 127
  // "Entry-5710.Dat".
  for (uint32_t i = 0; i < size; ++i) names[i] = WideName(i);
  recorder.Measure(WideWorkload("build", size).c_str(), size, [&] {
    TStatement insert(db, "INSERT INTO nodes(id, parent, name, folder) VALUES(?1, 1, ?2, 0)");
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < size; ++i) {
      // Child i gets id i + 2, since id 1 stands for the folder, which has no row of its own.
      sqlite3_bind_int64(insert, 1, i + 2);
      sqlite3_bind_text(insert, 2, names[i].data(), static_cast<int>(names[i].size()),
                        SQLITE_STATIC);
      db.Run(insert);
    }
    db.Exec("COMMIT");
    return size;
  });
  recorder.Measure(WideWorkload("lookup", size).c_str(), size, [&] {
    uint64_t found = 0;
    TStatement select(db, "SELECT id FROM nodes WHERE parent = 1 AND name = ?1 COLLATE NOCASE");
    for (uint32_t i = 0; i < size; ++i) {
      sqlite3_bind_text(select, 1, names[i].data(), static_cast<int>(names[i].size()),
                        SQLITE_STATIC);
      // The column is read only if the step gave a row; a hit counts only with the id the build
      // gave that child.
      found += sqlite3_step(select) == SQLITE_ROW && sqlite3_column_int64(select, 0) == i + 2;
      sqlite3_reset(select);
    }
    return found;
  });
}

}  // namespace

void RunSqlite(const TRunConfig& config, TRecorder& recorder) {
  if (config.TreeList.empty())
    RunRecords(config, recorder);
  else {
    RunTree(config, recorder);
    for (uint32_t size : WIDE_SIZES) RunWide(config, recorder, size);
  }
}

}  // namespace jxdb::bench
