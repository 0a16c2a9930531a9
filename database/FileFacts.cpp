// TDatabase: what the file holds, read-only: the header's facts, the free space, the type table,
// and the database name of a file that is not opened as a database.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jxdb/common/Storage.h"
#include "jxdb/database/Database.h"

namespace jxdb {

namespace {
// The bytes of a NUL-terminated field up to its NUL, all of them when it holds none.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}
}  // namespace

TDatabaseHeader TDatabase::GetHeaderCopy() const {
  TDatabaseHeader copy;
  if (m_Start == nullptr)
    std::memset(&copy, 0, sizeof copy);
  else
    std::memcpy(&copy, m_Start, sizeof copy);
  return copy;
}

std::string TDatabase::GetDatabaseName() const {
  if (m_Start == nullptr) return std::string();
  return FieldText(GetHeader()->DatabaseName, DATABASE_NAME_SIZE);
}

uint32_t TDatabase::GetFileSize() const { return m_Start ? GetHeader()->FileSize : 0; }

uint32_t TDatabase::GetHeaderSize() const { return m_Start ? GetHeader()->HeaderSize : 0; }

bool TDatabase::IsItem(unsigned int offset) const {
  return m_Start != nullptr && IsChainItem(offset);
}

TDatabase::TFreeSpace TDatabase::CountFreeSpace() const {
  TFreeSpace space;
  if (m_Start == nullptr) return space;
  const TDatabaseHeader* header = GetHeader();
  // Each member must name the one before it as its Prev, so no member is met twice: a list
  // that runs in a cycle ends where it turns back.
  for (unsigned c = 0; c < NUM_HOLE_SLOTS; ++c) {
    for (unsigned o = header->HoleSlots[c], prev = 0; IsListed(o, TYPE_HOLE, prev);
         prev = o, o = GetRecordPtr(o)->Next) {
      space.Bytes += GetRecordPtr(o)->AllocatedSize;
      ++space.Holes;
    }
  }
  return space;
}

bool TDatabase::GetTypeInfo(short type, TTypeInfo& info) const {
  // Open checked that the table holds NumTypeSlots entries inside the file, and the store
  // keeps it so.
  if (m_Start == nullptr || type < 0 || type >= GetHeader()->NumTypeSlots) return false;
  const TRecordInfo* entry = GetItemInfo(type);
  if (entry->Name[0] == 0) return false;
  info.Type = type;
  info.Name = FieldText(entry->Name, TYPE_NAME_SIZE);
  info.Flags = entry->Flags;
  info.Count = entry->Count;
  info.First = entry->First;
  info.RootFirst = entry->RootFirst;
  info.RootLast = entry->RootLast;
  return true;
}

std::vector<TDatabase::TTypeInfo> TDatabase::GetTypes() const {
  std::vector<TTypeInfo> types;
  if (m_Start == nullptr) return types;
  const int slots = GetHeader()->NumTypeSlots;
  for (int i = 0; i < slots; ++i) {
    TTypeInfo info;
    if (GetTypeInfo(static_cast<short>(i), info)) types.push_back(std::move(info));
  }
  return types;
}

short TDatabase::FindType(std::string_view name) const {
  // A free entry's name is empty: an empty name finds nothing.
  if (m_Start == nullptr || name.empty() || name.size() >= TYPE_NAME_SIZE) return -1;
  const int slots = GetHeader()->NumTypeSlots;
  for (int i = 0; i < slots; ++i) {
    const char* stored = GetItemInfo(static_cast<short>(i))->Name;
    if (std::string_view(stored, strnlen(stored, TYPE_NAME_SIZE)) == name)
      return static_cast<short>(i);
  }
  return -1;
}

std::string TDatabase::ReadName(const TFileName& file) { return ReadName(file, TOpenOptions()); }

std::string TDatabase::ReadName(const TFileName& file, const TOpenOptions& options) {
  std::unique_ptr<TStorage> storage =
      options.Storage ? options.Storage->CreateStorage() : CreateSystemStorage();
  // As a read-only open refuses the same files, with the same ids.
  if (!storage->Exists(file)) ThrowMessage(MSG_MISSING_READ_ONLY, file.GetNative());
  std::string reason;
  if (!storage->Open(file, false, false, reason))
    ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": " + reason);
  // The length is taken from the view itself, so that a file cut since it was opened cannot
  // send the reads past the mapping. The storage closes the file when it goes.
  storage->Map(0);
  if (storage->GetStart() == nullptr || storage->GetSize() < HEADER_SIZE)
    ThrowMessage(MSG_BAD_FILE, file.GetNative() + ": shorter than a header");
  TDatabaseHeader header;
  std::memcpy(&header, storage->GetStart(), sizeof header);
  storage->Close();
  if (strncmp(header.Signature, DATABASE_SIGNATURE, SIGNATURE_SIZE) != 0)
    ThrowMessage(MSG_BAD_FILE, file.GetNative() + ": foreign signature");
  if (std::memchr(header.DatabaseName, 0, DATABASE_NAME_SIZE) == nullptr)
    ThrowMessage(MSG_BAD_FILE, file.GetNative() + ": the database name has no end");
  return std::string(header.DatabaseName);
}

}  // namespace jxdb
