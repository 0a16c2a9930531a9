// jxdb_bench: identical workloads on jxdb, LMDB and SQLite, and a physical-limit baseline.
//
//   jxdb_bench [--n=10000,100000,1000000] [--grow=4096,65536,1048576] [--repeat=5]
//              [--engines=jxdb,lmdb,sqlite,limit] [--tree=/usr] [--tree-limit=0]
//              [--dir=bench-data] [--csv=FILE] [--copy-values] [--stop-after=WORKLOAD]
//
// The engine limit stands for two: the limit at jxdb's footprint and at 100 bytes a record.
//
// Every run (one engine, one N, one growth step) is a child process of its own with a fresh
// directory, so that its peak resident memory is its own. The child prints
//   PHASE workload ops seconds check fileBytes diskBytes userSeconds systemSeconds
//   VERIFY workload check
//   LIMIT way seconds provisionSeconds (the limit's ways of writing its file, see LimitEngine;
//         -100B ends the ways of the limit of the values' 100 bytes alone)
//   PEAK kiB (the peak resident memory of the run)
// and the parent checks that every engine read the same values and prints the tables (and
// writes them as CSV): per workload the median time of the repetitions, and as ratios the
// median of the ratios within each repetition. In every repetition the engines run in another
// order (turned by one each time), so that no engine always runs first on fresh memory or last
// on a page cache that the others filled. --stop-after ends every run after that workload (W3
// for the runs at N = 10^7).
//
// W1 add N records of 100 bytes; W2 scan them all reading every value; W3 N point reads in random
// order by handle; W4 grow every value to 200 bytes, then shrink it back (2N updates); W5 erase
// all. W6 the tree of --tree: build it, look up every path from the root, the path of every entry;
// W6 cold: the database closed (untimed), then opened again (jxdb builds its name index on the
// way) and every path looked up, the open's time included, the file's pages still cached.
// W7 (with the tree runs): one folder of 10^3, 10^4, 10^5 children, each added after a check of
// its name, then each looked up by name.
//
// The child's own form, also used by bench/count-instructions:
//   jxdb_bench --child --engine=E --n=N --grow=G --dir=D [--tree-list=F] [--seed=S] [--callgrind]
//              [--stop-after=WORKLOAD] [--copy-values] [--rotation=R]
// and --collect-tree=F writes the list of --tree into F and stops.
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Harness.h"
#include "TreeSource.h"

extern char** environ;

namespace jxdb::bench {

namespace {

namespace fs = std::filesystem;

struct TOptions {
  std::vector<uint64_t> Counts{10000, 100000, 1000000};
  std::vector<unsigned> Grows{4096, 65536, 1048576};
  std::vector<std::string> Engines{"jxdb", "lmdb", "sqlite", "limit"};
  unsigned Repeat = 5;
  std::string TreeRoot = "/usr";
  uint64_t TreeLimit = 0;
  std::string Directory = "bench-data";
  std::string Csv;
  bool CopyValues = false;
  std::string StopAfter;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

uint64_t ParseCount(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != 0) Fail("not a number: " + text);
  return value;
}

std::string HumanBytes(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

std::string HumanCount(uint64_t n) {
  unsigned exponent = 0;
  uint64_t m = n;
  while (m >= 10 && m % 10 == 0) {
    m /= 10;
    ++exponent;
  }
  if (m == 1 && exponent >= 3) return "10^" + std::to_string(exponent);
  return std::to_string(n);
}

// One engine as it appears in the table: jxdb and the limit once per growth step.
struct TEngineRun {
  std::string Engine;
  unsigned GrowSize = 0;
  std::string Label() const {
    if (Engine == "jxdb") return Engine + "-" + HumanBytes(GrowSize);
    if (Engine == "limit") return "limit";
    if (Engine == "limit100") return "limit-100B";
    return Engine == "lmdb" ? "LMDB" : "SQLite";
  }
};

struct TPhaseSample {
  uint64_t Ops = 0;
  double Seconds = 0;
  uint64_t Check = 0;
  uint64_t FileBytes = 0;
  uint64_t DiskBytes = 0;
  double UserSeconds = 0;
  double SystemSeconds = 0;
};

struct TLimitWay {
  double Seconds = 0;
  double Provision = 0;
};

struct TChildResult {
  std::vector<std::pair<std::string, TPhaseSample>> Phases;
  std::map<std::string, TLimitWay> LimitWays;
  std::map<std::string, uint64_t> Verified;
  uint64_t PeakRssKiB = 0;
};

TChildResult RunChild(const std::string& self, const std::vector<std::string>& arguments) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    Fail("cannot start " + self);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);

  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) Fail("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& a : arguments) command += " " + a;
    Fail("a run failed:" + command);
  }

