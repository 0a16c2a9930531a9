// A mapping of a whole file into memory, read-write when the file is writable. It maps the file
// through the file's storage (common/Storage.h), which holds the view; one mapping per file.
#pragma once
#include <cstdint>

#include "jxdb/common/Export.h"
#include "jxdb/common/File.h"

namespace jxdb {

class JXDB_COMMON_API TMemoryMappedFile : public TFileObject {
 public:
  // Maps the whole file; a size other than 0 first makes the file that long (new bytes read as
  // zero). Raises MSG_FILE_ERROR when the file cannot be sized or mapped.
  TMemoryMappedFile(TFile& file, uint64_t size);
  ~TMemoryMappedFile() override;
  TMemoryMappedFile(const TMemoryMappedFile&) = delete;
  TMemoryMappedFile& operator=(const TMemoryMappedFile&) = delete;

  // The start of the view; it may change with SetFileSize.
  char* GetStart() const;
  uint64_t GetSize() const;
  // Makes file and view newSize bytes long; the added bytes read as zero and have real disk
  // blocks behind them. The view may move: read GetStart again. Raises MSG_FILE_ERROR on
  // failure, with the file at its old length and the old view kept, as TStorage::Grow states
  // (read GetStart again: only a backend that had to give the view up may be left without one).
  void SetFileSize(uint64_t newSize);
  // Writes the view back to the file and the file to the disk.
  void FlushViews();

  // Classic forms (common/Classic.h): the constructor and SetFileSize above, the flags ignored.
  TMemoryMappedFile(TFile& file, bool wholeFile, uint64_t size);
  void SetFileSize(uint64_t newSize, bool keepContents, bool reserved);

 private:
  TFile& m_File;
};

}  // namespace jxdb
