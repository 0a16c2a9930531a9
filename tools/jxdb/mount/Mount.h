// jxdb mount and jxdb umount: a database file as a file system, through FUSE (libfuse3's
// high-level interface over TMountedTree). Built where libfuse3 is found (JXDB_HAVE_FUSE).
#pragma once
#include <string>

namespace jxdb::tool {

struct TMountOptions {
  std::string File;
  std::string Directory;
  bool Write = false;       // writable, through the journaled mode; else read-only
  bool Create = false;      // with Write: a missing FILE is made
  bool Check = false;       // read-only: check the whole file first, as writable mounts do
  bool Foreground = false;  // stay in the foreground until unmounted; else detach once mounted
};
// Mounts and serves until unmounted (or, foreground, until SIGINT or SIGTERM). Returns the exit
// code: EXIT_ERROR when it could not mount (the reason printed first).
int RunMount(const TMountOptions& options);

struct TUmountOptions {
  std::string Directory;
};
// Unmounts a jxdb mount and waits until a writable mount's process has closed the file.
int RunUmount(const TUmountOptions& options);

}  // namespace jxdb::tool
