// The physical limit of W1 and W2: the bytes jxdb writes for each record (header, entry head,
// value, stop marker) at jxdb's spacing, into a file grown the way jxdb's POSIX backend grows
// its file (zeros appended by the growth step, the view widened to 4 GiB of address space at the
// first growth so that it never moves), and read back in order. W3 reads the values at random.
// No free-space bookkeeping, no lists, no checksum: only the bytes and the growth.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Harness.h"
#include "jxdb/jxdb.h"

namespace jxdb::bench {

namespace {

constexpr unsigned IMAGE_SIZE =
    ITEM_HEADER_SIZE + VAR_ENTRY_HEADER_SIZE + VALUE_SIZE + VAR_STOP_SIZE;
constexpr unsigned STRIDE = (IMAGE_SIZE + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;

class TGrowingMap {
 public:
  TGrowingMap(const std::string& file, uint64_t growSize) : m_GrowSize(growSize) {
    m_Fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_Fd < 0) Fail("open " + file + ": " + std::strerror(errno));
    Grow(m_GrowSize);
  }
  ~TGrowingMap() {
    munmap(m_Start, m_Window);
    close(m_Fd);
  }
  // Makes the file at least size bytes long, by whole growth steps.
  void Reserve(uint64_t size) {
    if (size > m_Size) Grow(size - m_Size > m_GrowSize ? size - m_Size : m_GrowSize);
  }
  char* Start() const { return m_Start; }

 private:
  void Grow(uint64_t increment) {
    static const char zeros[4096] = {};
    iovec pieces[256];
    const uint64_t size = m_Size + increment;
    for (uint64_t at = m_Size; at < size;) {
      int count = 0;
      for (uint64_t end = at; count < 256 && end < size; ++count) {
        pieces[count].iov_base = const_cast<char*>(zeros);
        pieces[count].iov_len = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, size - end));
        end += pieces[count].iov_len;
      }
      const ssize_t written = pwritev(m_Fd, pieces, count, static_cast<off_t>(at));
      if (written <= 0) Fail(std::string("pwritev: ") + std::strerror(errno));
      at += static_cast<uint64_t>(written);
    }
    if (size > m_Window) {
      const uint64_t window = m_Start ? uint64_t{1} << 32 : size;
      void* start = m_Start ? mremap(m_Start, m_Window, window, MREMAP_MAYMOVE)
                            : mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, m_Fd, 0);
      if (start == MAP_FAILED) Fail(std::string("map: ") + std::strerror(errno));
      m_Start = static_cast<char*>(start);
      m_Window = window;
    }
    m_Size = size;
  }

  int m_Fd = -1;
  char* m_Start = nullptr;
  uint64_t m_Size = 0;
  uint64_t m_Window = 0;
  uint64_t m_GrowSize;
};

}  // namespace

void RunLimit(const TRunConfig& config, TRecorder& recorder) {
  if (!config.TreeList.empty()) Fail("the limit has no tree workload");
  const uint64_t n = config.Count;
  TGrowingMap map(config.Directory + "/records.limit", config.GrowSize);
  TValueSource values;
  const TValueReader reader(config.CopyValues);
  TBaseRecord header;
  header.Type = 0;
  header.AllocatedSize = STRIDE;
  header.RealSize = IMAGE_SIZE;
  header.BaseSize = ITEM_HEADER_SIZE;
  TVariableData entry;
  entry.Tag = VALUE_TAG;
  entry.Length = VALUE_SIZE;
  const int16_t stop = 0;

  recorder.Measure("W1", n, [&] {
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t offset = i * STRIDE;
      map.Reserve(offset + STRIDE);  // the view may have moved
      char* p = map.Start() + offset;
      std::memcpy(p, &header, ITEM_HEADER_SIZE);
      std::memcpy(p + ITEM_HEADER_SIZE, &entry, VAR_ENTRY_HEADER_SIZE);
      std::memcpy(p + ITEM_HEADER_SIZE + VAR_ENTRY_HEADER_SIZE, values.Get(i, false), VALUE_SIZE);
      std::memcpy(p + IMAGE_SIZE - VAR_STOP_SIZE, &stop, VAR_STOP_SIZE);
    }
    return n;
  });

  // A value is read as every engine reads it: its length from the bytes stored with it.
  auto read = [&reader](const char* entry) {
    uint32_t length;
    std::memcpy(&length, entry + offsetof(TVariableData, Length), sizeof length);
    return reader.Read(entry + VAR_ENTRY_HEADER_SIZE, length);
  };
  const char* const entries = map.Start() + ITEM_HEADER_SIZE;
  recorder.Measure("W2", n, [&] {
    uint64_t digest = 0;
    const char* p = entries;
    for (uint64_t i = 0; i < n; ++i, p += STRIDE) digest += read(p);
    return digest;
  });

  const std::vector<uint32_t> order = MakePermutation(n, config.Seed);
  recorder.Measure("W3", n, [&] {
    uint64_t digest = 0;
    for (uint32_t k : order) digest += read(entries + uint64_t{k} * STRIDE);
    return digest;
  });
}

}  // namespace jxdb::bench
