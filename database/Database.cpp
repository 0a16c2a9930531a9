// TDatabase: lifecycle, view sharing and raw access.
#include "jxdb/database/Database.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Heap.h"
#include "jxdb/common/JournalControl.h"
#include "jxdb/common/Snapshot.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/LentMaker.h"

namespace jxdb {

// The storage (file and view) shared by a database object and its copies.
struct TDatabaseShare {
  std::unique_ptr<TStorage> Storage;
  // The journaled mode's log; ended before the storage closes and gives up the writer lock.
  std::unique_ptr<journal::TJournal> Journal;
  // A reader's snapshot of a journaled file; its claims go before the storage closes.
  std::unique_ptr<journal::TSnapshot> Snapshot;
  // The observers in the order added (Database.h). Destroyed before the journal and the
  // storage, the last added first: an observer may still read the view as it goes.
  std::vector<TDatabase::TObserverEntry> Observers;
  ~TDatabaseShare() {
    while (!Observers.empty()) Observers.pop_back();
  }
  std::vector<TDatabase*> Members;
  TRecordMaker* SpareMaker = nullptr;  // the builder that TLentMaker lends; null while lent
};

namespace {
// What the store trusts in the header once the file is open, checked against FileSize (itself
// checked against the file): the last item, the type table and the hole-list heads. An empty
// string when they hold; else the first field that lies.
std::string CheckHeaderFields(const TDatabaseHeader& header) {
  const char* const start = reinterpret_cast<const char*>(&header);
  const uint32_t fileSize = header.FileSize;
  auto headerFits = [&](uint32_t offset) {
    return offset >= HEADER_SIZE && fileSize >= ITEM_HEADER_SIZE &&
           offset <= fileSize - ITEM_HEADER_SIZE;
  };
  auto itemAt = [&](uint32_t offset) {
    TBaseRecord item;
    std::memcpy(&item, start + offset, sizeof item);
    return item;
  };
  if (!headerFits(header.LastItem) ||
      itemAt(header.LastItem).AllocatedSize != fileSize - header.LastItem)
    return "LastItem " + std::to_string(header.LastItem) + " names no item that ends the file";
  const int32_t slots = header.NumTypeSlots;
  if (slots < 0 || slots > 32767)
    return "NumTypeSlots " + std::to_string(slots) + " is no number of type-table entries";
  if (slots != 0) {
    const uint32_t table = header.TypeTable;
    const uint64_t entriesEnd = ITEM_HEADER_SIZE + uint64_t{RECORD_INFO_SIZE} * slots;
    const TBaseRecord item = headerFits(table) ? itemAt(table) : TBaseRecord();
    if (!headerFits(table) || item.Type != TYPE_TYPE_TABLE || item.RealSize < entriesEnd ||
        item.RealSize > item.AllocatedSize || item.AllocatedSize > fileSize - table)
      return "TypeTable " + std::to_string(table) + " names no type table of " +
             std::to_string(slots) + " entries inside the file";
  }
  for (unsigned c = 0; c < NUM_HOLE_SLOTS; ++c)
    if (header.HoleSlots[c] != 0 && !headerFits(header.HoleSlots[c]))
      return "HoleSlots[" + std::to_string(c) + "] " + std::to_string(header.HoleSlots[c]) +
             " lies outside the item chain";
  return std::string();
}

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
      m_Observers(nullptr),
      m_Journaled(false),
      m_CompareOption(options.CompareWithFile) {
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
      m_Observers(other.m_Observers),
      m_ClosedCleanly(other.m_ClosedCleanly),
      m_Journaled(other.m_Journaled),
      m_CompareOption(other.m_CompareOption) {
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
  m_Observers = other.m_Observers;
  m_ClosedCleanly = other.m_ClosedCleanly;
  m_Journaled = other.m_Journaled;
  m_CompareOption = other.m_CompareOption;
  if (m_Share) m_Share->Members.push_back(this);
  return *this;
}

TDatabase::~TDatabase() {
  if (m_Opened && m_Journaled && std::uncaught_exceptions() > m_UncaughtExceptions) {
    // Unwinding: the work since the last commit failed, so it is dropped, not committed.
    if (m_Share->Members.size() > 1) {
      CloseWithoutCommit();
      return;
    }
    try {
      Rollback();
    } catch (...) {
      // Without a view (a failed rollback) the close below commits nothing.
    }
  }
  try {
    Close();
  } catch (...) {
    // A commit that failed here leaves the previous commit in the file, whole.
  }
}

void TDatabase::TakeOverAfterFork() {
  if (m_Storage) m_Storage->TakeOver();
}

void TDatabase::RequireOwnProcess() const {
  if (m_Storage->IsInherited())
    ThrowMessage(MSG_FILE_ERROR,
                 m_FileName.GetNative() +
                     ": this journaled database was opened by another process and inherited "
                     "across fork; it cannot commit or roll back here: open the file again in "
                     "this process (once the other has closed it)");
}

void TDatabase::CloseWithoutCommit() {
  m_Opened = false;
  m_Start = nullptr;
  m_Observers = nullptr;
  m_Journaled = false;
  ReleaseShare();
  m_Storage = nullptr;
}

void TDatabase::Open() {
  if (m_Opened) return;
  if (m_Name.GetLength() >= DATABASE_NAME_SIZE)
    ThrowMessage(MSG_NAME_TOO_LONG, std::string(m_Name.c_str()));

  int mode = m_Mode;
  std::unique_ptr<TStorage> storage =
      m_StorageFactory ? m_StorageFactory->CreateStorage() : CreateSystemStorage();
  TStorage& file = *storage;
  std::unique_ptr<journal::TJournal> journal;
  std::unique_ptr<journal::TSnapshot> snapshot;
  bool created = false;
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
      journal::TJournal::Recover(file, m_FileName, (mode & OPEN_JOURNALED) != 0);
      if (mode & OPEN_JOURNALED) {
        journal = std::make_unique<journal::TJournal>();
        if (!journal->Start(file, m_FileName,
                            m_CompareOption ? WRITTEN_PAGES_COMPARED : WRITTEN_PAGES_WATCHED))
          ThrowMessage(MSG_FILE_ERROR,
                       m_FileName.GetNative() + ": this system's storage has no journaled mode");
      }
    } else {
      // A reader sees one commit, its log's pages laid over the file, for as long as it lives;
      // where the storage cannot, the file as it is, and a pending commit is refused.
      snapshot = std::make_unique<journal::TSnapshot>();
      if (!snapshot->Take(file, m_FileName)) {
        snapshot.reset();
        if (journal::TJournal::IsPending(file, m_FileName))
          ThrowMessage(MSG_FILE_ERROR,
                       m_FileName.GetNative() +
                           ": a commit is pending in its log; open the file for "
                           "writing once to complete it (jxdb check shows the log)");
      }
    }
    uint64_t existingSize = 0;
    if (!created) {
      existingSize = snapshot ? file.GetSize() : file.GetFileSize();
      if (existingSize < HEADER_SIZE)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": shorter than a header");
    }
    if (!snapshot) file.Map(initialSize);
    if (journal) {
      // A log that readers still read gives the view the commits the file lacks.
      journal->LayOver();
      if (!created) existingSize = file.GetSize();
    }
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
      if (journal) {
        // The new file's first commit: from here on it is never without a header.
        journal->Commit();
        start = file.GetStart();
      }
    } else {
      m_NewlyCreated = false;
      if (strncmp(header->Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE) != 0)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": foreign signature");
      if (mode & OPEN_ANY_NAME) {
        // Any name the header holds, so long as it ends inside its field.
        if (std::memchr(header->DatabaseName, 0, DATABASE_NAME_SIZE) == nullptr)
          ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": the database name has no end");
      } else if (strncmp(header->DatabaseName, m_Name.c_str(), DATABASE_NAME_SIZE) != 0) {
        // Both names said, so that the caller sees which name opens it (a name that fills its
        // field without an end is shown up to the field's end).
        const std::string held(header->DatabaseName,
                               strnlen(header->DatabaseName, DATABASE_NAME_SIZE));
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() +
                                       ": another database name: the file "
                                       "holds '" +
                                       held + "', not '" + m_Name.c_str() + "'");
      }
      // A header that claims more bytes than the file holds would send every walk past the
      // view: such a file is truncated and refused like a foreign one.
      if (header->FileSize < HEADER_SIZE || header->FileSize > existingSize)
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": truncated (FileSize " +
                                       std::to_string(header->FileSize) + ", file " +
                                       std::to_string(existingSize) + " bytes)");
      const std::string damage = CheckHeaderFields(*header);
      if (!damage.empty())
        ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": damaged header (" + damage +
                                       "); see jxdb check and jxdb repair");
    }
  } catch (...) {
    journal.reset();
    snapshot.reset();
    file.Close();
    if (created) file.Remove(m_FileName);
    throw;
  }
  // The mark as the last writer left it; a writer clears it until Close, so that a file it
  // leaves without closing says so. Written directly, as the new file's header is above: the
  // write path needs the share, which does not exist yet.
  TDatabaseHeader* opened = reinterpret_cast<TDatabaseHeader*>(file.GetStart());
  m_ClosedCleanly = m_NewlyCreated || opened->ClosedMark != 0;
  if (!m_ReadOnly && !m_NewlyCreated) opened->ClosedMark = 0;
  m_Storage = storage.get();
  m_Start = file.GetStart();
  m_Share = new TDatabaseShare;
  m_Share->Storage = std::move(storage);
  m_Share->Journal = std::move(journal);
  m_Share->Snapshot = std::move(snapshot);
  m_Share->Members.push_back(this);
  m_Journaled = m_Share->Journal != nullptr;
  m_Opened = true;
}

