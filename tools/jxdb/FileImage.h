// TFileImage: the bytes of a database file, read into memory, and reads that check their bounds.
// The store-level commands work on such an image and never on a mapping, so a file that changes
// or shrinks under them cannot fault, and no field of the file is trusted before it is checked.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace jxdb::tool {

class TFileImage {
 public:
  TFileImage() = default;
  explicit TFileImage(std::vector<char> bytes) : m_Bytes(std::move(bytes)) {}

  // Reads the whole file at path. False, with the reason in error, when it cannot be read or
  // is larger than a database can be (4 GiB).
  bool Load(const std::string& path, std::string& error);
  // Load, printing the reason on standard error when it fails.
  bool LoadOrReport(const std::string& path);

  const char* Data() const { return m_Bytes.data(); }
  uint64_t Size() const { return m_Bytes.size(); }
  std::vector<char>& Bytes() { return m_Bytes; }

  // Whether the length bytes at offset lie inside the image.
  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= m_Bytes.size() && length <= m_Bytes.size() - offset;
  }
  // Copies sizeof(T) bytes at offset into value; false (value untouched) when out of bounds.
  template <class T>
  bool Read(uint64_t offset, T& value) const {
    if (!Contains(offset, sizeof(T))) return false;
    std::memcpy(&value, m_Bytes.data() + offset, sizeof(T));
    return true;
  }
  // Stores value at offset; false (nothing written) when out of bounds.
  template <class T>
  bool Write(uint64_t offset, const T& value) {
    if (!Contains(offset, sizeof(T))) return false;
    std::memcpy(m_Bytes.data() + offset, &value, sizeof(T));
    return true;
  }

 private:
  std::vector<char> m_Bytes;
};

// Writes bytes to path through a temporary file beside it, renamed over path at the end, so a
// failure leaves path as it was. False, with the reason in error, on failure.
bool WriteFileAtomically(const std::string& path, const char* data, size_t size,
                         std::string& error);
// Copies the file at from to to; with overwrite false, fails when to exists.
bool CopyFile(const std::string& from, const std::string& to, bool overwrite, std::string& error);

}  // namespace jxdb::tool
