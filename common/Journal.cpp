#include "jxdb/common/Journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace jxdb::journal {

namespace {

constexpr uint64_t PRIME1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t PRIME2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME3 = 0x165667B19E3779F9ull;

uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t Load64(const char* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

uint64_t Mix(uint64_t lane, uint64_t word) { return RotateLeft(lane + word * PRIME2, 31) * PRIME1; }

// The record checksum's pieces, hashed in turn, each seeded with the hash of those before: the
// record header's bytes 0..31, its ZeroFrom (from version 3 on), the page offsets, then each
// page.
uint64_t RecordChecksum(const char* head, size_t pages, const char* const* pageData,
                        uint32_t version = LOG_VERSION) {
  uint64_t hash = LogChecksum(head, offsetof(TLogRecordHeader, Checksum));
  if (version >= 3)
    hash = LogChecksum(head + offsetof(TLogRecordHeader, ZeroFrom), sizeof(uint64_t), hash);
  hash = LogChecksum(head + LOG_RECORD_HEADER_SIZE, pages * LOG_ENTRY_HEAD_SIZE, hash);
  for (size_t i = 0; i < pages; ++i) hash = LogChecksum(pageData[i], LOG_PAGE_SIZE, hash);
  return hash;
}

TLogHeader MakeHeader(uint64_t salt, uint64_t anchor = 0) {
  TLogHeader header = {};
  std::memcpy(header.Magic, LOG_MAGIC, sizeof header.Magic);
  header.Version = LOG_VERSION;
  header.PageSize = LOG_PAGE_SIZE;
  header.Salt = salt;
  header.Anchor = anchor;
  header.Checksum =
      LogChecksum(reinterpret_cast<const char*>(&header), offsetof(TLogHeader, Checksum));
  return header;
}

// A record's header and page offsets; its checksum is filled in by the caller.
std::vector<char> MakeRecordHead(uint64_t salt, uint64_t sequence, uint64_t newLength,
                                 uint64_t zeroFrom, const std::vector<uint64_t>& pageOffsets,
                                 uint32_t flags = 0) {
  std::vector<char> head(LOG_RECORD_HEADER_SIZE + pageOffsets.size() * LOG_ENTRY_HEAD_SIZE, 0);
  TLogRecordHeader record = {};
  record.Salt = salt;
  record.Sequence = sequence;
  record.NewLength = newLength;
  record.NumPages = static_cast<uint32_t>(pageOffsets.size());
  record.Flags = flags;
  record.ZeroFrom = zeroFrom;
  std::memcpy(head.data(), &record, sizeof record);
  if (!pageOffsets.empty())
    std::memcpy(head.data() + LOG_RECORD_HEADER_SIZE, pageOffsets.data(),
                pageOffsets.size() * LOG_ENTRY_HEAD_SIZE);
  return head;
}

void SetRecordChecksum(std::vector<char>& head, const std::vector<const char*>& pages) {
  const uint64_t checksum = RecordChecksum(head.data(), pages.size(), pages.data());
  std::memcpy(head.data() + offsetof(TLogRecordHeader, Checksum), &checksum, sizeof checksum);
}

}  // namespace

uint64_t LogChecksum(const char* data, size_t size, uint64_t seed) {
  uint64_t hash;
  size_t at = 0;
  if (size >= 32) {
    uint64_t lanes[4] = {seed + PRIME1 + PRIME2, seed + PRIME2, seed, seed - PRIME1};
    for (; at + 32 <= size; at += 32)
      for (int lane = 0; lane < 4; ++lane)
        lanes[lane] = Mix(lanes[lane], Load64(data + at + size_t{8} * static_cast<size_t>(lane)));
    hash = RotateLeft(lanes[0], 1) + RotateLeft(lanes[1], 7) + RotateLeft(lanes[2], 12) +
           RotateLeft(lanes[3], 18);
    for (uint64_t lane : lanes) hash = (hash ^ Mix(0, lane)) * PRIME1 + PRIME3;
  } else {
    hash = seed + PRIME3;
  }
  hash += size;
  for (; at + 8 <= size; at += 8)
    hash = RotateLeft(hash ^ Mix(0, Load64(data + at)), 27) * PRIME1 + PRIME3;
  for (; at < size; ++at)
    hash = RotateLeft(hash ^ (static_cast<unsigned char>(data[at]) * PRIME3), 11) * PRIME1;
  hash ^= hash >> 33;
  hash *= PRIME2;
  hash ^= hash >> 29;
  hash *= PRIME3;
  hash ^= hash >> 32;
  return hash;
}

std::vector<char> BuildLog(const char* view, uint64_t newLength,
                           const std::vector<uint64_t>& pageOffsets, uint64_t salt) {
  const TLogHeader header = MakeHeader(salt);
  std::vector<char> head = MakeRecordHead(salt, 0, newLength, newLength, pageOffsets);
  std::vector<char> data(pageOffsets.size() * LOG_PAGE_SIZE, 0);
  std::vector<const char*> pages;
  for (size_t i = 0; i < pageOffsets.size(); ++i) {
    const uint64_t bytes = std::min<uint64_t>(LOG_PAGE_SIZE, newLength - pageOffsets[i]);
    std::memcpy(data.data() + i * LOG_PAGE_SIZE, view + pageOffsets[i], static_cast<size_t>(bytes));
    pages.push_back(data.data() + i * LOG_PAGE_SIZE);
  }
  SetRecordChecksum(head, pages);
  std::vector<char> log(reinterpret_cast<const char*>(&header),
                        reinterpret_cast<const char*>(&header) + sizeof header);
  log.insert(log.end(), head.begin(), head.end());
  log.insert(log.end(), data.begin(), data.end());
  return log;
}

namespace {

enum EHeader {
  HEADER_NONE,   // no header of a log (rule 2): the log holds no record
  HEADER_SOUND,  // a header this version reads
  HEADER_NEWER,  // the checksummed header of a log that a newer version wrote
};

// What the first bytes of a log hold; header gets them where there are enough.
EHeader ReadHeader(const char* bytes, size_t size, TLogHeader& header) {
  if (size < LOG_HEADER_SIZE) return HEADER_NONE;
  std::memcpy(&header, bytes, sizeof header);
  if (std::memcmp(header.Magic, LOG_MAGIC, sizeof header.Magic) != 0 ||
      header.Checksum != LogChecksum(bytes, offsetof(TLogHeader, Checksum)))
    return HEADER_NONE;
  if (header.Version > LOG_VERSION) return HEADER_NEWER;
  if (header.Version < LOG_OLDEST_VERSION || header.PageSize != LOG_PAGE_SIZE ||
      (header.Version < 4 && header.Anchor != 0))
    return HEADER_NONE;
  for (uint8_t reserved : header.Reserved)
    if (reserved != 0) return HEADER_NONE;
  return HEADER_SOUND;
}

bool IsNewerLog(const std::vector<char>& bytes) {
  TLogHeader header;
  return ReadHeader(bytes.data(), bytes.size(), header) == HEADER_NEWER;
}

}  // namespace

ELogHeader InspectLogHeader(const char* bytes, size_t size, uint64_t& salt) {
  TLogHeader header;
  switch (ReadHeader(bytes, size, header)) {
    case HEADER_SOUND:
      salt = header.Salt;
      return LOG_HEADER_SOUND;
    case HEADER_NEWER:
      return LOG_HEADER_NEWER;
    default:
      return LOG_HEADER_NONE;
  }
}

namespace {

// The complete records of a log with header from bytes + at on (the log's offset base + at),
// the first of them of sequence first, appended to parsed (rule 3).
void ParseRecords(const TLogHeader& header, const char* bytes, size_t size, size_t at,
                  uint64_t base, uint64_t first, TParsedLog& parsed) {
  const bool version2 = header.Version == 2;  // no Flags, no ZeroFrom (zero in their place)
  while (size - at >= LOG_RECORD_HEADER_SIZE) {
    TLogRecordHeader record;
    std::memcpy(&record, bytes + at, sizeof record);
    if (record.Salt != header.Salt || record.Sequence != first + parsed.Records.size() ||
        (record.Flags & ~(version2 ? 0 : RECORD_FILE_SYNCED)) != 0 ||
        (version2 ? record.ZeroFrom != 0 : record.ZeroFrom > record.NewLength) ||
        (size - at - LOG_RECORD_HEADER_SIZE) / LOG_ENTRY_SIZE < record.NumPages)
      break;
    const char* offsets = bytes + at + LOG_RECORD_HEADER_SIZE;
    const char* data = offsets + static_cast<size_t>(record.NumPages) * LOG_ENTRY_HEAD_SIZE;
    TParsedRecord parsedRecord;
    parsedRecord.NewLength = record.NewLength;
    parsedRecord.Flags = record.Flags;
    parsedRecord.ZeroFrom = version2 ? record.NewLength : record.ZeroFrom;
    bool valid = true;
    for (uint32_t i = 0; i < record.NumPages && valid; ++i) {
      const uint64_t offset = Load64(offsets + static_cast<size_t>(i) * LOG_ENTRY_HEAD_SIZE);
      valid = offset % LOG_PAGE_SIZE == 0 && offset < record.NewLength &&
              (parsedRecord.Offsets.empty() || offset > parsedRecord.Offsets.back());
      parsedRecord.Offsets.push_back(offset);
      parsedRecord.Pages.push_back(data + static_cast<size_t>(i) * LOG_PAGE_SIZE);
    }
    if (!valid || RecordChecksum(bytes + at, record.NumPages, parsedRecord.Pages.data(),
                                 header.Version) != record.Checksum)
      break;
    at += static_cast<size_t>(RecordSize(record.NumPages));
    parsedRecord.End = base + at;
    parsed.Records.push_back(std::move(parsedRecord));
  }
}

}  // namespace

std::map<uint64_t, TReplayedPage> ReplayedPages(const TParsedLog& log, size_t first, size_t count,
                                                uint64_t& lowestZero) {
  std::map<uint64_t, TReplayedPage> pages;
  for (size_t r = first; r < count; ++r) {
    const TParsedRecord& record = log.Records[r];
    for (size_t i = 0; i < record.Offsets.size(); ++i)
      pages[record.Offsets[i]] = {r, i, LOG_PAGE_SIZE};
    // Its cut and zero tail: pages behind ZeroFrom are zeros, the one it starts in partly.
    const uint64_t zeroFrom = record.ZeroFrom;
    auto behind = pages.lower_bound(zeroFrom);
    if (behind != pages.begin()) {
      auto straddling = std::prev(behind);
      if (straddling->first + straddling->second.Bytes > zeroFrom)
        straddling->second.Bytes = zeroFrom - straddling->first;
    }
    pages.erase(behind, pages.end());
    lowestZero = std::min(lowestZero, zeroFrom);
  }
  return pages;
}

bool ParseLog(const char* bytes, size_t size, TParsedLog& log) {
  TLogHeader header;
  if (ReadHeader(bytes, size, header) != HEADER_SOUND) return false;
  TParsedLog parsed;
  parsed.Salt = header.Salt;
  parsed.Anchor = header.Anchor;
  ParseRecords(header, bytes, size, LOG_HEADER_SIZE, 0, 0, parsed);
  if (parsed.Records.empty()) return false;
  log = std::move(parsed);
  return true;
}

bool ParseLogTail(const char* head, const char* tail, size_t size, uint64_t at, uint64_t first,
                  TParsedLog& log) {
  TLogHeader header;
  if (ReadHeader(head, LOG_HEADER_SIZE, header) != HEADER_SOUND) return false;
  TParsedLog parsed;
  parsed.Salt = header.Salt;
  parsed.Anchor = header.Anchor;
  ParseRecords(header, tail, size, 0, at, first, parsed);
  if (parsed.Records.empty()) return false;
  log = std::move(parsed);
  return true;
}

TCommitFiles::~TCommitFiles() = default;

int TCommitFiles::Reserve(EFile, uint64_t) { return 0; }

int TCommitFiles::ReadAt(EFile file, char* into, size_t size, uint64_t offset) {
  std::vector<char> bytes;
  if (int error = ReadAll(file, bytes)) return error;
  std::memset(into, 0, size);
  if (offset < bytes.size())
    std::memcpy(into, bytes.data() + offset,
                static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - offset)));
  return 0;
}

