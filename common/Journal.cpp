#include "jxdb/common/Journal.h"

#include <algorithm>
#include <cstring>

namespace jxdb::journal {

namespace {

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t Fnv1a(uint64_t hash, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= FNV_PRIME;
  }
  return hash;
}

// The checksum of a log of size bytes: its first 32 bytes and everything from 64 on.
uint64_t LogChecksum(const char* log, size_t size) {
  uint64_t hash = Fnv1a(FNV_OFFSET, log, offsetof(TLogHeader, Checksum));
  return Fnv1a(hash, log + LOG_HEADER_SIZE, size - LOG_HEADER_SIZE);
}

}  // namespace

std::vector<char> BuildLog(const char* view, uint64_t newLength,
                           const std::vector<uint64_t>& pageOffsets) {
  std::vector<char> log(LOG_HEADER_SIZE + pageOffsets.size() * LOG_ENTRY_SIZE, 0);
  TLogHeader header = {};
  std::memcpy(header.Magic, LOG_MAGIC, sizeof header.Magic);
  header.Version = LOG_VERSION;
  header.PageSize = LOG_PAGE_SIZE;
  header.NewLength = newLength;
  header.NumPages = static_cast<uint32_t>(pageOffsets.size());
  char* at = log.data() + LOG_HEADER_SIZE;
  for (uint64_t offset : pageOffsets) {
    std::memcpy(at, &offset, LOG_ENTRY_HEAD_SIZE);
    const uint64_t bytes = std::min<uint64_t>(LOG_PAGE_SIZE, newLength - offset);
    std::memcpy(at + LOG_ENTRY_HEAD_SIZE, view + offset, static_cast<size_t>(bytes));
    at += LOG_ENTRY_SIZE;
  }
  std::memcpy(log.data(), &header, sizeof header);
  header.Checksum = LogChecksum(log.data(), log.size());
  std::memcpy(log.data(), &header, sizeof header);
  return log;
}

bool ParseLog(const char* bytes, size_t size, TParsedLog& log) {
  if (size < LOG_HEADER_SIZE) return false;
  TLogHeader header;
  std::memcpy(&header, bytes, sizeof header);
  if (std::memcmp(header.Magic, LOG_MAGIC, sizeof header.Magic) != 0 ||
      header.Version != LOG_VERSION || header.PageSize != LOG_PAGE_SIZE || header.Reserved != 0)
    return false;
  for (uint8_t reserved : header.Reserved2)
    if (reserved != 0) return false;
  if ((size - LOG_HEADER_SIZE) / LOG_ENTRY_SIZE < header.NumPages) return false;
  size = LOG_HEADER_SIZE + static_cast<size_t>(header.NumPages) * LOG_ENTRY_SIZE;
  if (LogChecksum(bytes, size) != header.Checksum) return false;
  TParsedLog parsed;
  parsed.NewLength = header.NewLength;
  const char* at = bytes + LOG_HEADER_SIZE;
  for (uint32_t i = 0; i < header.NumPages; ++i, at += LOG_ENTRY_SIZE) {
    uint64_t offset;
    std::memcpy(&offset, at, sizeof offset);
    if (offset % LOG_PAGE_SIZE != 0 || offset >= header.NewLength ||
        (!parsed.Offsets.empty() && offset <= parsed.Offsets.back()))
      return false;
    parsed.Offsets.push_back(offset);
    parsed.Pages.push_back(at + LOG_ENTRY_HEAD_SIZE);
  }
  log = std::move(parsed);
  return true;
}

TCommitFiles::~TCommitFiles() = default;

namespace {

// The pages of a complete log into the database file, its length set, the file synced.
int ApplyLog(TCommitFiles& files, const TParsedLog& log) {
  for (size_t i = 0; i < log.Offsets.size(); ++i) {
    const uint64_t bytes = std::min<uint64_t>(LOG_PAGE_SIZE, log.NewLength - log.Offsets[i]);
    if (int error = files.Write(TCommitFiles::DATABASE, log.Pages[i], bytes, log.Offsets[i]))
      return error;
  }
  uint64_t length = 0;
  if (int error = files.GetLength(TCommitFiles::DATABASE, length)) return error;
  if (length != log.NewLength) {
    if (int error = files.SetLength(TCommitFiles::DATABASE, log.NewLength)) return error;
  }
  return files.Sync(TCommitFiles::DATABASE);
}

}  // namespace

namespace {
// Zeros over the log's header: the log is empty, whatever lies behind.
int EmptyLog(TCommitFiles& files) {
  static const char zeros[LOG_HEADER_SIZE] = {};
  return files.Write(TCommitFiles::LOG, zeros, sizeof zeros, 0);
}
}  // namespace

TCommitOutcome WriteCommit(TCommitFiles& files, const std::vector<char>& log) {
  // 1. The log, synced: from here on a crash completes this commit.
  int error = files.Write(TCommitFiles::LOG, log.data(), log.size(), 0);
  if (error == 0) error = files.Sync(TCommitFiles::LOG);
  if (error != 0) {
    EmptyLog(files);  // an incomplete log is discarded anyway
    return {COMMIT_FAILED_IN_LOG, error};
  }
  // 2. The pages and the length into the file, synced.
  TParsedLog parsed;
  ParseLog(log.data(), log.size(), parsed);
  if (int applied = ApplyLog(files, parsed)) return {COMMIT_FAILED_IN_FILE, applied};
  // 3. The log emptied.
  EmptyLog(files);  // replaying it again would be harmless
  return {COMMIT_DONE, 0};
}

int ReplayLog(TCommitFiles& files, bool& replayed) {
  replayed = false;
  std::vector<char> bytes;
  if (int error = files.ReadAll(TCommitFiles::LOG, bytes)) return error;
  if (bytes.empty()) return 0;
  TParsedLog log;
  if (ParseLog(bytes.data(), bytes.size(), log)) {
    if (int error = ApplyLog(files, log)) return error;
    replayed = true;
  }
  // Emptied only once the file holds the commit (or the log held none).
  if (int error = files.SetLength(TCommitFiles::LOG, 0)) return error;
  return files.Sync(TCommitFiles::LOG);
}

}  // namespace jxdb::journal
