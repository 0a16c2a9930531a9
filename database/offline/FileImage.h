// TFileImage: the bytes of a database file, read into memory, with reads and writes that check
// their bounds. The offline code (StoreScan.h, Repair.h) works on such an image and never on a
// mapping, so a file that changes or shrinks under it cannot fault, and no field of the file is
// trusted before it is checked.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/common/Export.h"

namespace jxdb {

class JXDB_API TFileImage {
 public:
  // The largest file a database can be: its offsets are 32-bit.
  static constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFFull;

  TFileImage() = default;
  explicit TFileImage(std::vector<char> bytes) : m_Bytes(std::move(bytes)) {}

  // Reads the whole file at path, to its end whatever its size said when it was opened. False,
  // with the reason in plain words in error (the image then holds nothing useful), when it is no
  // regular file, cannot be read, or is larger than a database can be (4 GiB). May allocate.
  bool Load(const std::string& path, std::string& error);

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

}  // namespace jxdb
