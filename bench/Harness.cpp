/*
 * Gives the benchmark its shared parts: a deterministic value pattern, a seeded read order and the
 * reporting behind TRecorder::Measure. Around a workload's body, Measure calls BeginCounting,
 * GetCpuTimes, EndCounting and Report, so dumping counters and measuring files fall outside the
 * timed span. Results go to stdout as lines that are flushed at once, while Fail writes to stderr
 * and ends the process with status 2.
 */
#include "Harness.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define JXDB_BENCH_HAVE_CALLGRIND 1
#endif

namespace jxdb::bench {

TValueSource::TValueSource() {
  // A fixed pattern that no compressor or page deduplication would find trivial.
  uint32_t x = 2463534242u;
  for (char& c : m_Buffer) {
    // These xorshift steps map zero to zero, so the seed must not be zero. Each byte keeps the low
    // 8 bits of the state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
}

const char* TValueSource::Get(uint64_t i, bool grown) {
  // The complement keeps grown and plain heads apart: record 5 yields 5 or 2^64 - 6. Only these 8
  // bytes change between calls.
  const uint64_t head = grown ? ~i : i;
  std::memcpy(m_Buffer, &head, sizeof head);
  return m_Buffer;
}

std::vector<uint32_t> MakePermutation(uint64_t count, uint64_t seed) {
  // Entries are 32 bits wide, so count must not exceed 2^32.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

void TRecorder::BeginCounting() {
#ifdef JXDB_BENCH_HAVE_CALLGRIND
  if (m_Config.Callgrind) CALLGRIND_ZERO_STATS;
#endif
}

void TRecorder::EndCounting(const char* workload) {
#ifdef JXDB_BENCH_HAVE_CALLGRIND
  if (m_Config.Callgrind) CALLGRIND_DUMP_STATS_AT(workload);
#else
  (void)workload;
  if (m_Config.Callgrind) Fail("built without valgrind/callgrind.h: cannot count instructions");
#endif
}

TRecorder::TCpuTimes TRecorder::GetCpuTimes() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  TCpuTimes times;
  times.User = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
  times.System = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  return times;
}

void TRecorder::Report(const char* workload, uint64_t ops, double seconds, uint64_t check,
                       double user, double system) {
  uint64_t apparent = 0, allocated = 0;
  MeasureFiles(m_Config.Directory, apparent, allocated);
  std::printf("PHASE %s %llu %.9f %llu %llu %llu %.6f %.6f\n", workload,
              static_cast<unsigned long long>(ops), seconds, static_cast<unsigned long long>(check),
              static_cast<unsigned long long>(apparent), static_cast<unsigned long long>(allocated),
              user, system);
  std::fflush(stdout);
  if (m_Config.StopAfter == workload) {
    ReportPeakMemory();
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flushes
    // before it. A Verify placed after this workload is not reached.
    std::_Exit(0);
  }
}

void TRecorder::ReportPeakMemory() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return;
  char line[256];
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmHWM:", 6) == 0) std::printf("PEAK %s", line + 6);
  std::fclose(status);
  std::fflush(stdout);
}

void TRecorder::Verify(const char* workload, uint64_t check) {
  std::printf("VERIFY %s %llu\n", workload, static_cast<unsigned long long>(check));
  std::fflush(stdout);
}

void MeasureFiles(const std::string& directory, uint64_t& apparent, uint64_t& allocated) {
  apparent = allocated = 0;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string path = directory + "/" + entry->d_name;
    struct stat st;
    // lstat does not follow links, and the regular-file test also drops subdirectories, which are
    // not descended into.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      apparent += static_cast<uint64_t>(st.st_size);
      // st_blocks counts 512-byte units, so a sparse file can show a large apparent size and a
      // small allocated one.
      allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  closedir(dir);
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "jxdb_bench: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace jxdb::bench
