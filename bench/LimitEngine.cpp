// The physical limit of W1-W3, in two sizes:
// - limit: the bytes jxdb writes for each record (header, entry head, value, stop marker) at
//   jxdb's spacing of 192 bytes, put into a file of the length jxdb's file has after W1 (the
//   header and the records, rounded up to the growth step);
// - limit-100B (the engine limit100): the 100 bytes of each value alone, one after the other, in a
// file as
//   long as they need (rounded up to 4 KiB): what any engine must store, so that the format's own
//   bytes show in jxdb's ratio to it;
// each by the cheapest way there is, then read back in order (W2) and at random (W3). No
// free-space bookkeeping, no lists, no checksum, no growth step by step: only the bytes.
//
// W1 tries every way below, each on a file of its own, in an order that turns with the
// repetition (--rotation), and reports the fastest as the limit. Each way's time is also printed
// (LIMIT lines) with the part of it that only provisions the file's pages in the page cache
// (PROVISION), which every engine that keeps its data in a file pays for fresh pages:
// - pwrite: the whole payload, built in memory before the clock runs, written by pwrite calls of
//   up to 1 GiB into an empty file, then ftruncate to the final length. The kernel provisions the
//   pages while it copies: no separate figure.
// - mmap-ftruncate: the file sized with ftruncate (sparse), mapped, its pages provisioned with
//   MADV_POPULATE_WRITE (the provisioning figure), then the records stored into the mapping.
// - mmap-fallocate: the same with the space reserved by fallocate first.
// - mmap-zeros: the file extended by writing zeros (as jxdb's POSIX backend grows its file, but in
//   one go), mapped, the records stored: the zeros are the provisioning figure.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "jxdb/jxdb.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the way is skipped
#endif

