// A temporary directory per test, removed with everything in it when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace jxdb::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return m_Path; }
  // Path of a file named name inside the directory.
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

// A fixture that gives each test its own directory.
class TTempDirTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return m_Dir.File(name); }
  TTempDir m_Dir;
};

// The whole contents of a file.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// The file's length in bytes, or -1 when it does not exist.
long long FileLength(const std::string& path);

}  // namespace jxdb::test