  // The child reports its peak memory itself: the system's figure for a child also counts the
  // memory of the parent that started it.
  TChildResult result;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind, workload;
    in >> kind >> workload;
    if (kind == "PHASE") {
      TPhaseSample s;
      in >> s.Ops >> s.Seconds >> s.Check >> s.FileBytes >> s.DiskBytes >> s.UserSeconds >>
          s.SystemSeconds;
      result.Phases.emplace_back(workload, s);
    } else if (kind == "LIMIT") {
      TLimitWay way;
      if (in >> way.Seconds >> way.Provision) result.LimitWays[workload] = way;
    } else if (kind == "VERIFY") {
      in >> result.Verified[workload];
    } else if (kind == "PEAK") {
      result.PeakRssKiB = std::stoull(workload);
    }
  }
  return result;
}

double MedianOf(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t k = values.size();
  return k % 2 ? values[k / 2] : (values[k / 2 - 1] + values[k / 2]) / 2;
}

// Everything measured, keyed by (workload, N, engine label).
struct TTable {
  struct TCell {
    std::vector<TPhaseSample> Samples;
    std::vector<uint64_t> Verified;
    double MedianNsPerOp() const {
      return Median(Samples, [](const TPhaseSample& s) { return s.Seconds; });
    }
    // The median of a time of the samples (seconds), in ns per operation.
    template <class TField>
    double Median(const std::vector<TPhaseSample>& samples, TField field) const {
      std::vector<double> ns;
      for (const TPhaseSample& s : samples)
        ns.push_back(field(s) * 1e9 / std::max<uint64_t>(s.Ops, 1));
      return MedianOf(ns);
    }
  };
  struct TRunInfo {
    std::vector<uint64_t> PeakRssKiB;
    TPhaseSample AfterAdd;  // the files after W1 (or W6build)
    TPhaseSample Last;      // the files at the end
  };
  std::map<std::tuple<std::string, uint64_t, std::string>, TCell> Cells;
  std::map<std::pair<std::string, uint64_t>, TRunInfo> Runs;
  // The limit's ways of writing its file, per N: seconds and provisioning, one per repetition.
  std::map<std::pair<uint64_t, std::string>, std::vector<TLimitWay>> LimitWays;
};

const char* const RECORD_WORKLOADS[] = {"W1", "W2", "W3", "W4", "W5"};
const char* const TREE_WORKLOADS[] = {"W6build", "W6lookup", "W6cold", "W6path"};

std::string Describe(const std::string& workload) {
  static const std::map<std::string, std::string> names = {
      {"W1", "W1 add"},          {"W2", "W2 scan"},
      {"W3", "W3 get"},          {"W4", "W4 update"},
      {"W5", "W5 erase"},        {"W6build", "W6 build"},
      {"W6lookup", "W6 lookup"}, {"W6cold", "W6 cold lookup"},
      {"W6path", "W6 path"}};
  auto it = names.find(workload);
  if (it != names.end()) return it->second;
  for (uint32_t size : WIDE_SIZES)
    for (const char* kind : {"build", "lookup"})
      if (workload == WideWorkload(kind, size))
        return std::string("W7 ") + kind + " " + HumanCount(size);
  return workload;
}

std::string MachineDescription(const std::string& directory) {
  std::string cpu = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  std::string fsName = "unknown file system";
  struct statfs st;
  if (statfs(directory.c_str(), &st) == 0) {
    static const std::map<long, const char*> kinds = {
        {0xEF53, "ext4"},      {0x01021994, "tmpfs"},     {0x58465342, "xfs"},
        {0x9123683E, "btrfs"}, {0x794C7630, "overlayfs"}, {0x2FC12FC1, "zfs"}};
    auto it = kinds.find(static_cast<long>(st.f_type));
    fsName = it != kinds.end() ? it->second : "file system 0x" + [&] {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%lx", static_cast<long>(st.f_type));
      return std::string(hex);
    }();
  }
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + cpu + ", " + fsName + " at " +
         fs::absolute(directory).string();
}

