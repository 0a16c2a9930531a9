// TDatabase: lifecycle, view sharing and raw access.
#include "database/Database.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/Assert.h"
#include "common/Heap.h"
#include "common/Storage.h"

namespace jxdb {

// The storage (file and view) shared by a database object and its copies.
struct TDatabaseShare {
  std::unique_ptr<TStorage> Storage;
  // Destroyed before the storage: a cache may still read the view as it goes.
  std::unique_ptr<TLayerCache> LayerCache;
  std::vector<TDatabase*> Members;
};

namespace {
unsigned RoundUpToGrowthUnit(unsigned size) {
  uint64_t rounded =
      (static_cast<uint64_t>(size) + FILE_GROWTH_UNIT - 1) & ~uint64_t{FILE_GROWTH_UNIT - 1};
  // A step that would not fit 32 bits is kept as the largest multiple of 4096 that does.
  return rounded > 0xFFFFF000u ? 0xFFFFF000u : static_cast<unsigned>(rounded);
}
}  // namespace

TDatabase::TDatabase(const TFileName& file, const char* name, int mode, unsigned int growSize)
    : TDatabase(file, name, mode, growSize, TOpenOptions()) {}

TDatabase::TDatabase(const TFileName& file, const char* name, int mode, unsigned int growSize,
                     const TOpenOptions& options)
    : m_NewlyCreated(false),
      m_StorageFactory(options.Storage),
      m_Storage(nullptr),
      m_Start(nullptr),
      m_GrowSize(RoundUpToGrowthUnit(growSize)),
      m_ReadOnly(false),
      m_Opened(false),
      m_FileName(file),
      m_Name(name),
      m_Mode(mode),
      m_Share(nullptr),
      m_LayerCache(nullptr),
      m_Journaled(false),
      m_TrackWrites(false),
      m_TrackOption(options.TrackWrites) {
  Open();
}

TDatabase::TDatabase(const TDatabase& other)
    : m_NewlyCreated(other.m_NewlyCreated),
      m_StorageFactory(other.m_StorageFactory),
      m_Storage(other.m_Storage),
      m_Start(other.m_Start),
      m_GrowSize(other.m_GrowSize),
      m_ReadOnly(other.m_ReadOnly),
      m_Opened(other.m_Opened),
      m_FileName(other.m_FileName),
      m_Name(other.m_Name),
      m_Mode(other.m_Mode),
      m_Share(other.m_Share),
      m_LayerCache(other.m_LayerCache),
      m_Journaled(other.m_Journaled),
      m_TrackWrites(other.m_TrackWrites),
      m_TrackOption(other.m_TrackOption) {
  if (m_Share) m_Share->Members.push_back(this);
}

TDatabase& TDatabase::operator=(const TDatabase& other) {
  if (this == &other) return *this;
  Close();
  m_NewlyCreated = other.m_NewlyCreated;
  m_StorageFactory = other.m_StorageFactory;
  m_Storage = other.m_Storage;
  m_Start = other.m_Start;
  m_GrowSize = other.m_GrowSize;
  m_ReadOnly = other.m_ReadOnly;
  m_Opened = other.m_Opened;
  m_FileName = other.m_FileName;
  m_Name = other.m_Name;
  m_Mode = other.m_Mode;
  m_Share = other.m_Share;
  m_LayerCache = other.m_LayerCache;
  m_Journaled = other.m_Journaled;
  m_TrackWrites = other.m_TrackWrites;
  m_TrackOption = other.m_TrackOption;
  if (m_Share) m_Share->Members.push_back(this);
  return *this;
}

TDatabase::~TDatabase() {
  try {
    Close();
  } catch (...) {
    // A commit that failed here leaves the previous commit in the file, whole.
  }
}

void TDatabase::Open() {
  if (m_Opened) return;
  if (m_Name.GetLength() >= DATABASE_NAME_SIZE)
    ThrowMessage(MSG_NAME_TOO_LONG, std::string(m_Name.c_str()));

  int mode = m_Mode;
  std::unique_ptr<TStorage> storage =
      m_StorageFactory ? m_StorageFactory->CreateStorage() : CreateSystemStorage();
  TStorage& file = *storage;
  bool created = false;
  bool journaled = false;
  try {
    std::string reason;
    if ((mode & OPEN_WRITE) && (mode & OPEN_READ_ONLY_FALLBACK) && file.Exists(m_FileName)) {
      if (file.Open(m_FileName, true, false, reason))
        file.Close();
      else
        mode &= ~OPEN_WRITE;
    }
    const bool readOnly = (mode & OPEN_WRITE) == 0;
    unsigned initialSize = 0;
    bool create = false;
    if (!file.Exists(m_FileName)) {
      // Refuse before creating anything: such a file could not hold a header.
      if (readOnly) ThrowMessage(MSG_MISSING_READ_ONLY, m_FileName.GetNative());
      if (m_GrowSize == 0) ThrowMessage(MSG_NO_INITIAL_SIZE, m_FileName.GetNative());
      create = true;
      initialSize = m_GrowSize;
    }
    m_ReadOnly = readOnly;
    if (!file.Open(m_FileName, !readOnly, create, reason))
      ThrowMessage(MSG_FILE_ERROR, m_FileName.GetNative() + ": " + reason);
    created = create;
    if (!readOnly && !file.TryLockWriter()) {
      // Another writer holds the file, so it is that writer's even when this open created it (two
      // opens racing to create one file): it is never removed here. With the fall-back an
      // existing file is opened for reading instead; a new one has no header to read yet.
      const bool fresh = created;
      created = false;
      if (fresh || !(mode & OPEN_READ_ONLY_FALLBACK))
        ThrowMessage(MSG_WRITER_ELSEWHERE, m_FileName.GetNative());
      file.Close();
      if (!file.Open(m_FileName, false, false, reason))
        ThrowMessage(MSG_FILE_ERROR, m_FileName.GetNative() + ": " + reason);
      m_ReadOnly = true;
    }
    if (!m_ReadOnly) {
      // A commit a journaled writer left complete in the log is finished before anything reads
      // the file, whatever the mode of this open.
      file.RecoverLog();
      if (mode & OPEN_JOURNALED) {
        if (!file.StartJournal(!m_TrackOption))
          ThrowMessage(MSG_FILE_ERROR,
                       m_FileName.GetNative() + ": this system's storage has no journaled mode");
        journaled = true;
      }
    } else if (!created && file.HasPendingLog() && !file.IsWriterElsewhere()) {
      ThrowMessage(MSG_FILE_ERROR, m_FileName.GetNative() +
                                       ": a commit is pending in its log; open the file for "
                                       "writing once to complete it (jxdb check shows the log)");
    }
    uint64_t existingSize = 0;
    if (!created) {
      existingSize = file.GetFileSize();
      if (existingSize < HEADER_SIZE)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": shorter than a header");
    }
    file.Map(initialSize);
    char* start = file.GetStart();
    TDatabaseHeader* header = reinterpret_cast<TDatabaseHeader*>(start);
    if (initialSize != 0) {
      m_NewlyCreated = true;
      std::memset(header, 0, HEADER_SIZE);
      CopyToField(header->Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE);
      CopyToField(header->DatabaseName, m_Name.c_str(), DATABASE_NAME_SIZE);
      header->FileSize = initialSize;
      header->HeaderSize = HEADER_SIZE;
      header->HoleSlots[GetHoleSlotIndex(initialSize - HEADER_SIZE)] = HEADER_SIZE;
      header->LastItem = HEADER_SIZE;
      TBaseRecord* hole = reinterpret_cast<TBaseRecord*>(start + HEADER_SIZE);
      hole->Type = TYPE_HOLE;
      hole->RealSize = hole->AllocatedSize = initialSize - HEADER_SIZE;
      hole->Prev = hole->Next = hole->PrevInChain = 0;
      hole->Checksum = hole->Flags = 0;
      if (journaled) {
        // The new file's first commit: from here on it is never without a header.
        file.DeclareWritten(0, HEADER_SIZE + ITEM_HEADER_SIZE);
        file.Flush();
        start = file.GetStart();
      }
    } else {
      m_NewlyCreated = false;
      if (strncmp(header->Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE) != 0)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": foreign signature");
      if (strncmp(header->DatabaseName, m_Name.c_str(), DATABASE_NAME_SIZE) != 0)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": another database name");
      // A header that claims more bytes than the file holds would send every walk past the
      // view: such a file is truncated and refused like a foreign one.
      if (header->FileSize < HEADER_SIZE || header->FileSize > existingSize)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": truncated (FileSize " +
                                       std::to_string(header->FileSize) + ", file " +
                                       std::to_string(existingSize) + " bytes)");
    }
  } catch (...) {
    file.Close();
    if (created) file.Remove(m_FileName);
    throw;
  }
  m_Storage = storage.get();
  m_Start = file.GetStart();
  m_Share = new TDatabaseShare;
  m_Share->Storage = std::move(storage);
  m_Share->Members.push_back(this);
  m_Journaled = journaled;
  m_TrackWrites = journaled && !m_Storage->FindsWrittenPages();
  m_Opened = true;
}