uint64_t AnchorOf(const char* sector) {
  const uint64_t hash = LogChecksum(sector, ANCHOR_SIZE);
  return hash != 0 ? hash : 1;
}

int ReadAnchor(TCommitFiles& files, uint64_t& anchor) {
  char sector[ANCHOR_SIZE];
  if (int error = files.ReadAt(TCommitFiles::DATABASE, sector, sizeof sector, 0)) return error;
  anchor = AnchorOf(sector);
  return 0;
}

bool TCommitFiles::IsNoRoom(int) const { return false; }

std::string TCommitFiles::Describe(int error) const { return "error " + std::to_string(error); }

int TCommitFiles::WriteGathered(EFile file, const TPiece* pieces, size_t count, uint64_t offset) {
  for (size_t i = 0; i < count; ++i) {
    if (int error = Write(file, pieces[i].Data, pieces[i].Size, offset)) return error;
    offset += pieces[i].Size;
  }
  return 0;
}

void StartLog(TLogState& state, uint64_t salt, uint64_t fileLength, uint64_t anchor) {
  state = TLogState();
  state.Salt = salt;
  state.Anchor = anchor;
  state.LastLength = state.ZeroFrom = fileLength;
  state.DirectGrowth = WriterDirectGrowth();
}

namespace {

// Pages into the database file, runs of adjacent pages in one write each (the pages' bytes lie
// one after the other in data, as in the view or in a record); of a page at the end only its
// bytes below newLength. No sync.
int WritePages(TCommitFiles& files, uint64_t newLength, const std::vector<uint64_t>& offsets,
               const std::vector<const char*>& pages) {
  for (size_t i = 0; i < offsets.size();) {
    size_t end = i + 1;
    while (end < offsets.size() && offsets[end] == offsets[end - 1] + LOG_PAGE_SIZE &&
           pages[end] == pages[end - 1] + LOG_PAGE_SIZE)
      ++end;
    const uint64_t bytes =
        std::min<uint64_t>((end - i) * uint64_t{LOG_PAGE_SIZE}, newLength - offsets[i]);
    if (int error = files.Write(TCommitFiles::DATABASE, pages[i], bytes, offsets[i])) return error;
    i = end;
  }
  return 0;
}

int SetFileLength(TCommitFiles& files, uint64_t newLength) {
  uint64_t length = 0;
  if (int error = files.GetLength(TCommitFiles::DATABASE, length)) return error;
  if (length != newLength) return files.SetLength(TCommitFiles::DATABASE, newLength);
  return 0;
}

// The pages of a commit into the database file, then its length. No sync.
int ApplyPages(TCommitFiles& files, uint64_t newLength, const std::vector<uint64_t>& offsets,
               const std::vector<const char*>& pages) {
  if (int error = WritePages(files, newLength, offsets, pages)) return error;
  return SetFileLength(files, newLength);
}

// Zeros from zeroFrom up to length, by a cut and a growth of the file: what a replay leaves of
// the zero tail a record tells of (rule 4), whatever the file held there.
int ZeroTail(TCommitFiles& files, uint64_t zeroFrom, uint64_t length) {
  uint64_t now = 0;
  if (int error = files.GetLength(TCommitFiles::DATABASE, now)) return error;
  if (zeroFrom >= std::min(now, length)) return SetFileLength(files, length);
  if (int error = files.SetLength(TCommitFiles::DATABASE, zeroFrom)) return error;
  return files.SetLength(TCommitFiles::DATABASE, length);
}

// A parsed record into the database file as a replay applies it (rule 4). No sync.
int ReplayRecord(TCommitFiles& files, const TParsedRecord& record) {
  if (int error = ApplyPages(files, record.NewLength, record.Offsets, record.Pages)) return error;
  return ZeroTail(files, record.ZeroFrom, record.NewLength);
}

}  // namespace