std::string FormatNs(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, ns < 100 ? "%.1f" : "%.0f", ns);
  return text;
}

std::string FormatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, ratio < 10 ? "%.2f" : "%.1f", ratio);
  return text;
}

std::string FormatMiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

void PrintRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    const size_t width = widths[i];
    if (i < 2)
      cell.resize(std::max(width, cell.size()), ' ');
    else
      cell.insert(0, width > cell.size() ? width - cell.size() : 0, ' ');
    line += (i ? "  " : "") + cell;
  }
  std::printf("%s\n", line.c_str());
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) PrintRow(row, widths);
}

// Removes a run's files and waits until the system has written back what is dirty, so that the
// write-back and the freeing of one run's file do not fall into the next run's time.
void Settle(const std::string& dir) {
  fs::remove_all(dir);
  sync();
}

int RunParent(const TOptions& options, const std::string& self) {
  fs::create_directories(options.Directory);
  // The reference configuration of the ratios: jxdb with a 1 MiB growth step when measured.
  const unsigned refGrow =
      std::find(options.Grows.begin(), options.Grows.end(), 1u << 20) != options.Grows.end()
          ? 1u << 20
          : *std::max_element(options.Grows.begin(), options.Grows.end());
  std::vector<TEngineRun> engines;
  for (const std::string& e : options.Engines) {
    if (e == "jxdb") {
      for (unsigned g : options.Grows) engines.push_back({e, g});
    } else if (e == "limit") {
      engines.push_back({e, refGrow});           // a file as long as jxdb's at the reference step
      engines.push_back({"limit100", refGrow});  // the values' 100 bytes alone
    } else if (e == "lmdb" || e == "sqlite") {
      engines.push_back({e, 0});
    } else {
      Fail("unknown engine " + e);
    }
  }
  const std::string refJxdb = TEngineRun{"jxdb", refGrow}.Label();
  const std::string refLimit = TEngineRun{"limit", refGrow}.Label();
  const std::string refLimit100 = TEngineRun{"limit100", refGrow}.Label();

  std::string treeList;
  uint64_t treeCount = 0, treePathLength = 0;
  if (!options.TreeRoot.empty() && options.TreeRoot != "none") {
    treeList = (fs::path(options.Directory) / "tree.list").string();
    const TTreeStats stats = CollectTree(options.TreeRoot, treeList, options.TreeLimit);
    const std::vector<TTreeEntry> entries = LoadTree(treeList);
    treeCount = entries.size();
    for (uint32_t i = 0; i < entries.size(); ++i) treePathLength += ExpectedPath(entries, i).size();
    std::fprintf(stderr,
                 "tree of %s: %llu folders, %llu items, depth %u, %llu names left out (not "
                 "printable ASCII, a backslash, or a sibling's name in other letter case)\n",
                 options.TreeRoot.c_str(), static_cast<unsigned long long>(stats.Folders),
                 static_cast<unsigned long long>(stats.Items), stats.MaxDepth,
                 static_cast<unsigned long long>(stats.Skipped));
  }

  TTable table;
  // Runs of the tree are kept apart from record runs of the same count.
  auto runKey = [](const std::string& label, bool tree) { return tree ? label + " tree" : label; };
  auto record = [&](const TEngineRun& engine, uint64_t n, bool tree, const TChildResult& result) {
    const std::string label = engine.Label();
    TTable::TRunInfo& run = table.Runs[{runKey(label, tree), n}];
    run.PeakRssKiB.push_back(result.PeakRssKiB);
    for (const auto& [workload, sample] : result.Phases) {
      table.Cells[{workload, n, label}].Samples.push_back(sample);
      if (workload == "W1" || workload == "W6build") run.AfterAdd = sample;
      run.Last = sample;
    }
    for (const auto& [workload, check] : result.Verified)
      table.Cells[{workload, n, label}].Verified.push_back(check);
    for (const auto& [way, times] : result.LimitWays) table.LimitWays[{n, way}].push_back(times);
  };
  auto childArguments = [&](const TEngineRun& engine, uint64_t n, const std::string& dir) {
    std::vector<std::string> a{"--child", "--engine=" + engine.Engine, "--n=" + std::to_string(n),
                               "--grow=" + std::to_string(engine.GrowSize), "--dir=" + dir};
    if (options.CopyValues) a.push_back("--copy-values");
    if (!options.StopAfter.empty()) a.push_back("--stop-after=" + options.StopAfter);
    return a;
  };
  // The engines in the order of repetition rep: turned by one place each time.
  auto rotated = [&](unsigned rep) {
    std::vector<TEngineRun> order;
    for (size_t k = 0; k < engines.size(); ++k)
      order.push_back(engines[(k + rep) % engines.size()]);
    return order;
  };

  for (unsigned rep = 0; rep < options.Repeat; ++rep) {
    for (uint64_t n : options.Counts)
      for (const TEngineRun& engine : rotated(rep)) {
        std::fprintf(stderr, "run %u/%u: %s N=%llu\n", rep + 1, options.Repeat,
                     engine.Label().c_str(), static_cast<unsigned long long>(n));
        const std::string dir = (fs::path(options.Directory) / "run").string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> a = childArguments(engine, n, dir);
        a.push_back("--rotation=" + std::to_string(rep));
        record(engine, n, false, RunChild(self, a));
        Settle(dir);
      }
    if (treeList.empty()) continue;
    for (const TEngineRun& engine : rotated(rep)) {
      if (engine.Engine == "limit" || engine.Engine == "limit100" ||
          (engine.Engine == "jxdb" && engine.GrowSize != refGrow))
        continue;
      std::fprintf(stderr, "run %u/%u: %s tree\n", rep + 1, options.Repeat, engine.Label().c_str());
      const std::string dir = (fs::path(options.Directory) / "run").string();
      fs::remove_all(dir);
      fs::create_directories(dir);
      std::vector<std::string> a = childArguments(engine, 0, dir);
      a.push_back("--tree-list=" + treeList);
      record(engine, treeCount, true, RunChild(self, a));
      Settle(dir);
    }
  }

  // Every engine must have read what was written, the same in every run.
  int failures = 0;
  std::map<std::pair<std::string, uint64_t>, uint64_t> expected;
  for (const auto& [key, cell] : table.Cells) {
    const auto& [workload, n, label] = key;
    std::vector<uint64_t> checks = cell.Verified;
    if (workload == "W2" || workload == "W3" || workload == "W6path")
      for (const TPhaseSample& s : cell.Samples) checks.push_back(s.Check);
    if (workload == "W6lookup" || workload == "W6cold")
      for (const TPhaseSample& s : cell.Samples)
        if (s.Check != treeCount) {
          std::fprintf(stderr, "check failed: %s found %llu of %llu paths\n", label.c_str(),
                       static_cast<unsigned long long>(s.Check),
                       static_cast<unsigned long long>(treeCount));
          ++failures;
        }
    if (workload == "W6path") expected[{workload, n}] = treePathLength;
    for (uint32_t size : WIDE_SIZES)
      if (workload == WideWorkload("lookup", size))
        for (const TPhaseSample& s : cell.Samples)
          if (s.Check != size) {
            std::fprintf(stderr, "check failed: %s found %llu of %u children\n", label.c_str(),
                         static_cast<unsigned long long>(s.Check), size);
            ++failures;
          }
    for (uint64_t c : checks) {
      auto [it, inserted] = expected.emplace(std::make_pair(workload, n), c);
      if (!inserted && it->second != c) {
        std::fprintf(stderr, "check failed: %s %s N=%llu read %llu, expected %llu\n", label.c_str(),
                     workload.c_str(), static_cast<unsigned long long>(n),
                     static_cast<unsigned long long>(c),
                     static_cast<unsigned long long>(it->second));
        ++failures;
      }
    }
  }

  std::vector<std::string> labels;
  for (const TEngineRun& e : engines) labels.push_back(e.Label());
  const bool haveLmdb = std::count(labels.begin(), labels.end(), "LMDB") > 0;
  const bool haveSqlite = std::count(labels.begin(), labels.end(), "SQLite") > 0;
  const bool haveLimit = std::count(labels.begin(), labels.end(), refLimit) > 0;

  std::printf("machine: %s\n", MachineDescription(options.Directory).c_str());
  std::printf(
      "nanoseconds per operation, median of %u runs, values %s; ratios of %s, the median of the "
      "ratios within each run (below 1: jxdb is faster); the engines' order turns every run\n"
      "W3-W5 go by handle: jxdb's by the record's offset, LMDB's and SQLite's by B-tree key\n\n",
      options.Repeat, options.CopyValues ? "copied out" : "read in place", refJxdb.c_str());
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {"workload", "N"};
  head.insert(head.end(), labels.begin(), labels.end());
  if (haveLmdb) {
    head.push_back("jxdb/LMDB");
    head.push_back("range");
  }
  if (haveSqlite) head.push_back("jxdb/SQLite");
  if (haveLimit) {
    head.push_back("jxdb/limit");
    head.push_back("jxdb/limit-100B");
  }
  rows.push_back(head);

  std::ofstream csv;
  if (!options.Csv.empty()) {
    csv.open(options.Csv);
    csv << "workload,n,engine,grow,ops,ns_per_op,runs,peak_rss_kib,file_bytes,disk_bytes,"
           "ratio_lmdb,ratio_sqlite,ratio_limit,ratio_limit100\n";
  }
  std::vector<std::pair<std::string, uint64_t>> order;
  for (const char* w : RECORD_WORKLOADS)
    for (uint64_t n : options.Counts) order.emplace_back(w, n);
  if (!treeList.empty()) {
    for (const char* w : TREE_WORKLOADS) order.emplace_back(w, treeCount);
    for (uint32_t size : WIDE_SIZES)
      for (const char* kind : {"build", "lookup"})
        order.emplace_back(WideWorkload(kind, size), treeCount);
  }

  for (const auto& key : order) {
    const std::string& workload = key.first;  // named: the lambdas below capture them
    const uint64_t n = key.second;
    auto ns = [&](const std::string& label) -> double {
      auto it = table.Cells.find({workload, n, label});
      return it == table.Cells.end() || it->second.Samples.empty() ? NAN
                                                                   : it->second.MedianNsPerOp();
    };
    std::vector<std::string> row = {Describe(workload), HumanCount(n)};
    bool any = false;
    for (const std::string& label : labels) {
      const double v = ns(label);
      row.push_back(std::isnan(v) ? "-" : FormatNs(v));
      any |= !std::isnan(v);
    }
    if (!any) continue;
    // The median over the repetitions of jxdb's time over the other's in the same repetition.
    auto runRatios = [&](const std::string& other) {
      auto a = table.Cells.find({workload, n, refJxdb});
      auto b = table.Cells.find({workload, n, other});
      std::vector<double> ratios;
      if (a == table.Cells.end() || b == table.Cells.end()) return ratios;
      const std::vector<TPhaseSample>& x = a->second.Samples;
      const std::vector<TPhaseSample>& y = b->second.Samples;
      for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (y[i].Seconds > 0)
          ratios.push_back((x[i].Seconds / std::max<uint64_t>(x[i].Ops, 1)) /
                           (y[i].Seconds / std::max<uint64_t>(y[i].Ops, 1)));
      return ratios;
    };
    auto medianRatio = [&](const std::string& other) { return MedianOf(runRatios(other)); };
    auto ratio = [&](const std::string& other) {
      const double r = medianRatio(other);
      return std::isnan(r) ? std::string("-") : FormatRatio(r);
    };
    if (haveLmdb) {
      // The spread of the runs' ratios: how far one run's figure can be trusted here.
      row.push_back(ratio("LMDB"));
      const std::vector<double> r = runRatios("LMDB");
      row.push_back(r.empty() ? std::string("-")
                              : FormatRatio(*std::min_element(r.begin(), r.end())) + "-" +
                                    FormatRatio(*std::max_element(r.begin(), r.end())));
    }
    if (haveSqlite) row.push_back(ratio("SQLite"));
    if (haveLimit) {
      row.push_back(ratio(refLimit));
      row.push_back(ratio(refLimit100));
    }
    rows.push_back(row);

    if (csv.is_open())
      for (const TEngineRun& e : engines) {
        const std::string label = e.Label();
        auto it = table.Cells.find({workload, n, label});
        if (it == table.Cells.end() || it->second.Samples.empty()) continue;
        const TTable::TRunInfo& run =
            table.Runs[{runKey(label, workload[1] == '6' || workload[1] == '7'), n}];
        const TPhaseSample& last = it->second.Samples.back();
        std::vector<uint64_t> rss = run.PeakRssKiB;
        std::sort(rss.begin(), rss.end());
        auto csvRatio = [&](const std::string& other) {
          const double r = medianRatio(other);
          if (label != refJxdb || std::isnan(r)) return std::string();
          char text[32];
          std::snprintf(text, sizeof text, "%.4f", r);
          return std::string(text);
        };
        char nsText[32];
        std::snprintf(nsText, sizeof nsText, "%.2f", it->second.MedianNsPerOp());
        csv << workload << ',' << n << ',' << e.Engine << ',' << e.GrowSize << ',' << last.Ops
            << ',' << nsText << ',' << it->second.Samples.size() << ',' << rss[rss.size() / 2]
            << ',' << last.FileBytes << ',' << last.DiskBytes << ',' << csvRatio("LMDB") << ','
            << csvRatio("SQLite") << ',' << csvRatio(refLimit) << ',' << csvRatio(refLimit100)
            << '\n';
      }
  }
  PrintTable(rows);

  // Where the time of the writing workloads goes: the process's user and system time.
  std::printf("\nuser and system time of W1 and W4 (ns per operation, median of the runs)\n\n");
  std::vector<std::vector<std::string>> cpu = {
      {"workload", "N", "engine", "wall", "user", "system"}};
  for (const char* workload : {"W1", "W4"})
    for (uint64_t n : options.Counts)
      for (const std::string& label : labels) {
        auto it = table.Cells.find({workload, n, label});
        if (it == table.Cells.end() || it->second.Samples.empty() || label == refLimit ||
            label == refLimit100)
          continue;
        const TTable::TCell& cell = it->second;
        cpu.push_back({Describe(workload), HumanCount(n), label, FormatNs(cell.MedianNsPerOp()),
                       FormatNs(cell.Median(cell.Samples,
                                            [](const TPhaseSample& s) { return s.UserSeconds; })),
                       FormatNs(cell.Median(
                           cell.Samples, [](const TPhaseSample& s) { return s.SystemSeconds; }))});
      }
  if (cpu.size() > 1) PrintTable(cpu);

  // The limit: every way of writing its file, the fastest of which is the limit of W1.
  if (!table.LimitWays.empty()) {
    std::printf(
        "\nthe limit's ways of putting the records' bytes into a file of jxdb's length (ns per "
        "record, median of the runs; -100B: the values' 100 bytes alone, packed, in a file as "
        "long as they need; provisioning: the part that only provides the file's pages in the "
        "page cache, - where the way cannot separate it)\n\n");
    std::vector<std::vector<std::string>> ways = {{"N", "way", "total", "provisioning", "rest"}};
    for (const auto& [key, samples] : table.LimitWays) {
      std::vector<double> total, provision, rest;
      for (const TLimitWay& w : samples) {
        total.push_back(w.Seconds * 1e9 / key.first);
        provision.push_back(w.Provision * 1e9 / key.first);
        rest.push_back((w.Seconds - w.Provision) * 1e9 / key.first);
      }
      const double p = MedianOf(provision);
      ways.push_back({HumanCount(key.first), key.second, FormatNs(MedianOf(total)),
                      p > 0 ? FormatNs(p) : "-", p > 0 ? FormatNs(MedianOf(rest)) : "-"});
    }
    PrintTable(ways);
  }

  std::printf("\npeak resident memory and files (MiB; disk = blocks allocated)\n\n");
  std::vector<std::vector<std::string>> memory = {{"engine", "N", "peak RSS", "file after add",
                                                   "disk after add", "file at end", "disk at end"}};
  auto memoryRow = [&](const std::string& label, uint64_t n, bool tree) {
    auto it = table.Runs.find({runKey(label, tree), n});
    if (it == table.Runs.end()) return;
    std::vector<uint64_t> rss = it->second.PeakRssKiB;
    std::sort(rss.begin(), rss.end());
    memory.push_back(
        {label, (tree ? "tree " : "") + HumanCount(n), FormatMiB(rss[rss.size() / 2] * 1024),
         FormatMiB(it->second.AfterAdd.FileBytes), FormatMiB(it->second.AfterAdd.DiskBytes),
         FormatMiB(it->second.Last.FileBytes), FormatMiB(it->second.Last.DiskBytes)});
  };
  for (const std::string& label : labels) {
    for (uint64_t n : options.Counts) memoryRow(label, n, false);
    if (!treeList.empty()) memoryRow(label, treeCount, true);
  }
  PrintTable(memory);
  if (failures) {
    std::printf("\n%d checks failed: the engines did not read what was written\n", failures);
    return 1;
  }
  std::printf("\nchecks: every engine read back the values and paths that were written\n");
  return 0;
}

