// LMDB in its fastest single-threaded setting for data that fits in memory: a writable map,
// no syncs, one write transaction per workload, appends where keys ascend.
#include <lmdb.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harness.h"
#include "TreeSource.h"

namespace jxdb::bench {

namespace {

// Any code but success ends the run, MDB_NOTFOUND and MDB_KEYEXIST included, so the lookups that
// may miss compare the result themselves.
void Check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) Fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// Owns one LMDB environment. Each transaction got from Begin must be committed or aborted before
// the object goes, since the destructor closes the environment under it.
class TEnv {
 public:
  TEnv(const std::string& directory, size_t mapSize, unsigned maxDbs) {
    Check(mdb_env_create(&m_Env), "env_create");
    Check(mdb_env_set_mapsize(m_Env, mapSize), "set_mapsize");
    // The number of named tables must be set between create and open; the unnamed main table does
    // not count towards it.
    Check(mdb_env_set_maxdbs(m_Env, maxDbs), "set_maxdbs");
    // LMDB does not create the directory, so it must exist by now.
    Check(mdb_env_open(m_Env, directory.c_str(), MDB_WRITEMAP | MDB_NOSYNC | MDB_NOMETASYNC, 0644),
          "env_open");
  }
  ~TEnv() { mdb_env_close(m_Env); }
  // The caller ends the transaction. A thread can hold one write transaction at a time, and with
  // these flags also one read transaction, so each workload finishes its own before the next
  // begins.
  MDB_txn* Begin(bool write) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(m_Env, nullptr, write ? 0 : MDB_RDONLY, &txn), "txn_begin");
    return txn;
  }
  // MDB_CREATE needs a write transaction, and other transactions can use the handle only once that
  // one has committed. A null name opens the main table.
  MDB_dbi Open(MDB_txn* txn, const char* name, unsigned flags) {
    MDB_dbi dbi;
    Check(mdb_dbi_open(txn, name, flags | MDB_CREATE, &dbi), "dbi_open");
    return dbi;
  }

 private:
  MDB_env* m_Env = nullptr;
};

// W1 to W5 share one table keyed by record index, and each works on what the one before left: W4
// restores the values of W1, W5 deletes them all.
void RunRecords(const TRunConfig& config, TRecorder& recorder) {
  const uint64_t n = config.Count;
  // Room for the grown values with their page overhead; the map is sparse until used.
  TEnv env(config.Directory, (64u << 20) + n * 1024, 1);
  MDB_txn* txn = env.Begin(true);
  // Keys compare as native integers, all four bytes long. Compared bytewise on a little-endian
  // machine, 256 (00 01 00 00) would sort before 1 (01 00 00 00), and the appends of W1 would be
  // refused.
  const MDB_dbi dbi = env.Open(txn, nullptr, MDB_INTEGERKEY);
  Check(mdb_txn_commit(txn), "commit");
  TValueSource values;
  const TValueReader reader(config.CopyValues);
  const std::vector<uint32_t> order = MakePermutation(n, config.Seed);

  // The key is a by-value parameter, so its address holds for the call, and mdb_put copies key and
  // value into the table. With flags 0 an existing value is replaced.
  auto put = [&](MDB_txn* t, uint32_t key, const char* value, unsigned size, unsigned flags) {
    MDB_val k{sizeof key, &key};
    MDB_val v{size, const_cast<char*>(value)};
    Check(mdb_put(t, dbi, &k, &v, flags), "put");
  };

  recorder.Measure("W1", n, [&] {
    MDB_txn* t = env.Begin(true);
    // MDB_APPEND skips the search for the position and fails unless each key is greater than the
    // last, which the ascending index ensures.
    for (uint64_t i = 0; i < n; ++i)
      put(t, static_cast<uint32_t>(i), values.Get(i, false), VALUE_SIZE, MDB_APPEND);
    Check(mdb_txn_commit(t), "commit");
    return n;
  });

  auto scan = [&] {
    uint64_t digest = 0;
    MDB_txn* t = env.Begin(false);
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(t, dbi, &cursor), "cursor_open");
    MDB_val k, v;
    // After the last record the cursor gives MDB_NOTFOUND, which ends the loop. The value pointers
    // lead into the map and hold only until the transaction ends, so each value is read at once.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
      digest += reader.Read(v.mv_data, v.mv_size);
    mdb_cursor_close(cursor);
    mdb_txn_abort(t);
    return digest;
  };
  recorder.Measure("W2", n, scan);

  recorder.Measure("W3", n, [&] {
    uint64_t digest = 0;
    MDB_txn* t = env.Begin(false);
    for (uint32_t key : order) {
      MDB_val k{sizeof key, &key};
      MDB_val v;
      Check(mdb_get(t, dbi, &k, &v), "get");
      digest += reader.Read(v.mv_data, v.mv_size);
    }
    mdb_txn_abort(t);
    return digest;
  });

  recorder.Measure("W4", 2 * n, [&] {
    MDB_txn* t = env.Begin(true);
    // Every value is grown before the first one shrinks again, so the table has to hold all the
    // grown values at once.
    for (uint64_t i = 0; i < n; ++i)
      put(t, static_cast<uint32_t>(i), values.Get(i, true), GROWN_VALUE_SIZE, 0);
    for (uint64_t i = 0; i < n; ++i)
      put(t, static_cast<uint32_t>(i), values.Get(i, false), VALUE_SIZE, 0);
    Check(mdb_txn_commit(t), "commit");
    return 2 * n;
  });
  // The second pass put the values of W1 back, so a scan outside the clock can check them.
  recorder.Verify("W4", scan());

  recorder.Measure("W5", n, [&] {
    MDB_txn* t = env.Begin(true);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t key = static_cast<uint32_t>(i);
      MDB_val k{sizeof key, &key};
      Check(mdb_del(t, dbi, &k, nullptr), "del");
    }
    Check(mdb_txn_commit(t), "commit");
    return n;
  });
}

