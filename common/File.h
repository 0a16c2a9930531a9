// Files. Mode words: 0x08 write access (0x28 opens read-write), 0x02 read-only (0x22), 0x20 the
// usual sharing, 0x10 create the file when it is missing, 0x40000 report a failed open through
// GetHandle() (null) instead of raising.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"

namespace jxdb {

class TStorage;

enum EFileMode : unsigned {
  FILE_MODE_READ_ONLY = 0x02,
  FILE_MODE_WRITE = 0x08,
  FILE_MODE_CREATE = 0x10,
  FILE_MODE_SHARE = 0x20,
  FILE_MODE_NO_THROW = 0x40000,
};

class JXDB_COMMON_API TFileObject {
 public:
  virtual ~TFileObject();
};

class JXDB_COMMON_API TFile : public TFileObject {
 public:
  // Opens the file; raises MSG_FILE_ERROR on failure unless FILE_MODE_NO_THROW is given.
  TFile(const TFileName& name, unsigned mode);
  ~TFile() override;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Non-null while the file is open.
  void* GetHandle() const;
  // The reason the open failed (empty when it succeeded).
  const std::string& GetError() const { return m_Error; }
  bool IsWritable() const { return (m_Mode & FILE_MODE_WRITE) != 0; }
  // Size in bytes; raises MSG_FILE_ERROR on failure.
  uint64_t GetSize() const;
  const TFileName& GetName() const { return m_Name; }
  // The system storage that holds the open file; a TMemoryMappedFile maps the file through it.
  TStorage& GetStorage() const { return *m_Storage; }

  static bool Exists(const TFileName& name);
  // Deletes the file; false when it could not be deleted.
  static bool Remove(const TFileName& name);

  // Classic form (common/Classic.h): Exists, the flags ignored.
  static bool Exist(const TFileName& name, int flags);

 private:
  TFileName m_Name;
  unsigned m_Mode;
  std::unique_ptr<TStorage> m_Storage;
  std::string m_Error;
};

}  // namespace jxdb
