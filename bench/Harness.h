// The benchmark harness: what one run of one engine is given, the values every engine stores,
// and the recorder that times each workload and reports it to the parent process.
//
// A run is one child process: one engine, one N (or the tree), a fresh directory. The child
// prints one PHASE line per workload and its peak resident memory at the end; the parent builds
// the table. See BenchMain.cpp for the line format.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace jxdb::bench {

constexpr unsigned VALUE_SIZE = 100;        // W1: the value every record holds
constexpr unsigned GROWN_VALUE_SIZE = 200;  // W4: the value grown, then shrunk back to 100
constexpr short VALUE_TAG = 2;              // the variable-data tag of the value in jxdb

struct TRunConfig {
  std::string Engine;       // jxdb, lmdb, sqlite, limit, limit100
  uint64_t Count = 0;       // N for W1-W5
  unsigned GrowSize = 0;    // the growth step of jxdb and of the limit
  std::string Directory;    // fresh and empty; the engine keeps its files here
  std::string TreeList;     // W6: the list of paths (TreeSource.h); empty for W1-W5
  uint64_t Seed = 1;        // of the W3 permutation
  bool Callgrind = false;   // count instructions per workload instead of trusting the clock
  std::string StopAfter;    // end the run after this workload (for profiling one workload)
  bool CopyValues = false;  // reads copy each value out (TValueReader)
  unsigned Rotation = 0;    // the repetition: turns the order of the limit's ways
  bool Packed = false;      // the limit of 100 bytes per record (engine limit100)
};

// Record i's value: a fixed pattern with i in its first 8 bytes, so reads can be checked.
class TValueSource {
 public:
  TValueSource();
  // The value of record i, VALUE_SIZE bytes, or GROWN_VALUE_SIZE with grown. The buffer is
  // rewritten by the next call.
  const char* Get(uint64_t i, bool grown);

 private:
  char m_Buffer[GROWN_VALUE_SIZE];
};

// What reading a value costs every engine alike. Every engine hands out a pointer to the value
// and its length; by default every byte is read where it lies (folded into a sum), with
// --copy-values the value is first copied out to a buffer, as a host that keeps it would.
// The digest of a value is its first 8 bytes plus its length, summed over the reads, so that
// every engine reports the same digest for the same reads in any order.
class TValueReader {
 public:
  explicit TValueReader(bool copy) : m_Copy(copy) {}
  uint64_t Read(const void* data, size_t length) const {
    const char* p = static_cast<const char*>(data);
    char copy[GROWN_VALUE_SIZE];
    if (m_Copy) {
      if (length > sizeof copy) length = sizeof copy;
      std::memcpy(copy, data, length);
      asm volatile("" : : "r"(copy) : "memory");  // the copy counts as used
      p = copy;
    } else {
      uint64_t sum = 0;
      size_t i = 0;
      for (; i + sizeof sum <= length; i += sizeof sum) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        sum ^= word;
      }
      for (; i < length; ++i) sum ^= static_cast<unsigned char>(p[i]);
      asm volatile("" : : "r"(sum));  // the sum counts as used
    }
    uint64_t head = 0;
    std::memcpy(&head, p, length < sizeof head ? length : sizeof head);
    return head + length;
  }

 private:
  bool m_Copy;
};

// A random permutation of 0..count-1, the order of W3's point reads.
std::vector<uint32_t> MakePermutation(uint64_t count, uint64_t seed);

// Times the workloads of one run. Each Measure prints one line to stdout.
class TRecorder {
 public:
  explicit TRecorder(const TRunConfig& config) : m_Config(config) {}

  // Runs body, which performs ops operations and returns a check value (a digest of what it
  // read, or a count), and reports the time, the check and the size of the run's files.
  // The user and system time of the process are reported alongside.
  template <class TBody>
  void Measure(const char* workload, uint64_t ops, TBody&& body) {
    BeginCounting();
    const TCpuTimes before = GetCpuTimes();
    const auto start = std::chrono::steady_clock::now();
    const uint64_t check = body();
    const auto stop = std::chrono::steady_clock::now();
    const TCpuTimes after = GetCpuTimes();
    EndCounting(workload);
    Report(workload, ops, std::chrono::duration<double>(stop - start).count(), check,
           after.User - before.User, after.System - before.System);
  }
  // Reports a workload timed by the engine itself (no processor times).
  void ReportMeasured(const char* workload, uint64_t ops, double seconds, uint64_t check) {
    Report(workload, ops, seconds, check, 0, 0);
  }
  // Reports a check value found after a workload (untimed), as workload's check.
  void Verify(const char* workload, uint64_t check);
  // Reports the peak resident memory of this process (its own address space since exec, not
  // what the parent had when it started the run).
  static void ReportPeakMemory();

 private:
  void BeginCounting();
  void EndCounting(const char* workload);
  struct TCpuTimes {
    double User = 0;
    double System = 0;
  };
  static TCpuTimes GetCpuTimes();
  void Report(const char* workload, uint64_t ops, double seconds, uint64_t check, double user,
              double system);

  const TRunConfig& m_Config;
};

// Sum of the apparent sizes and of the allocated bytes of the files in directory.
void MeasureFiles(const std::string& directory, uint64_t& apparent, uint64_t& allocated);

[[noreturn]] void Fail(const std::string& what);

// The engines: each runs W1-W5 on config.Count records, or W6 on config.TreeList.
void RunJxdb(const TRunConfig& config, TRecorder& recorder);
void RunLmdb(const TRunConfig& config, TRecorder& recorder);
void RunSqlite(const TRunConfig& config, TRecorder& recorder);
void RunLimit(const TRunConfig& config, TRecorder& recorder);

}  // namespace jxdb::bench
