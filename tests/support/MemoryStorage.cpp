/*
 * Keeps databases and their logs as byte vectors in a TMemoryDisk, behind the storage interface
 * the library opens files through. A shared view hands out the file's vector, so writes reach the
 * file at once. A private view works on a copy: written pages are found by comparing it with the
 * file, and they reach the file through the commit files that OpenLog returns. Both sides look
 * files up by name on the same disk, so a commit's writes are what the next comparison or Map
 * sees. MakeViewPrivate has to come before Map, since Map fills the copy.
 */
#include "support/MemoryStorage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "jxdb/common/ChangedPages.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Journal.h"

namespace jxdb::test {

// Database and log lengths count together against Capacity; a vector's spare allocation does not.
uint64_t TMemoryDisk::Used() const {
  uint64_t used = 0;
  for (const auto& file : m_Files) used += file.second.size();
  return used;
}

namespace {

constexpr uint64_t PAGE = journal::LOG_PAGE_SIZE;

// 0 stays 0, 1 becomes PAGE, and PAGE + 1 becomes 2 * PAGE.
uint64_t RoundUpToPage(uint64_t size) { return (size + PAGE - 1) / PAGE * PAGE; }

// Makes bytes length long, the added bytes zero; false when the disk has no room for them.
bool Resize(TMemoryDisk& disk, std::vector<char>& bytes, uint64_t length) {
  // Room is asked for growth alone: cutting succeeds even on a full disk, and the unsigned
  // difference cannot wrap.
  if (length > bytes.size() && !disk.HasRoomFor(length - bytes.size())) return false;
  bytes.resize(static_cast<size_t>(length), 0);
  return true;
}

// The database file and its log on the disk, by name.
class TMemoryCommitFiles final : public journal::TCommitFiles {
 public:
  // m_Names is indexed by EFile, so the order here, database then log, must match the values of
  // that enum.
  TMemoryCommitFiles(TMemoryDisk& disk, std::string database, std::string log)
      : m_Disk(disk), m_Names{std::move(database), std::move(log)} {}
  // As a disk does, a write that finds no room writes what fits before it fails.
  int Write(EFile file, const char* data, uint64_t size, uint64_t offset) override {
    std::vector<char>& bytes = Bytes(file);
    uint64_t fits = size;
    if (offset + size > bytes.size() && !Resize(m_Disk, bytes, offset + size)) {
      // With Capacity 100, 80 bytes used and 50 of them in this file, a write of 40 at offset 45
      // needs 35 more but finds room for 20. The file can reach 70, so 25 bytes are written and
      // the error is returned. The min keeps room at 0 when Capacity was set below what is already
      // used.
      const uint64_t room = m_Disk.Capacity - std::min(m_Disk.Capacity, m_Disk.Used());
      fits = std::min(size, bytes.size() + room > offset ? bytes.size() + room - offset : 0);
      Resize(m_Disk, bytes, std::max<uint64_t>(bytes.size(), offset + fits));
    }
    if (fits != 0) std::memcpy(bytes.data() + offset, data, static_cast<size_t>(fits));
    return fits == size ? 0 : MEMORY_DISK_FULL;
  }
  int SetLength(EFile file, uint64_t length) override {
    return Resize(m_Disk, Bytes(file), length) ? 0 : MEMORY_DISK_FULL;
  }
  int Sync(EFile) override { return 0; }
  int GetLength(EFile file, uint64_t& length) override {
    length = Bytes(file).size();
    return 0;
  }
  int ReadAll(EFile file, std::vector<char>& bytes) override {
    bytes = Bytes(file);
    return 0;
  }
  // Checks the room without growing the file or setting anything aside. With 80 of 100 bytes used
  // and 50 in this file, length 70 passes and 71 fails.
  int Reserve(EFile file, uint64_t length) override {
    const uint64_t now = Bytes(file).size();
    return length <= now || m_Disk.HasRoomFor(length - now) ? 0 : MEMORY_DISK_FULL;
  }
  bool IsNoRoom(int error) const override { return error == MEMORY_DISK_FULL; }
  std::string Describe(int error) const override {
    return error == MEMORY_DISK_FULL ? "the disk is full" : "error " + std::to_string(error);
  }

 private:
  std::vector<char>& Bytes(EFile file) { return m_Disk.File(m_Names[file]); }

  TMemoryDisk& m_Disk;
  std::string m_Names[2];
};

// A shared view is the file's bytes themselves; a private view is a copy of them, padded to
// whole pages (the commit reads whole pages), whose written pages are found by comparing.
class TMemoryStorage final : public TStorage {
 public:
  explicit TMemoryStorage(TMemoryDisk& disk) : m_Disk(disk) {}
  ~TMemoryStorage() override { Close(); }

  bool Exists(const TFileName& name) const override { return m_Disk.Exists(name.GetNative()); }
  bool Remove(const TFileName& name) override { return m_Disk.Remove(name.GetNative()); }
  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    if (!create && !m_Disk.Exists(name.GetNative())) {
      reason = "no such file";
      return false;
    }
    m_Name = name.GetNative();
    // The lookup itself creates a missing file, which is why the existence check must come before
    // it.
    m_Disk.File(m_Name);
    m_Open = true;
    m_Write = write;
    return true;
  }
  void Close() override {
    Unmap();
    m_Open = m_Write = m_Private = false;
  }
  bool IsOpen() const override { return m_Open; }
  bool IsWritable() const override { return m_Write; }
  uint64_t GetFileSize() const override { return m_Disk.File(m_Name).size(); }