int RunChildMode(const TRunConfig& config) {
  TRecorder recorder(config);
  if (config.Engine == "jxdb")
    RunJxdb(config, recorder);
  else if (config.Engine == "lmdb")
    RunLmdb(config, recorder);
  else if (config.Engine == "sqlite")
    RunSqlite(config, recorder);
  else if (config.Engine == "limit")
    RunLimit(config, recorder);
  else if (config.Engine == "limit100") {
    TRunConfig packed = config;
    packed.Packed = true;
    RunLimit(packed, recorder);
  } else
    Fail("unknown engine " + config.Engine);
  TRecorder::ReportPeakMemory();
  return 0;
}

}  // namespace

}  // namespace jxdb::bench

int main(int argc, char** argv) {
  using namespace jxdb::bench;
  TOptions options;
  TRunConfig child;
  bool isChild = false;
  std::string collectTo;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--n") {
      options.Counts.clear();
      for (const std::string& v : Split(value)) options.Counts.push_back(ParseCount(v));
      if (!options.Counts.empty()) child.Count = options.Counts.front();
    } else if (name == "--grow") {
      options.Grows.clear();
      for (const std::string& v : Split(value))
        options.Grows.push_back(static_cast<unsigned>(ParseCount(v)));
      if (!options.Grows.empty()) child.GrowSize = options.Grows.front();
    } else if (name == "--engines") {
      options.Engines = Split(value);
    } else if (name == "--engine") {
      child.Engine = value;
    } else if (name == "--repeat") {
      options.Repeat = static_cast<unsigned>(std::max<uint64_t>(1, ParseCount(value)));
    } else if (name == "--tree") {
      options.TreeRoot = value;
    } else if (name == "--tree-limit") {
      options.TreeLimit = ParseCount(value);
    } else if (name == "--tree-list") {
      child.TreeList = value;
    } else if (name == "--dir") {
      options.Directory = child.Directory = value;
    } else if (name == "--csv") {
      options.Csv = value;
    } else if (name == "--seed") {
      child.Seed = ParseCount(value);
    } else if (name == "--stop-after") {
      options.StopAfter = child.StopAfter = value;
    } else if (name == "--rotation") {
      child.Rotation = static_cast<unsigned>(ParseCount(value));
    } else if (name == "--copy-values") {
      options.CopyValues = child.CopyValues = true;
    } else if (name == "--callgrind") {
      child.Callgrind = true;
    } else if (name == "--child") {
      isChild = true;
    } else if (name == "--collect-tree") {
      collectTo = value;
    } else {
      std::fprintf(stderr, "unknown argument %s (see the head of bench/BenchMain.cpp)\n",
                   arg.c_str());
      return 2;
    }
  }
  try {
    if (!collectTo.empty()) {
      const TTreeStats stats = CollectTree(options.TreeRoot, collectTo, options.TreeLimit);
      std::printf("%llu entries\n", static_cast<unsigned long long>(stats.Folders + stats.Items));
      return 0;
    }
    if (isChild) return RunChildMode(child);
    if (options.Grows.empty() || options.Counts.empty()) Fail("--n and --grow need values");
    return RunParent(options, std::filesystem::canonical("/proc/self/exe").string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jxdb_bench: %s\n", e.what());
    return 2;
  }
}