int WriteFileStep(TCommitFiles& files, TLogState& state, const char* view, uint64_t newLength,
                  const TFileStep& step) {
  std::vector<const char*> data;
  data.reserve(step.Pages.size());
  for (uint64_t offset : step.Pages) data.push_back(view + offset);
  int error = WritePages(files, newLength, step.Pages, data);
  if (error == 0) error = SetFileLength(files, step.Length);
  state.FileBehind = error != 0 || step.Behind;
  return error;
}

TCommitOutcome WriteCommit(
    TCommitFiles& files, TLogState& state, const char* view, uint64_t newLength,
    const std::vector<uint64_t>& pageOffsets,
    const std::function<TFileStep(const std::vector<uint64_t>&)>& planFileStep) {
  // The zero tail of the new image: the old one, less what the commit wrote into it.
  uint64_t zeroFrom = std::min(state.ZeroFrom, newLength);
  if (!pageOffsets.empty() && pageOffsets.back() + LOG_PAGE_SIZE > state.ZeroFrom)
    zeroFrom = std::min(newLength, pageOffsets.back() + LOG_PAGE_SIZE);
  // 0. The pages that lie in the last record's zero tail or past it, when they are many and the
  // log holds that record (rule f), go straight into the file, synced before the record.
  const auto firstDirect = std::lower_bound(pageOffsets.begin(), pageOffsets.end(), state.ZeroFrom);
  const bool direct =
      state.Sequence > 0 && !state.FileBehind &&
      static_cast<uint64_t>(pageOffsets.end() - firstDirect) * LOG_PAGE_SIZE >= state.DirectGrowth;
  const auto logEnd = direct ? firstDirect : pageOffsets.end();
  const std::vector<uint64_t> logged(pageOffsets.begin(), logEnd);
  std::vector<const char*> pages;
  pages.reserve(pageOffsets.size());
  for (uint64_t offset : pageOffsets) pages.push_back(view + offset);
  // A failure after the direct pages gives the file its zeros and its length back (a replay
  // would as well: rule f).
  const uint64_t oldZeroFrom = state.ZeroFrom;
  const uint64_t oldLength = state.LastLength;
  auto failInLog = [&](int error) {
    if (direct && ZeroTail(files, oldZeroFrom, oldLength) != 0) {
      // the next commit or replay puts the file right
    }
    return TCommitOutcome{COMMIT_FAILED_IN_LOG, error};
  };
  if (direct) {
    const std::vector<uint64_t> offsets(firstDirect, pageOffsets.end());
    const std::vector<const char*> data(pages.begin() + (firstDirect - pageOffsets.begin()),
                                        pages.end());
    int error = WritePages(files, newLength, offsets, data);
    if (error == 0) error = files.Sync(TCommitFiles::DATABASE);
    if (error != 0) return failInLog(error);
  }
  pages.resize(logged.size());
  std::vector<char> head = MakeRecordHead(state.Salt, state.Sequence, newLength, zeroFrom, logged,
                                          direct ? RECORD_FILE_SYNCED : 0);
  SetRecordChecksum(head, pages);
  // 1. The record behind the last one (the header first in a new log), synced: from here on a
  // crash completes this commit.
  if (state.End == 0) {
    const TLogHeader header = MakeHeader(state.Salt, state.Anchor);
    if (int error = files.Write(TCommitFiles::LOG, reinterpret_cast<const char*>(&header),
                                sizeof header, 0))
      return failInLog(error);
    state.End = LOG_HEADER_SIZE;
  }
  std::vector<TCommitFiles::TPiece> pieces;
  pieces.push_back({head.data(), head.size()});
  for (size_t i = 0; i < logged.size(); ++i) {
    if (i > 0 && logged[i] == logged[i - 1] + LOG_PAGE_SIZE)
      pieces.back().Size += LOG_PAGE_SIZE;
    else
      pieces.push_back({pages[i], LOG_PAGE_SIZE});
  }
  int error = files.WriteGathered(TCommitFiles::LOG, pieces.data(), pieces.size(), state.End);
  const uint64_t recordEnd = state.End + RecordSize(logged.size());
  const uint64_t ahead = std::min(LOG_MAX_GROWTH, std::max(LOG_MIN_GROWTH, state.Length));
  if (error == 0 && recordEnd > state.Length && (recordEnd - state.End) * 8 <= ahead) {
    const std::vector<char> zeros(static_cast<size_t>(ahead), 0);
    error = files.Write(TCommitFiles::LOG, zeros.data(), zeros.size(), recordEnd);
    if (error == 0) state.Length = recordEnd + ahead;
  }
  if (error == 0) state.Length = std::max(state.Length, recordEnd);
  if (error == 0) error = files.Sync(TCommitFiles::LOG);
  if (error != 0) return failInLog(error);  // the next record goes over it
  state.End = recordEnd;
  ++state.Sequence;
  state.LastLength = newLength;
  state.ZeroFrom = zeroFrom;
  // 2. The other pages and the length into the file, not synced: the log holds them until the
  // checkpoint has synced the file.
  if (planFileStep) {
    const TFileStep step = planFileStep(logged);
    if (int applied = WriteFileStep(files, state, view, newLength, step))
      return {COMMIT_FAILED_IN_FILE, applied, direct};
    return {COMMIT_DONE, 0, direct};
  }
  if (int applied = ApplyPages(files, newLength, logged, pages)) {
    state.FileBehind = true;
    return {COMMIT_FAILED_IN_FILE, applied, direct};
  }
  state.FileBehind = false;
  return {COMMIT_DONE, 0, direct};
}

