// A storage whose files live in memory, in a TMemoryDisk that outlives the databases opened on
// it: a backend written against the storage seam alone, with a shared view and a private one
// (found written pages by comparing with the file), and a log for the journal. The disk may be
// given a capacity, past which growth, and a commit's reservation, fail for want of room.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/common/Storage.h"

namespace jxdb::test {

class TMemoryDisk {
 public:
  // The bytes of the file of that name; created empty when missing.
  std::vector<char>& File(const std::string& name) { return m_Files[name]; }
  bool Exists(const std::string& name) const { return m_Files.count(name) != 0; }
  bool Remove(const std::string& name) { return m_Files.erase(name) != 0; }
  // Bytes every file of the disk holds together.
  uint64_t Used() const;
  // The most bytes the disk holds; 0: no bound.
  uint64_t Capacity = 0;
  // Whether the files could hold extra more bytes.
  bool HasRoomFor(uint64_t extra) const { return Capacity == 0 || Used() + extra <= Capacity; }

 private:
  std::map<std::string, std::vector<char>> m_Files;
};

// Makes memory storages on one disk. The disk must outlive the factory's storages.
class TMemoryStorageFactory final : public TStorageFactory {
 public:
  explicit TMemoryStorageFactory(TMemoryDisk& disk) : m_Disk(disk) {}
  std::unique_ptr<TStorage> CreateStorage() const override;

 private:
  TMemoryDisk& m_Disk;
};

// The error a memory storage's commit files report when the disk has no room.
constexpr int MEMORY_DISK_FULL = 28;

}  // namespace jxdb::test
