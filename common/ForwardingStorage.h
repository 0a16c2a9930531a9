// TForwardingStorage: a storage that hands every call (file, locks, view, log, snapshots) to
// another storage, the system's by default. A host or a test derives from it and overrides the
// calls it changes, and every call the seam gains later still reaches the storage below.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jxdb/common/Storage.h"

namespace jxdb {

// Each override is a single call on m_Inner, with results, reference arguments and exceptions
// passed through as they come. Forwarding runs one way: when the inner storage calls one of its
// own methods, an override in a class derived from this one does not see that call.
class TForwardingStorage : public TStorage {
 public:
  // The default argument is evaluated anew for each construction that omits it, so wrappers never
  // share a storage. REQUIRES: inner is not null, since the methods below dereference it without a
  // check.
  explicit TForwardingStorage(std::unique_ptr<TStorage> inner = CreateSystemStorage())
      : m_Inner(std::move(inner)) {}

  bool Exists(const TFileName& name) const override { return m_Inner->Exists(name); }
  bool Remove(const TFileName& name) override { return m_Inner->Remove(name); }
  // The two flags are both bool, so an override that passes them on in the wrong order still
  // compiles.
  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    return m_Inner->Open(name, write, create, reason);
  }
  void Close() override { m_Inner->Close(); }
  bool IsOpen() const override { return m_Inner->IsOpen(); }
  bool IsWritable() const override { return m_Inner->IsWritable(); }
  bool IsInherited() const override { return m_Inner->IsInherited(); }
  void TakeOver() override { m_Inner->TakeOver(); }
  uint64_t GetFileSize() const override { return m_Inner->GetFileSize(); }
  void Map(uint64_t size) override { m_Inner->Map(size); }
  void Unmap() override { m_Inner->Unmap(); }
  char* GetStart() const override { return m_Inner->GetStart(); }
  uint64_t GetSize() const override { return m_Inner->GetSize(); }
  void Grow(uint64_t newSize) override { m_Inner->Grow(newSize); }
  void Shrink(uint64_t newSize) override { m_Inner->Shrink(newSize); }
  void Flush() override { m_Inner->Flush(); }
  bool TryLockWriter() override { return m_Inner->TryLockWriter(); }
  bool IsWriterElsewhere() const override { return m_Inner->IsWriterElsewhere(); }
  void LockForReading() override { m_Inner->LockForReading(); }
  void UnlockForReading() override { m_Inner->UnlockForReading(); }
  void LockForCommit() override { m_Inner->LockForCommit(); }
  void UnlockForCommit() override { m_Inner->UnlockForCommit(); }
  // The returned object comes straight from the inner storage, so later writes and syncs made on
  // it bypass this class. To change those, an override must wrap the returned TCommitFiles as
  // well.
  std::unique_ptr<journal::TCommitFiles> OpenLog(const TFileName& log, bool write, bool create,
                                                 std::string& reason) override {
    return m_Inner->OpenLog(log, write, create, reason);
  }
  bool MakeViewPrivate(EWrittenPages way) override { return m_Inner->MakeViewPrivate(way); }
  void FindWrittenPages(std::vector<uint64_t>& pages) override { m_Inner->FindWrittenPages(pages); }
  bool FindsPagesByComparing() const override { return m_Inner->FindsPagesByComparing(); }
  // The pointer is the inner storage's own and is neither copied nor owned here.
  const char* BeginCommit(const std::vector<uint64_t>& pages) override {
    return m_Inner->BeginCommit(pages);
  }
  void EndCommit(const std::vector<uint64_t>& pages, journal::ECommitStep step) override {
    m_Inner->EndCommit(pages, step);
  }
  void DiscardChanges() override { m_Inner->DiscardChanges(); }
  // Both arguments are uint64_t: keep length first and fileBytes second, as the compiler cannot
  // tell them apart.
  bool MapCopy(uint64_t length, uint64_t fileBytes) override {
    return m_Inner->MapCopy(length, fileBytes);
  }
  void SealCopy() override { m_Inner->SealCopy(); }
  bool UnsealCopy() override { return m_Inner->UnsealCopy(); }
  bool GrowCopy(uint64_t newLength) override { return m_Inner->GrowCopy(newLength); }
  bool Claim(uint64_t offset) override { return m_Inner->Claim(offset); }
  void Unclaim(uint64_t offset) override { m_Inner->Unclaim(offset); }
  bool IsClaimed(uint64_t offset, uint64_t length) const override {
    return m_Inner->IsClaimed(offset, length);
  }
  void KeepPrivate(const std::vector<uint64_t>& pages) override { m_Inner->KeepPrivate(pages); }

 protected:
  // Owned, so the inner storage is destroyed with the wrapper, after the members of a derived
  // class. Protected so that an override can reach it directly.
  std::unique_ptr<TStorage> m_Inner;
};

}  // namespace jxdb