int Checkpoint(TCommitFiles& files, TLogState& state) {
  if (state.Sequence == 0) return 0;  // nothing written since the last checkpoint
  if (int error = files.Sync(TCommitFiles::DATABASE)) return error;
  uint64_t anchor = 0;
  if (int error = ReadAnchor(files, anchor)) return error;
  const TLogHeader header = MakeHeader(state.Salt + 1, anchor);
  int error =
      files.Write(TCommitFiles::LOG, reinterpret_cast<const char*>(&header), sizeof header, 0);
  if (error == 0) error = files.Sync(TCommitFiles::LOG);
  if (error != 0) return error;
  state.Salt = header.Salt;
  state.Anchor = anchor;
  state.Sequence = 0;
  state.End = LOG_HEADER_SIZE;
  return 0;
}

int EndLog(TCommitFiles& files, TLogState& state) {
  if (state.Sequence != 0) {
    if (int error = files.Sync(TCommitFiles::DATABASE)) return error;
  }
  if (int error = files.SetLength(TCommitFiles::LOG, 0)) return error;
  if (int error = files.Sync(TCommitFiles::LOG)) return error;
  state = TLogState();
  return 0;
}

int CheckLogAnchor(TCommitFiles& files, const TParsedLog& log) {
  if (log.Anchor == 0) return 0;
  // A state shorter than the sector leaves bytes of it that no page of the log holds: the
  // states of the sector are not all known, and the log is not checked.
  for (const TParsedRecord& record : log.Records)
    if (record.NewLength < ANCHOR_SIZE) return 0;
  uint64_t anchor = 0;
  if (int error = ReadAnchor(files, anchor)) return error;
  // A replay from a record marked synced trusts the file to hold every record before it: of the
  // states before that record, only the last is the file's (a file put back as the generation
  // began would lose what those records wrote straight into it).
  auto holdsFirstSector = [](const TParsedRecord& record) {
    return !record.Offsets.empty() && record.Offsets[0] == 0;
  };
  const size_t first = log.FirstToReplay();
  uint64_t synced = log.Anchor;
  for (size_t i = 0; i < first; ++i)
    if (holdsFirstSector(log.Records[i])) synced = AnchorOf(log.Records[i].Pages[0]);
  if (anchor == synced) return 0;
  for (size_t i = first; i < log.Records.size(); ++i)
    if (holdsFirstSector(log.Records[i]) && AnchorOf(log.Records[i].Pages[0]) == anchor) return 0;
  return LOG_STALE;
}

