// The classic call forms of the common layer, kept for hosts written against them. The
// libraries call the plain forms named beside each one; nothing inside them includes this
// header except the files that define these forms.
//
// Here:
//   Strcpy(field, string, size, false)       CopyToField(field, string, size); the flag is ignored
//   FastCopyEx(source, destination, length)  std::memmove with the source first
//   TExceptionThrower(false).SetAndThrow(TResMess(id))
//                                            ThrowMessage(id); the flag is ignored
//   TDoubleList(true, nullptr), TFlexList<T>, LString<T>
//                                            the list TFileName::Explode fills; std::vector and
//                                            TString in the plain forms
// Members of other classes, declared there beside their plain forms:
//   ZT_Heap::Alloc(size, 0)                  ZT_Heap::Alloc(size); the flag is ignored
//   ZT_Heap::Realloc(block, size, flag)      Realloc(block, size), or ReallocZeroed for flag 1
//   TFile::Exist(name, 0)                    TFile::Exists(name); the flags are ignored
//   TMemoryMappedFile(file, true, size)      TMemoryMappedFile(file, size); the flag is ignored
//   TMemoryMappedFile::SetFileSize(size, true, false)
//                                            SetFileSize(size); the flags are ignored
//   TFileName::RemovePathSeparator(1)        RemoveTrailingSeparators(); the mode is ignored
//   TFileName::Explode(nullptr, list, false) GetComponents(); the other arguments are ignored
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "jxdb/common/Exception.h"
#include "jxdb/common/Export.h"
#include "jxdb/common/FileName.h"
#include "jxdb/common/String.h"

namespace jxdb {

// CopyToField(field, string, fieldSize). Returns field.
JXDB_COMMON_API char* Strcpy(char* field, const char* string, size_t fieldSize, bool /*unused*/);

// Copies length bytes; the source comes first. Overlapping ranges are allowed.
inline void FastCopyEx(const void* source, void* destination, size_t length) {
  if (length) std::memmove(destination, source, length);
}

// A message: its id and an optional detail (a file name, the system's reason).
class TResMess {
 public:
  explicit TResMess(unsigned messageId, std::string detail = std::string())
      : m_MessageId(messageId), m_Detail(std::move(detail)) {}
  unsigned GetMessageId() const { return m_MessageId; }
  const std::string& GetDetail() const { return m_Detail; }

 private:
  unsigned m_MessageId;
  std::string m_Detail;
};

class JXDB_COMMON_API TExceptionThrower {
 public:
  // The flag changes nothing: errors are always raised.
  explicit TExceptionThrower(bool silent) : m_Silent(silent) {}
  // ThrowMessage(message's id, message's detail).
  [[noreturn]] void SetAndThrow(const TResMess& message) const;

 private:
  bool m_Silent;
};

template <class T>
class LString : public TString<T> {
 public:
  using TString<T>::TString;
  LString(const TString<T>& text) : TString<T>(text) {}  // NOLINT(google-explicit-constructor)
};

// Construction parameters of a list: whether it owns its elements and a comparison. Lists own
// their values here and keep insertion order, so both are accepted and change nothing.
class TDoubleList {
 public:
  explicit TDoubleList(bool ownsElements = true, void* compare = nullptr) {
    (void)ownsElements;
    (void)compare;
  }
};

// A list of values in insertion order.
template <class T>
class TFlexList {
 public:
  explicit TFlexList(const TDoubleList& = TDoubleList(true, nullptr)) {}
  void Add(const T& item) { m_Items.push_back(item); }
  size_t GetCount() const { return m_Items.size(); }
  const T& operator[](size_t index) const { return m_Items[index]; }
  void Clear() { m_Items.clear(); }
  typename std::vector<T>::const_iterator begin() const { return m_Items.begin(); }
  typename std::vector<T>::const_iterator end() const { return m_Items.end(); }

 private:
  std::vector<T> m_Items;
};

}  // namespace jxdb