  // Size 0 maps the file at its present length, and an empty file then gets no view. A longer
  // shared view lengthens the file; a longer private one leaves the file and the disk's room alone
  // until the commit.
  void Map(uint64_t size) override {
    if (size != 0 && !m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    std::vector<char>& file = m_Disk.File(m_Name);
    if (size == 0) size = file.size();
    if (size == 0) return;
    if (m_Private) {
      m_Committed = file.size();
      m_Copy.assign(file.begin(), file.end());
      m_Copy.resize(static_cast<size_t>(RoundUpToPage(std::max<uint64_t>(size, file.size()))), 0);
      // Bytes behind the view's end are zero up to the page's end, so a later Grow within that
      // page exposes zeros.
      std::fill(m_Copy.begin() + static_cast<std::ptrdiff_t>(size), m_Copy.end(), 0);
    } else if (!Resize(m_Disk, file, size)) {
      ThrowMessage(MSG_FILE_ERROR, "the disk is full");
    }
    m_Size = size;
  }
  void Unmap() override {
    m_Size = 0;
    m_Copy.clear();
  }
  // Growing may reallocate the vector, so a pointer taken before Map, Grow or DiscardChanges must
  // be fetched again.
  char* GetStart() const override {
    if (m_Size == 0) return nullptr;
    return m_Private ? const_cast<char*>(m_Copy.data()) : m_Disk.File(m_Name).data();
  }
  uint64_t GetSize() const override { return m_Size; }
  void Grow(uint64_t newSize) override {
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (m_Size == 0) return Map(newSize);
    if (m_Private) {
      m_Copy.resize(static_cast<size_t>(RoundUpToPage(newSize)), 0);
    } else if (!Resize(m_Disk, m_Disk.File(m_Name), newSize)) {
      ThrowMessage(MSG_FILE_ERROR, "the disk is full");
    }
    m_Size = newSize;
  }
  // A private view cuts its copy: the cut bytes read as zero when it grows again.
  void Shrink(uint64_t newSize) override {
    CheckShrink(newSize);
    if (m_Private) {
      // Clears before cutting, because the last page is kept whole and would otherwise retain old
      // bytes behind newSize.
      std::fill(m_Copy.begin() + static_cast<std::ptrdiff_t>(newSize), m_Copy.end(), 0);
      m_Copy.resize(static_cast<size_t>(RoundUpToPage(newSize)));
    } else {
      m_Disk.File(m_Name).resize(static_cast<size_t>(newSize));
    }
    m_Size = newSize;
  }
  void Flush() override {}

  std::unique_ptr<journal::TCommitFiles> OpenLog(const TFileName& log, bool write, bool create,
                                                 std::string& reason) override {
    if (!create && !m_Disk.Exists(log.GetNative())) {
      reason = "no such file";
      return nullptr;
    }
    if (write) m_Disk.File(log.GetNative());
    return std::make_unique<TMemoryCommitFiles>(m_Disk, m_Name, log.GetNative());
  }
  bool MakeViewPrivate(EWrittenPages) override {
    m_Private = true;
    return true;
  }
  void FindWrittenPages(std::vector<uint64_t>& pages) override {
    const std::vector<char>& file = m_Disk.File(m_Name);
    // Reads like a file: fewer bytes than asked at the end, and 0 past it.
    const journal::TReadAt read = [&file](uint64_t offset, char* into, size_t size, int&) {
      const size_t bytes =
          offset >= file.size()
              ? 0
              : static_cast<size_t>(std::min<uint64_t>(size, file.size() - offset));
      if (bytes != 0) std::memcpy(into, file.data() + offset, bytes);
      return static_cast<int64_t>(bytes);
    };
    journal::FindChangedPages(m_Copy.data(), m_Size, m_Committed, static_cast<uint32_t>(PAGE), read,
                              pages);
  }
  const char* BeginCommit(const std::vector<uint64_t>&) override { return m_Copy.data(); }
  void EndCommit(const std::vector<uint64_t>&, journal::ECommitStep step) override {
    // A commit that ends at another step keeps the old length, the one DiscardChanges goes back
    // to.
    if (step == journal::COMMIT_DONE) m_Committed = m_Size;
  }
  // Drops the copy with its uncommitted writes and fills a new one from the file, at the last
  // committed length.
  void DiscardChanges() override {
    const uint64_t committed = m_Committed;
    Unmap();
    Map(committed);
  }

 private:
  TMemoryDisk& m_Disk;
  std::string m_Name;
  bool m_Open = false;
  bool m_Write = false;
  bool m_Private = false;
  uint64_t m_Size = 0;       // the view's length; 0: no view
  std::vector<char> m_Copy;  // the private view
  uint64_t m_Committed = 0;  // the file's length at the last commit (a private view)
};

}  // namespace

std::unique_ptr<TStorage> TMemoryStorageFactory::CreateStorage() const {
  return std::make_unique<TMemoryStorage>(m_Disk);
}

}  // namespace jxdb::test
