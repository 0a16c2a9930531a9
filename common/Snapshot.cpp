#include "jxdb/common/Snapshot.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "jxdb/common/Exception.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/JournalControl.h"

namespace jxdb::journal {

namespace {

// How often a snapshot starts again when the writer begins a new generation under it.
constexpr int MAX_ATTEMPTS = 1000;

[[noreturn]] void RaiseNewer(const TFileName& log) {
  ThrowMessage(MSG_FILE_ERROR, log.GetNative() + ": " + NEWER_LOG_TEXT);
}

}  // namespace

struct TSnapshot::TLogHead {
  std::unique_ptr<TCommitFiles> Files;  // null without a log
  char Head[LOG_HEADER_SIZE] = {};
  ELogHeader Header = LOG_HEADER_NONE;
  uint64_t Salt = 0;
};

struct TSnapshot::TLogSeen {
  std::unique_ptr<TCommitFiles> Files;
  std::vector<char> Bytes;
  bool Sound = false;  // a header of a log this version reads
  uint64_t Salt = 0;
};

TSnapshot::TLogHead TSnapshot::ReadLogHead() const {
  TLogHead head;
  std::string reason;
  head.Files = m_Storage->OpenLog(m_LogName, false, false, reason);
  if (head.Files && head.Files->ReadAt(TCommitFiles::LOG, head.Head, sizeof head.Head, 0) == 0)
    head.Header = InspectLogHeader(head.Head, sizeof head.Head, head.Salt);
  if (head.Header == LOG_HEADER_NEWER) RaiseNewer(m_LogName);
  return head;
}

TSnapshot::TLogSeen TSnapshot::ReadLog() const {
  TLogSeen seen;
  std::string reason;
  seen.Files = m_Storage->OpenLog(m_LogName, false, false, reason);
  if (!seen.Files) return seen;  // no log (or none a reader may open): the file as it is
  try {
    if (int error = seen.Files->ReadAll(TCommitFiles::LOG, seen.Bytes))
      ThrowMessage(MSG_FILE_ERROR, m_LogName.GetNative() + ": " + seen.Files->Describe(error));
  } catch (const std::bad_alloc&) {
    ThrowMessage(MSG_OUT_OF_MEMORY, m_LogName.GetNative() + ": the log does not fit in memory");
  }
  const ELogHeader header = InspectLogHeader(seen.Bytes.data(), seen.Bytes.size(), seen.Salt);
  if (header == LOG_HEADER_NEWER) RaiseNewer(m_LogName);
  seen.Sound = header == LOG_HEADER_SOUND;
  return seen;
}

bool TSnapshot::Take(TStorage& storage, const TFileName& file) {
  Release();
  m_Storage = &storage;
  m_LogName = LogName(file);
  if (!storage.Claim(ClaimOffset(0, 0))) {
    m_Storage = nullptr;
    return false;
  }
  storage.Unclaim(ClaimOffset(0, 0));
  try {
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt)
      if (TryTake()) return true;
  } catch (...) {
    Release();
    m_Storage = nullptr;
    throw;
  }
  Release();
  m_Storage = nullptr;
  ThrowMessage(MSG_FILE_ERROR, file.GetNative() + ": the log changed generation at every look");
}

void TSnapshot::SetClaims(std::vector<uint64_t> claims) {
  for (uint64_t held : m_Claims)
    if (std::find(claims.begin(), claims.end(), held) == claims.end()) m_Storage->Unclaim(held);
  m_Claims = std::move(claims);
}