void TDatabase::Close() {
  if (!m_Opened) return;
  m_Opened = false;
  // An object inherited across fork commits nothing: the file and its log are its opener's.
  if (m_Journaled && m_Storage->IsInherited()) return CloseWithoutCommit();
  if (!m_ReadOnly && m_Start) WritableHeader()->ClosedMark = 1;
  std::exception_ptr failedCommit;
  if (m_Journaled && m_Start) {
    try {
      m_Share->Journal->Commit();
    } catch (...) {
      failedCommit = std::current_exception();
    }
  }
  CloseWithoutCommit();
  if (failedCommit) std::rethrow_exception(failedCommit);
}

void TDatabase::ReleaseShare() {
  if (!m_Share) return;
  std::vector<TDatabase*>& members = m_Share->Members;
  members.erase(std::remove(members.begin(), members.end(), this), members.end());
  if (members.empty()) {
    // An inherited journal leaves the log to the process that opened the file.
    if (m_Share->Journal && m_Share->Storage->IsInherited()) m_Share->Journal->Abandon();
    delete m_Share->SpareMaker;
    delete m_Share;  // closes the storage
  }
  m_Share = nullptr;
}

namespace {
// A lent builder that holds more memory than this is freed when it comes back, so that one large
// record does not keep its buffer for as long as the database is open.
constexpr size_t MAX_SPARE_BUFFER = size_t{64} << 10;
}  // namespace