// Two tables: names, key = parent id (big-endian, so a folder's members sort together) and the
// case-folded name, value = the id; nodes, key = id, value = parent id and the name as given.
void RunTree(const TRunConfig& config, TRecorder& recorder) {
  const std::vector<TTreeEntry> entries = LoadTree(config.TreeList);
  const TTreeChains chains(entries);
  const uint64_t count = entries.size();
  const size_t mapSize = (64u << 20) + count * 1024;
  auto env = std::make_unique<TEnv>(config.Directory, mapSize, 2);
  MDB_txn* txn = env->Begin(true);
  MDB_dbi names = env->Open(txn, "names", 0);
  MDB_dbi nodes = env->Open(txn, "nodes", MDB_INTEGERKEY);
  Check(mdb_txn_commit(txn), "commit");

  std::vector<char> key(4 + 256);
  // The result points into the shared key buffer, so it must be used before the next call. The
  // default order is bytewise, hence the high byte first: parent 258 becomes 00 00 01 02.
  auto makeKey = [&](uint32_t parent, const std::string& name) {
    key[0] = static_cast<char>(parent >> 24);
    key[1] = static_cast<char>(parent >> 16);
    key[2] = static_cast<char>(parent >> 8);
    key[3] = static_cast<char>(parent);
    for (size_t i = 0; i < name.size(); ++i) key[4 + i] = FoldCase(name[i]);
    return MDB_val{4 + name.size(), key.data()};
  };

  recorder.Measure("W6build", count, [&] {
    MDB_txn* t = env->Begin(true);
    std::vector<char> node(4 + 256);
    for (uint32_t i = 0; i < count; ++i) {
      const TTreeEntry& e = entries[i];
      uint32_t id = i + 1;
      // Ids are the index plus one, which leaves 0 for the root: a Parent of -1 gives 0, a Parent
      // of 4 gives 5.
      const uint32_t parent = static_cast<uint32_t>(e.Parent + 1);
      MDB_val k = makeKey(parent, e.Name);
      MDB_val v{sizeof id, &id};
      // Two names in one folder that are equal once folded make the same key, and MDB_NOOVERWRITE
      // then fails the run instead of replacing the first id.
      Check(mdb_put(t, names, &k, &v, MDB_NOOVERWRITE), "put name");
      // Here the parent id stays in native byte order, since it is copied back as an integer and
      // never sorted.
      std::memcpy(node.data(), &parent, 4);
      std::memcpy(node.data() + 4, e.Name.data(), e.Name.size());
      MDB_val ik{sizeof id, &id};
      MDB_val iv{4 + e.Name.size(), node.data()};
      Check(mdb_put(t, nodes, &ik, &iv, MDB_APPEND), "put node");
    }
    Check(mdb_txn_commit(t), "commit");
    return count;
  });

  // Every path looked up from the root, one name at a time.
  auto lookUp = [&] {
    uint64_t found = 0;
    MDB_txn* t = env->Begin(false);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t current = 0;
      // The chain lists the entries from the top folder down to entry i; each id found is the
      // parent for the next name.
      for (uint32_t c = chains.Start[i]; c < chains.Start[i + 1]; ++c) {
        MDB_val k = makeKey(current, entries[chains.Data[c]].Name);
        MDB_val v;
        if (mdb_get(t, names, &k, &v) != MDB_SUCCESS) {
          // Ids start at 1, so 0 cannot match i + 1 and a miss counts as not found.
          current = 0;
          break;
        }
        std::memcpy(&current, v.mv_data, 4);
      }
      found += current == i + 1;
    }
    mdb_txn_abort(t);
    return found;
  };
  recorder.Measure("W6lookup", count, lookUp);

  recorder.Measure("W6path", count, [&] {
    uint64_t length = 0;
    MDB_txn* t = env->Begin(false);
    std::string path;
    for (uint32_t i = 0; i < count; ++i) {
      path.clear();
      // A file starts at its parent, so its figure is the length of its folder's path, 0 at the
      // root. The path grows from the back: "b" in "a" goes from "b" to "\b" to "a\b", length 3.
      uint32_t id = entries[i].IsFolder ? i + 1 : static_cast<uint32_t>(entries[i].Parent + 1);
      while (id != 0) {
        MDB_val k{sizeof id, &id};
        MDB_val v;
        Check(mdb_get(t, nodes, &k, &v), "get node");
        const char* data = static_cast<const char*>(v.mv_data);
        const std::string_view name(data + 4, v.mv_size - 4);
        if (!path.empty()) path.insert(0, 1, '\\');
        path.insert(0, name);
        std::memcpy(&id, data, 4);
      }
      length += path.size();
    }
    mdb_txn_abort(t);
    return length;
  });

  // A cold start: the environment closed (outside the clock), then opened again with its tables,
  // and every path looked up. The file's pages stay in the system's cache.
  env.reset();
  recorder.Measure("W6cold", count, [&] {
    env = std::make_unique<TEnv>(config.Directory, mapSize, 2);
    // The tables exist already, so a read transaction without MDB_CREATE is enough to open them.
    MDB_txn* t = env->Begin(false);
    Check(mdb_dbi_open(t, "names", 0, &names), "dbi_open");
    Check(mdb_dbi_open(t, "nodes", MDB_INTEGERKEY, &nodes), "dbi_open");
    // Committing keeps the handles open for later transactions, where an abort would close them.
    // It also ends this read transaction before lookUp begins its own; lookUp captures env and
    // names by reference and so sees the new ones.
    Check(mdb_txn_commit(t), "commit");
    return lookUp();
  });
}

