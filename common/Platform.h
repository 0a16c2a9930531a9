// The seam between the portable common layer and the operating system: files and mapping.
// posix/ and win32/ implement it; nothing else knows the operating system. Internal header.
#pragma once
#include <cstdint>
#include <string>

#include "common/FileName.h"

namespace jxdb::platform {

using THandle = intptr_t;
constexpr THandle INVALID_HANDLE = -1;

bool FileExists(const TFileName& name);
bool RemoveFile(const TFileName& name);
// Opens (and with create, creates) the file. On failure returns INVALID_HANDLE and sets reason.
THandle OpenFile(const TFileName& name, bool write, bool create, std::string& reason);
void CloseFile(THandle handle);
// The file's size in bytes; raises MSG_FILE_ERROR on failure.
uint64_t GetFileSize(THandle handle);

struct TView {
  char* Start = nullptr;
  uint64_t Size = 0;
  intptr_t Mapping = 0;  // the backend's mapping object, where it has one
  // Bytes of address space mapped at Start, at least Size: the file grows into them without the
  // view moving. Backends that map exactly Size leave it 0.
  uint64_t Window = 0;
};

// Maps the whole file, first making it size bytes long when size is not 0. Raises on failure,
// leaving the file as long as it was.
TView MapFile(THandle handle, bool write, uint64_t size);
void UnmapFile(TView& view);
// Makes the file newSize bytes long with real blocks behind the new range (a full disk fails
// here, not later on a write through the view) and maps it whole again; the view may move.
// On failure raises with the file at its old length; the view is then either the old one or
// empty (Start null), never a partial one.
void ResizeFile(THandle handle, TView& view, bool write, uint64_t newSize);
// Writes the view back to the file and the file to the disk.
void FlushView(THandle handle, const TView& view);

}  // namespace jxdb::platform
