// The Windows counterparts of the environment helpers. Windows has no file-size limit and no
// tmpfs, so those two report that they are not active.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first
#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <set>
#include <string>

#include "Environment.h"

namespace jxdb::test {

TLocaleGuard::TLocaleGuard(const char* locale) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  m_Previous = previous ? previous : "C";
  m_Active = std::setlocale(LC_CTYPE, locale) != nullptr;
}

TLocaleGuard::~TLocaleGuard() { std::setlocale(LC_CTYPE, m_Previous.c_str()); }

TFileSizeLimit::TFileSizeLimit(unsigned long long) : m_Active(false) {}

TFileSizeLimit::~TFileSizeLimit() = default;

TTmpfsMount::TTmpfsMount(const std::string& path, unsigned long sizeBytes)
    : m_Path(path), m_Size(sizeBytes), m_Mounted(false) {}

TTmpfsMount::~TTmpfsMount() = default;

// Never mounted, so never remounted (the size is kept only to give the class one layout).
bool TTmpfsMount::SetReadOnly(bool) {
  (void)m_Size;
  return false;
}

TRamfsMount::TRamfsMount(const std::string& path) : m_Path(path), m_Mounted(false) {}

TRamfsMount::~TRamfsMount() = default;

TExt4Mount::TExt4Mount(const std::string& path, unsigned long) : m_Path(path), m_Mounted(false) {}

TExt4Mount::~TExt4Mount() = default;

bool TWriteLock::Lock(const std::string& path) {
  Unlock();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  m_Handle = reinterpret_cast<intptr_t>(file);
  return true;
}

void TWriteLock::Unlock() {
  if (m_Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_Handle));
  m_Handle = -1;
}

// Views start on allocation boundaries (64 KiB): the space behind a view is the next boundary.
TViewBlocker::TViewBlocker(const char* start, unsigned long long size)
    : m_Start(start), m_Behind(nullptr), m_Reserved(nullptr) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uintptr_t granule = system.dwAllocationGranularity;
  const uintptr_t end = reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(size);
  char* behind = reinterpret_cast<char*>((end + granule - 1) / granule * granule);
  void* taken = VirtualAlloc(behind, granule, MEM_RESERVE, PAGE_NOACCESS);
  MEMORY_BASIC_INFORMATION info;
  if (taken == behind) {
    m_Reserved = taken;
    m_Behind = behind;
  } else if (taken) {
    VirtualFree(taken, 0, MEM_RELEASE);
  } else if (VirtualQuery(behind, &info, sizeof info) == sizeof info && info.State != MEM_FREE) {
    m_Behind = behind;
  }
}

TViewBlocker::~TViewBlocker() {
  if (m_Reserved) VirtualFree(m_Reserved, 0, MEM_RELEASE);
}

namespace {
// The type of the object behind handle ("File", "Section", ...), or empty.
std::wstring ObjectType(HANDLE handle) {
  typedef NTSTATUS(NTAPI * TQueryObject)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*);
  static const TQueryObject query = reinterpret_cast<TQueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  alignas(8) char buffer[1024];  // the type's name follows the structure
  auto* type = reinterpret_cast<PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  if (!query || query(handle, ObjectTypeInformation, type, sizeof buffer, nullptr) < 0 ||
      !type->TypeName.Buffer)
    return std::wstring();
  return std::wstring(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t));
}

// The last two components of a path, lower case, with backslashes: the system reports mapped
// files by device path, which ends the same way.
std::wstring Tail(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  std::transform(path.begin(), path.end(), path.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  size_t last = path.find_last_of(L'\\');
  if (last == std::wstring::npos || last == 0) return path;
  size_t before = path.find_last_of(L'\\', last - 1);
  return before == std::wstring::npos ? path : path.substr(before);
}

std::wstring Widen(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0],
                              static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
}  // namespace

// Files among the process's handles (mapping objects are sections, not files). Handle values
// are multiples of 4 handed out from the lowest free one, so the search ends after a run of
// values that name nothing.
int CountOpenFiles() {
  int count = 0;
  int unused = 0;
  for (uintptr_t value = 4; unused < 1024; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags;
    if (!GetHandleInformation(handle, &flags)) {
      ++unused;
      continue;
    }
    unused = 0;
    if (GetFileType(handle) == FILE_TYPE_DISK && ObjectType(handle) == L"File") ++count;
  }
  return count;
}

// Views of the file: distinct allocations of mapped memory whose file name ends like path.
int CountMappingsOf(const std::string& path) {
  const std::wstring tail = Tail(Widen(path));
  std::set<void*> views;
  MEMORY_BASIC_INFORMATION info;
  for (char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State != MEM_COMMIT || info.Type != MEM_MAPPED) continue;
    wchar_t name[MAX_PATH * 2];
    DWORD n = GetMappedFileNameW(GetCurrentProcess(), info.BaseAddress, name, MAX_PATH * 2);
    if (n == 0) continue;
    if (Tail(std::wstring(name, n)) == tail) views.insert(info.AllocationBase);
  }
  return static_cast<int>(views.size());
}

bool CanOpenForWriting(const std::string& path) {
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void* StartThisTestProgram(const char* gtestFilter, const char* variable, const std::string& task) {
  SetEnvironmentVariableA(variable, task.c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string filter(gtestFilter);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=" +
                      std::wstring(filter.begin(), filter.end());
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = startup.hStdError = nul;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(self, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  SetEnvironmentVariableA(variable, nullptr);
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace jxdb::test
#endif