void TDatabase::Close() {
  if (!m_Opened) return;
  m_Opened = false;
  if (!m_ReadOnly && m_Start) WritableHeader()->ClosedMark = 1;
  std::exception_ptr failedCommit;
  if (m_Journaled && m_Start) {
    try {
      m_Storage->Flush();
    } catch (...) {
      failedCommit = std::current_exception();
    }
  }
  m_Start = nullptr;
  m_LayerCache = nullptr;
  m_Journaled = m_TrackWrites = false;
  ReleaseShare();
  m_Storage = nullptr;
  if (failedCommit) std::rethrow_exception(failedCommit);
}

void TDatabase::ReleaseShare() {
  if (!m_Share) return;
  std::vector<TDatabase*>& members = m_Share->Members;
  members.erase(std::remove(members.begin(), members.end(), this), members.end());
  if (members.empty()) delete m_Share;  // closes the storage
  m_Share = nullptr;
}

void TDatabase::SetView(char* start) {
  if (!m_Share) {
    m_Start = start;
    return;
  }
  for (TDatabase* member : m_Share->Members) member->m_Start = start;
}

void TDatabase::SetLayerCache(std::unique_ptr<TLayerCache> cache) {
  JXDB_ASSERT(m_Share != nullptr);
  if (!m_Share) return;
  std::unique_ptr<TLayerCache> old = std::move(m_Share->LayerCache);
  m_Share->LayerCache = std::move(cache);
  for (TDatabase* member : m_Share->Members) member->m_LayerCache = m_Share->LayerCache.get();
}

