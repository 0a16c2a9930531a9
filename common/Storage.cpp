/*
 * Supplies the defaults for a storage without locks, log, claims or private view, and a function
 * that reads a whole file into memory. Optional features decline by returning false or null, or do
 * nothing, so a caller can fall back; the operations on a private view raise instead. The
 * whole-file read relies on this: it tries a snapshot first and maps under the read lock when that
 * is declined.
 */
#include "jxdb/common/Storage.h"

#include <string>

#include "jxdb/common/Exception.h"
#include "jxdb/common/Snapshot.h"

namespace jxdb {

TStorage::~TStorage() = default;

void TStorage::Shrink(uint64_t) {
  ThrowMessage(MSG_FILE_ERROR, "this storage cannot shrink its file");
}

bool TStorage::IsInherited() const { return false; }

void TStorage::TakeOver() {}

// With a view of 8192 bytes, sizes 1 to 8192 pass, the unchanged size included; 0, 8193 or a
// missing view raises.
void TStorage::CheckShrink(uint64_t newSize) const {
  if (!IsWritable()) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
  if (!GetStart() || newSize == 0 || newSize > GetSize())
    ThrowMessage(MSG_FILE_ERROR, "a shrink to " + std::to_string(newSize) + " of a view of " +
                                     std::to_string(GetSize()) + " bytes");
}

bool TStorage::TryLockWriter() { return true; }

bool TStorage::IsWriterElsewhere() const { return false; }

void TStorage::LockForReading() {}

void TStorage::UnlockForReading() {}

void TStorage::LockForCommit() {}

void TStorage::UnlockForCommit() {}

std::unique_ptr<journal::TCommitFiles> TStorage::OpenLog(const TFileName&, bool, bool,
                                                         std::string& reason) {
  reason = "this storage keeps no log";
  return nullptr;
}

bool TStorage::MapCopy(uint64_t, uint64_t) { return false; }

void TStorage::SealCopy() {}

bool TStorage::UnsealCopy() { return false; }

bool TStorage::GrowCopy(uint64_t) { return false; }

// This refusal makes TSnapshot::Take return false before it maps anything.
bool TStorage::Claim(uint64_t) { return false; }

void TStorage::Unclaim(uint64_t) {}

bool TStorage::IsClaimed(uint64_t, uint64_t) const { return false; }

void TStorage::KeepPrivate(const std::vector<uint64_t>&) {}

bool TStorage::MakeViewPrivate(EWrittenPages) { return false; }

namespace {
// Raised rather than answered quietly: an empty page list from FindWrittenPages, for one, would
// read as nothing changed.
[[noreturn]] void RaiseNoPrivateView() {
  ThrowMessage(MSG_FILE_ERROR, "this storage has no private view");
}
}  // namespace

void TStorage::FindWrittenPages(std::vector<uint64_t>&) { RaiseNoPrivateView(); }

bool TStorage::FindsPagesByComparing() const { return true; }

const char* TStorage::BeginCommit(const std::vector<uint64_t>&) { RaiseNoPrivateView(); }

void TStorage::EndCommit(const std::vector<uint64_t>&, journal::ECommitStep) {
  RaiseNoPrivateView();
}

void TStorage::DiscardChanges() { RaiseNoPrivateView(); }

TStorageFactory::~TStorageFactory() = default;

std::vector<char> ReadWholeFileLocked(const TFileName& name) {
  std::unique_ptr<TStorage> storage = CreateSystemStorage();
  std::string reason;
  if (!storage->Open(name, false, false, reason))
    ThrowMessage(MSG_FILE_ERROR, name.GetNative() + ": " + reason);
  std::vector<char> bytes;
  {
    // A snapshot where the storage has one: one commit, without waiting for the writer.
    journal::TSnapshot snapshot;
    // The bytes are copied while the claims still hold the writer off those pages; the snapshot's
    // destructor then gives the claims up, before storage is destroyed.
    if (snapshot.Take(*storage, name)) {
      if (storage->GetStart() != nullptr)
        bytes.assign(storage->GetStart(), storage->GetStart() + storage->GetSize());
      return bytes;
    }
  }
  storage->LockForReading();
  // Mapping and copying both happen under the lock, and a failure in either releases it before the
  // exception goes on. A null start leaves the result empty.
  try {
    storage->Map(0);
    if (storage->GetStart() != nullptr)
      bytes.assign(storage->GetStart(), storage->GetStart() + storage->GetSize());
  } catch (...) {
    storage->UnlockForReading();
    throw;
  }
  storage->UnlockForReading();
  return bytes;
}

}  // namespace jxdb