bool TSnapshot::TryTake() {
  TStorage& storage = *m_Storage;
  // First the generation as the log's header tells it, claimed at 0: the writer then keeps
  // every page of the generation in the file as it is while the log is read.
  std::vector<uint64_t> claims;
  {
    const TLogHead head = ReadLogHead();
    if (head.Header == LOG_HEADER_SOUND)
      claims = {ClaimOffset(head.Salt, 0)};
    else
      claims = {ClaimOffset(0, 0), ClaimOffset(1, 0)};
  }
  std::vector<uint64_t> taken;
  for (uint64_t claim : claims) {
    if (std::find(m_Claims.begin(), m_Claims.end(), claim) == m_Claims.end() &&
        !storage.Claim(claim)) {
      for (uint64_t undo : taken) storage.Unclaim(undo);
      ThrowMessage(MSG_FILE_ERROR, "the system refused a reader's claim on the file");
    }
    taken.push_back(claim);
  }
  auto giveUp = [&] {
    for (uint64_t undo : taken)
      if (std::find(m_Claims.begin(), m_Claims.end(), undo) == m_Claims.end())
        storage.Unclaim(undo);
  };
  // The file's length before the log is read is the length of a snapshot without records (a
  // record read later may have grown the file since); with records, the length once the log is
  // read bounds what the file holds of them (a commit whose record the log holds has grown the
  // file before it, with the pages it wrote straight into the file and into no record).
  const uint64_t lengthBefore = storage.GetFileSize();
  TLogSeen seen;
  try {
    seen = ReadLog();
  } catch (...) {
    giveUp();
    throw;
  }
  const bool sameGeneration =
      claims.size() == 1 ? seen.Sound && ClaimOffset(seen.Salt, 0) == claims[0] : !seen.Sound;
  if (!sameGeneration) {
    giveUp();
    return false;
  }
  TParsedLog log;
  bool records = seen.Sound && ParseLog(seen.Bytes.data(), seen.Bytes.size(), log);
  if (records) {
    const int error = CheckLogAnchor(*seen.Files, log);
    if (error == LOG_STALE) {
      records = false;  // not this file's log: the file as it is
    } else if (error != 0) {
      giveUp();
      ThrowMessage(MSG_FILE_ERROR, m_LogName.GetNative() + ": " + seen.Files->Describe(error));
    }
  }
  const uint64_t count = records ? log.Records.size() : 0;
  if (count > 0) {
    const uint64_t claim = ClaimOffset(seen.Salt, count);
    if (std::find(m_Claims.begin(), m_Claims.end(), claim) == m_Claims.end() &&
        !storage.Claim(claim)) {
      giveUp();
      ThrowMessage(MSG_FILE_ERROR, "the system refused a reader's claim on the file");
    }
    taken.push_back(claim);
  }

  // The view: what a replay of the records leaves. Pages of the records laid over the file,
  // each record's cut and zero tail applied in turn; the file is read only below the lowest
  // zero tail, zeros behind it.
  uint64_t fileBytes = count > 0 ? storage.GetFileSize() : lengthBefore;
  const std::map<uint64_t, TReplayedPage> pages =
      ReplayedPages(log, count > 0 ? log.FirstToReplay() : 0, count, fileBytes);
  const uint64_t length = count > 0 ? log.Records[count - 1].NewLength : lengthBefore;
  try {
    if (!storage.MapCopy(length, fileBytes))
      ThrowMessage(MSG_FILE_ERROR, "this storage has no copy view for a snapshot");
    char* view = storage.GetStart();
    for (const auto& [offset, page] : pages) {
      const uint64_t end = std::min(offset + LOG_PAGE_SIZE, length);
      const uint64_t data = std::min(page.Bytes, end - offset);
      std::memcpy(view + offset, log.Records[page.Record].Pages[page.Index],
                  static_cast<size_t>(data));
      if (offset + data < end)
        std::memset(view + offset + data, 0, static_cast<size_t>(end - offset - data));
    }
    storage.SealCopy();
  } catch (...) {
    giveUp();
    throw;
  }
  // Held now: the count's claim (or the claims of no log); the claim at 0 of a generation with
  // records goes.
  std::vector<uint64_t> held;
  if (count > 0) {
    held.push_back(taken.back());
    if (std::find(m_Claims.begin(), m_Claims.end(), claims[0]) == m_Claims.end() &&
        claims[0] != taken.back())
      storage.Unclaim(claims[0]);
  } else {
    held = claims;
  }
  SetClaims(std::move(held));
  m_HasLog = seen.Sound;
  m_Salt = seen.Sound ? seen.Salt : 0;
  m_Count = count;
  m_End = count > 0 ? log.Records.back().End : LOG_HEADER_SIZE;
  return true;
}

