// The Win32 backend of TStorage: a file handle, a mapping object and a view of the whole file.
// Names go to the system wide (CreateFileW), so a file name need not be expressible in the ANSI
// code page.
//
// The journaled view is one range of address space made of two parts:
//   [0, FilePart)      FILE_MAP_COPY views, one per MiB, of a PAGE_WRITECOPY mapping of the
//                      file, FilePart being the committed length rounded down to the allocation
//                      granularity (64 KiB): a written page becomes a private copy, the file
//                      never sees it;
//   [FilePart, ...)    private memory right behind it, reserved with room to spare: the file's
//                      last bytes below the committed length (copied in), then the growth since
//                      the last commit. A copy-on-write mapping cannot be longer than its file,
//                      and a view can only start at the granularity, hence the split.
// Grow therefore never touches the file: it commits more of the reserved private memory, and the
// file gets its new length in the commit (a full disk fails there). When the reservation is too
// small the view moves: the pages written since the last commit are saved, the view is placed
// anew (where it was when the address space behind is free) and the saved pages are put back, so
// nothing is committed implicitly. After a commit the views that hold private copies are mapped
// again at the same addresses (so the copies are dropped), the file's new bytes become views of
// the file, and the private memory behind them starts again from the file's last bytes. A
// commit that cuts the file (Windows cuts no mapped file), and a rollback, give the whole view
// up and place it again, where it was when they can.
// The pages to commit: in the file part those the system reports as private copies (a page in
// the working set that is not shared; one trimmed from it whose protection turned read-write),
// or those declared where the system cannot tell; in the private part those whose bytes differ
// from the file's (or from zero, past the committed length).
// Pages that readers' snapshots keep out of the file (KeepPrivate) are saved before a commit
// drops copies or gives the view up, and stored back afterwards. The view's last page is always
// private memory filled from the file only up to the committed length, so the bytes behind the
// length read zero even where the file still holds old ones (a cut that waits for readers).
// A reader's snapshot (MapCopy) is laid out the same way, and its claims are shared locks of one
// byte each (common/Snapshot.h), probed with an exclusive lock that is given up at once.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h: the working-set structures only (the call is looked up at run time).
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "jxdb/common/ChangedPages.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Journal.h"
#include "jxdb/common/Storage.h"

namespace jxdb {
namespace {

// A system call that failed and the error it left.
struct TFailure {
  const char* Call = nullptr;
  DWORD Error = 0;
  explicit operator bool() const { return Call != nullptr; }
};

TFailure LastError(const char* call) { return TFailure{call, GetLastError()}; }

std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text ? text : "", n);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "system error";
  return message + " (error " + std::to_string(error) + ")";
}

[[noreturn]] void Raise(const TFailure& failure) {
  ThrowMessage(MSG_FILE_ERROR, std::string(failure.Call) + ": " + SystemMessage(failure.Error));
}

uint64_t CurrentSize(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) Raise(LastError("GetFileSizeEx"));
  return static_cast<uint64_t>(size.QuadPart);
}

TFailure SetEnd(HANDLE file, uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return LastError("SetFilePointerEx");
  if (!SetEndOfFile(file)) return LastError("SetEndOfFile");
  return {};
}

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// Sets the length of the file. Growth reserves the clusters first, so that a full disk fails
// here and not on a later write through the view (file systems that cannot reserve apart from
// the length allocate on SetEndOfFile). On failure the file is cut back to its old length.
TFailure SetLength(HANDLE file, uint64_t old, uint64_t length) {
  if (length == old) return {};
  if (length > old) {
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
      TFailure failure = LastError("SetFileInformationByHandle");
      if (IsDiskFull(failure.Error)) {
        SetEnd(file, old);  // frees what was reserved; the first error is the one to report
        return failure;
      }
    }
  }
  TFailure failure = SetEnd(file, length);
  if (failure) SetEnd(file, old);  // the first error is the one to report
  return failure;
}

// Byte-range locks of one byte at offset (WRITER_LOCK_OFFSET or COMMIT_LOCK_OFFSET, at or above
// 4 GiB, where no byte of a database lies: these locks are mandatory for the bytes they cover).
OVERLAPPED LockPlace(uint64_t offset) {
  OVERLAPPED place = {};
  place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return place;
}

// 0 when the lock was taken, else the error (ERROR_LOCK_VIOLATION: another holder has it).
DWORD LockByte(HANDLE file, uint64_t offset, bool exclusive, bool wait) {
  OVERLAPPED place = LockPlace(offset);
  const DWORD flags =
      (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(file, flags, 0, 1, 0, &place) ? 0 : GetLastError();
}

void UnlockByte(HANDLE file, uint64_t offset) {
  OVERLAPPED place = LockPlace(offset);
  UnlockFileEx(file, 0, 1, 0, &place);
}

// Whether the file system keeps no locks: the file is then used unlocked.
bool LocksUnsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// --- Helpers of the journaled mode ----------------------------------------------------------
constexpr uint64_t PAGE = journal::LOG_PAGE_SIZE;

uint64_t RoundUpToPage(uint64_t size) { return (size + PAGE - 1) & ~(PAGE - 1); }
uint64_t RoundUp(uint64_t size, uint64_t unit) { return (size + unit - 1) / unit * unit; }

// Where a read or a write of a handle opened without FILE_FLAG_OVERLAPPED starts; the call
// still completes before it returns.
OVERLAPPED IoPlace(uint64_t offset) {
  OVERLAPPED place = {};
  place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return place;
}

// Writes all of data at offset; 0 or the error.
DWORD WriteAt(HANDLE file, const char* data, uint64_t size, uint64_t offset) {
  while (size > 0) {
    OVERLAPPED place = IoPlace(offset);
    const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(size, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file, data, piece, &done, &place)) return GetLastError();
    if (done == 0) return ERROR_DISK_FULL;
    data += done;
    size -= done;
    offset += done;
  }
  return 0;
}

// Reads size bytes at offset; 0 or the error (ERROR_HANDLE_EOF when the file is shorter).
DWORD ReadAt(HANDLE file, char* data, uint64_t size, uint64_t offset) {
  while (size > 0) {
    OVERLAPPED place = IoPlace(offset);
    const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(size, 1u << 30));
    DWORD done = 0;
    if (!ReadFile(file, data, piece, &done, &place)) return GetLastError();
    if (done == 0) return ERROR_HANDLE_EOF;
    data += done;
    size -= done;
    offset += done;
  }
  return 0;
}

