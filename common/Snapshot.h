// Snapshots of a journaled file: a reader, in any process, sees exactly the state of one commit
// for as long as it keeps the snapshot, whatever the writer does, and neither waits for the
// other.
//
// A reader's view is a copy-on-write mapping of the file (TStorage::MapCopy) with the newest
// version of every page that the log's complete records changed laid over it, up to the length
// and zero tail of its last record: exactly the file a replay would leave (common/Journal.h,
// rule 4). The file's other pages are read where they lie, so the writer must not change them
// while the snapshot lives. The reader tells it so by a claim: a shared lock of one byte,
//   CLAIM_OFFSET + bank * CLAIM_BANK_SIZE + count
// where bank is the low bit of the log generation's Salt (a checkpoint adds 1 to it, so
// neighbouring generations use different banks) and count the complete records of the
// generation in the snapshot. A snapshot taken with no log (no generation) claims byte 0 of both
// banks. The locks belong to the reader's open file, so a reader that dies gives its claims up
// without help.
//
// The writer (TJournal) reads the claims before it writes a commit's pages into the file:
//  - the lowest claim of its generation's bank is the oldest snapshot of the generation; a claim
//    in the other bank (a snapshot of the generation before) counts as 0, as does any claim of
//    its own bank that was there before its generation began;
//  - a page goes into the file only when the first record of the generation that changed it is
//    older than the lowest claim: every snapshot that reads it has it from the log. The others
//    wait, kept in the writer's view, and go in with a later commit once the claims allow;
//  - the file is not cut, nor written straight before a record (direct growth), while any claim
//    is held; it only grows;
//  - a checkpoint (the log started anew) waits until the file holds every record and no claim is
//    left in the bank the next generation would use. While readers hold old snapshots the log
//    therefore grows by the commits made since the oldest of them, and by nothing else; it is
//    bounded by the disk (a commit that finds no room fails before writing, as any commit does).
// A reader claims byte 0 of the generation it saw before it reads the log (so the writer keeps
// every page of the generation in place meanwhile), reads the log, claims its count, and lets
// the 0 go; when the generation changed meanwhile it starts again. A refresh in the same
// generation reads only the records behind its count, under its claim, lays their pages over the
// view in place (where they only keep or grow the file's length), claims the new count and lets
// the old one go; otherwise it takes the snapshot anew.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/Storage.h"

namespace jxdb::journal {

// The claim byte of a snapshot of count records in the generation of salt.
inline uint64_t ClaimOffset(uint64_t salt, uint64_t count) {
  return CLAIM_OFFSET + (salt & 1) * CLAIM_BANK_SIZE + count;
}

class JXDB_COMMON_API TSnapshot {
 public:
  TSnapshot() = default;
  ~TSnapshot() { Release(); }
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  // Maps the view of storage (file open read-only in it, not mapped) as the snapshot of the
  // newest commit. False, with nothing mapped, where the storage has no claims or no copy view
  // (the caller maps the file as it is). The snapshot uses storage until Release; storage must
  // outlive it. Raises MSG_FILE_ERROR (a log of a newer version, a failed mapping).
  bool Take(TStorage& storage, const TFileName& file);
  bool IsTaken() const { return m_Storage != nullptr; }
  // Moves the view to the newest commit: false when there is none newer (the view stays), true
  // when the view was mapped anew (it may move: read GetStart() again). REQUIRES: taken.
  // Raises MSG_FILE_ERROR (then there may be no view).
  bool Refresh();
  // Gives the claims up; the view stays as it is mapped. Raises nothing.
  void Release() noexcept;

  // The generation and the count of records in the snapshot (0 and 0 without a log).
  uint64_t GetSalt() const { return m_Salt; }
  uint64_t GetCount() const { return m_Count; }

 private:
  struct TLogHead;
  struct TLogSeen;
  // The log's header as it is now (no log: none); raises for a log of a newer version.
  TLogHead ReadLogHead() const;
  // Reads the log as it is now (no log, or a header without records: count 0).
  TLogSeen ReadLog() const;
  // One attempt at a snapshot: false when the generation changed under it.
  bool TryTake();
  void SetClaims(std::vector<uint64_t> claims);
  // Refresh by the records behind the snapshot's alone, in place: false where they change the
  // length or cannot be read so (the snapshot is then taken anew). head: the log's header.
  bool RefreshInPlace(TCommitFiles& files, const char* head);

  TStorage* m_Storage = nullptr;
  TFileName m_LogName;
  bool m_HasLog = false;
  uint64_t m_Salt = 0;
  uint64_t m_Count = 0;
  uint64_t m_End = 0;  // the log's offset behind the snapshot's last record
  std::vector<uint64_t> m_Claims;
};

}  // namespace jxdb::journal
