/*
 * Creates and removes the per-test directory and moves whole files between disk and strings, in
 * binary mode so that no line ending is translated.
 */
#include "TempDir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace jxdb::test {

TTempDir::TTempDir() {
  namespace fs = std::filesystem;
  std::random_device random;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("jxdb-test-" + std::to_string(random()));
    std::error_code error;
    // Returns false when the name is already taken, and the loop then draws another number.
    if (fs::create_directory(p, error)) {
      m_Path = p.string();
      return;
    }
  }
}

TTempDir::~TTempDir() {
  std::error_code error;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(m_Path, error);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long long FileLength(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<long long>(size);
}

}  // namespace jxdb::test
