#include "jxdb/common/JournalControl.h"

#include <algorithm>
#include <cstring>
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

bool TJournal::Recover(TStorage& storage, const TFileName& file, bool forJournal) {
  const TFileName log = LogName(file);
  std::string reason;
  std::unique_ptr<TCommitFiles> files = storage.OpenLog(log, true, false, reason);
  // A log there that cannot be opened may hold commits: the file is refused, not opened without.
  if (!files && storage.Exists(log)) ThrowMessage(MSG_FILE_ERROR, log.GetNative() + ": " + reason);
  if (!files) return false;
  // Readers may read the log's pages from the file as it is: a journal carries it on instead.
  if (forJournal && storage.IsClaimed(CLAIM_OFFSET, 2 * CLAIM_BANK_SIZE)) return false;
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
  m_Storage = &storage;
  TParsedLog parsed;
  bool carryOn = false;
  if (length != 0) {
    // A log that readers' snapshots still read is carried on; any other is completed.
    std::vector<char> bytes;
    if (storage.IsClaimed(CLAIM_OFFSET, 2 * CLAIM_BANK_SIZE) &&
        files->ReadAll(TCommitFiles::LOG, bytes) == 0 &&
        ParseLog(bytes.data(), bytes.size(), parsed) && CheckLogAnchor(*files, parsed) == 0) {
      carryOn = true;
    } else if (int error = Replay(*files)) {
      m_Storage = nullptr;
      RaiseReplay(*files, error);
    }
  }
  uint64_t fileLength = 0;
  if (int error = files->GetLength(TCommitFiles::DATABASE, fileLength))
    ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": " + files->Describe(error));
  if (carryOn) {
    m_LogName = log;
    m_Files = std::move(files);
    CarryOn(parsed, length, fileLength);
    return true;
  }
  uint64_t anchor = 0;
  if (int error = ReadAnchor(*files, anchor))
    ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": " + files->Describe(error));
  // The generation's bank of claims is one that no reader of an older snapshot holds, where one
  // is free; the claims of a bank taken anyway count as 0.
  uint64_t salt = NewSalt();
  if (IsBankClaimed(salt)) salt ^= 1;
  m_Tainted = IsBankClaimed(salt);
  StartLog(m_Log, salt, fileLength, anchor);
  m_LogName = log;
  m_Files = std::move(files);
  m_Committed = m_FileLength = fileLength;
  m_KeepLog = false;
  ForgetPages();
  m_CarriedOn = false;
  return true;
}

void TJournal::CarryOn(const TParsedLog& parsed, uint64_t logLength, uint64_t fileLength) {
  const std::vector<TParsedRecord>& records = parsed.Records;
  m_Log = TLogState();
  m_Log.Salt = parsed.Salt;
  m_Log.Anchor = parsed.Anchor;
  m_Log.Sequence = records.size();
  m_Log.End = records.back().End;
  m_Log.Length = logLength;
  m_Log.LastLength = records.back().NewLength;
  m_Log.ZeroFrom = records.back().ZeroFrom;
  m_Log.DirectGrowth = WriterDirectGrowth();
  m_Log.FileBehind = true;
  m_Committed = m_Log.LastLength;
  m_FileLength = fileLength;
  m_KeepLog = false;
  m_Tainted = false;
  ForgetPages();
  // What a replay would leave, as a reader's snapshot finds it: every page of the records from
  // the last synced one on waits, at its last record's place in the log; the file's bytes from
  // the lowest zero tail on are stale.
  uint64_t lowestZero = fileLength;
  const std::map<uint64_t, TReplayedPage> at =
      ReplayedPages(parsed, parsed.FirstToReplay(), records.size(), lowestZero);
  for (size_t r = parsed.FirstToReplay(); r < records.size(); ++r)
    for (uint64_t offset : records[r].Offsets) m_FirstRecord.emplace(offset, r);
  for (const auto& [offset, page] : at) {
    const uint64_t recordAt = page.Record == 0 ? LOG_HEADER_SIZE : records[page.Record - 1].End;
    m_Waiting.push_back(offset);
    m_WaitingAt[offset] = PageInRecord(recordAt, records[page.Record].Offsets.size(), page.Index);
    if (page.Bytes < LOG_PAGE_SIZE) m_Stale[offset] = page.Bytes;
  }
  const uint64_t end = std::max(fileLength, m_Log.LastLength);
  for (uint64_t page = lowestZero / LOG_PAGE_SIZE * LOG_PAGE_SIZE; page < end;
       page += LOG_PAGE_SIZE)
    if (at.count(page) == 0) m_Stale[page] = page < lowestZero ? lowestZero - page : 0;
  m_CarriedOn = true;
}

