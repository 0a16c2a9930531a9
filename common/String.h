// Narrow and wide strings.
//
// On POSIX the narrow form is UTF-8, whatever the process locale (setlocale has no effect):
// - Widening decodes UTF-8. A byte that is not part of valid UTF-8 (a stray continuation byte,
//   an overlong form, an encoded surrogate, a value beyond U+10FFFF, a cut-off sequence) becomes
//   the lone low surrogate U+DC00 + byte (U+DC80..U+DCFF), one per byte. Widening never fails,
//   and distinct byte strings always widen to distinct wide strings.
// - Narrowing encodes UTF-8 and turns U+DC80..U+DCFF back into their bytes, so narrowing what
//   widening made gives the bytes back exactly. A wide string that widening cannot have made is
//   refused with MSG_NAME_NOT_CONVERTIBLE: a surrogate outside U+DC80..U+DCFF, a value beyond
//   U+10FFFF (or negative), and escaped bytes that would spell valid UTF-8 together or with
//   their neighbours (U+DCC3 U+DCA9 would give the bytes of "é"). Hence two distinct wide
//   names never narrow to one narrow name.
// With a 32-bit wchar_t (Linux) a wide string is UTF-32, and a surrogate pair in it is two
// unpaired surrogates; with a 16-bit one it is UTF-16 and pairs are decoded.
//
// On Windows the narrow form is the ANSI code page: a character the code page lacks becomes '?'
// (no best fit), and undecodable bytes become the code page's default character. ASCII is the
// same narrow text on both platforms; any other character is stored as other bytes.
#pragma once
#include <cstddef>
#include <string>
#include <type_traits>

#include "jxdb/common/Export.h"

namespace jxdb {

// text (null reads as empty) in its narrow form (see above). Raises MSG_NAME_NOT_CONVERTIBLE on
// POSIX for a wide string that has no narrow form; never raises on Windows.
JXDB_COMMON_API std::string NarrowString(const wchar_t* text);
// text (null reads as empty) in its wide form (see above). Never raises.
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
  // From a wide string: narrowed for TString<char> (may raise MSG_NAME_NOT_CONVERTIBLE, see
  // NarrowString), copied for TString<wchar_t>. Null is empty.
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
