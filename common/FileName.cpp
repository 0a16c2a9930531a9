#include "jxdb/common/FileName.h"

#include "jxdb/common/Classic.h"

namespace jxdb {
namespace {
inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

TFileName::TFileName(const char* name) : m_Wide(WidenString(name)), m_Native(name ? name : "") {}

TFileName::TFileName(const wchar_t* name)
    : m_Wide(name ? name : L""), m_Native(NarrowString(name)) {}

TFileName::TFileName(const TString<wchar_t>& name) : TFileName(name.c_str()) {}

void TFileName::RemoveTrailingSeparators() {
  size_t keep = m_Wide.size();
  while (keep > 1 && IsSeparator(m_Wide[keep - 1])) --keep;
  size_t stripped = m_Wide.size() - keep;
  if (stripped == 0) return;
  m_Wide.resize(keep);
  // Strip the same separators from the native bytes instead of narrowing again: on Windows
  // narrowing would turn bytes that the code page cannot decode into '?' and name another file.
  while (stripped-- > 0 && !m_Native.empty() && IsSeparator(m_Native.back())) m_Native.pop_back();
}

std::vector<TString<wchar_t>> TFileName::GetComponents() const {
  std::vector<TString<wchar_t>> components;
  size_t start = 0;
  for (size_t i = 0; i <= m_Wide.size(); ++i) {
    if (i == m_Wide.size() || IsSeparator(m_Wide[i])) {
      if (i > start) components.emplace_back(m_Wide.c_str() + start, i - start);
      start = i + 1;
    }
  }
  return components;
}

void TFileName::RemovePathSeparator(int) { RemoveTrailingSeparators(); }

size_t TFileName::Explode(void*, TFlexList<LString<wchar_t>>& list, bool) const {
  const std::vector<TString<wchar_t>> components = GetComponents();
  for (const TString<wchar_t>& component : components) list.Add(LString<wchar_t>(component));
  return components.size();
}

}  // namespace jxdb