int ReplayLog(TCommitFiles& files, bool& replayed) {
  replayed = false;
  std::vector<char> bytes;
  if (int error = files.ReadAll(TCommitFiles::LOG, bytes)) return error;
  if (bytes.empty()) return 0;
  if (IsNewerLog(bytes)) return LOG_NEWER_VERSION;
  TParsedLog log;
  if (ParseLog(bytes.data(), bytes.size(), log)) {
    if (int error = CheckLogAnchor(files, log)) return error;
    for (size_t i = log.FirstToReplay(); i < log.Records.size(); ++i)
      if (int error = ReplayRecord(files, log.Records[i])) return error;
    if (int error = files.Sync(TCommitFiles::DATABASE)) return error;
    replayed = true;
  }
  // Emptied only once the file holds the commits (or the log held none).
  if (int error = files.SetLength(TCommitFiles::LOG, 0)) return error;
  return files.Sync(TCommitFiles::LOG);
}

namespace {

// The database file as bytes in memory: a replay into it tells what a replay would change.
class TImageFiles final : public TCommitFiles {
 public:
  explicit TImageFiles(std::vector<char> bytes) : Bytes(std::move(bytes)) {}
  std::vector<char> Bytes;
  int Write(EFile, const char* data, uint64_t size, uint64_t offset) override {
    if (Bytes.size() < offset + size) Bytes.resize(static_cast<size_t>(offset + size), 0);
    std::memcpy(Bytes.data() + offset, data, static_cast<size_t>(size));
    return 0;
  }
  int SetLength(EFile, uint64_t length) override {
    Bytes.resize(static_cast<size_t>(length), 0);
    return 0;
  }
  int Sync(EFile) override { return 0; }
  int GetLength(EFile, uint64_t& length) override {
    length = Bytes.size();
    return 0;
  }
  int ReadAll(EFile, std::vector<char>& bytes) override {
    bytes = Bytes;
    return 0;
  }
};

}  // namespace

