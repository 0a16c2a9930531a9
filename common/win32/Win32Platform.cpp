// The Win32 backend of the file and mapping seam. Names go to the system wide (CreateFileW), so
// a file name need not be expressible in the ANSI code page.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/Exception.h"
#include "common/Platform.h"

namespace jxdb::platform {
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

HANDLE AsHandle(THandle handle) { return reinterpret_cast<HANDLE>(handle); }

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

// Maps the file's first size bytes (its whole length) into view.
TFailure MapWhole(HANDLE file, bool write, uint64_t size, TView& view) {
  if (size > SIZE_MAX) return TFailure{"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY};
  HANDLE mapping =
      CreateFileMappingW(file, nullptr, write ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return LastError("CreateFileMappingW");
  void* start = MapViewOfFile(mapping, write ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                              static_cast<SIZE_T>(size));
  if (!start) {
    TFailure failure = LastError("MapViewOfFile");
    CloseHandle(mapping);
    return failure;
  }
  view.Start = static_cast<char*>(start);
  view.Size = size;
  view.Mapping = reinterpret_cast<intptr_t>(mapping);
  return {};
}

}  // namespace

bool FileExists(const TFileName& name) {
  return GetFileAttributesW(name.GetWide().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const TFileName& name) { return DeleteFileW(name.GetWide().c_str()) != 0; }

// Others may read and write the file while it is open, as with the usual sharing bit of the mode
// words, which every caller gives.
THandle OpenFile(const TFileName& name, bool write, bool create, std::string& reason) {
  HANDLE file =
      CreateFileW(name.GetWide().c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = SystemMessage(GetLastError());
    return INVALID_HANDLE;
  }
  return reinterpret_cast<THandle>(file);
}

void CloseFile(THandle handle) { CloseHandle(AsHandle(handle)); }

uint64_t GetFileSize(THandle handle) { return CurrentSize(AsHandle(handle)); }

TView MapFile(THandle handle, bool write, uint64_t size) {
  HANDLE file = AsHandle(handle);
  uint64_t old = CurrentSize(file);
  if (size != 0) {
    if (!write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
    if (TFailure failure = SetLength(file, old, size)) Raise(failure);
  } else {
    size = old;
  }
  TView view;
  view.Size = size;
  if (size == 0) return view;  // an empty file has no mapping object
  if (TFailure failure = MapWhole(file, write, size, view)) {
    if (size != old) SetLength(file, size, old);  // the first error is the one to report
    Raise(failure);
  }
  return view;
}

void UnmapFile(TView& view) {
  if (view.Start) UnmapViewOfFile(view.Start);
  if (view.Mapping) CloseHandle(reinterpret_cast<HANDLE>(view.Mapping));
  view = TView{};
}

void ResizeFile(THandle handle, TView& view, bool write, uint64_t newSize) {
  if (!write) ThrowMessage(MSG_FILE_ERROR, "a read-only file cannot be resized");
  HANDLE file = AsHandle(handle);
  uint64_t old = CurrentSize(file);
  // The length of a file cannot change while a view or a mapping object of it exists.
  UnmapFile(view);
  TFailure failure = SetLength(file, old, newSize);
  if (!failure) {
    failure = MapWhole(file, write, newSize, view);
    if (!failure) return;
    SetLength(file, newSize, old);  // the first error is the one to report
  }
  // Map the old length again so that the caller can go on; failing that, the view stays empty.
  view.Size = old;
  if (old != 0 && MapWhole(file, write, old, view)) view = TView{};
  Raise(failure);
}

void FlushView(THandle handle, const TView& view) {
  if (view.Start && !FlushViewOfFile(view.Start, static_cast<SIZE_T>(view.Size)))
    Raise(LastError("FlushViewOfFile"));
  // A handle opened for reading only cannot be flushed, and has nothing to write either.
  if (!FlushFileBuffers(AsHandle(handle)) && GetLastError() != ERROR_ACCESS_DENIED)
    Raise(LastError("FlushFileBuffers"));
}

}  // namespace jxdb::platform