TDatabase::TLentMaker::TLentMaker(const TDatabase& database, short type, unsigned short baseSize,
                                  const void* source)
    : m_Database(database), m_Maker(nullptr) {
  TDatabaseShare* share = database.m_Share;
  if (share == nullptr || share->SpareMaker == nullptr) {
    m_Maker = new TRecordMaker(type, baseSize, source);
    return;
  }
  m_Maker = share->SpareMaker;
  share->SpareMaker = nullptr;
  try {
    m_Maker->Reset(type, baseSize, source);
  } catch (...) {
    share->SpareMaker = m_Maker;  // Reset left it as it was
    throw;
  }
}

TDatabase::TLentMaker::~TLentMaker() {
  TDatabaseShare* share = m_Database.m_Share;
  if (share != nullptr && share->SpareMaker == nullptr &&
      ZT_Heap::GetReservedSize(m_Maker->GetRecordPtr()) <= MAX_SPARE_BUFFER)
    share->SpareMaker = m_Maker;
  else
    delete m_Maker;
}

void TDatabase::SetView(char* start) {
  if (!m_Share) {
    m_Start = start;
    return;
  }
  for (TDatabase* member : m_Share->Members) member->m_Start = start;
}

// --- Observers ------------------------------------------------------------------------------

namespace {
// The key under which SetLayerCache keeps its one observer; not const, so that no linker folds
// it with another constant.
char s_LayerCacheKey;
}  // namespace

void TDatabase::PublishObservers() {
  const std::vector<TObserverEntry>* list =
      m_Share->Observers.empty() ? nullptr : &m_Share->Observers;
  for (TDatabase* member : m_Share->Members) member->m_Observers = list;
}

TStoreObserver* TDatabase::AddObserver(std::unique_ptr<TStoreObserver> observer, const void* key) {
  if (!m_Share) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  if (observer == nullptr) ThrowMessage(MSG_BAD_ARGUMENT, "a null observer");
  if (key != nullptr && FindObserver(key) != nullptr)
    ThrowMessage(MSG_BAD_ARGUMENT, "an observer of the list holds the key already");
  TStoreObserver* added = observer.get();
  const void* layer = added->GetLayerInterface();
  try {
    m_Share->Observers.push_back(TObserverEntry{std::move(observer), key, layer});
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, "the list of observers");
  }
  PublishObservers();
  return added;
}

std::unique_ptr<TStoreObserver> TDatabase::RemoveObserver(const TStoreObserver* observer) {
  if (!m_Share || observer == nullptr) return nullptr;
  std::vector<TObserverEntry>& list = m_Share->Observers;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->Observer.get() != observer) continue;
    std::unique_ptr<TStoreObserver> removed = std::move(entry->Observer);
    list.erase(entry);
    PublishObservers();
    return removed;
  }
  return nullptr;
}

TStoreObserver* TDatabase::FindObserver(const void* key) const {
  if (m_Observers == nullptr || key == nullptr) return nullptr;
  for (const TObserverEntry& entry : *m_Observers)
    if (entry.Key == key) return entry.Observer.get();
  return nullptr;
}