void TJournal::LayOver() {
  if (!m_CarriedOn) return;
  m_CarriedOn = false;
  TStorage& view = *m_Storage;
  if (view.GetSize() > m_Committed)
    view.Shrink(m_Committed);
  else if (view.GetSize() < m_Committed)
    view.Grow(m_Committed);
  RestoreFromLog();
  view.KeepPrivate(m_Waiting);
}

void TJournal::RaiseCommit(const char* what, int error) const {
  ThrowMessage(m_Files->IsNoRoom(error) ? MSG_FILE_NOT_GROWN : MSG_FILE_ERROR,
               std::string(what) + ": " + m_Files->Describe(error));
}

bool TJournal::IsBankClaimed(uint64_t salt) const {
  return m_Storage->IsClaimed(ClaimOffset(salt, 0), CLAIM_BANK_SIZE);
}

uint64_t TJournal::LowestClaim() const {
  if (m_Tainted || IsBankClaimed(m_Log.Salt ^ 1)) return 0;
  if (!IsBankClaimed(m_Log.Salt)) return NO_CLAIM;
  const uint64_t bank = ClaimOffset(m_Log.Salt, 0);
  // A claim past the generation's records is no snapshot of it: counted as 0.
  if (!m_Storage->IsClaimed(bank, m_Log.Sequence + 1)) return 0;
  uint64_t low = 0;
  uint64_t high = m_Log.Sequence;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (m_Storage->IsClaimed(bank, middle + 1))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

void TJournal::DropUnchangedWaiting(std::vector<uint64_t>& pages) const {
  if (m_Waiting.empty()) return;
  const char* view = m_Storage->GetStart();
  const uint64_t size = m_Storage->GetSize();
  char logged[LOG_PAGE_SIZE];
  size_t kept = 0;
  for (uint64_t offset : pages) {
    bool unchanged = false;
    const auto at = m_WaitingAt.find(offset);
    if (at != m_WaitingAt.end() && offset < size &&
        m_Files->ReadAt(TCommitFiles::LOG, logged, sizeof logged, at->second) == 0) {
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(LOG_PAGE_SIZE, size - offset));
      unchanged = std::memcmp(logged, view + offset, bytes) == 0;
    }
    if (!unchanged && offset < size) pages[kept++] = offset;
  }
  pages.resize(kept);
}

TFileStep TJournal::PlanFileStep(const std::vector<uint64_t>& pages, uint64_t length,
                                 uint64_t lowest, std::vector<uint64_t>& waiting) const {
  TFileStep step;
  std::vector<uint64_t> all;
  all.reserve(pages.size() + m_Waiting.size());
  std::set_union(pages.begin(), pages.end(), m_Waiting.begin(), m_Waiting.end(),
                 std::back_inserter(all));
  if (lowest == NO_CLAIM && !m_Stale.empty()) {
    // The cut goes in now: the pages it left stale below the length get the view's bytes.
    std::vector<uint64_t> stale;
    for (const auto& entry : m_Stale) stale.push_back(entry.first);
    std::vector<uint64_t> both;
    std::set_union(all.begin(), all.end(), stale.begin(), stale.end(), std::back_inserter(both));
    all.swap(both);
  }
  for (uint64_t offset : all) {
    if (offset >= length) continue;  // cut off: the file keeps its bytes until the cut
    const auto first = m_FirstRecord.find(offset);
    if (lowest == NO_CLAIM || (first != m_FirstRecord.end() && first->second < lowest))
      step.Pages.push_back(offset);
    else
      waiting.push_back(offset);
  }
  step.Length = lowest == NO_CLAIM ? length : std::max(length, m_FileLength);
  step.Behind = !waiting.empty() || step.Length != length;
  return step;
}