// The whole contents of the file; 0 or the error.
DWORD ReadWhole(HANDLE file, std::vector<char>& bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return GetLastError();
  if (static_cast<uint64_t>(size.QuadPart) > SIZE_MAX / 2) return ERROR_NOT_ENOUGH_MEMORY;
  bytes.assign(static_cast<size_t>(size.QuadPart), 0);
  return ReadAt(file, bytes.data(), bytes.size(), 0);
}

// The database file and its log, as the journal (common/Journal.h) uses them; the log's handle
// is this object's. The database's length is set by the storage, which must give its view up
// to cut the file.
class TWin32CommitFiles final : public journal::TCommitFiles {
 public:
  TWin32CommitFiles(HANDLE database, HANDLE log, std::function<DWORD(uint64_t)> setDatabaseLength)
      : m_Files{database, log}, m_SetDatabaseLength(std::move(setDatabaseLength)) {}
  ~TWin32CommitFiles() override { CloseHandle(m_Files[LOG]); }
  TWin32CommitFiles(const TWin32CommitFiles&) = delete;
  TWin32CommitFiles& operator=(const TWin32CommitFiles&) = delete;
  int Write(EFile file, const char* data, uint64_t size, uint64_t offset) override {
    return static_cast<int>(WriteAt(m_Files[file], data, size, offset));
  }
  int SetLength(EFile file, uint64_t length) override {
    if (file == DATABASE) return static_cast<int>(m_SetDatabaseLength(length));
    const TFailure failure = SetEnd(m_Files[file], length);
    return failure ? static_cast<int>(failure.Error) : 0;
  }
  int Sync(EFile file) override {
    return FlushFileBuffers(m_Files[file]) ? 0 : static_cast<int>(GetLastError());
  }
  int GetLength(EFile file, uint64_t& length) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_Files[file], &size)) return static_cast<int>(GetLastError());
    length = static_cast<uint64_t>(size.QuadPart);
    return 0;
  }
  int ReadAll(EFile file, std::vector<char>& bytes) override {
    return static_cast<int>(ReadWhole(m_Files[file], bytes));
  }
  int ReadAt(EFile file, char* into, size_t size, uint64_t offset) override {
    std::memset(into, 0, size);
    uint64_t length = 0;
    if (int error = GetLength(file, length)) return error;
    if (offset >= length) return 0;
    const uint64_t bytes = std::min<uint64_t>(size, length - offset);
    return static_cast<int>(::jxdb::ReadAt(m_Files[file], into, bytes, offset));  // zeros past it
  }
  // The clusters of the growth reserved (the length kept), so that a full disk fails here.
  int Reserve(EFile file, uint64_t length) override {
    uint64_t now = 0;
    if (GetLength(file, now) != 0 || length <= now) return 0;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(m_Files[file], FileAllocationInfo, &allocation,
                                    sizeof allocation) &&
        IsDiskFull(GetLastError()))
      return static_cast<int>(GetLastError());
    return 0;
  }
  bool IsNoRoom(int error) const override { return IsDiskFull(static_cast<DWORD>(error)); }
  std::string Describe(int error) const override {
    return SystemMessage(static_cast<DWORD>(error));
  }

 private:
  HANDLE m_Files[2];
  std::function<DWORD(uint64_t)> m_SetDatabaseLength;
};

// QueryWorkingSetEx, looked up in KERNEL32 (as K32QueryWorkingSetEx) so that the library imports
// nothing else; null where the system lacks it.
typedef BOOL(WINAPI* TQueryWorkingSetEx)(HANDLE, PVOID, DWORD);

TQueryWorkingSetEx FindQueryWorkingSetEx() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  // Through a function type without arguments, which any function pointer converts to.
  return reinterpret_cast<TQueryWorkingSetEx>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "K32QueryWorkingSetEx")));
}

// Whether the system tells a written page of a copy-on-write view from a page only read: one
// page of a mapping of its own is read, then written, and must be reported shared, then not.
bool TellsWrittenPages(TQueryWorkingSetEx query) {
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, PAGE, nullptr);
  if (!mapping) return false;
  volatile char* page = static_cast<volatile char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  bool tells = false;
  if (page) {
    PSAPI_WORKING_SET_EX_INFORMATION info = {};
    info.VirtualAddress = const_cast<char*>(page);
    const char read = page[0];
    const bool readShared = query(GetCurrentProcess(), &info, sizeof info) &&
                            info.VirtualAttributes.Valid && info.VirtualAttributes.Shared;
    page[0] = static_cast<char>(read + 1);
    tells = readShared && query(GetCurrentProcess(), &info, sizeof info) &&
            info.VirtualAttributes.Valid && !info.VirtualAttributes.Shared;
    UnmapViewOfFile(const_cast<char*>(page));
  }
  CloseHandle(mapping);
  return tells;
}

class TWin32Storage final : public TStorage {
 public:
  ~TWin32Storage() override { Close(); }

