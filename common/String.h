// Narrow and wide strings. Narrowing and widening follow the process's current locale (LC_CTYPE
// on POSIX, the ANSI code page on Windows); a character that cannot be converted becomes '?'.
#pragma once
#include <cstddef>
#include <string>
#include <type_traits>

#include "common/Export.h"

namespace jxdb {

// text (null reads as empty) converted to multibyte characters of the current locale.
JXDB_COMMON_API std::string NarrowString(const wchar_t* text);
// text (null reads as empty) decoded from multibyte characters of the current locale.
JXDB_COMMON_API std::wstring WidenString(const char* text);

template <class T>
class TString {
  static_assert(std::is_same_v<T, char> || std::is_same_v<T, wchar_t>, "char or wchar_t");

 public:
  TString() = default;
  // From a narrow string: copied for TString<char>, widened for TString<wchar_t>. Null is empty.
  TString(const char* text) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, char>)
      m_Text = text ? text : "";
    else
      m_Text = WidenString(text);
  }
  // From a wide string: narrowed for TString<char>, copied for TString<wchar_t>. Null is empty.
  TString(const wchar_t* text) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, char>)
      m_Text = NarrowString(text);
    else
      m_Text = text ? text : L"";
  }
  TString(const T* text, size_t length) : m_Text(text, length) {}
  explicit TString(std::basic_string<T> text) : m_Text(std::move(text)) {}

  // The NUL-terminated characters; valid while the string lives and is not changed.
  const T* c_str() const { return m_Text.c_str(); }
  // The length in characters (T units), without the terminating NUL.
  size_t GetLength() const { return m_Text.size(); }
  bool IsEmpty() const { return m_Text.empty(); }
  const std::basic_string<T>& Str() const { return m_Text; }

  TString operator+(const TString& other) const { return TString(m_Text + other.m_Text); }
  TString operator+(const T* other) const { return TString(m_Text + (other ? other : Empty())); }
  TString& operator+=(const TString& other) {
    m_Text += other.m_Text;
    return *this;
  }
  bool operator==(const TString& other) const { return m_Text == other.m_Text; }
  bool operator!=(const TString& other) const { return m_Text != other.m_Text; }

 private:
  static const T* Empty() {
    static const T empty[1] = {0};
    return empty;
  }
  std::basic_string<T> m_Text;
};

// Copies the NUL-terminated string (null reads as empty) into a field of fieldSize bytes: at
// most fieldSize - 1 characters, then NUL; the rest of the field is set to zero. Returns field.
JXDB_COMMON_API char* CopyToField(char* field, const char* string, size_t fieldSize);

}  // namespace jxdb
