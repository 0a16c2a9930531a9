// Test helpers that change the process's environment for one scope and put it back: the locale,
// the file-size limit, a small tmpfs; and probes of what the process holds open.
#pragma once
#include <sys/resource.h>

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
  struct rlimit m_Previous;
  void (*m_PreviousHandler)(int);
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

// Descriptors the process holds open.
int CountOpenFiles();
// Mappings of the process (lines of /proc/self/maps) that map the file at path.
int CountMappingsOf(const std::string& path);
// Whether the file at path can be opened for writing right now.
bool CanOpenForWriting(const std::string& path);

}  // namespace jxdb::test
