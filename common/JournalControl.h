// TJournal: the control of a journaled database's log, written once above the storage seam for
// every backend. It owns the log's state and its lifetime: it completes a log left behind,
// starts a writer's log, commits the private view's written pages through it (common/Journal.h
// describes the log, the commit, the checkpoint and recovery), checkpoints when the log is long
// enough, rolls the view back, and ends and removes the log at the close. The storage below
// gives the file operations (TStorage::OpenLog) and the private view (MakeViewPrivate,
// FindWrittenPages, BeginCommit, EndCommit, DiscardChanges); nothing here knows the system.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/Snapshot.h"
#include "jxdb/common/Storage.h"

namespace jxdb::journal {

// The name of the log of the database file file: FILE-log beside it.
JXDB_COMMON_API TFileName LogName(const TFileName& file);

class JXDB_COMMON_API TJournal {
 public:
  TJournal() = default;
  // Ends the log as End does. Raises nothing.
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // Whether the log beside file (open in storage, for reading or writing) holds commits that
  // the file lacks: a writer died in a commit, or the power went. Never while another holder
  // has the writer lock (a live writer's log holds what it wrote into the file since its last
  // checkpoint), and never for a log whose replay would change no byte; always for a log that a
  // newer version wrote. Raises nothing.
  static bool IsPending(TStorage& storage, const TFileName& file);
  // Completes the commits of the log beside file: its complete records are written into the
  // file, which is synced; then the log, emptied and synced, is removed. An incomplete or
  // damaged log is emptied and removed alone. Returns whether a record was applied; false
  // without a log. With forJournal, a log that readers' snapshots still read (claims on the
  // file) is left for the journal to carry on (Start). REQUIRES: file open writable in storage,
  // locked, not mapped.
  // Raises MSG_FILE_ERROR (a log of a newer version is left as it is, and says so).
  static bool Recover(TStorage& storage, const TFileName& file, bool forJournal = false);

  // Starts the journal of file, open in storage: the view becomes private (way: how it finds the
  // written pages), the log is opened (created when missing; one left behind is completed
  // first) and a new generation begins. False, with nothing started, where the storage has no
  // private view. The journal uses storage until End; storage must outlive it.
  // REQUIRES: not started; file open writable in storage, locked, not mapped.
  // Raises MSG_FILE_ERROR.
  // A log that readers' snapshots still read is not replayed: the journal carries its
  // generation on, and LayOver must follow the Map.
  bool Start(TStorage& storage, const TFileName& file, EWrittenPages way);
  bool IsStarted() const { return m_Files != nullptr; }
  // After the open's Map: the view of a generation carried on gets its length and the bytes of
  // the pages the file lacks, from the log. Nothing otherwise. Raises MSG_FILE_ERROR.
  void LayOver();

  // The commit: the pages of the view written since the last commit, and its length, through
  // the log into the file (one sync of the log makes it durable); then the checkpoint when the
  // log is long enough. Nothing when nothing changed or there is no view. The view may move.
  // REQUIRES: started. Raises MSG_FILE_NOT_GROWN when the disk or a size limit has no room
  // (nothing written: the file keeps the last commit, the view its changes; commit again or
  // roll back), MSG_FILE_ERROR otherwise (when the log holds the commit the message says that
  // the next open completes it).
  void Commit();
  // Drops every change since the last commit, the length included; the view may move.
  // REQUIRES: started, with a view. Raises MSG_FILE_ERROR (then there is no view).
  void Rollback();
  // Ends the log at the close: when the file holds every record, the file is synced, the log
  // emptied and synced, and removed; a log the file may lack stays for the next open to replay.
  // Nothing when not started. Call it before the storage gives up its writer lock. Raises
  // nothing.
  void End() noexcept;
  // Lets the log go without a byte written or removed: the journal of an object inherited across
  // fork, whose log is its opener's. Raises nothing.
  void Abandon() noexcept;

 private:
  [[noreturn]] void RaiseCommit(const char* what, int error) const;
  // The lowest claim of a reader's snapshot on this generation (common/Snapshot.h), NO_CLAIM
  // when none.
  static constexpr uint64_t NO_CLAIM = ~uint64_t{0};
  uint64_t LowestClaim() const;
  bool IsBankClaimed(uint64_t salt) const;
  // Drops from pages the waiting pages whose bytes are those of their last record.
  void DropUnchangedWaiting(std::vector<uint64_t>& pages) const;
  // The file step of a commit: of pages (and the waiting ones) those no snapshot needs in the
  // file as it is, and the length; the others wait.
  TFileStep PlanFileStep(const std::vector<uint64_t>& pages, uint64_t length, uint64_t lowest,
                         std::vector<uint64_t>& waiting) const;
  // Writes the waiting pages that the claims now let go into the file, with no commit.
  void WriteWaitingPages();
  // Carries on the generation of parsed, a log of logLength bytes whose commits the file may
  // lack, over a file of fileLength bytes.
  void CarryOn(const TParsedLog& parsed, uint64_t logLength, uint64_t fileLength);
  // The view's bytes of the waiting pages from their last records, and zeros where a cut that
  // waits left stale bytes.
  void RestoreFromLog();
  // What the journal knows of the pages of its generation, forgotten (a new generation, one
  // carried on); and all of its state, once the log is ended or let go.
  void ForgetPages() noexcept;
  void Forget() noexcept;
  // After a file step: forgets the stale pages the commit's pages replaced, or all of them once
  // the cut went in; notes those a cut that waits leaves behind.
  void NoteStale(const std::vector<uint64_t>& pages, uint64_t length, uint64_t lowest);
  // The checkpoint, when the log is long enough and nothing holds it back.
  void CheckpointIfDue();

  TStorage* m_Storage = nullptr;
  TFileName m_LogName;
  std::unique_ptr<TCommitFiles> m_Files;  // the file and its log; null when not started
  TLogState m_Log;
  uint64_t m_Committed = 0;  // the file's length at the last commit
  // A checkpoint failed: the file may lack what the log holds, so the log is never started anew
  // nor removed by this writer.
  bool m_KeepLog = false;
  // Readers' snapshots (common/Snapshot.h): the first record of this generation that changed
  // each page; the pages that wait for the claims to let them into the file (ascending) and
  // where the log holds each one's last bytes; the file's length (a cut waits too); and whether
  // this generation's bank held claims when it began (they count as 0).
  std::unordered_map<uint64_t, uint64_t> m_FirstRecord;
  std::vector<uint64_t> m_Waiting;
  std::unordered_map<uint64_t, uint64_t> m_WaitingAt;
  uint64_t m_FileLength = 0;
  bool m_Tainted = false;
  // The pages where a cut that waits left the file bytes that are not the last commit's (zeros
  // there, unless a later commit wrote the page): each with the first such byte in it.
  std::map<uint64_t, uint64_t> m_Stale;
  bool m_CarriedOn = false;  // LayOver has the view to lay over
};

}  // namespace jxdb::journal