  bool Exists(const TFileName& name) const override {
    return GetFileAttributesW(name.GetWide().c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  bool Remove(const TFileName& name) override { return DeleteFileW(name.GetWide().c_str()) != 0; }

  // Others may read and write the file while it is open, as with the usual sharing bit of the
  // mode words, which every caller gives.
  bool Open(const TFileName& name, bool write, bool create, std::string& reason) override {
    HANDLE file =
        CreateFileW(name.GetWide().c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      reason = SystemMessage(GetLastError());
      return false;
    }
    m_File = file;
    m_Write = write;
    return true;
  }
  void Close() override {
    Unmap();
    m_Journaled = m_FindPages = false;
    m_TailOriginal.clear();
    m_KeepPages.clear();
    m_Committed = 0;
    if (m_File != INVALID_HANDLE_VALUE) {
      if (m_ReadLocks > 0) UnlockByte(m_File, COMMIT_LOCK_OFFSET);
      if (m_WriterLocked) UnlockByte(m_File, WRITER_LOCK_OFFSET);
      for (uint64_t claim : m_Claims) UnlockByte(m_File, claim);
      CloseHandle(m_File);
    }
    m_Claims.clear();
    m_ReadLocks = 0;
    m_WriterLocked = false;
    m_File = INVALID_HANDLE_VALUE;
    m_Write = false;
  }
  bool IsOpen() const override { return m_File != INVALID_HANDLE_VALUE; }
  bool IsWritable() const override { return m_Write; }
  uint64_t GetFileSize() const override { return CurrentSize(m_File); }

  void Map(uint64_t size) override {
    if (m_Journaled) return MapJournaled(size);
    const uint64_t old = CurrentSize(m_File);
    if (size != 0) {
      if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
      if (TFailure failure = SetLength(m_File, old, size)) Raise(failure);
    } else {
      size = old;
    }
    if (size == 0) return;  // an empty file has no mapping object
    if (TFailure failure = MapWhole(size)) {
      if (size != old) SetLength(m_File, size, old);  // the first error is the one to report
      Raise(failure);
    }
  }
  void Unmap() override {
    if (m_Journaled || m_Copy) {
      ReleaseView();
      m_Copy = false;
      return;
    }
    if (m_Start) UnmapViewOfFile(m_Start);
    if (m_Mapping) CloseHandle(m_Mapping);
    m_Start = nullptr;
    m_Mapping = nullptr;
    m_Size = 0;
  }
  char* GetStart() const override { return m_Start; }
  uint64_t GetSize() const override { return m_Start ? m_Size : 0; }

  void Grow(uint64_t newSize) override {
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (m_Journaled) return GrowJournaled(newSize);
    const uint64_t old = CurrentSize(m_File);
    // The length of a file cannot change while a view or a mapping object of it exists.
    Unmap();
    TFailure failure = SetLength(m_File, old, newSize);
    if (!failure) {
      failure = MapWhole(newSize);
      if (!failure) return;
      SetLength(m_File, newSize, old);  // the first error is the one to report
    }
    // Map the old length again so that the caller keeps its view, perhaps at another start;
    // failing that, there is no view.
    if (old != 0 && MapWhole(old)) Unmap();
    Raise(failure);
  }

  void Shrink(uint64_t newSize) override {
    CheckShrink(newSize);
    if (m_Journaled) {
      m_Size = newSize;  // the next commit cuts the file; a rollback gives the length back
      return;
    }
    const uint64_t old = m_Size;
    // The length of a file cannot change while a view or a mapping object of it exists.
    Unmap();
    if (TFailure failure = SetEnd(m_File, newSize)) {
      if (MapWhole(old)) Unmap();  // the old length again, or no view at all
      Raise(failure);
    }
    // The file is cut now: when it cannot be mapped at its new length, no view is left.
    if (TFailure failure = MapWhole(newSize)) Raise(failure);
  }

  bool TryLockWriter() override {
    const DWORD error = LockByte(m_File, WRITER_LOCK_OFFSET, true, false);
    m_WriterLocked = error == 0;
    if (error == 0 || LocksUnsupported(error)) return true;
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    Raise(TFailure{"LockFileEx", error});
  }
  bool IsWriterElsewhere() const override {
    if (m_WriterLocked) return false;
    // A shared lock is refused while another handle holds the exclusive one.
    if (LockByte(m_File, WRITER_LOCK_OFFSET, false, false) != 0) return true;
    UnlockByte(m_File, WRITER_LOCK_OFFSET);
    return false;
  }
  void LockForReading() override {
    if (m_ReadLocks++ > 0) return;
    const DWORD error = LockByte(m_File, COMMIT_LOCK_OFFSET, false, true);
    if (error == 0) return;
    m_ReadLocks = 0;
    if (!LocksUnsupported(error)) Raise(TFailure{"LockFileEx", error});
  }
  void UnlockForReading() override {
    if (m_ReadLocks > 0 && --m_ReadLocks == 0) UnlockByte(m_File, COMMIT_LOCK_OFFSET);
  }

  void Flush() override {
    if (m_Journaled || m_Copy) return;  // the journal commits a private view; a copy has nothing
    if (m_Start && !FlushViewOfFile(m_Start, static_cast<SIZE_T>(m_Size)))
      Raise(LastError("FlushViewOfFile"));
    // A handle opened for reading only cannot be flushed, and has nothing to write either.
    if (!FlushFileBuffers(m_File) && GetLastError() != ERROR_ACCESS_DENIED)
      Raise(LastError("FlushFileBuffers"));
  }

  void LockForCommit() override {
    m_CommitLocked = LockByte(m_File, COMMIT_LOCK_OFFSET, true, true) == 0;
  }
  void UnlockForCommit() override {
    if (m_CommitLocked) UnlockByte(m_File, COMMIT_LOCK_OFFSET);
    m_CommitLocked = false;
  }

  // --- Snapshots ----------------------------------------------------------------------------
  // The copy is laid out as the journaled view is: copy-on-write views of the file (of a
  // PAGE_WRITECOPY mapping, which a handle opened for reading may create) over whole
  // granules, and private memory behind them. Where the copy ends in the file's last page and
  // needs no zeros over the file's bytes, views of the file make up all of it. Otherwise the
  // file's bytes of the last partial granule below fileBytes are read into the private memory
  // when the copy is mapped (a view ends in the file's last page and private memory starts only
  // at a granule): a snapshot's claims keep those bytes as they are in the file meanwhile.
  bool MapCopy(uint64_t length, uint64_t fileBytes) override {
    Unmap();
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    if (system.dwPageSize != PAGE || system.dwAllocationGranularity % PAGE != 0) return false;
    m_Granule = system.dwAllocationGranularity;
    if (length == 0) return true;
    const uint64_t fileLength = CurrentSize(m_File);
    fileBytes = std::min({fileBytes, fileLength, length});
    const bool allFile = fileBytes == std::min(fileLength, length) &&
                         RoundUpToPage(length) <= RoundUpToPage(fileLength);
    const uint64_t filePart = allFile ? fileBytes : fileBytes / m_Granule * m_Granule;
    const uint64_t tailBytes = allFile ? 0 : RoundUpToPage(length) - filePart;
    HANDLE mapping = nullptr;
    if (filePart != 0) {
      mapping = CreateFileMappingW(m_File, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
      if (!mapping) Raise(LastError("CreateFileMappingW"));
    }
    char* start = nullptr;
    std::vector<char*> views;
    TFailure failure = Reserve(mapping, nullptr, filePart, tailBytes, start, views);
    if (mapping) CloseHandle(mapping);  // the views keep the mapping object alive
    if (failure) Raise(failure);
    m_Start = start;
    m_Size = length;
    m_Views = std::move(views);
    m_FilePart = filePart;
    m_TailReserved = tailBytes;
    m_Copy = true;
    if (tailBytes != 0 && !VirtualAlloc(m_Start + filePart, static_cast<SIZE_T>(tailBytes),
                                        MEM_COMMIT, PAGE_READWRITE))
      failure = LastError("VirtualAlloc");
    m_TailCommitted = failure ? 0 : tailBytes;
    if (!failure && fileBytes > filePart) {
      if (DWORD error = ReadAt(m_File, m_Start + filePart, fileBytes - filePart, filePart))
        failure = TFailure{"ReadFile", error};
    }
    if (failure) {
      Unmap();
      Raise(failure);
    }
    return true;
  }
  void SealCopy() override {
    if (!m_Copy || !m_Start) return;
    DWORD old = 0;
    const uint64_t chunk = ChunkSize();
    for (size_t c = 0; c < m_Views.size(); ++c) {
      const uint64_t bytes = RoundUpToPage(std::min(chunk, m_FilePart - c * chunk));
      if (!VirtualProtect(m_Views[c], static_cast<SIZE_T>(bytes), PAGE_READONLY, &old))
        Raise(LastError("VirtualProtect"));
    }
    if (m_TailCommitted != 0 &&
        !VirtualProtect(m_Start + m_FilePart, static_cast<SIZE_T>(m_TailCommitted), PAGE_READONLY,
                        &old))
      Raise(LastError("VirtualProtect"));
  }
  // A claim that finds its byte locked waits: no one locks a claim byte exclusively but a
  // writer's IsClaimed, and that for an instant only. Failing at once instead would let a
  // reader's snapshot fail whenever it met a commit's look at the claims.
  bool Claim(uint64_t offset) override {
    DWORD error = LockByte(m_File, offset, false, false);
    if (error == ERROR_LOCK_VIOLATION) error = LockByte(m_File, offset, false, true);
    if (error != 0) return false;  // no locks on this file system, or none at such offsets
    m_Claims.push_back(offset);
    return true;
  }
  void Unclaim(uint64_t offset) override {
    const auto held = std::find(m_Claims.begin(), m_Claims.end(), offset);
    if (held == m_Claims.end()) return;
    m_Claims.erase(held);
    UnlockByte(m_File, offset);
  }
  // This storage's own claims would refuse the probe too: only the ranges between them are
  // probed (a byte that another holder claims as well goes unseen, as on POSIX).
  bool IsClaimed(uint64_t offset, uint64_t length) const override {
    const uint64_t end = offset + length;
    std::vector<uint64_t> own;
    for (uint64_t claim : m_Claims)
      if (claim >= offset && claim < end) own.push_back(claim);
    std::sort(own.begin(), own.end());
    uint64_t from = offset;
    for (uint64_t claim : own) {
      if (claim > from && IsLockedElsewhere(from, claim - from)) return true;
      from = std::max(from, claim + 1);
    }
    return from < end && IsLockedElsewhere(from, end - from);
  }
  void KeepPrivate(const std::vector<uint64_t>& pages) override { m_KeepPages = pages; }

  // --- The log and the private view -------------------------------------------------------
  std::unique_ptr<journal::TCommitFiles> OpenLog(const TFileName& log, bool write, bool create,
                                                 std::string& reason) override {
    HANDLE handle =
        CreateFileW(log.GetWide().c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      reason = SystemMessage(GetLastError());
      return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {  // a device or a pipe is no log
      CloseHandle(handle);
      reason = "not a regular file";
      return nullptr;
    }
    return std::make_unique<TWin32CommitFiles>(
        m_File, handle, [this](uint64_t length) { return SetLengthUnderView(length); });
  }

  // The system has no watch on stores here: the watched way is the mapped one.
  bool MakeViewPrivate(EWrittenPages way) override {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    if (system.dwPageSize != PAGE || system.dwAllocationGranularity % PAGE != 0) return false;
    m_Granule = system.dwAllocationGranularity;
    m_QueryWorkingSet = way != WRITTEN_PAGES_COMPARED ? FindQueryWorkingSetEx() : nullptr;
    m_FindPages = m_QueryWorkingSet && TellsWrittenPages(m_QueryWorkingSet);
    m_Journaled = true;
    return true;
  }
  void FindWrittenPages(std::vector<uint64_t>& pages) override { pages = WrittenPages(); }

  // A file that grows keeps its views: the commit reads the view, whose pages are private
  // copies or lie in private memory. A file may be cut only while no view of it exists: the
  // written pages are kept while the view is given up, and committed from a sparse image of the
  // new length that holds only them.
  const char* BeginCommit(const std::vector<uint64_t>& pages) override {
    m_CommitHint = m_Start;
    m_CommitLength = m_Size;
    if (m_Size >= m_Committed) return m_Start;
    // The pages the file lacks go with them: the commit may keep them (KeepPrivate).
    m_CommitSaved = SavePages(Union(pages, KeptInView()));
    ReleaseView();
    char* image = static_cast<char*>(VirtualAlloc(
        nullptr, static_cast<SIZE_T>(RoundUpToPage(m_CommitLength)), MEM_RESERVE, PAGE_NOACCESS));
    bool placed = image != nullptr;
    for (size_t i = 0; placed && i < m_CommitSaved.Offsets.size(); ++i) {
      const uint64_t offset = m_CommitSaved.Offsets[i];
      placed = VirtualAlloc(image + offset, static_cast<SIZE_T>(PAGE), MEM_COMMIT,
                            PAGE_READWRITE) != nullptr;
      if (placed) std::memcpy(image + offset, m_CommitSaved.Page(i), static_cast<size_t>(PAGE));
    }
    if (!placed) {
      if (image) VirtualFree(image, 0, MEM_RELEASE);
      PlaceView(m_CommitLength, &m_CommitSaved, m_CommitHint);  // without a view when it fails
      m_CommitSaved = TSavedPages();
      Raise(TFailure{"VirtualAlloc (the commit's image)", ERROR_NOT_ENOUGH_MEMORY});
    }
    m_CommitImage = image;
    return image;
  }
  void EndCommit(const std::vector<uint64_t>& pages, journal::ECommitStep step) override {
    if (!m_CommitImage) {
      if (step != journal::COMMIT_DONE) return;
      m_Committed = m_CommitLength;
      // The pages the file lacks keep their bytes through the copies dropped or the view placed
      // anew; every other byte is the file's.
      const TSavedPages kept = SavePages(KeptInView());
      if (DropPrivateCopies(pages)) {
        ReleaseView();
        if (TFailure failure = PlaceView(m_Committed, &kept, m_CommitHint)) Raise(failure);
        return;
      }
      PutBack(kept);
      return;
    }
    VirtualFree(m_CommitImage, 0, MEM_RELEASE);
    m_CommitImage = nullptr;
    const TSavedPages saved = std::move(m_CommitSaved);
    m_CommitSaved = TSavedPages();
    if (step == journal::COMMIT_DONE) {
      m_Committed = m_CommitLength;
      const TSavedPages kept = Select(saved, m_KeepPages);
      if (TFailure failure = PlaceView(m_CommitLength, &kept, m_CommitHint)) Raise(failure);
      return;
    }
    // The view as it was: the file (as far as it got) with the changes put back; without a view
    // when even that fails.
    if (step == journal::COMMIT_FAILED_IN_FILE) {
      LARGE_INTEGER now;
      if (GetFileSizeEx(m_File, &now)) m_Committed = static_cast<uint64_t>(now.QuadPart);
    }
    PlaceView(m_CommitLength, &saved, m_CommitHint);
  }
  void DiscardChanges() override {
    if (!m_Journaled || !m_Start) ThrowMessage(MSG_FILE_ERROR, "nothing to roll back");
    char* const hint = m_Start;
    ReleaseView();
    if (TFailure failure = PlaceView(m_Committed, nullptr, hint)) Raise(failure);
  }

 private:
  // Sets the file's length for the journal. A cut that Windows refuses while the journaled view
  // maps the file (the journal writes pages that waited for readers, and the cut with them, outside
  // of a commit) gives the view up and places it again, its written and kept pages put back. 0 or
  // the error; without a view when it cannot be placed again.
  DWORD SetLengthUnderView(uint64_t length) {
    TFailure failure = SetEnd(m_File, length);
    if (!failure || failure.Error != ERROR_USER_MAPPED_FILE || !m_Journaled || !m_Start)
      return failure ? failure.Error : 0;
    TSavedPages saved;
    try {
      saved = SavePages(Union(WrittenPages(), KeptInView()));
    } catch (...) {
      return failure.Error;  // the cut stays refused: the view as it is, the file its length
    }
    char* const hint = m_Start;
    const uint64_t size = m_Size;
    ReleaseView();
    failure = SetEnd(m_File, length);
    if (TFailure placed = PlaceView(size, &saved, hint))
      return failure ? failure.Error : placed.Error;
    return failure ? failure.Error : 0;
  }

  // Whether another handle locks a byte of the range: an exclusive lock of it is refused. A
  // lock granted is given up at once.
  bool IsLockedElsewhere(uint64_t offset, uint64_t length) const {
    OVERLAPPED place = LockPlace(offset);
    const DWORD low = static_cast<DWORD>(length & 0xFFFFFFFFu);
    const DWORD high = static_cast<DWORD>(length >> 32);
    if (LockFileEx(m_File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, low, high,
                   &place)) {
      OVERLAPPED again = LockPlace(offset);
      UnlockFileEx(m_File, 0, low, high, &again);
      return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
  }

  // --- The journaled view ---------------------------------------------------------------
  void MapJournaled(uint64_t size) {
    m_Committed = CurrentSize(m_File);
    if (size == 0) size = m_Committed;
    if (size == 0) return;  // an empty file has no view until it grows
    if (TFailure failure = PlaceView(size, nullptr, nullptr)) Raise(failure);
  }

  // Gives the view up: the private copies and the memory behind the file go with it.
  void ReleaseView() {
    for (char* view : m_Views)
      if (view) UnmapViewOfFile(view);
    m_Views.clear();
    if (m_Start && m_TailReserved != 0) VirtualFree(m_Start + m_FilePart, 0, MEM_RELEASE);
    m_Start = nullptr;
    m_Size = m_Extent = m_FilePart = 0;
    m_TailReserved = m_TailCommitted = 0;
  }

  // Pages of the view with their bytes, kept while the view is given up (the last page may be
  // short: its bytes past the view's end are zeros).
  struct TSavedPages {
    std::vector<uint64_t> Offsets;
    std::vector<char> Bytes;
    const char* Page(size_t i) const { return Bytes.data() + i * PAGE; }
  };
  // Places a view of size bytes that holds the committed file (zeros behind it) with the saved
  // pages, if any, put back and declared: at hint when that address space is free, elsewhere
  // otherwise. REQUIRES: no view.
  TFailure PlaceView(uint64_t size, const TSavedPages* saved, char* hint) {
    const uint64_t extent = std::max(size, m_Committed);
    if (extent == 0) return {};
    const uint64_t filePart = m_Committed / m_Granule * m_Granule;
    const uint64_t tailBytes = RoundUpToPage(extent) - filePart;
    HANDLE mapping = nullptr;
    if (filePart != 0) {
      mapping = CreateFileMappingW(m_File, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
      if (!mapping) return LastError("CreateFileMappingW");
    }
    // Room to grow into without moving: a quarter of the view, at least 1 MiB; without it
    // when the address space has no such room. Staying at hint comes first, so that a commit
    // leaves the view where it was whenever it can.
    const uint64_t slack = std::max<uint64_t>(uint64_t{1} << 20, extent / 4);
    TFailure failure{"MapViewOfFileEx", ERROR_NOT_ENOUGH_MEMORY};
    char* start = nullptr;
    uint64_t reserved = 0;
    std::vector<char*> views;
    for (const bool atHint : {true, false}) {
      if (atHint && !hint) continue;
      for (const uint64_t room : {slack, uint64_t{0}}) {
        reserved = RoundUp(tailBytes + room, m_Granule);
        failure = Reserve(mapping, atHint ? hint : nullptr, filePart, reserved, start, views);
        if (!failure) break;
      }
      if (!failure) break;
    }
    if (mapping) CloseHandle(mapping);  // the view keeps the mapping object alive
    if (failure) return failure;
    m_Start = start;
    m_Views = std::move(views);
    m_FilePart = filePart;
    m_TailReserved = reserved;
    if (tailBytes != 0 && !VirtualAlloc(m_Start + filePart, static_cast<SIZE_T>(tailBytes),
                                        MEM_COMMIT, PAGE_READWRITE)) {
      failure = LastError("VirtualAlloc");
      ReleaseView();
      return failure;
    }
    m_TailCommitted = tailBytes;
    // The file's bytes behind the file part, and a copy of them to tell written pages by.
    m_TailOriginal.assign(static_cast<size_t>(m_Committed - filePart), 0);
    if (DWORD error = ReadAt(m_File, m_TailOriginal.data(), m_TailOriginal.size(), filePart)) {
      ReleaseView();
      return TFailure{"ReadFile", error};
    }
    if (!m_TailOriginal.empty())
      std::memcpy(m_Start + filePart, m_TailOriginal.data(), m_TailOriginal.size());
    m_Size = size;
    m_Extent = extent;
    if (saved) {
      for (size_t i = 0; i < saved->Offsets.size(); ++i) {
        const uint64_t offset = saved->Offsets[i];
        if (offset >= size) continue;
        std::memcpy(m_Start + offset, saved->Page(i),
                    static_cast<size_t>(std::min(PAGE, size - offset)));
      }
    }
    return {};
  }

  // The file part is mapped in chunks of this many bytes, so that a commit maps again only the
  // chunks that hold private copies.
  uint64_t ChunkSize() const { return RoundUp(uint64_t{1} << 20, m_Granule); }

  // Maps size bytes of the file from offset from, copy-on-write, at exactly at.
  static bool MapChunk(HANDLE mapping, uint64_t from, uint64_t size, char* at) {
    void* view =
        MapViewOfFileEx(mapping, FILE_MAP_COPY, static_cast<DWORD>(from >> 32),
                        static_cast<DWORD>(from & 0xFFFFFFFFu), static_cast<SIZE_T>(size), at);
    if (view == at) return true;
    if (view) UnmapViewOfFile(view);
    return false;
  }

  // Reserves filePart + tailBytes of address space, the first filePart bytes copy-on-write views
  // of mapping (one per chunk, into views), the rest private and reserved only: at hint (when
  // not null) or wherever the system finds room. A place found free may be taken by another
  // thread before the view gets there: the search is repeated a few times.
  TFailure Reserve(HANDLE mapping, char* hint, uint64_t filePart, uint64_t tailBytes, char*& start,
                   std::vector<char*>& views) {
    const uint64_t total = filePart + tailBytes;
    if (total > SIZE_MAX) return TFailure{"MapViewOfFileEx", ERROR_NOT_ENOUGH_MEMORY};
    TFailure failure{"MapViewOfFileEx", ERROR_NOT_ENOUGH_MEMORY};
    for (int attempt = 0; attempt < (hint ? 1 : 8); ++attempt) {
      char* at = hint;
      if (!at) {
        void* found = VirtualAlloc(nullptr, static_cast<SIZE_T>(total), MEM_RESERVE, PAGE_NOACCESS);
        if (!found) return LastError("VirtualAlloc");
        VirtualFree(found, 0, MEM_RELEASE);
        at = static_cast<char*>(found);
      }
      views.clear();
      const uint64_t chunk = ChunkSize();
      bool placed = true;
      for (uint64_t from = 0; placed && from < filePart; from += chunk) {
        placed = MapChunk(mapping, from, std::min(chunk, filePart - from), at + from);
        if (placed)
          views.push_back(at + from);
        else
          failure = LastError("MapViewOfFileEx");
      }
      if (placed && tailBytes != 0 &&
          VirtualAlloc(at + filePart, static_cast<SIZE_T>(tailBytes), MEM_RESERVE, PAGE_NOACCESS) !=
              at + filePart) {
        placed = false;
        failure = LastError("VirtualAlloc");
      }
      if (!placed) {
        for (char* view : views) UnmapViewOfFile(view);
        views.clear();
        continue;
      }
      start = at;
      return {};
    }
    return failure;
  }

  // The pages the file lacks (KeepPrivate) that lie in the view.
  std::vector<uint64_t> KeptInView() const {
    std::vector<uint64_t> kept;
    for (uint64_t offset : m_KeepPages)
      if (offset < m_Size) kept.push_back(offset);
    return kept;
  }
  static std::vector<uint64_t> Union(const std::vector<uint64_t>& a,
                                     const std::vector<uint64_t>& b) {
    std::vector<uint64_t> both;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
  }
  // The pages of saved at offsets (ascending), those that saved holds.
  static TSavedPages Select(const TSavedPages& saved, const std::vector<uint64_t>& offsets) {
    TSavedPages selected;
    for (uint64_t offset : offsets) {
      const auto at = std::lower_bound(saved.Offsets.begin(), saved.Offsets.end(), offset);
      if (at == saved.Offsets.end() || *at != offset) continue;
      const char* page = saved.Page(static_cast<size_t>(at - saved.Offsets.begin()));
      selected.Offsets.push_back(offset);
      selected.Bytes.insert(selected.Bytes.end(), page, page + PAGE);
    }
    return selected;
  }
  // Stores the saved pages into the view where their bytes differ: a page that is still the
  // same private copy is left alone.
  void PutBack(const TSavedPages& saved) {
    for (size_t i = 0; i < saved.Offsets.size(); ++i) {
      const uint64_t offset = saved.Offsets[i];
      if (offset >= m_Size) continue;
      const size_t bytes = static_cast<size_t>(std::min(PAGE, m_Size - offset));
      if (std::memcmp(m_Start + offset, saved.Page(i), bytes) != 0)
        std::memcpy(m_Start + offset, saved.Page(i), bytes);
    }
  }

  TSavedPages SavePages(const std::vector<uint64_t>& offsets) const {
    TSavedPages saved;
    saved.Offsets = offsets;
    saved.Bytes.assign(offsets.size() * static_cast<size_t>(PAGE), 0);
    for (size_t i = 0; i < offsets.size(); ++i)
      std::memcpy(saved.Bytes.data() + i * PAGE, m_Start + offsets[i],
                  static_cast<size_t>(std::min(PAGE, m_Size - offsets[i])));
    return saved;
  }

  // Growth of the journaled view: more of the reserved private memory, or, past it, the view
  // placed anew with the written pages put back. The file is untouched.
  void GrowJournaled(uint64_t newSize) {
    if (!m_Start) return MapJournaled(newSize);
    const uint64_t oldSize = m_Size;
    // Bytes a shrink cut off, or committed bytes past a shrunken view, read as zero again.
    const uint64_t stale = std::min(newSize, m_Extent);
    const uint64_t tailBytes = newSize > m_FilePart ? RoundUpToPage(newSize) - m_FilePart : 0;
    if (tailBytes > m_TailReserved) {
      const TSavedPages saved = SavePages(Union(WrittenPages(), KeptInView()));
      char* const hint = m_Start;
      ReleaseView();
      if (TFailure failure = PlaceView(newSize, &saved, hint)) {
        // The old length with its changes again, or, failing even that, no view.
        PlaceView(oldSize, &saved, hint);
        Raise(failure);
      }
    } else if (tailBytes > m_TailCommitted) {
      if (!VirtualAlloc(m_Start + m_FilePart + m_TailCommitted,
                        static_cast<SIZE_T>(tailBytes - m_TailCommitted), MEM_COMMIT,
                        PAGE_READWRITE))
        Raise(LastError("VirtualAlloc"));
      m_TailCommitted = tailBytes;
    }
    if (stale > oldSize) std::memset(m_Start + oldSize, 0, static_cast<size_t>(stale - oldSize));
    m_Size = newSize;
    m_Extent = std::max(m_Extent, newSize);
  }

  // The pages of the view written since the last commit, as offsets in ascending order.
  std::vector<uint64_t> WrittenPages() const {
    std::vector<uint64_t> written;
    const uint64_t end = RoundUpToPage(m_Size);
    const uint64_t fileEnd = std::min(m_FilePart, end);
    if (m_FindPages) {
      std::vector<uint8_t> found;
      FindPrivateCopies(fileEnd, found);
      for (uint64_t offset = 0; offset < fileEnd; offset += PAGE)
        if (found[static_cast<size_t>(offset / PAGE)]) written.push_back(offset);
    } else {
      // The file part lies inside the committed file: its bytes compared with the file's.
      const HANDLE file = m_File;
      const journal::TReadAt read = [file](uint64_t offset, char* into, size_t size,
                                           int& error) -> int64_t {
        error = static_cast<int>(ReadAt(file, into, size, offset));
        return error == 0 ? static_cast<int64_t>(size) : -1;
      };
      if (int error = journal::FindChangedPages(m_Start, fileEnd, fileEnd,
                                                static_cast<uint32_t>(PAGE), read, written))
        Raise(TFailure{"ReadFile", static_cast<DWORD>(error)});
    }
    // Behind the file part the bytes tell: the file's below the committed length, zeros past it.
    static const char zeros[PAGE] = {};
    for (uint64_t offset = fileEnd; offset < end; offset += PAGE) {
      const uint64_t bytes = std::min(PAGE, m_Size - offset);
      const uint64_t original =
          offset < m_Committed ? std::min(bytes, m_Committed - offset) : uint64_t{0};
      const char* view = m_Start + offset;
      if ((original != 0 && std::memcmp(view, m_TailOriginal.data() + (offset - m_FilePart),
                                        static_cast<size_t>(original)) != 0) ||
          std::memcmp(view + original, zeros, static_cast<size_t>(bytes - original)) != 0)
        written.push_back(offset);
    }
    return written;
  }

  // Marks in found (one entry per page) the pages of the file part below end that hold private
  // copies: in the working set and not shared, or trimmed from it with a protection that turned
  // read-write (a written page; an unwritten one stays PAGE_WRITECOPY).
  void FindPrivateCopies(uint64_t end, std::vector<uint8_t>& found) const {
    found.assign(static_cast<size_t>(end / PAGE), 0);
    constexpr size_t BATCH = 1024;
    PSAPI_WORKING_SET_EX_INFORMATION info[BATCH];
    const char* regionEnd = nullptr;  // the region VirtualQuery described last
    DWORD regionProtect = 0;
    for (size_t first = 0; first < found.size(); first += BATCH) {
      const size_t count = std::min(BATCH, found.size() - first);
      for (size_t i = 0; i < count; ++i) info[i] = {m_Start + (first + i) * PAGE, {}};
      if (!m_QueryWorkingSet(GetCurrentProcess(), info, static_cast<DWORD>(count * sizeof info[0])))
        Raise(LastError("QueryWorkingSetEx"));
      for (size_t i = 0; i < count; ++i) {
        const char* page = m_Start + (first + i) * PAGE;
        if (info[i].VirtualAttributes.Valid) {
          found[first + i] = info[i].VirtualAttributes.Shared ? 0 : 1;
          continue;
        }
        if (page >= regionEnd) {
          MEMORY_BASIC_INFORMATION region;
          if (VirtualQuery(page, &region, sizeof region) != sizeof region)
            Raise(LastError("VirtualQuery"));
          regionEnd = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
          regionProtect = region.Protect;
        }
        found[first + i] = (regionProtect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) ? 1 : 0;
      }
    }
  }

  // After a commit that kept the views (pages: the ones it wrote): the chunks of the file part
  // that held private copies are mapped again, the file's new bytes that lay in private memory
  // become views of the file, and the private memory behind them starts again with the file's
  // last bytes, all at the same addresses. The failure when one of them is taken meanwhile:
  // the view must then be placed anew. REQUIRES: m_Committed == m_Size, the file holds the view.
  TFailure DropPrivateCopies(const std::vector<uint64_t>& pages) {
    const uint64_t chunk = ChunkSize();
    const uint64_t oldFilePart = m_FilePart;
    const uint64_t newFilePart = m_Committed / m_Granule * m_Granule;
    const uint64_t heldEnd = oldFilePart + m_TailReserved;  // address space this view holds
    const size_t chunks = static_cast<size_t>((newFilePart + chunk - 1) / chunk);
    std::vector<uint8_t> written(chunks, 0);
    for (uint64_t offset : pages)
      if (offset < oldFilePart) written[static_cast<size_t>(offset / chunk)] = 1;
    HANDLE mapping = nullptr;
    if (newFilePart != 0) {
      mapping = CreateFileMappingW(m_File, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
      if (!mapping) return LastError("CreateFileMappingW");
    }
    if (m_TailReserved != 0) VirtualFree(m_Start + oldFilePart, 0, MEM_RELEASE);
    m_TailReserved = m_TailCommitted = 0;
    m_FilePart = newFilePart;  // ReleaseView frees no private memory until there is some again
    m_Views.resize(std::max(m_Views.size(), chunks), nullptr);
    TFailure failure;
    for (size_t c = 0; c < chunks && !failure; ++c) {
      const uint64_t from = c * chunk;
      const uint64_t oldSize = from < oldFilePart ? std::min(chunk, oldFilePart - from) : 0;
      const uint64_t newSize = std::min(chunk, newFilePart - from);
      if (oldSize == newSize && !written[c]) continue;
      if (m_Views[c]) UnmapViewOfFile(m_Views[c]);
      m_Views[c] = nullptr;
      if (MapChunk(mapping, from, newSize, m_Start + from))
        m_Views[c] = m_Start + from;
      else
        failure = LastError("MapViewOfFileEx");
    }
    if (mapping) CloseHandle(mapping);
    if (failure) return failure;
    // The private memory behind: as much as this view held, more when the space allows.
    const uint64_t tailBytes = RoundUpToPage(m_Committed) - newFilePart;
    const uint64_t slack = std::max<uint64_t>(uint64_t{1} << 20, m_Committed / 4);
    for (const uint64_t room : {RoundUp(tailBytes + slack, m_Granule), heldEnd - newFilePart}) {
      if (room == 0 || VirtualAlloc(m_Start + newFilePart, static_cast<SIZE_T>(room), MEM_RESERVE,
                                    PAGE_NOACCESS) == m_Start + newFilePart) {
        m_TailReserved = room;
        break;
      }
    }
    if (m_TailReserved < tailBytes) return TFailure{"VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY};
    if (tailBytes != 0 && !VirtualAlloc(m_Start + newFilePart, static_cast<SIZE_T>(tailBytes),
                                        MEM_COMMIT, PAGE_READWRITE))
      return LastError("VirtualAlloc");
    m_TailCommitted = tailBytes;
    m_TailOriginal.assign(static_cast<size_t>(m_Committed - newFilePart), 0);
    if (DWORD error = ReadAt(m_File, m_TailOriginal.data(), m_TailOriginal.size(), newFilePart))
      return TFailure{"ReadFile", error};
    if (!m_TailOriginal.empty())
      std::memcpy(m_Start + newFilePart, m_TailOriginal.data(), m_TailOriginal.size());
    m_Extent = m_Size;
    return {};
  }

  // Maps the file's first size bytes (its whole length).
  TFailure MapWhole(uint64_t size) {
    if (size > SIZE_MAX) return TFailure{"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY};
    HANDLE mapping = CreateFileMappingW(m_File, nullptr, m_Write ? PAGE_READWRITE : PAGE_READONLY,
                                        0, 0, nullptr);
    if (!mapping) return LastError("CreateFileMappingW");
    void* start = MapViewOfFile(mapping, m_Write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ,
                                0, 0, static_cast<SIZE_T>(size));
    if (!start) {
      TFailure failure = LastError("MapViewOfFile");
      CloseHandle(mapping);
      return failure;
    }
    m_Start = static_cast<char*>(start);
    m_Size = size;
    m_Mapping = mapping;
    return {};
  }

  HANDLE m_File = INVALID_HANDLE_VALUE;
  bool m_Write = false;
  HANDLE m_Mapping = nullptr;
  char* m_Start = nullptr;
  uint64_t m_Size = 0;
  bool m_WriterLocked = false;
  // LockForReading calls not yet paired: the shared lock is held while this is above 0.
  int m_ReadLocks = 0;
  bool m_CommitLocked = false;
  // The private view: the file's length at the last commit, and the way to ask the system for
  // the written pages (null: it cannot tell).
  bool m_Journaled = false;
  bool m_FindPages = false;
  uint64_t m_Committed = 0;
  TQueryWorkingSetEx m_QueryWorkingSet = nullptr;
  // The journaled view (see the top of this file): its file part, the private memory behind it
  // (reserved and committed bytes), the file's bytes that memory started with, and how far the
  // view may hold bytes that are not zero (a shrink leaves them behind m_Size).
  uint64_t m_Granule = 65536;
  uint64_t m_FilePart = 0;
  uint64_t m_TailReserved = 0;
  uint64_t m_TailCommitted = 0;
  std::vector<char> m_TailOriginal;
  uint64_t m_Extent = 0;
  // The views of the file part, one per chunk (null: not mapped).
  std::vector<char*> m_Views;
  // The commit under way (BeginCommit to EndCommit): the view's start and length when it began,
  // and where the view was given up to cut the file, its written pages and the image of them.
  char* m_CommitHint = nullptr;
  uint64_t m_CommitLength = 0;
  TSavedPages m_CommitSaved;
  char* m_CommitImage = nullptr;
  // The pages the file lacks (KeepPrivate), ascending.
  std::vector<uint64_t> m_KeepPages;
  // A reader's copy (MapCopy): laid out as the journaled view, with no file behind its changes.
  bool m_Copy = false;
  // The claims this handle holds, one entry per lock taken.
  std::vector<uint64_t> m_Claims;
};

}  // namespace

std::unique_ptr<TStorage> CreateSystemStorage() { return std::make_unique<TWin32Storage>(); }

}  // namespace jxdb