// W7: one environment per size, its names table keyed as W6's (parent id 1, the folded name).
void RunWide(const TRunConfig& config, TRecorder& recorder, uint32_t size) {
  const std::string directory = config.Directory + "/wide-" + std::to_string(size);
  // Opening the environment needs an existing directory.
  std::filesystem::create_directories(directory);
  // The ull suffix makes the product 64 bits wide; in 32 bits it would wrap from a size of
  // 4194304.
  TEnv env(directory, (64u << 20) + size * 1024ull, 1);
  MDB_txn* txn = env.Begin(true);
  const MDB_dbi names = env.Open(txn, "names", 0);
  Check(mdb_txn_commit(txn), "commit");
  std::vector<std::string> keys(size);
  for (uint32_t i = 0; i < size; ++i) {
    // The explicit length keeps the zero bytes; without it the string would end at the first of
    // them and lose the parent id.
    std::string key("\0\0\0\1", 4);
    for (char c : WideName(i)) key += FoldCase(c);
    keys[i] = key;
  }
  recorder.Measure(WideWorkload("build", size).c_str(), size, [&] {
    MDB_txn* t = env.Begin(true);
    for (uint32_t i = 0; i < size; ++i) {
      uint32_t id = i + 1;
      MDB_val k{keys[i].size(), keys[i].data()};
      MDB_val v{sizeof id, &id};
      // One call both checks that the name is new and inserts it; a name already there fails the
      // run.
      Check(mdb_put(t, names, &k, &v, MDB_NOOVERWRITE), "put name");
    }
    Check(mdb_txn_commit(t), "commit");
    return size;
  });
  recorder.Measure(WideWorkload("lookup", size).c_str(), size, [&] {
    uint64_t found = 0;
    MDB_txn* t = env.Begin(false);
    for (uint32_t i = 0; i < size; ++i) {
      MDB_val k{keys[i].size(), keys[i].data()};
      MDB_val v;
      // Stays 0 on a miss, which no i + 1 equals.
      uint32_t id = 0;
      if (mdb_get(t, names, &k, &v) == MDB_SUCCESS) std::memcpy(&id, v.mv_data, 4);
      found += id == i + 1;
    }
    mdb_txn_abort(t);
    return found;
  });
}

}  // namespace

void RunLmdb(const TRunConfig& config, TRecorder& recorder) {
  if (config.TreeList.empty())
    RunRecords(config, recorder);
  else {
    RunTree(config, recorder);
    for (uint32_t size : WIDE_SIZES) RunWide(config, recorder, size);
  }
}

}  // namespace jxdb::bench
