/*
 * Wraps a system TStorage as a file object: the constructor opens it, and the later queries are
 * passed on to it.
 */
#include "jxdb/common/File.h"

#include "jxdb/common/Exception.h"
#include "jxdb/common/Storage.h"

namespace jxdb {

TFileObject::~TFileObject() = default;

TFile::TFile(const TFileName& name, unsigned mode)
    : m_Name(name), m_Mode(mode), m_Storage(CreateSystemStorage()) {
  const bool opened =
      m_Storage->Open(name, (mode & FILE_MODE_WRITE) != 0, (mode & FILE_MODE_CREATE) != 0, m_Error);
  // With FILE_MODE_NO_THROW the object is still constructed, but closed: GetHandle gives null and
  // m_Error holds the reason.
  if (!opened && !(mode & FILE_MODE_NO_THROW))
    ThrowMessage(MSG_FILE_ERROR, m_Name.GetNative() + ": " + m_Error);
}

// Defined here because unique_ptr needs the complete TStorage to delete it.
TFile::~TFile() = default;

void* TFile::GetHandle() const {
  // Not the system's handle: a non-null token while the file is open.
  return m_Storage->IsOpen() ? const_cast<TFile*>(this) : nullptr;
}

uint64_t TFile::GetSize() const { return m_Storage->GetFileSize(); }

bool TFile::Exists(const TFileName& name) { return CreateSystemStorage()->Exists(name); }

bool TFile::Exist(const TFileName& name, int) { return Exists(name); }

bool TFile::Remove(const TFileName& name) { return CreateSystemStorage()->Remove(name); }

}  // namespace jxdb
