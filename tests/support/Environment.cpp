/*
 * Puts the test process into conditions that storage code rarely meets, such as another locale, a
 * file size limit, a small or read-only file system or a blocked address range, and counts the
 * process's open files and mappings through /proc. Each condition is set up by a constructor and
 * undone by the destructor. A setup that is refused, for example for want of root, raises nothing
 * and leaves its member flag or pointer unset. Locale, signal handler and limit belong to the
 * whole process, so overlapping guards must end in reverse order of their creation.
 */
#include "Environment.h"

#ifndef _WIN32  // Win32Environment.cpp holds the Windows counterparts
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace jxdb::test {

TLocaleGuard::TLocaleGuard(const char* locale) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that previous points to.
  m_Previous = previous ? previous : "C";
  m_Active = std::setlocale(LC_CTYPE, locale) != nullptr;
}

TLocaleGuard::~TLocaleGuard() { std::setlocale(LC_CTYPE, m_Previous.c_str()); }

TFileSizeLimit::TFileSizeLimit(unsigned long long bytes) : m_Previous{}, m_Active(false) {
  // With the signal ignored, a write beyond the limit fails with EFBIG instead of killing the
  // process.
  m_PreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
  if (getrlimit(RLIMIT_FSIZE, &m_Previous) != 0) return;
  struct rlimit lowered = m_Previous;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise it again
  // at the end.
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  m_Active = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

TFileSizeLimit::~TFileSizeLimit() {
  // The limit goes back before the handler, so no write in between can meet the lowered limit with
  // the signal active.
  if (m_Active) setrlimit(RLIMIT_FSIZE, &m_Previous);
  std::signal(SIGXFSZ, m_PreviousHandler);
}

namespace {
// Moves the process into a mount namespace of its own, once, so that a test that dies midway
// leaves no mount behind on the machine. Falls back to the shared namespace when refused.
void EnterPrivateMountNamespace() {
  // The private remount matters as much as unshare: with shared propagation, later mounts would
  // still reach the parent namespace.
  static const bool entered =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  (void)entered;
}
}  // namespace

TTmpfsMount::TTmpfsMount(const std::string& path, unsigned long sizeBytes)
    : m_Path(path), m_Size(sizeBytes), m_Mounted(false) {
  // mkdir also fails when the path exists, so a mount never hides a directory that was already
  // there.
  if (geteuid() != 0 || mkdir(path.c_str(), 0755) != 0) return;
  EnterPrivateMountNamespace();
  std::string options = "size=" + std::to_string(sizeBytes);
  m_Mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TTmpfsMount::~TTmpfsMount() {
  // MNT_DETACH works even while files on the mount are still open, where a plain unmount fails
  // with EBUSY.
  if (m_Mounted) umount2(m_Path.c_str(), MNT_DETACH);
}

bool TTmpfsMount::SetReadOnly(bool readOnly) {
  if (!m_Mounted) return false;
  std::string options = "size=" + std::to_string(m_Size);
  unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  return mount("tmpfs", m_Path.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

TRamfsMount::TRamfsMount(const std::string& path) : m_Path(path), m_Mounted(false) {
  if (geteuid() != 0 || mkdir(path.c_str(), 0755) != 0) return;
  EnterPrivateMountNamespace();
  m_Mounted = mount("ramfs", path.c_str(), "ramfs", 0, nullptr) == 0;
}

TRamfsMount::~TRamfsMount() {
  if (m_Mounted) umount2(m_Path.c_str(), MNT_DETACH);
}

TExt4Mount::TExt4Mount(const std::string& path, unsigned long sizeBytes)
    : m_Path(path), m_Mounted(false) {
  if (geteuid() != 0 || mkdir(path.c_str(), 0755) != 0) return;
  const std::string image = path + ".img";
  // Empties an image left from before; failure usually means there is none, and then it is
  // created.
  if (truncate(image.c_str(), 0) != 0) {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    close(fd);
  }
  if (truncate(image.c_str(), static_cast<off_t>(sizeBytes)) != 0) return;
  EnterPrivateMountNamespace();
  // The mount(8) of the loop device runs in this process's mount namespace, which it inherits.
  const std::string make = "mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
  const std::string mountIt = "mount -o loop '" + image + "' '" + path + "' >/dev/null 2>&1";
  m_Mounted = std::system(make.c_str()) == 0 && std::system(mountIt.c_str()) == 0;
}

TExt4Mount::~TExt4Mount() {
  // The loop device goes with the last use of the mount (mount -o loop sets it to clear itself).
  if (m_Mounted) umount2(m_Path.c_str(), MNT_DETACH);
  unlink((m_Path + ".img").c_str());
}

bool TWriteLock::Lock(const std::string&) { return false; }

void TWriteLock::Unlock() { m_Handle = -1; }  // nothing is ever held here

TViewBlocker::TViewBlocker(const char* start, unsigned long long size)
    : m_Start(start), m_Behind(nullptr), m_Reserved(nullptr) {
  const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  // Rounds the end of the view up to a page boundary: with 4096-byte pages, size 5000 gives 8192,
  // and 8192 stays 8192.
  char* behind = const_cast<char*>(start) + (size + page - 1) / page * page;
  void* taken = mmap(behind, static_cast<size_t>(page), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (taken == behind) {
    m_Reserved = taken;
    m_Behind = behind;
  } else if (taken != MAP_FAILED) {
    munmap(taken, static_cast<size_t>(page));  // a kernel without the flag put it elsewhere
  } else if (errno == EEXIST) {
    // Something else already occupies the page, which blocks growth just as well; m_Reserved stays
    // null so the destructor leaves that mapping alone.
    m_Behind = behind;
  }
}

TViewBlocker::~TViewBlocker() {
  if (m_Reserved) munmap(m_Reserved, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

int CountOpenFiles() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    --count;  // the descriptor of the listing itself
  }
  return count;
}

int CountMappingsOf(const std::string& path) {
  // The kernel lists resolved paths, so symbolic links must be followed before comparing.
  char* resolved = realpath(path.c_str(), nullptr);
  std::string name = resolved ? resolved : path;
  std::free(resolved);
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find(name);
    // The name must end the line or precede a space, as in "(deleted)"; thus "/t/a" does not count
    // "/t/a.log".
    if (at != std::string::npos && at + name.size() <= line.size() &&
        (at + name.size() == line.size() || line[at + name.size()] == ' '))
      ++count;
  }
  return count;
}

bool CanOpenForWriting(const std::string& path) {
  // Without O_CREAT, probing a missing file returns false and creates nothing.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace jxdb::test
#endif
