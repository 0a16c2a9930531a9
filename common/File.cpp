#include "common/File.h"

#include "common/Exception.h"
#include "common/Platform.h"

namespace jxdb {

TFileObject::~TFileObject() = default;

TFile::TFile(const TFileName& name, unsigned mode) : m_Name(name), m_Mode(mode) {
  m_Handle = platform::OpenFile(name, (mode & FILE_MODE_WRITE) != 0, (mode & FILE_MODE_CREATE) != 0,
                                m_Error);
  if (m_Handle == platform::INVALID_HANDLE && !(mode & FILE_MODE_NO_THROW))
    ThrowMessage(MSG_FILE_ERROR, m_Name.GetNative() + ": " + m_Error);
}

TFile::~TFile() {
  if (m_Handle != platform::INVALID_HANDLE) platform::CloseFile(m_Handle);
}

void* TFile::GetHandle() const {
  return m_Handle == platform::INVALID_HANDLE ? nullptr : reinterpret_cast<void*>(m_Handle + 1);
}

uint64_t TFile::GetSize() const { return platform::GetFileSize(m_Handle); }

bool TFile::Exists(const TFileName& name) { return platform::FileExists(name); }

bool TFile::Exist(const TFileName& name, int) { return Exists(name); }

bool TFile::Remove(const TFileName& name) { return platform::RemoveFile(name); }

}  // namespace jxdb
