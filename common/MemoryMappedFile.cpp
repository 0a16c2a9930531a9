/*
 * Forwards every call to the file's storage and keeps no address or size of its own, so GetStart
 * and GetSize give the current view even after Grow has moved it.
 */
#include "jxdb/common/MemoryMappedFile.h"

#include "jxdb/common/Storage.h"

namespace jxdb {

TMemoryMappedFile::TMemoryMappedFile(TFile& file, bool, uint64_t size)
    : TMemoryMappedFile(file, size) {}

TMemoryMappedFile::TMemoryMappedFile(TFile& file, uint64_t size) : m_File(file) {
  m_File.GetStorage().Map(size);
}

// Unmaps through m_File, a reference, so the TFile must outlive this object.
TMemoryMappedFile::~TMemoryMappedFile() { m_File.GetStorage().Unmap(); }

char* TMemoryMappedFile::GetStart() const { return m_File.GetStorage().GetStart(); }

uint64_t TMemoryMappedFile::GetSize() const { return m_File.GetStorage().GetSize(); }

void TMemoryMappedFile::SetFileSize(uint64_t newSize, bool, bool) { SetFileSize(newSize); }

void TMemoryMappedFile::SetFileSize(uint64_t newSize) { m_File.GetStorage().Grow(newSize); }

void TMemoryMappedFile::FlushViews() { m_File.GetStorage().Flush(); }

}  // namespace jxdb
