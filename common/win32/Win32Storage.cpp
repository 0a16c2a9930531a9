// The Win32 backend of TStorage: a file handle, a mapping object and a view of the whole file.
// Names go to the system wide (CreateFileW), so a file name need not be expressible in the ANSI
// code page.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <string>

#include "jxdb/common/Exception.h"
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
    if (m_File != INVALID_HANDLE_VALUE) {
      if (m_ReadLocks > 0) UnlockByte(m_File, COMMIT_LOCK_OFFSET);
      if (m_WriterLocked) UnlockByte(m_File, WRITER_LOCK_OFFSET);
      CloseHandle(m_File);
    }
    m_ReadLocks = 0;
    m_WriterLocked = false;
    m_File = INVALID_HANDLE_VALUE;
    m_Write = false;
  }
  bool IsOpen() const override { return m_File != INVALID_HANDLE_VALUE; }
  bool IsWritable() const override { return m_Write; }
  uint64_t GetFileSize() const override { return CurrentSize(m_File); }

  void Map(uint64_t size) override {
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
    if (!m_Write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (!m_Start || newSize == 0 || newSize > m_Size)
      ThrowMessage(MSG_FILE_ERROR, "a shrink to " + std::to_string(newSize) + " of a view of " +
                                       std::to_string(m_Size) + " bytes");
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
    if (m_Start && !FlushViewOfFile(m_Start, static_cast<SIZE_T>(m_Size)))
      Raise(LastError("FlushViewOfFile"));
    // A handle opened for reading only cannot be flushed, and has nothing to write either.
    if (!FlushFileBuffers(m_File) && GetLastError() != ERROR_ACCESS_DENIED)
      Raise(LastError("FlushFileBuffers"));
  }

 private:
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
};

}  // namespace

std::unique_ptr<TStorage> CreateSystemStorage() { return std::make_unique<TWin32Storage>(); }

}  // namespace jxdb
