// Test helpers that change the process's environment for one scope and put it back: the locale,
// the file-size limit, a small tmpfs; and probes of what the process holds open.
#pragma once
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <string>

namespace jxdb::test {

// Switches LC_CTYPE to locale for the scope; restores the previous one on destruction.
class TLocaleGuard {
 public:
  explicit TLocaleGuard(const char* locale);
  ~TLocaleGuard();
  TLocaleGuard(const TLocaleGuard&) = delete;
  TLocaleGuard& operator=(const TLocaleGuard&) = delete;
  // Whether the locale could be set (it may not be installed).
  bool IsActive() const { return m_Active; }

 private:
  std::string m_Previous;
  bool m_Active;
};

// Lowers the soft RLIMIT_FSIZE to bytes with SIGXFSZ ignored, so that writes beyond the limit
// fail with EFBIG instead of killing the process. Restores both on destruction.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(unsigned long long bytes);
  ~TFileSizeLimit();
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool IsActive() const { return m_Active; }

 private:
#ifndef _WIN32
  struct rlimit m_Previous;
  void (*m_PreviousHandler)(int);
#endif
  bool m_Active;
};

// A tmpfs of sizeBytes mounted on a new directory path (root only). Unmounted on destruction.
class TTmpfsMount {
 public:
  TTmpfsMount(const std::string& path, unsigned long sizeBytes);
  ~TTmpfsMount();
  TTmpfsMount(const TTmpfsMount&) = delete;
  TTmpfsMount& operator=(const TTmpfsMount&) = delete;
  bool IsMounted() const { return m_Mounted; }
  // Remounts read-only or writable again; false when the system refused.
  bool SetReadOnly(bool readOnly);
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
  unsigned long m_Size;
  bool m_Mounted;
};

// A ramfs mounted on a new directory path (root only): a file system without fallocate and
// without a size limit. Unmounted on destruction.
class TRamfsMount {
 public:
  explicit TRamfsMount(const std::string& path);
  ~TRamfsMount();
  TRamfsMount(const TRamfsMount&) = delete;
  TRamfsMount& operator=(const TRamfsMount&) = delete;
  bool IsMounted() const { return m_Mounted; }
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
  bool m_Mounted;
};

// An ext4 file system of sizeBytes in an image file path + ".img", made by mkfs.ext4 and mounted
// through a loop device on a new directory path (root, mkfs.ext4 and loop devices needed): a
// disk file system that keeps blocks on a disk, where a tmpfs keeps pages. Unmounted and the
// image removed on destruction.
class TExt4Mount {
 public:
  TExt4Mount(const std::string& path, unsigned long sizeBytes);
  ~TExt4Mount();
  TExt4Mount(const TExt4Mount&) = delete;
  TExt4Mount& operator=(const TExt4Mount&) = delete;
  bool IsMounted() const { return m_Mounted; }
  const std::string& Path() const { return m_Path; }

 private:
  std::string m_Path;
  bool m_Mounted;
};

// Holds a file open so that no one else can open it for writing: on Windows a handle that shares
// it for reading only. POSIX has no such lock, and Lock fails there. Unlocks on destruction.
class TWriteLock {
 public:
  TWriteLock() = default;
  ~TWriteLock() { Unlock(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;
  bool Lock(const std::string& path);
  void Unlock();

 private:
  intptr_t m_Handle = -1;
};

// Takes the address space right behind a view that starts at start and is size bytes long, so
// that a longer view cannot start there again; gives it back on destruction.
class TViewBlocker {
 public:
  TViewBlocker(const char* start, unsigned long long size);
  ~TViewBlocker();
  TViewBlocker(const TViewBlocker&) = delete;
  TViewBlocker& operator=(const TViewBlocker&) = delete;
  // Whether a view of size bytes can no longer start where the blocked one does: the space
  // behind it is taken (by this object or by a mapping that was there) and the view would
  // reach into it.
  bool ForcesMove(unsigned long long size) const {
    return m_Behind && static_cast<unsigned long long>(m_Behind - m_Start) < size;
  }

 private:
  const char* m_Start;
  const char* m_Behind;  // the first byte known to be taken; null when none is
  void* m_Reserved;      // our own reservation, or null
};

// Descriptors the process holds open.
int CountOpenFiles();
// Mappings of the process (lines of /proc/self/maps) that map the file at path.
int CountMappingsOf(const std::string& path);
// Whether the file at path can be opened for writing right now.
bool CanOpenForWriting(const std::string& path);

#ifdef _WIN32
// Starts this test program again, running only the tests of gtestFilter, with the environment
// variable set to task for the child alone and the child's output sent to NUL; the child
// inherits the handles marked inheritable. Its process handle (a HANDLE, to be closed), or null.
void* StartThisTestProgram(const char* gtestFilter, const char* variable, const std::string& task);
#endif

}  // namespace jxdb::test
