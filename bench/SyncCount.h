// The syncs this process has asked of the system: fsync, fdatasync, msync with MS_SYNC,
// sync_file_range with SYNC_FILE_RANGE_WAIT_AFTER and each write to a file opened with O_DSYNC or
// O_SYNC, by any library in it (the benchmark's own definitions of those calls stand in front of
// the C library's, count, and pass each call on).
#pragma once
#include <cstdint>

namespace jxdb::bench {

uint64_t SyncsSoFar();

}  // namespace jxdb::bench