void TJournal::Commit() {
  JXDB_ASSERT(IsStarted());
  TStorage& view = *m_Storage;
  if (!view.GetStart()) return;
  const uint64_t length = view.GetSize();
  std::vector<uint64_t> pages;
  view.FindWrittenPages(pages);
  // A way that compares the view with the file cannot tell a waiting page from the file's (the
  // file is not its last commit): every waiting page is compared with its last record instead.
  if (!m_Waiting.empty() && view.FindsPagesByComparing()) {
    std::vector<uint64_t> all;
    std::set_union(pages.begin(), pages.end(), m_Waiting.begin(), m_Waiting.end(),
                   std::back_inserter(all));
    pages.swap(all);
  }
  DropUnchangedWaiting(pages);
  // Nor can it tell the view's zeros from a stale page's bytes, which the view's growth may
  // cover: those pages are committed with the view's bytes whatever the way says.
  if (!m_Stale.empty()) {
    std::vector<uint64_t> stale, all;
    for (const auto& entry : m_Stale)
      if (entry.first < length) stale.push_back(entry.first);
    std::set_union(pages.begin(), pages.end(), stale.begin(), stale.end(), std::back_inserter(all));
    pages.swap(all);
  }
  if (pages.empty() && length == m_Committed) {
    if (m_Log.FileBehind) WriteWaitingPages();
    return;
  }
  // A size limit and a full disk fail here, before anything is written: the file keeps what
  // the last commit left. (The header of a new generation is counted in: it may go out first.)
  if (int error = m_Files->Reserve(TCommitFiles::DATABASE, length))
    RaiseCommit("reserving the file's room", error);
  if (int error = m_Files->Reserve(TCommitFiles::LOG,
                                   m_Log.End + LOG_HEADER_SIZE + RecordSize(pages.size())))
    RaiseCommit("reserving the log's room", error);
  // While a snapshot is held nothing is written into the file before the record (a snapshot
  // taken later reads the file below its zero tail only, where such pages never go).
  m_Log.DirectGrowth = LowestClaim() == NO_CLAIM ? WriterDirectGrowth() : ~uint64_t{0};
  const uint64_t sequence = m_Log.Sequence;
  std::vector<uint64_t> firstHere;
  for (uint64_t offset : pages)
    if (m_FirstRecord.emplace(offset, sequence).second) firstHere.push_back(offset);
  std::vector<uint64_t> waiting;
  uint64_t lowest = NO_CLAIM;
  TFileStep step;
  // Which pages go into the file now is read from the claims once the record is durable: a
  // reader that claims later finds the record, and reads its pages from the log.
  std::vector<uint64_t> logged = pages;
  auto plan = [&](const std::vector<uint64_t>& inRecord) {
    logged = inRecord;
    lowest = LowestClaim();
    step = PlanFileStep(logged, length, lowest, waiting);
    return step;
  };
  const uint64_t recordAt = m_Log.End == 0 ? LOG_HEADER_SIZE : m_Log.End;
  const char* bytes = view.BeginCommit(pages);
  TCommitOutcome outcome;
  {
    TCommitLock lock(view);
    outcome = WriteCommit(*m_Files, m_Log, bytes, length, pages, plan);
  }
  if (outcome.Step == COMMIT_FAILED_IN_LOG) {
    for (uint64_t offset : firstHere) m_FirstRecord.erase(offset);
  } else {
    // A record marked synced starts every later reader's replay: pages before it, and those
    // that went straight into the file, are read from the file by every snapshot from now on.
    if (outcome.FileSynced) m_FirstRecord.clear();
    // The record holds every page (nothing went straight into the file while pages wait).
    if (outcome.Step == COMMIT_FAILED_IN_FILE) {
      std::vector<uint64_t> all;
      std::set_union(waiting.begin(), waiting.end(), step.Pages.begin(), step.Pages.end(),
                     std::back_inserter(all));
      waiting.swap(all);
    } else {
      for (uint64_t offset : step.Pages) m_WaitingAt.erase(offset);
      m_FileLength = step.Length;
      NoteStale(pages, length, lowest);
    }
    for (size_t i = 0; i < logged.size() && !waiting.empty(); ++i)
      if (std::binary_search(waiting.begin(), waiting.end(), logged[i]))
        m_WaitingAt[logged[i]] = PageInRecord(recordAt, logged.size(), i);
    for (auto it = m_WaitingAt.begin(); it != m_WaitingAt.end();)
      it = std::binary_search(waiting.begin(), waiting.end(), it->first) ? std::next(it)
                                                                         : m_WaitingAt.erase(it);
    m_Waiting.swap(waiting);
  }
  view.KeepPrivate(m_Waiting);
  view.EndCommit(pages, outcome.Step);
  if (outcome.Step == COMMIT_FAILED_IN_LOG) RaiseCommit("writing the log", outcome.Error);
  if (outcome.Step == COMMIT_FAILED_IN_FILE)
    ThrowMessage(MSG_FILE_ERROR,
                 "writing the commit into the file: " + m_Files->Describe(outcome.Error) +
                     "; the log holds it and the next open completes it");
  m_Committed = length;
  CheckpointIfDue();
}

void TJournal::WriteWaitingPages() {
  const uint64_t lowest = LowestClaim();
  std::vector<uint64_t> waiting;
  const TFileStep step = PlanFileStep({}, m_Committed, lowest, waiting);
  if (step.Pages.empty() && step.Length == m_FileLength) return;
  int error = 0;
  {
    TCommitLock lock(*m_Storage);
    error = WriteFileStep(*m_Files, m_Log, m_Storage->GetStart(), m_Committed, step);
  }
  if (error != 0) return;  // they wait on; the log holds them
  for (uint64_t offset : step.Pages) m_WaitingAt.erase(offset);
  m_Waiting.swap(waiting);
  m_FileLength = step.Length;
  NoteStale({}, m_Committed, lowest);
  m_Storage->KeepPrivate(m_Waiting);
  CheckpointIfDue();
}

