// Files the commands read and write: database images loaded with the reason printed, and
// replacements written so that a failure leaves the old file as it was.
#pragma once
#include <cstddef>
#include <string>

#include "database/FileImage.h"

namespace jxdb::tool {

// TFileImage::Load, printing the reason on standard error when it fails.
bool LoadImage(const std::string& path, TFileImage& image);
// Whether anything exists at path.
bool FileExists(const std::string& path);
// Writes bytes to path through a temporary file beside it, synced and renamed over path at the
// end, so a failure leaves path as it was. False, with the reason in error, on failure.
bool WriteFileAtomically(const std::string& path, const char* data, size_t size,
                         std::string& error);
// Whether another process (or object) has the database file at path open for writing: it holds
// the file's writer lock (common/Storage.h). Its bytes may then be changing under a reader, so
// findings in them are not yet damage. False when the file cannot be opened.
bool IsOpenForWritingElsewhere(const std::string& path);
// Copies the file at from to to, synced; with overwrite false, fails when to exists.
bool CopyFile(const std::string& from, const std::string& to, bool overwrite, std::string& error);

}  // namespace jxdb::tool
