#include "common/MemoryMappedFile.h"

#include "common/Exception.h"
#include "common/FaultInjection.h"
#include "common/Platform.h"

namespace jxdb {

struct TMemoryMappedFile::TViewState {
  platform::TView View;
};

TMemoryMappedFile::TMemoryMappedFile(TFile& file, bool, uint64_t size)
    : TMemoryMappedFile(file, size) {}

TMemoryMappedFile::TMemoryMappedFile(TFile& file, uint64_t size)
    : m_File(file), m_View(new TViewState) {
  try {
    if (JXDB_FAULT_POINT(MAPPING)) ThrowMessage(MSG_FILE_ERROR, "injected mapping failure");
    m_View->View = platform::MapFile(file.GetNativeHandle(), file.IsWritable(), size);
  } catch (...) {
    delete m_View;
    throw;
  }
}

TMemoryMappedFile::~TMemoryMappedFile() {
  platform::UnmapFile(m_View->View);
  delete m_View;
}

char* TMemoryMappedFile::GetStart() const { return m_View->View.Start; }

uint64_t TMemoryMappedFile::GetSize() const { return m_View->View.Size; }

void TMemoryMappedFile::SetFileSize(uint64_t newSize, bool, bool) { SetFileSize(newSize); }

void TMemoryMappedFile::SetFileSize(uint64_t newSize) {
  if (JXDB_FAULT_POINT(GROWTH)) ThrowMessage(MSG_FILE_ERROR, "injected growth failure");
  platform::ResizeFile(m_File.GetNativeHandle(), m_View->View, m_File.IsWritable(), newSize);
}

void TMemoryMappedFile::FlushViews() {
  platform::FlushView(m_File.GetNativeHandle(), m_View->View);
}

}  // namespace jxdb
