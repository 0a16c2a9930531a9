// The redo log of a journaled database: FILE-log beside the database file FILE. This is the one
// description of the journal; the others point here.
//
// The guarantee: after a kill or a power cut at any moment, the next open finds the file byte for
// byte as the last completed commit left it, or as the commit in progress leaves it.
//
// The writer's view is private (TStorage::MakeViewPrivate): nothing stored into it reaches the
// file before a commit. The journal (TJournal, common/JournalControl.h) drives the log:
//  - The commit appends one record (every page written since the last commit and the file's new
//    length, checksummed) and syncs the log: that one sync makes the commit durable. Only then
//    does it write the pages into the file and set the file's length, without a sync (other
//    processes read the file's cached pages, so the file is current for them), under the commit
//    lock (a reader that takes it shared never loads half a commit). A record also tells where
//    the file's zero tail starts: from there up to its length every byte is zero (the room a
//    database file grows by before records fill it). A commit that writes many pages into the
//    last record's zero tail or past it (LOG_DIRECT_GROWTH bytes) writes those straight into the
//    file and syncs the file before its record, which it marks: each of them is written once
//    rather than twice. A size limit or a full disk fails the commit before a byte is written
//    (TCommitFiles::Reserve): the file keeps the last commit, the view its changes.
//  - A rollback drops the view's changes since the last commit; the log is not touched.
//  - Readers' snapshots (common/Snapshot.h) read the file's pages that the log's records did
//    not change: while one is held, a commit writes into the file only the pages no snapshot
//    reads there (the others wait in the writer's view), does not cut the file, and writes
//    nothing straight into it; the file then lacks records (FileBehind) until the claims let
//    the waiting pages in, and no checkpoint runs meanwhile.
//  - The checkpoint syncs the file and starts the log anew under a new salt; a writer
//    checkpoints when the log passes LOG_CHECKPOINT_SIZE, and at its close it syncs the file,
//    empties the log and removes it.
//  - Recovery: every open for writing, journaled or not, first replays the log's complete
//    records (rule 4) and removes it; records the file holds already are rewritten with the same
//    bytes, which is harmless. A reader with no writer about refuses a file whose log would
//    change it (a pending log), and a log that a newer version wrote is never discarded.
// Everything is little-endian and packed.
//
// Log header, TLogHeader, 64 bytes at offset 0
//   off size field       meaning
//     0    8 Magic       "JxdbLog1"
//     8    4 Version     4 (logs of versions 2 and 3 are read too: see Flags, ZeroFrom, Anchor)
//    12    4 PageSize    4096: every page of a record holds this many bytes
//    16    8 Salt        the log's generation: every record of it repeats it
//    24    8 Anchor      AnchorOf the database file's first sector when the generation began
//                        (rule 5); 0 before version 4, and in a log made without one
//    32    8 Checksum    over bytes 0..31 (LogChecksum)
//    40   24 Reserved    0
// Records, from offset 64, one right behind the other. Record k (from 0), TLogRecordHeader:
//     0    8 Salt        the header's
//     8    8 Sequence    k
//    16    8 NewLength   the database file's length after the commit
//    24    4 NumPages    pages in the record
//    28    4 Flags       RECORD_FILE_SYNCED (1) or 0 (always 0 in version 2). Set: before the
//                        record was written, the file was synced holding every earlier record
//                        of the log and the commit's pages that the record does not hold (those
//                        at or past the last record's ZeroFrom)
//    32    8 Checksum    LogChecksum over bytes 0..31, then (from version 3) over bytes 40..47,
//                        then over the FileOffsets, then over each page's 4096 bytes in turn,
//                        each seeded with the hash before
//    40    8 ZeroFrom    at most NewLength: every byte of the file from here up to NewLength is
//                        zero after the commit (0 in version 2, where it tells nothing: read as
//                        NewLength)
//    48  8*n FileOffset  where each page goes in the database file, n = NumPages
//     .  4096*n Data     the pages' bytes, in the same order; those at or past NewLength are
//                        not written into the file
//
// Rules:
//  1. A log shorter than a header, or whose header breaks rule 2, holds no record.
//  2. Magic, Version (2 to 4) and PageSize are as above, the Reserved bytes zero (and Anchor
//     before version 4), the Checksum matches.
//  3. Record k is complete when it lies inside the log, its Salt is the header's, its Sequence
//     is k, its Flags and ZeroFrom are as above, every FileOffset is a multiple of PageSize,
//     below NewLength and larger than the one before (each page once, in file order), and its
//     Checksum matches. The complete records are record 0 up to the first record that is not
//     complete; bytes behind them (a torn record, records of an older generation) are ignored.
//  4. Replaying applies the complete records in order from the last one marked
//     RECORD_FILE_SYNCED (the synced file holds everything before it), or else from record 0:
//     each one's pages, then its length, then zeros from its ZeroFrom up to its length.
//  5. A log belongs to the file states its replay may start from (rule 4): the one before the
//     first record it applies, and those the records from there on leave. A log whose Anchor is
//     not 0 is replayed only over a file whose first sector (the first ANCHOR_SIZE bytes, zeros
//     past its end) hashes to that of the state before the first record applied (the first
//     sector of the last page at offset 0 of the records before it, or else the Anchor) or to
//     the first sector of the page at offset 0 of a record applied; over any other file it is
//     stale (a copy of an old log put back, say): it is left as it is, and the file
//     is refused. A cut never tears a sector, so the file's first sector is always one of those
//     states (a file shorter than the sector reads as zeros past its end, as growth leaves it).
//     A log with a record of a length below the sector is not checked: the bytes a cut to that
//     length leaves of it lie in no page of the log. (A generation whose commits never changed the
//     first sector cannot be told from a later one by it.)
// Invariants of the writer that make replay exact after a kill or a power cut at any moment:
//  a. A record's pages go into the file only once the log's sync after it has returned, so every
//     page the file may hold of a commit after the last checkpoint has a complete record; the
//     only pages written before are the direct ones of rule f.
//  b. A new generation's header is synced (after the file's sync) before any record of it is
//     written over the records of the old one: a stale record is never read under a header
//     that reached the disk, and a header that did not reach the disk leaves the old generation,
//     whose records the synced file holds already.
//  c. A log is removed or cut to length 0 only after the file is synced.
//  d. A writer starts on an empty log (the open replays and empties it first), so the first
//     header goes out with record 0 under that record's sync: there is nothing stale to read.
//  e. The log grows ahead of its records with zeros, which are no record (rule 3), so that most
//     syncs of the log need no change of its length.
//  f. A commit writes pages straight into the file (and syncs it) only when the log holds a
//     record of this generation and the file holds every record, and only pages at or past that
//     record's ZeroFrom: a cut before the commit's own record is complete replays to the last
//     record, whose length and zero tail drop those pages again, and a replay from the commit's
//     record on needs nothing that the synced file lacks.
//  g. A record's ZeroFrom is the last one's, or the end of the commit's last page where that lies
//     past it: the commit wrote nothing else into the zero tail or past the old length.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jxdb/common/Export.h"

