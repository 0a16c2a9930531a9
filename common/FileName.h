// File names and path splitting. A TFileName keeps the name as given, wide and in the
// operating system's own form (the bytes given on POSIX when made from a narrow string).
//
// Paths are split as Windows file names are: backslash and slash both separate.
//   RemovePathSeparator(1) strips trailing separators ("a\b\" -> "a\b"; a lone "\" stays).
//   Explode yields the components outermost first and drops empty ones, so leading, trailing
//   and doubled separators add no component: "\a\\b\" gives a, b. A drive part ("C:") is an
//   ordinary component.
#pragma once
#include <string>
#include <vector>

#include "common/Export.h"
#include "common/String.h"

namespace jxdb {

template <class T>
class LString : public TString<T> {
 public:
  using TString<T>::TString;
  LString(const TString<T>& text) : TString<T>(text) {}  // NOLINT(google-explicit-constructor)
};

// Construction parameters of a list: whether it owns its elements and a comparison. Lists own
// their values here and keep insertion order, so both are accepted for the classic call form.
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

class JXDB_COMMON_API TFileName {
 public:
  TFileName() = default;
  TFileName(const char* name);              // NOLINT(google-explicit-constructor)
  TFileName(const wchar_t* name);           // NOLINT(google-explicit-constructor)
  TFileName(const TString<wchar_t>& name);  // NOLINT(google-explicit-constructor)

  // Strips trailing separators; the argument is kept for the classic call form.
  void RemovePathSeparator(int mode);
  // Appends the path's non-empty components, outermost first, to list. Returns their count.
  size_t Explode(void* reserved, TFlexList<LString<wchar_t>>& list, bool reserved2) const;

  const std::wstring& GetWide() const { return m_Wide; }
  // The name as the operating system takes it (narrow bytes on POSIX).
  const std::string& GetNative() const { return m_Native; }

 private:
  std::wstring m_Wide;
  std::string m_Native;
};

}  // namespace jxdb