void TDatabase::Flush() {
  if (!m_Storage || !m_Start) return;
  if (!m_Journaled) return m_Storage->Flush();
  try {
    m_Storage->Flush();
  } catch (...) {
    SetView(m_Storage->GetStart());  // a commit that lost the view leaves none
    throw;
  }
  SetView(m_Storage->GetStart());
}

void TDatabase::Rollback() {
  if (!m_Opened) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  if (!m_Journaled) ThrowMessage(MSG_READ_ONLY, m_FileName.GetNative() + ": not journaled");
  try {
    m_Storage->Rollback();
  } catch (...) {
    SetView(m_Storage->GetStart());
    throw;
  }
  SetView(m_Storage->GetStart());
  NotifyChange(TLayerCache::ROLLED_BACK, 0, 0);
}

void TDatabase::DeclareToStorage(unsigned int offset, size_t size) const {
  m_Storage->DeclareWritten(offset, size);
}

uint64_t TDatabase::GetMappedSize() const {
  return m_Storage && m_Start ? m_Storage->GetSize() : 0;
}

char TDatabase::ReadChar(unsigned int base, unsigned int index) const {
  return m_Start[static_cast<size_t>(base) + index];
}

short TDatabase::ReadInt16(unsigned int base, unsigned int index) const {
  short value;
  std::memcpy(&value, m_Start + static_cast<size_t>(base) + index, sizeof value);
  return value;
}

int TDatabase::ReadInt32(unsigned int base, unsigned int index) const {
  int value;
  std::memcpy(&value, m_Start + static_cast<size_t>(base) + index, sizeof value);
  return value;
}

char TDatabase::Write(unsigned int base, unsigned int index, char value) {
  RequireWritable();
  Copy(base + index, &value, sizeof value);
  NotifyChange(TLayerCache::BYTES_WRITTEN, base + index, sizeof value);
  return value;
}

short TDatabase::Write(unsigned int base, unsigned int index, short value) {
  RequireWritable();
  Copy(base + index, &value, sizeof value);
  NotifyChange(TLayerCache::BYTES_WRITTEN, base + index, sizeof value);
  return value;
}

int TDatabase::Write(unsigned int base, unsigned int index, int value) {
  RequireWritable();
  Copy(base + index, &value, sizeof value);
  NotifyChange(TLayerCache::BYTES_WRITTEN, base + index, sizeof value);
  return value;
}

TBaseRecord* TDatabase::GetRecordCopy(unsigned int offset) const {
  const TBaseRecord* record = GetRecordPtr(offset);
  return static_cast<TBaseRecord*>(ZT_Heap::Default().StoreData(record, record->RealSize));
}

void TDatabase::RequireWritable() const {
  if (!m_Opened) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  if (m_ReadOnly) ThrowMessage(MSG_READ_ONLY, m_FileName.GetNative());
  if (!m_Start) ThrowMessage(MSG_FILE_NOT_GROWN_NO_VIEW, "the database has no view; close it");
}

void TDatabase::RequireItem(unsigned int offset) const {
  const TDatabaseHeader* header = GetHeader();
  if (offset < HEADER_SIZE || offset > header->FileSize - ITEM_HEADER_SIZE)
    ThrowMessage(MSG_BAD_ARGUMENT,
                 "offset " + std::to_string(offset) + " is outside the item chain");
  const TBaseRecord* item = GetRecordPtr(offset);
  // An item that ends the file must be the last one: an offset inside an item whose bytes
  // happen to read as a size running to FileSize would otherwise pass.
  if (item->AllocatedSize < ITEM_HEADER_SIZE || item->AllocatedSize > header->FileSize - offset ||
      (item->AllocatedSize == header->FileSize - offset && offset != header->LastItem))
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(offset) + " names no item");
}

void TDatabase::RequireType(short type) const {
  if (type < 0 || type >= GetHeader()->NumTypeSlots)
    ThrowMessage(MSG_BAD_ARGUMENT, "type " + std::to_string(type) + " is not registered");
}

}  // namespace jxdb