bool TSnapshot::Refresh() {
  // Nothing new while the log's header is the same and no record follows the snapshot's last.
  {
    const TLogHead head = ReadLogHead();
    const bool sound = head.Header == LOG_HEADER_SOUND;
    if (!sound && !m_HasLog) return false;
    if (sound && m_HasLog && head.Salt == m_Salt) {
      TLogRecordHeader next;
      if (head.Files->ReadAt(TCommitFiles::LOG, reinterpret_cast<char*>(&next), sizeof next,
                             m_End) == 0 &&
          (next.Salt != m_Salt || next.Sequence != m_Count))
        return false;
      if (RefreshInPlace(*head.Files, head.Head)) return true;
    }
  }
  const bool hadLog = m_HasLog;
  const uint64_t salt = m_Salt;
  const uint64_t count = m_Count;
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    if (TryTake()) return hadLog != m_HasLog || salt != m_Salt || count != m_Count;
  }
  ThrowMessage(MSG_FILE_ERROR,
               m_LogName.GetNative() + ": the log changed generation at every look");
}

bool TSnapshot::RefreshInPlace(TCommitFiles& files, const char* head) {
  // The records behind the snapshot's, read under its claim (the file keeps every page they
  // did not change as it is), laid over the view where they keep or grow its length: their zero
  // tails then start no lower than the snapshot's, so only their pages and the growth's zeros
  // change bytes.
  uint64_t logLength = 0;
  if (files.GetLength(TCommitFiles::LOG, logLength) != 0 || logLength <= m_End) return false;
  std::vector<char> tail;
  try {
    tail.resize(static_cast<size_t>(logLength - m_End));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (files.ReadAt(TCommitFiles::LOG, tail.data(), tail.size(), m_End) != 0) return false;
  TParsedLog log;
  if (!ParseLogTail(head, tail.data(), tail.size(), m_End, m_Count, log)) return false;
  TStorage& storage = *m_Storage;
  // Lengths that only grow keep every zero tail at or above the one before.
  uint64_t length = storage.GetSize();
  for (const TParsedRecord& record : log.Records) {
    if (record.NewLength < length || (record.Flags & RECORD_FILE_SYNCED) != 0) return false;
    length = record.NewLength;
  }
  const uint64_t count = m_Count + log.Records.size();
  const uint64_t claim = ClaimOffset(m_Salt, count);
  if (!storage.Claim(claim)) return false;
  if (!storage.UnsealCopy() || (length > storage.GetSize() && !storage.GrowCopy(length))) {
    storage.SealCopy();
    storage.Unclaim(claim);
    return false;
  }
  char* view = storage.GetStart();
  // Each page's bytes below its record's length; behind it, the zeros of later growth.
  for (const TParsedRecord& record : log.Records)
    for (size_t i = 0; i < record.Offsets.size(); ++i) {
      const uint64_t offset = record.Offsets[i];
      const uint64_t bytes = std::min<uint64_t>(LOG_PAGE_SIZE, record.NewLength - offset);
      std::memcpy(view + offset, record.Pages[i], static_cast<size_t>(bytes));
      const uint64_t end = std::min(offset + LOG_PAGE_SIZE, length);
      if (offset + bytes < end)
        std::memset(view + offset + bytes, 0, static_cast<size_t>(end - offset - bytes));
    }
  storage.SealCopy();
  SetClaims({claim});
  m_Count = count;
  m_End = log.Records.back().End;
  return true;
}

void TSnapshot::Release() noexcept {
  if (m_Storage)
    for (uint64_t claim : m_Claims) m_Storage->Unclaim(claim);
  m_Claims.clear();
}

}  // namespace jxdb::journal