void TJournal::NoteStale(const std::vector<uint64_t>& pages, uint64_t length, uint64_t lowest) {
  if (lowest == NO_CLAIM) {
    m_Stale.clear();  // the file step wrote them and cut the file
    return;
  }
  for (uint64_t offset : pages) m_Stale.erase(offset);
  for (uint64_t page = length / LOG_PAGE_SIZE * LOG_PAGE_SIZE; page < m_FileLength;
       page += LOG_PAGE_SIZE) {
    const uint64_t from = page < length ? length - page : 0;
    const auto [entry, added] = m_Stale.emplace(page, from);
    if (!added) entry->second = std::min(entry->second, from);
  }
}

void TJournal::CheckpointIfDue() {
  // The checkpoint: the file synced, the log started anew. When it fails the log keeps what
  // the file may lack, and stays for the next open to replay. It waits while the file lacks a
  // record, and while readers of an older generation hold the bank the next one would use.
  if (m_KeepLog || m_Log.FileBehind || !NeedsCheckpoint(m_Log, WriterCheckpointSize()) ||
      IsBankClaimed(m_Log.Salt + 1))
    return;
  if (int error = Checkpoint(*m_Files, m_Log)) {
    m_KeepLog = true;
    ThrowMessage(MSG_FILE_ERROR,
                 "the checkpoint (the commit is in the log; the next open completes it): " +
                     m_Files->Describe(error));
  }
  // A log that readers let grow far past the checkpoint's length is cut back behind the new
  // header: its records are of the old generation, which the synced file holds.
  if (m_Log.Length > 2 * WriterCheckpointSize() &&
      m_Files->SetLength(TCommitFiles::LOG, LOG_HEADER_SIZE) == 0)
    m_Log.Length = LOG_HEADER_SIZE;
  m_FirstRecord.clear();
  m_Tainted = false;
}

void TJournal::Rollback() {
  JXDB_ASSERT(IsStarted());
  if (!m_Storage->GetStart()) ThrowMessage(MSG_FILE_ERROR, "nothing to roll back");
  m_Storage->DiscardChanges();
  RestoreFromLog();
}

void TJournal::RestoreFromLog() {
  // The pages that wait are the file's no longer: their last commit's bytes from the log; where
  // a cut that waits left stale bytes, the last commit has zeros (behind the straddled page's
  // zero tail too).
  char* view = m_Storage->GetStart();
  const uint64_t size = m_Storage->GetSize();
  if (!view) return;
  for (uint64_t offset : m_Waiting) {
    const auto at = m_WaitingAt.find(offset);
    if (offset >= size || at == m_WaitingAt.end()) continue;
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(LOG_PAGE_SIZE, size - offset));
    if (int error = m_Files->ReadAt(TCommitFiles::LOG, view + offset, bytes, at->second))
      ThrowMessage(MSG_FILE_ERROR, "reading the log: " + m_Files->Describe(error));
  }
  for (const auto& [page, from] : m_Stale)
    if (page + from < size)
      std::memset(view + page + from, 0,
                  static_cast<size_t>(std::min(LOG_PAGE_SIZE - from, size - page - from)));
}

void TJournal::ForgetPages() noexcept {
  m_FirstRecord.clear();
  m_Waiting.clear();
  m_WaitingAt.clear();
  m_Stale.clear();
}

void TJournal::Forget() noexcept {
  m_Log = TLogState();
  m_Storage = nullptr;
  m_KeepLog = false;
  ForgetPages();
}

void TJournal::Abandon() noexcept {
  m_Files.reset();
  Forget();
}

void TJournal::End() noexcept {
  if (!m_Files) return;
  if (m_Log.FileBehind) {
    try {
      WriteWaitingPages();
    } catch (...) {
      // the log stays for the next open
    }
  }
  // The file is synced (the log's records need no longer be replayed), then the empty log is
  // synced before the writer lock goes, so that no later writer's changes can meet a stale log
  // after a power cut; then it is removed. A log that the file may lack stays for the next
  // open to replay.
  const bool emptied = !m_Log.FileBehind && !m_KeepLog && EndLog(*m_Files, m_Log) == 0;
  m_Files.reset();
  if (emptied) m_Storage->Remove(m_LogName);
  Forget();
}

}  // namespace jxdb::journal