TLayerCache* TDatabase::GetLayerCache() const { return FindObserver(&s_LayerCacheKey); }

void TDatabase::SetLayerCache(std::unique_ptr<TLayerCache> cache) {
  JXDB_ASSERT(m_Share != nullptr);
  if (!m_Share) return;
  TLayerCache* const held = GetLayerCache();
  if (held == nullptr) {
    if (cache != nullptr) AddObserver(std::move(cache), &s_LayerCacheKey);
    return;
  }
  if (cache == nullptr) {
    RemoveObserver(held);  // and destroyed
    return;
  }
  // In the old one's place, so nothing is allocated; the old one goes once the entry holds the
  // new one.
  for (TObserverEntry& entry : m_Share->Observers) {
    if (entry.Observer.get() != held) continue;
    entry.Interface = cache->GetLayerInterface();
    entry.Observer.swap(cache);
    return;
  }
}

void TDatabase::Flush() {
  if (!m_Storage || !m_Start) return;
  if (!m_Journaled) return m_Storage->Flush();
  RequireOwnProcess();
  try {
    m_Share->Journal->Commit();
  } catch (...) {
    SetView(m_Storage->GetStart());  // a commit that lost the view leaves none
    throw;
  }
  SetView(m_Storage->GetStart());
}

void TDatabase::Rollback() {
  if (!m_Opened) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  if (!m_Journaled) ThrowMessage(MSG_READ_ONLY, m_FileName.GetNative() + ": not journaled");
  RequireOwnProcess();
  try {
    m_Share->Journal->Rollback();
  } catch (...) {
    SetView(m_Storage->GetStart());
    throw;
  }
  SetView(m_Storage->GetStart());
  NotifyChange(TLayerCache::ROLLED_BACK, 0, 0);
}

bool TDatabase::Refresh() {
  if (!m_Opened) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  journal::TSnapshot* snapshot = m_Share->Snapshot.get();
  if (!snapshot) return false;
  bool changed = false;
  try {
    changed = snapshot->Refresh();
  } catch (...) {
    SetView(m_Storage->GetStart());
    NotifyChange(TLayerCache::REFRESHED, 0, 0);
    throw;
  }
  if (m_Start == m_Storage->GetStart() && !changed) return false;
  SetView(m_Storage->GetStart());
  // A commit's state is a sound file's, save for damage the writer stored: the store's trust in
  // the header is checked again as at the open.
  const char* start = m_Storage->GetStart();
  const TDatabaseHeader* header = reinterpret_cast<const TDatabaseHeader*>(start);
  std::string damage;
  if (!start || m_Storage->GetSize() < HEADER_SIZE)
    damage = "shorter than a header";
  else if (header->FileSize < HEADER_SIZE || header->FileSize > m_Storage->GetSize())
    damage = "FileSize " + std::to_string(header->FileSize) + " past the file";
  else
    damage = CheckHeaderFields(*header);
  NotifyChange(TLayerCache::REFRESHED, 0, 0);
  if (!damage.empty())
    ThrowMessage(MSG_BAD_FILE, m_FileName.GetNative() + ": damaged header (" + damage + ")");
  return changed;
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
  if (!IsItemOffset(offset))
    ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(offset) + " names no item");
  const TBaseRecord* record = GetRecordPtr(offset);
  if (record->RealSize < ITEM_HEADER_SIZE || record->RealSize > GetHeader()->FileSize - offset)
    ThrowDamaged(offset, "the item's RealSize runs past the end of the file");
  return static_cast<TBaseRecord*>(ZT_Heap::Default().StoreData(record, record->RealSize));
}

[[gnu::cold, gnu::noinline]] void TDatabase::FailWritable() const {
  if (!m_Opened) ThrowMessage(MSG_NOT_OPEN, m_FileName.GetNative());
  if (m_ReadOnly) ThrowMessage(MSG_READ_ONLY, m_FileName.GetNative());
  ThrowMessage(MSG_FILE_NOT_GROWN_NO_VIEW, "the database has no view; close it");
}

[[gnu::cold, gnu::noinline]] void TDatabase::FailItem(unsigned int offset) const {
  if (!IsItemOffset(offset))
    ThrowMessage(MSG_BAD_ARGUMENT,
                 "offset " + std::to_string(offset) + " is outside the item chain");
  // An item that ends the file must be the last one, and one that does not must leave room for
  // the next: an offset inside an item whose bytes happen to read as a size would otherwise pass.
  ThrowMessage(MSG_BAD_ARGUMENT, "offset " + std::to_string(offset) + " names no item");
}

[[gnu::cold, gnu::noinline]] void TDatabase::FailType(short type) const {
  ThrowMessage(MSG_BAD_ARGUMENT, "type " + std::to_string(type) + " is not registered");
}

}  // namespace jxdb
