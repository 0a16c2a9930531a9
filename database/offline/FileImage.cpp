// TFileImage: see FileImage.h. Standard C streams only: the library knows no operating system.
#include "jxdb/database/offline/FileImage.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace jxdb {

namespace {

constexpr uint64_t MAX_DATABASE_FILE = TFileImage::MAX_FILE_SIZE;

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool TFileImage::Load(const std::string& path, std::string& error) {
  // Asked before opening: some systems open a directory, others refuse it, and a device or a
  // pipe could be read without end.
  std::error_code code;
  const std::filesystem::path name(path);
  const std::filesystem::file_status status = std::filesystem::status(name, code);
  if (!code && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = "not a regular file: " + path;
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = SystemError("cannot open", path);
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(name, code);
  if (!code && size > MAX_DATABASE_FILE) {
    error = path + " is larger than a database file can be (4 GiB)";
    std::fclose(file);
    return false;
  }
  // Read to the end rather than trusting the size: the file may change while it is read.
  m_Bytes.clear();
  if (!code) m_Bytes.reserve(static_cast<size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got > 0) m_Bytes.insert(m_Bytes.end(), buffer, buffer + got);
    if (m_Bytes.size() > MAX_DATABASE_FILE) {
      error = path + " is larger than a database file can be (4 GiB)";
      std::fclose(file);
      return false;
    }
    if (got < sizeof buffer) {
      if (std::ferror(file)) {
        error = SystemError("cannot read", path);
        std::fclose(file);
        return false;
      }
      if (std::feof(file)) break;
    }
  }
  std::fclose(file);
  return true;
}

}  // namespace jxdb