int LogChangesFile(TCommitFiles& files, bool& changes) {
  changes = false;
  std::vector<char> bytes;
  if (int error = files.ReadAll(TCommitFiles::LOG, bytes)) return error;
  if (IsNewerLog(bytes)) return LOG_NEWER_VERSION;
  TParsedLog log;
  if (!ParseLog(bytes.data(), bytes.size(), log)) return 0;
  if (int error = CheckLogAnchor(files, log)) return error;
  std::vector<char> file;
  if (int error = files.ReadAll(TCommitFiles::DATABASE, file)) return error;
  TImageFiles image(file);
  for (size_t i = log.FirstToReplay(); i < log.Records.size(); ++i)
    ReplayRecord(image, log.Records[i]);
  changes = image.Bytes != file;
  return 0;
}

uint64_t NewSalt() {
  uint64_t salt = 0;
  try {
    std::random_device device;
    salt = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
  }
  salt ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  salt ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&salt)) << 20;
  return salt;
}

uint64_t WriterDirectGrowth() {
#ifdef JXDB_FAULT_INJECTION
  return LOG_PAGE_SIZE;
#else
  return LOG_DIRECT_GROWTH;
#endif
}

uint64_t WriterCheckpointSize() {
#ifdef JXDB_FAULT_INJECTION
  return uint64_t{256} << 10;
#else
  return LOG_CHECKPOINT_SIZE;
#endif
}

}  // namespace jxdb::journal