namespace jxdb::journal {

constexpr char LOG_MAGIC[8] = {'J', 'x', 'd', 'b', 'L', 'o', 'g', '1'};
constexpr uint32_t LOG_VERSION = 4;
// The oldest version a log may have to be read (one left by an older writer).
constexpr uint32_t LOG_OLDEST_VERSION = 2;
constexpr uint32_t LOG_PAGE_SIZE = 4096;
constexpr size_t LOG_HEADER_SIZE = 64;
constexpr size_t LOG_RECORD_HEADER_SIZE = 48;
constexpr size_t LOG_ENTRY_HEAD_SIZE = 8;
// The bytes a page takes in a record: its offset and its data.
constexpr size_t LOG_ENTRY_SIZE = LOG_ENTRY_HEAD_SIZE + LOG_PAGE_SIZE;
// How far a log grows ahead of its records at once.
constexpr uint64_t LOG_MIN_GROWTH = uint64_t{64} << 10;
constexpr uint64_t LOG_MAX_GROWTH = uint64_t{8} << 20;
// A commit whose pages at or past the last record's ZeroFrom take at least this many bytes writes
// them straight into the file (one sync of the file more, of pages the log then does not copy).
constexpr uint64_t LOG_DIRECT_GROWTH = uint64_t{256} << 10;
// A record's Flags.
constexpr uint32_t RECORD_FILE_SYNCED = 1;
// A writer checkpoints once its log is this long.
constexpr uint64_t LOG_CHECKPOINT_SIZE = uint64_t{8} << 20;

#pragma pack(push, 1)
struct TLogHeader {
  char Magic[8];
  uint32_t Version;
  uint32_t PageSize;
  uint64_t Salt;
  uint64_t Anchor;
  uint64_t Checksum;
  uint8_t Reserved[24];
};
struct TLogRecordHeader {
  uint64_t Salt;
  uint64_t Sequence;
  uint64_t NewLength;
  uint32_t NumPages;
  uint32_t Flags;
  uint64_t Checksum;
  uint64_t ZeroFrom;
};
#pragma pack(pop)

static_assert(sizeof(TLogHeader) == LOG_HEADER_SIZE, "the log header is 64 bytes");
static_assert(offsetof(TLogHeader, Salt) == 16, "Salt at 16");
static_assert(offsetof(TLogHeader, Checksum) == 32, "Checksum at 32");
static_assert(sizeof(TLogRecordHeader) == LOG_RECORD_HEADER_SIZE, "a record header is 48 bytes");
static_assert(offsetof(TLogRecordHeader, NewLength) == 16, "NewLength at 16");
static_assert(offsetof(TLogRecordHeader, NumPages) == 24, "NumPages at 24");
static_assert(offsetof(TLogRecordHeader, Checksum) == 32, "Checksum at 32");
static_assert(offsetof(TLogRecordHeader, ZeroFrom) == 40, "ZeroFrom at 40");

// The name of the log of the database file at path.
inline std::string LogPath(const std::string& path) { return path + "-log"; }

// The bytes a record of pages pages takes.
inline uint64_t RecordSize(size_t pages) {
  return LOG_RECORD_HEADER_SIZE + static_cast<uint64_t>(pages) * LOG_ENTRY_SIZE;
}

// The checksum of the log's pieces: a 64-bit hash of the bytes, read 8 at a time. The header's
// covers its bytes 0..31; a record's its bytes 0..31 and 48..end.
JXDB_COMMON_API uint64_t LogChecksum(const char* data, size_t size, uint64_t seed = 0);

// The bytes of the database file that tie a log to the file's states (rule 5): its first sector.
constexpr size_t ANCHOR_SIZE = 512;
// The Anchor of a file whose first ANCHOR_SIZE bytes are sector; never 0 (0 is "none").
JXDB_COMMON_API uint64_t AnchorOf(const char* sector);

// A log of one commit, as a writer leaves it: a header of salt and record 0 of the pages at the
// offsets given (multiples of LOG_PAGE_SIZE, ascending, below newLength) taken from view, which
// holds at least every byte below newLength; bytes of a page at or past newLength are stored as
// zero. May allocate.
JXDB_COMMON_API std::vector<char> BuildLog(const char* view, uint64_t newLength,
                                           const std::vector<uint64_t>& pageOffsets,
                                           uint64_t salt = 1);

// The complete records of a log (pointers into the log's bytes).
struct TParsedRecord {
  uint64_t End = 0;  // the log's offset right behind the record
  uint64_t NewLength = 0;
  uint32_t Flags = 0;
  uint64_t ZeroFrom = 0;  // NewLength where the record tells of no zero tail
  std::vector<uint64_t> Offsets;
  std::vector<const char*> Pages;
};
struct TParsedLog {
  uint64_t Salt = 0;
  uint64_t Anchor = 0;
  std::vector<TParsedRecord> Records;
  // The first record a replay applies (rule 4).
  size_t FirstToReplay() const {
    for (size_t i = Records.size(); i > 0; --i)
      if (Records[i - 1].Flags & RECORD_FILE_SYNCED) return i - 1;
    return 0;
  }
};

// Where the log holds the data of page index of a record of pages pages that starts at recordAt.
inline uint64_t PageInRecord(uint64_t recordAt, size_t pages, size_t index) {
  return recordAt + LOG_RECORD_HEADER_SIZE + pages * LOG_ENTRY_HEAD_SIZE +
         index * uint64_t{LOG_PAGE_SIZE};
}

// What a replay of records first .. count - 1 of log leaves of the log's pages: for each page's
// offset the record and the index in it of the page's last version, and how many of its bytes
// the replay keeps (zeros behind them: a zero tail that starts inside the page). lowestZero is
// lowered to the lowest zero tail: from there on the file's own bytes are not the replay's.
struct TReplayedPage {
  size_t Record;
  size_t Index;
  uint64_t Bytes;
};
JXDB_COMMON_API std::map<uint64_t, TReplayedPage> ReplayedPages(const TParsedLog& log, size_t first,
                                                                size_t count, uint64_t& lowestZero);

// Whether bytes hold at least one complete record (the rules above); fills log with the complete
// records when they do. Raises nothing.
JXDB_COMMON_API bool ParseLog(const char* bytes, size_t size, TParsedLog& log);

// The complete records from the log's offset at on, tail holding size bytes from there, in a
// log whose header is the LOG_HEADER_SIZE bytes at head, the first of them of sequence first (a
// reader that holds the records before): whether there is one; fills log with them. Their Ends
// are the log's offsets. Raises nothing.
JXDB_COMMON_API bool ParseLogTail(const char* head, const char* tail, size_t size, uint64_t at,
                                  uint64_t first, TParsedLog& log);

// What the first bytes of a log hold: no header of a log (rule 2: no record), a header this
// version reads (salt gets its Salt), or the header of a log that a newer version wrote.
enum ELogHeader { LOG_HEADER_NONE, LOG_HEADER_SOUND, LOG_HEADER_NEWER };
JXDB_COMMON_API ELogHeader InspectLogHeader(const char* bytes, size_t size, uint64_t& salt);

// --- The protocol ----------------------------------------------------------------------------
// The file operations a commit, a checkpoint and a replay are made of, on the database file and
// its log. Each returns 0 or the system's error code. A backend gives its files; the power-cut
// tests give a layer that records every write, length change and sync.
class JXDB_COMMON_API TCommitFiles {
 public:
  enum EFile { DATABASE = 0, LOG = 1 };
  // A piece of a gathered write.
  struct TPiece {
    const char* Data;
    uint64_t Size;
  };
  virtual ~TCommitFiles();
  virtual int Write(EFile file, const char* data, uint64_t size, uint64_t offset) = 0;
  // The pieces one after the other from offset. The default writes them one by one with Write;
  // a backend may gather them into fewer calls. None of it is durable before a Sync.
  virtual int WriteGathered(EFile file, const TPiece* pieces, size_t count, uint64_t offset);
  virtual int SetLength(EFile file, uint64_t length) = 0;
  virtual int Sync(EFile file) = 0;
  virtual int GetLength(EFile file, uint64_t& length) = 0;
  virtual int ReadAll(EFile file, std::vector<char>& bytes) = 0;
  // size bytes from offset into into, zeros past the file's end. The default reads the file
  // whole (ReadAll); a backend reads just those bytes.
  virtual int ReadAt(EFile file, char* into, size_t size, uint64_t offset);
  // Makes sure that the file can grow to length bytes, before a commit writes a byte: 0, or the
  // error when a limit or the disk has no room for it (a backend that cannot tell, and this
  // default, return 0; the write then fails instead). Changes no byte nor the length.
  virtual int Reserve(EFile file, uint64_t length);
  // Whether error means that the disk (or a limit on the file's size) has no room. Default: no.
  virtual bool IsNoRoom(int error) const;
  // The system's words for error. Default: its number.
  virtual std::string Describe(int error) const;
};

// A writer's position in its log. A writer starts with StartLog on a log of length 0 (the
// writable open replays and empties the log first) and keeps the state from commit to commit.
struct TLogState {
  uint64_t Salt = 0;
  uint64_t Sequence = 0;  // records written in this generation
  uint64_t End = 0;       // where the next record goes; 0 while the header is not yet written
  // The log's length: it grows ahead of the records, with zeros, so that most syncs of the log
  // need no change of its length (which costs the file system a journal commit).
  uint64_t Length = 0;
  // Whether a commit's record is complete while its pages did not all reach the file: the file
  // must not be synced as if it were whole (no checkpoint); the next open replays the log. A
  // later commit that reaches the file clears it; it must then hold every page written since
  // the last commit that did (a writer that keeps its changes after a failed commit does).
  bool FileBehind = false;
  // The file's length after the last record of this generation (what its replay leaves), and
  // where its zero tail starts (every byte from there up to LastLength is zero).
  uint64_t LastLength = 0;
  uint64_t ZeroFrom = 0;
  // The bytes of pages at or past ZeroFrom from which a commit writes them straight into the file.
  uint64_t DirectGrowth = LOG_DIRECT_GROWTH;
  // The generation's Anchor (rule 5): the file's first sector as the generation began; 0: none.
  uint64_t Anchor = 0;
};

// Starts a generation with salt in an empty log: nothing is written; the header goes out with
// the first record, under that record's sync. fileLength is the database file's length (no zero
// tail is known yet); anchor is AnchorOf its first sector (0: none); DirectGrowth is
// WriterDirectGrowth().
JXDB_COMMON_API void StartLog(TLogState& state, uint64_t salt, uint64_t fileLength,
                              uint64_t anchor = 0);

// AnchorOf the database file's first sector as it is now (zeros past its end). 0 or the error.
JXDB_COMMON_API int ReadAnchor(TCommitFiles& files, uint64_t& anchor);

// What a commit writes into the database file after its record: the pages given (of the view,
// ascending; the record's own and earlier ones that waited) and the length. Behind tells that the
// file then still lacks pages or the length of a record (they wait for a later commit: readers
// of older snapshots need the file's bytes as they are), so that the file is not synced as if it
// were whole (state.FileBehind).
struct TFileStep {
  std::vector<uint64_t> Pages;
  uint64_t Length = 0;
  bool Behind = false;
};

// Where a commit stopped.
enum ECommitStep {
  COMMIT_DONE,            // the log holds the commit (synced), the file holds it (not synced)
  COMMIT_FAILED_IN_LOG,   // the record could not be written or synced: the file is as the last
                          // commit left it (pages written straight into it are zeroed again)
  COMMIT_FAILED_IN_FILE,  // the record is complete and synced; the next replay completes it
};
struct TCommitOutcome {
  ECommitStep Step;
  int Error;
  bool FileSynced = false;  // the record is marked RECORD_FILE_SYNCED (pages went in first)
};

// The commit of the pages at pageOffsets (multiples of LOG_PAGE_SIZE, ascending, below
// newLength) of view, which holds at least every byte below newLength (and is readable up to
// the end of the last page). When the log holds a record of this generation, the file every
// record, and the pages at or past the last record's ZeroFrom take state.DirectGrowth bytes or
// more, those pages go into the file first and the file is synced (rule f; the record is
// marked). Then the record (of the other pages) is appended to the log straight from view (when
// a record of at most an eighth of the growth passes the log's length, the log grows ahead with
// zeros: by its length, LOG_MIN_GROWTH at least and LOG_MAX_GROWTH at most, beyond the record; a
// larger record pays for its growth among its own bytes) and the log synced; then the pages
// written into the file (adjacent pages in one write) and the file's length set, with no sync.
// Keeps state.
// With planFileStep, the file gets the pages and length it plans, asked once the record is
// durable (readers' snapshots are read then: a snapshot taken later finds the record), and told
// the pages the record holds (the others went straight into the file).
JXDB_COMMON_API TCommitOutcome
WriteCommit(TCommitFiles& files, TLogState& state, const char* view, uint64_t newLength,
            const std::vector<uint64_t>& pageOffsets,
            const std::function<TFileStep(const std::vector<uint64_t>&)>& planFileStep = {});

// The file step alone, of pages that waited after the commit that logged them (view holds the
// last commit, of length newLength): written, the length set, no sync; state.FileBehind then
// tells whether the file still lacks something (the step's Behind, or an error). 0 or the error.
JXDB_COMMON_API int WriteFileStep(TCommitFiles& files, TLogState& state, const char* view,
                                  uint64_t newLength, const TFileStep& step);

// A salt for a new generation of a log: random where the system gives randomness, mixed with
// the clock; a log is emptied before each writer starts one, so it need only differ from the
// last. Raises nothing.
JXDB_COMMON_API uint64_t NewSalt();

// The log's length at which a writer checkpoints: LOG_CHECKPOINT_SIZE, and far less in the test
// builds, so that their kill loops stop writers in and around checkpoints too.
JXDB_COMMON_API uint64_t WriterCheckpointSize();

// The bytes from which a writer's commit writes its pages in the zero tail straight into the
// file: LOG_DIRECT_GROWTH, and one page in the test builds, so that their kill loops meet such
// commits often.
JXDB_COMMON_API uint64_t WriterDirectGrowth();

// Whether the log has grown long enough for a checkpoint.
inline bool NeedsCheckpoint(const TLogState& state, uint64_t limit = LOG_CHECKPOINT_SIZE) {
  return state.End >= limit;
}

// The checkpoint: the file synced, then a new generation (the salt after the old one, anchored
// to the file's first sector now) started with its header written over the old one and synced; the
// next record goes right behind it. A log with no record yet is left alone. 0 or the error (the log
// then keeps its generation: the next open replays it). REQUIRES: !state.FileBehind.
JXDB_COMMON_API int Checkpoint(TCommitFiles& files, TLogState& state);

// The end of a writer's log, at its close: the file synced (when the log has records since the
// last checkpoint), then the log's length set to 0 and the log synced; the caller may then
// remove it. 0 or the error (the log then stays for the next open to replay). REQUIRES:
// !state.FileBehind.
JXDB_COMMON_API int EndLog(TCommitFiles& files, TLogState& state);

// What ReplayLog and LogChangesFile return (never a system error code) for a log whose header
// says that a newer version wrote it: its records cannot be read, and it is left as it is, for
// that version to complete; NEWER_LOG_TEXT says so.
constexpr int LOG_NEWER_VERSION = -1;
constexpr const char* NEWER_LOG_TEXT =
    "the log beside the file was written by a newer version of jxdb: open the file with that "
    "version to complete its commits";
// What they return for a stale log (rule 5): it was not written against the file's state, and is
// left as it is; STALE_LOG_TEXT says so.
constexpr int LOG_STALE = -2;
constexpr const char* STALE_LOG_TEXT =
    "the log beside the file belongs to another state of the file (an old copy put back?): it was "
    "left as it is; move it away to open the file as it is";

// Whether the file is in one of the states of the log's generation (rule 5): 0, LOG_STALE or the
// error.
JXDB_COMMON_API int CheckLogAnchor(TCommitFiles& files, const TParsedLog& log);

// Completes the complete records of the log (rule 4; the file synced), then empties the log
// (its length set to 0) and syncs it; a log that holds no complete record is emptied and synced
// alone. replayed tells whether a record was applied. 0 or the error (the log is then left as
// it was), LOG_NEWER_VERSION or LOG_STALE.
JXDB_COMMON_API int ReplayLog(TCommitFiles& files, bool& replayed);

// Whether replaying the log would change a byte or the length of the file (the log holds a
// commit that the file does not, as a writer killed in a commit or a power cut leaves it);
// records the file holds already change nothing. Reads both files whole. 0 or the error,
// LOG_NEWER_VERSION or LOG_STALE (changes is false then).
JXDB_COMMON_API int LogChangesFile(TCommitFiles& files, bool& changes);

}  // namespace jxdb::journal
