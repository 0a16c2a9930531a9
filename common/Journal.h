// The redo log of a journaled database: FILE-log beside the database file FILE. A commit writes
// every page changed since the last commit, the file's new length and a checksum over all of it
// into the log and syncs it; only then does it write the pages into the file, set the file's
// length and sync the file; then it empties the log by writing zeros over its header (the
// log's length changes only when a commit needs more room, so syncing it costs no change of
// the file system's metadata). Opening a file whose log is complete
// replays it; an incomplete or damaged log is discarded (the file never saw a byte of it).
// Everything is little-endian and packed.
//
// Log header, TLogHeader, 64 bytes at offset 0
//   off size field       meaning
//     0    8 Magic       "JxdbLog1"
//     8    4 Version     1
//    12    4 PageSize    4096: every page entry holds this many bytes
//    16    8 NewLength   the database file's length after the commit
//    24    4 NumPages    page entries behind the header
//    28    4 Reserved    0
//    32    8 Checksum    FNV-1a (64-bit) over bytes 0..31 and 64..end
//    40   24 Reserved    0
// Page entry, NumPages of them from offset 64, one after the other
//     0    8 FileOffset  where the page goes in the database file
//     8 4096 Data        the page's bytes; those at or past NewLength are not written
//
// Rules of a complete log (anything else is discarded as incomplete or damaged):
//  1. The log is at least 64 + NumPages * (8 + PageSize) bytes long; bytes behind that (of a
//     larger commit before) are ignored. A log shorter than a header, or whose header is zeros,
//     is empty.
//  2. Magic, Version and PageSize are as above; the Reserved fields are zero.
//  3. FileOffset of every entry is a multiple of PageSize, below NewLength, and larger than the
//     one before (each page once, in file order).
//  4. Checksum matches.
// Replaying a complete log more than once leaves the same file: a log that survives its commit
// (a crash before it was emptied) is harmless.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jxdb/common/Export.h"

namespace jxdb::journal {

constexpr char LOG_MAGIC[8] = {'J', 'x', 'd', 'b', 'L', 'o', 'g', '1'};
constexpr uint32_t LOG_VERSION = 1;
constexpr uint32_t LOG_PAGE_SIZE = 4096;
constexpr size_t LOG_HEADER_SIZE = 64;
constexpr size_t LOG_ENTRY_HEAD_SIZE = 8;
constexpr size_t LOG_ENTRY_SIZE = LOG_ENTRY_HEAD_SIZE + LOG_PAGE_SIZE;

#pragma pack(push, 1)
struct TLogHeader {
  char Magic[8];
  uint32_t Version;
  uint32_t PageSize;
  uint64_t NewLength;
  uint32_t NumPages;
  uint32_t Reserved;
  uint64_t Checksum;
  uint8_t Reserved2[24];
};
#pragma pack(pop)

static_assert(sizeof(TLogHeader) == LOG_HEADER_SIZE, "the log header is 64 bytes");
static_assert(offsetof(TLogHeader, NewLength) == 16, "NewLength at 16");
static_assert(offsetof(TLogHeader, NumPages) == 24, "NumPages at 24");
static_assert(offsetof(TLogHeader, Checksum) == 32, "Checksum at 32");

// The name of the log of the database file at path.
inline std::string LogPath(const std::string& path) { return path + "-log"; }

// The log of a commit: the pages at the offsets given (multiples of LOG_PAGE_SIZE, ascending,
// below newLength) taken from view, which holds at least every byte below newLength; bytes of a
// page at or past newLength are stored as zero. May allocate.
JXDB_COMMON_API std::vector<char> BuildLog(const char* view, uint64_t newLength,
                                           const std::vector<uint64_t>& pageOffsets);

// A complete log, read: where each page goes and its bytes (pointers into the log's bytes).
struct TParsedLog {
  uint64_t NewLength = 0;
  std::vector<uint64_t> Offsets;
  std::vector<const char*> Pages;
};

// Whether bytes hold a complete log (the rules above); fills log when they do. An empty log is
// not complete. Raises nothing.
// (Rule 1 lets the log keep its length from commit to commit.)
JXDB_COMMON_API bool ParseLog(const char* bytes, size_t size, TParsedLog& log);

// --- The protocol ----------------------------------------------------------------------------
// The file operations a commit and a replay are made of, on the database file and its log. Each
// returns 0 or the system's error code. A backend gives its files; the power-cut tests give a
// layer that records every write, length change and sync.
class JXDB_COMMON_API TCommitFiles {
 public:
  enum EFile { DATABASE = 0, LOG = 1 };
  virtual ~TCommitFiles();
  virtual int Write(EFile file, const char* data, uint64_t size, uint64_t offset) = 0;
  virtual int SetLength(EFile file, uint64_t length) = 0;
  virtual int Sync(EFile file) = 0;
  virtual int GetLength(EFile file, uint64_t& length) = 0;
  virtual int ReadAll(EFile file, std::vector<char>& bytes) = 0;
};

// Where a commit stopped.
enum ECommitStep {
  COMMIT_DONE,            // the file holds the commit, the log is emptied (not yet synced)
  COMMIT_FAILED_IN_LOG,   // the log could not be written or synced: the file is untouched
  COMMIT_FAILED_IN_FILE,  // the log is complete and synced; the next replay completes it
};
struct TCommitOutcome {
  ECommitStep Step;
  int Error;
};

// The commit of log (made by BuildLog): the log written over the old one from offset 0 and
// synced; its pages written into the file, the file's length set and the file synced; the log
// emptied (its header zeroed). The empty log need not be
// synced before the file is closed: a complete log left behind replays what the file already
// holds, and the next commit rewrites the log before it touches the file.
JXDB_COMMON_API TCommitOutcome WriteCommit(TCommitFiles& files, const std::vector<char>& log);

// Completes a complete log (its pages into the file, the length set, the file synced), then
// empties the log (its length set to 0) and syncs it; a log that is not complete is emptied and
// synced alone. replayed
// tells whether a commit was completed. 0 or the error (the log is then left as it was).
JXDB_COMMON_API int ReplayLog(TCommitFiles& files, bool& replayed);

}  // namespace jxdb::journal