namespace jxdb::bench {

namespace {

constexpr unsigned IMAGE_SIZE =
    ITEM_HEADER_SIZE + VAR_ENTRY_HEADER_SIZE + VALUE_SIZE + VAR_STOP_SIZE;
constexpr unsigned STRIDE = (IMAGE_SIZE + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
constexpr size_t MAX_WRITE = size_t{1} << 30;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The records' bytes, written by every way alike: jxdb's images at its spacing, or packed, the
// values alone.
class TRecordImages {
 public:
  explicit TRecordImages(bool packed) : m_Packed(packed) {
    m_Header.Type = 0;
    m_Header.AllocatedSize = STRIDE;
    m_Header.RealSize = IMAGE_SIZE;
    m_Header.BaseSize = ITEM_HEADER_SIZE;
    m_Entry.Tag = VALUE_TAG;
    m_Entry.Length = VALUE_SIZE;
  }
  uint64_t Stride() const { return m_Packed ? VALUE_SIZE : STRIDE; }
  void Store(char* p, uint64_t i) {
    if (m_Packed) {
      std::memcpy(p, m_Values.Get(i, false), VALUE_SIZE);
      return;
    }
    const int16_t stop = 0;
    std::memcpy(p, &m_Header, ITEM_HEADER_SIZE);
    std::memcpy(p + ITEM_HEADER_SIZE, &m_Entry, VAR_ENTRY_HEADER_SIZE);
    std::memcpy(p + ITEM_HEADER_SIZE + VAR_ENTRY_HEADER_SIZE, m_Values.Get(i, false), VALUE_SIZE);
    std::memcpy(p + IMAGE_SIZE - VAR_STOP_SIZE, &stop, VAR_STOP_SIZE);
  }

 private:
  bool m_Packed;
  TBaseRecord m_Header;
  TVariableData m_Entry;
  TValueSource m_Values;
};

struct TWayResult {
  bool Available = true;
  double Seconds = 0;    // the whole way, provisioning included
  double Provision = 0;  // of which only provisioning pages (0: not separable)
};

class TLimitFile {
 public:
  TLimitFile(const std::string& path, uint64_t length) : m_Path(path), m_Length(length) {
    m_Fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_Fd < 0) Fail("open " + path + ": " + std::strerror(errno));
  }
  ~TLimitFile() {
    Unmap();
    if (m_Fd >= 0) close(m_Fd);
  }
  void Remove() {
    Unmap();
    close(m_Fd);
    m_Fd = -1;
    unlink(m_Path.c_str());
  }
  int Fd() const { return m_Fd; }
  uint64_t Length() const { return m_Length; }
  char* Map() {
    void* start = mmap(nullptr, m_Length, PROT_READ | PROT_WRITE, MAP_SHARED, m_Fd, 0);
    if (start == MAP_FAILED) Fail(std::string("mmap: ") + std::strerror(errno));
    m_Start = static_cast<char*>(start);
    return m_Start;
  }
  char* Start() const { return m_Start; }

 private:
  void Unmap() {
    if (m_Start) munmap(m_Start, m_Length);
    m_Start = nullptr;
  }
  std::string m_Path;
  uint64_t m_Length;
  int m_Fd = -1;
  char* m_Start = nullptr;
};

TWayResult WritePayload(TLimitFile& file, const std::vector<char>& payload) {
  TWayResult result;
  const double start = Now();
  for (size_t at = 0; at < payload.size();) {
    const ssize_t written =
        pwrite(file.Fd(), payload.data() + at, std::min(MAX_WRITE, payload.size() - at),
               static_cast<off_t>(at));
    if (written <= 0) Fail(std::string("pwrite: ") + std::strerror(errno));
    at += static_cast<size_t>(written);
  }
  if (ftruncate(file.Fd(), static_cast<off_t>(file.Length())) != 0)
    Fail(std::string("ftruncate: ") + std::strerror(errno));
  result.Seconds = Now() - start;
  file.Map();  // for the reads of W2 and W3, outside the clock
  return result;
}

// Sizes the file with size, maps it, provisions its pages, stores the records.
TWayResult MapAndStore(TLimitFile& file, uint64_t n, TRecordImages& images,
                       const std::function<bool(int fd, uint64_t length)>& size) {
  TWayResult result;
  const double start = Now();
  if (!size(file.Fd(), file.Length())) {
    result.Available = false;
    return result;
  }
  char* p = file.Map();
  const double provisionStart = Now();
  if (madvise(p, file.Length(), MADV_POPULATE_WRITE) != 0) {
    result.Available = false;
    return result;
  }
  result.Provision = Now() - provisionStart;
  for (uint64_t i = 0; i < n; ++i) images.Store(p + i * images.Stride(), i);
  result.Seconds = Now() - start;
  return result;
}

TWayResult ZerosAndStore(TLimitFile& file, uint64_t n, TRecordImages& images) {
  TWayResult result;
  const std::vector<char> zeros(std::min<uint64_t>(MAX_WRITE, file.Length()));
  const double start = Now();
  for (uint64_t at = 0; at < file.Length();) {
    const ssize_t written =
        pwrite(file.Fd(), zeros.data(), std::min<uint64_t>(zeros.size(), file.Length() - at),
               static_cast<off_t>(at));
    if (written <= 0) Fail(std::string("pwrite: ") + std::strerror(errno));
    at += static_cast<uint64_t>(written);
  }
  result.Provision = Now() - start;
  char* p = file.Map();
  for (uint64_t i = 0; i < n; ++i) images.Store(p + i * images.Stride(), i);
  result.Seconds = Now() - start;
  return result;
}

}  // namespace

void RunLimit(const TRunConfig& config, TRecorder& recorder) {
  if (!config.TreeList.empty()) Fail("the limit has no tree workload");
  const uint64_t n = config.Count;
  const uint64_t grow = std::max(config.GrowSize, FILE_GROWTH_UNIT);
  TRecordImages images(config.Packed);
  const uint64_t stride = images.Stride();
  const uint64_t length =
      config.Packed ? (n * VALUE_SIZE + FILE_GROWTH_UNIT - 1) / FILE_GROWTH_UNIT * FILE_GROWTH_UNIT
                    : (HEADER_SIZE + n * STRIDE + grow - 1) / grow * grow;
  const TValueReader reader(config.CopyValues);

  // The payload of the pwrite way, in memory and touched before any clock runs.
  std::vector<char> payload(n * stride);
  for (uint64_t i = 0; i < n; ++i) images.Store(payload.data() + i * stride, i);

  struct TWay {
    const char* Name;
    std::function<TWayResult(TLimitFile&)> Run;
  };
  const std::vector<TWay> ways = {
      {"pwrite", [&](TLimitFile& f) { return WritePayload(f, payload); }},
      {"mmap-ftruncate",
       [&](TLimitFile& f) {
         return MapAndStore(f, n, images, [](int fd, uint64_t size) {
           return ftruncate(fd, static_cast<off_t>(size)) == 0;
         });
       }},
      {"mmap-fallocate",
       [&](TLimitFile& f) {
         return MapAndStore(f, n, images, [](int fd, uint64_t size) {
           return fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
         });
       }},
      {"mmap-zeros", [&](TLimitFile& f) { return ZerosAndStore(f, n, images); }},
  };

  // Each way on a fresh file; the last one's file stays for the reads.
  std::unique_ptr<TLimitFile> file;
  double best = -1;
  for (size_t k = 0; k < ways.size(); ++k) {
    const TWay& way = ways[(k + config.Rotation) % ways.size()];
    if (file) file->Remove();
    file = std::make_unique<TLimitFile>(config.Directory + "/records.limit", length);
    const TWayResult result = way.Run(*file);
    if (!result.Available) {
      std::printf("LIMIT %s%s unavailable\n", way.Name, config.Packed ? "-100B" : "");
      file->Remove();
      file.reset();
      continue;
    }
    std::printf("LIMIT %s%s %.9f %.9f\n", way.Name, config.Packed ? "-100B" : "", result.Seconds,
                result.Provision);
    if (best < 0 || result.Seconds < best) best = result.Seconds;
  }
  if (!file) Fail("no way of writing the limit's file worked");
  std::vector<char>().swap(payload);
  recorder.ReportMeasured("W1", n, best, n);

  // A value is read as every engine reads it: its length from the bytes stored with it (packed
  // values have none: every one is VALUE_SIZE long).
  const bool packed = config.Packed;
  auto read = [&reader, packed](const char* entry) {
    if (packed) return reader.Read(entry, VALUE_SIZE);
    uint32_t length;
    std::memcpy(&length, entry + offsetof(TVariableData, Length), sizeof length);
    return reader.Read(entry + VAR_ENTRY_HEADER_SIZE, length);
  };
  // Every engine reads pages it has mapped and touched already: so does the limit, whichever
  // way wrote its file last.
  madvise(file->Start(), file->Length(), MADV_POPULATE_READ);
  const char* const entries = file->Start() + (packed ? 0 : ITEM_HEADER_SIZE);
  recorder.Measure("W2", n, [&] {
    uint64_t digest = 0;
    const char* p = entries;
    for (uint64_t i = 0; i < n; ++i, p += stride) digest += read(p);
    return digest;
  });

  const std::vector<uint32_t> order = MakePermutation(n, config.Seed);
  recorder.Measure("W3", n, [&] {
    uint64_t digest = 0;
    for (uint32_t k : order) digest += read(entries + uint64_t{k} * stride);
    return digest;
  });
}

}  // namespace jxdb::bench
