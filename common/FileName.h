// File names and path splitting. A TFileName keeps the name as given, wide and in the
// operating system's own form (the bytes given on POSIX when made from a narrow string).
//
// Paths are split as Windows file names are: backslash and slash both separate.
//   RemoveTrailingSeparators strips trailing separators ("a\b\" -> "a\b"; a lone "\" stays).
//   GetComponents yields the components outermost first and drops empty ones, so leading,
//   trailing and doubled separators add no component: "\a\\b\" gives a, b. A drive part
//   ("C:") is an ordinary component.
#pragma once
#include <string>
#include <vector>

#include "jxdb/common/Export.h"
#include "jxdb/common/String.h"

namespace jxdb {

// The list of the classic Explode (common/Classic.h).
template <class T>
class LString;
template <class T>
class TFlexList;

class JXDB_COMMON_API TFileName {
 public:
  TFileName() = default;
  TFileName(const char* name);              // NOLINT(google-explicit-constructor)
  TFileName(const wchar_t* name);           // NOLINT(google-explicit-constructor)
  TFileName(const TString<wchar_t>& name);  // NOLINT(google-explicit-constructor)

  // Strips trailing separators.
  void RemoveTrailingSeparators();
  // The path's non-empty components, outermost first.
  std::vector<TString<wchar_t>> GetComponents() const;

  // Classic forms (common/Classic.h): RemoveTrailingSeparators, the mode ignored; and
  // GetComponents appended to list, returning their count, the other arguments ignored.
  void RemovePathSeparator(int mode);
  size_t Explode(void* reserved, TFlexList<LString<wchar_t>>& list, bool reserved2) const;

  const std::wstring& GetWide() const { return m_Wide; }
  // The name as the operating system takes it (narrow bytes on POSIX).
  const std::string& GetNative() const { return m_Native; }

 private:
  std::wstring m_Wide;
  std::string m_Native;
};

}  // namespace jxdb
