#include "jxdb/common/JournalControl.h"

#include <new>
#include <string>
#include <vector>

#include "jxdb/common/Assert.h"
#include "jxdb/common/Exception.h"

namespace jxdb::journal {

TFileName LogName(const TFileName& file) {
#ifdef _WIN32
  return TFileName((file.GetWide() + L"-log").c_str());
#else
  return TFileName(LogPath(file.GetNative()).c_str());
#endif
}

namespace {

// A replay of the log that failed: a log of a newer version, or the system's error.
[[noreturn]] void RaiseReplay(const TCommitFiles& files, int error) {
  if (error == LOG_NEWER_VERSION) ThrowMessage(MSG_FILE_ERROR, NEWER_LOG_TEXT);
  if (error == LOG_STALE) ThrowMessage(MSG_FILE_ERROR, STALE_LOG_TEXT);
  ThrowMessage(MSG_FILE_ERROR, "replaying the log: " + files.Describe(error));
}

// ReplayLog, with a log too large for memory raised as such (the library raises only its own
// exceptions).
int Replay(TCommitFiles& files, bool* replayed = nullptr) {
  bool applied = false;
  int error = 0;
  try {
    error = ReplayLog(files, applied);
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, "reading the log: it does not fit in memory");
  }
  if (replayed) *replayed = applied;
  return error;
}

// Holds the commit lock while a commit writes into the file.
class TCommitLock {
 public:
  explicit TCommitLock(TStorage& storage) : m_Storage(storage) { m_Storage.LockForCommit(); }
  ~TCommitLock() { m_Storage.UnlockForCommit(); }
  TCommitLock(const TCommitLock&) = delete;
  TCommitLock& operator=(const TCommitLock&) = delete;

 private:
  TStorage& m_Storage;
};

}  // namespace

TJournal::~TJournal() { End(); }

bool TJournal::IsPending(TStorage& storage, const TFileName& file) {
  std::string reason;
  std::unique_ptr<TCommitFiles> files = storage.OpenLog(LogName(file), false, false, reason);
  if (!files || storage.IsWriterElsewhere()) return false;
  bool changes = false;
  int error = 0;
  try {
    error = LogChangesFile(*files, changes);
  } catch (const std::bad_alloc&) {
    return true;  // a log too large to read: a reader cannot tell that the file holds it
  }
  return error == LOG_NEWER_VERSION || (error == 0 && changes);
}

bool TJournal::Recover(TStorage& storage, const TFileName& file) {
  const TFileName log = LogName(file);
  std::string reason;
  std::unique_ptr<TCommitFiles> files = storage.OpenLog(log, true, false, reason);
  // A log there that cannot be opened may hold commits: the file is refused, not opened without.
  if (!files && storage.Exists(log)) ThrowMessage(MSG_FILE_ERROR, log.GetNative() + ": " + reason);
  if (!files) return false;
  bool replayed = false;
  if (int error = Replay(*files, &replayed)) RaiseReplay(*files, error);
  files.reset();  // closed before it is removed
  storage.Remove(log);
  return replayed;
}

bool TJournal::Start(TStorage& storage, const TFileName& file, EWrittenPages way) {
  if (!storage.MakeViewPrivate(way)) return false;
  const TFileName log = LogName(file);
  std::string reason;
  std::unique_ptr<TCommitFiles> files = storage.OpenLog(log, true, true, reason);
  if (!files) ThrowMessage(MSG_FILE_ERROR, log.GetNative() + ": " + reason);
  // A log starts empty: one left behind is completed first (the open replays it before this).
  uint64_t length = 0;
  if (int error = files->GetLength(TCommitFiles::LOG, length))
    ThrowMessage(MSG_FILE_ERROR, log.GetNative() + ": " + files->Describe(error));
  if (length != 0) {
    if (int error = Replay(*files)) RaiseReplay(*files, error);
  }
  uint64_t fileLength = 0;
  if (int error = files->GetLength(TCommitFiles::DATABASE, fileLength))
    ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": " + files->Describe(error));
  uint64_t anchor = 0;
  if (int error = ReadAnchor(*files, anchor))
    ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": " + files->Describe(error));
  StartLog(m_Log, NewSalt(), fileLength, anchor);
  m_Storage = &storage;
  m_LogName = log;
  m_Files = std::move(files);
  m_Committed = fileLength;
  m_KeepLog = false;
  return true;
}

void TJournal::RaiseCommit(const char* what, int error) const {
  ThrowMessage(m_Files->IsNoRoom(error) ? MSG_FILE_NOT_GROWN : MSG_FILE_ERROR,
               std::string(what) + ": " + m_Files->Describe(error));
}

void TJournal::Commit() {
  JXDB_ASSERT(IsStarted());
  TStorage& view = *m_Storage;
  if (!view.GetStart()) return;
  const uint64_t length = view.GetSize();
  std::vector<uint64_t> pages;
  view.FindWrittenPages(pages);
  if (pages.empty() && length == m_Committed) return;
  // A size limit and a full disk fail here, before anything is written: the file keeps what the
  // last commit left. (The header of a new generation is counted in: it may go out first.)
  if (int error = m_Files->Reserve(TCommitFiles::DATABASE, length))
    RaiseCommit("reserving the file's room", error);
  if (int error = m_Files->Reserve(TCommitFiles::LOG,
                                   m_Log.End + LOG_HEADER_SIZE + RecordSize(pages.size())))
    RaiseCommit("reserving the log's room", error);
  const char* bytes = view.BeginCommit(pages);
  TCommitOutcome outcome;
  {
    TCommitLock lock(view);
    outcome = WriteCommit(*m_Files, m_Log, bytes, length, pages);
  }
  view.EndCommit(pages, outcome.Step);
  if (outcome.Step == COMMIT_FAILED_IN_LOG) RaiseCommit("writing the log", outcome.Error);
  if (outcome.Step == COMMIT_FAILED_IN_FILE)
    ThrowMessage(MSG_FILE_ERROR,
                 "writing the commit into the file: " + m_Files->Describe(outcome.Error) +
                     "; the log holds it and the next open completes it");
  m_Committed = length;
  // The checkpoint: the file synced, the log started anew. When it fails the log keeps what
  // the file may lack, and stays for the next open to replay.
  if (!m_KeepLog && NeedsCheckpoint(m_Log, WriterCheckpointSize())) {
    if (int error = Checkpoint(*m_Files, m_Log)) {
      m_KeepLog = true;
      ThrowMessage(MSG_FILE_ERROR,
                   "the checkpoint (the commit is in the log; the next open completes it): " +
                       m_Files->Describe(error));
    }
  }
}

void TJournal::Rollback() {
  JXDB_ASSERT(IsStarted());
  if (!m_Storage->GetStart()) ThrowMessage(MSG_FILE_ERROR, "nothing to roll back");
  m_Storage->DiscardChanges();
}

void TJournal::Abandon() noexcept {
  m_Files.reset();
  m_Log = TLogState();
  m_Storage = nullptr;
  m_KeepLog = false;
}

void TJournal::End() noexcept {
  if (!m_Files) return;
  // The file is synced (the log's records need no longer be replayed), then the empty log is
  // synced before the writer lock goes, so that no later writer's changes can meet a stale log
  // after a power cut; then it is removed. A log that the file may lack stays for the next
  // open to replay.
  const bool emptied = !m_Log.FileBehind && !m_KeepLog && EndLog(*m_Files, m_Log) == 0;
  m_Files.reset();
  if (emptied) m_Storage->Remove(m_LogName);
  m_Log = TLogState();
  m_Storage = nullptr;
  m_KeepLog = false;
}

}  // namespace jxdb::journal
