#include "jxdb/common/String.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "jxdb/common/Classic.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Utf8.h"

namespace jxdb {

#ifndef _WIN32
namespace {

using TWideUnit = std::make_unsigned_t<wchar_t>;
constexpr bool WIDE_IS_UTF16 = sizeof(wchar_t) == 2;

[[noreturn]] void RefuseName(size_t index, char32_t value) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "value 0x%lX at character %zu",
                static_cast<unsigned long>(value), index);
  ThrowMessage(MSG_NAME_NOT_CONVERTIBLE, detail);
}

void AppendWide(char32_t c, std::wstring& out) {
  if (WIDE_IS_UTF16 && c >= 0x10000) {
    // U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D, the lower ten
    // bits 0x200 give 0xDE00.
    out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    out += static_cast<wchar_t>(c);
  }
}

}  // namespace

std::string NarrowString(const wchar_t* text) {
  if (!text) return std::string();
  // Plain ASCII needs no encoding: it is its own UTF-8.
  const wchar_t* p = text;
  while (static_cast<TWideUnit>(*p) - 1u < 0x7Fu) ++p;
  // The scan also stops at NUL, because 0 - 1u wraps to the largest unsigned value.
  std::string out(text, p);
  if (*p == 0) return out;
  bool escaped = false;
  for (; *p; ++p) {
    char32_t c = static_cast<TWideUnit>(*p);
    if (WIDE_IS_UTF16 && c >= 0xD800 && c <= 0xDBFF) {
      // Reading p[1] stays inside the string: *p is not NUL, so at worst this is the terminator,
      // and the unpaired surrogate is then refused below.
      const char32_t low = static_cast<TWideUnit>(p[1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++p;
      }
    }
    if (utf8::IsScalar(c)) {
      utf8::Encode(c, out);
    } else if (c >= utf8::ESCAPE_FIRST && c <= utf8::ESCAPE_LAST) {
      out += static_cast<char>(c - utf8::ESCAPE_BASE);
      escaped = true;
    } else {
      RefuseName(static_cast<size_t>(p - text), c);
    }
  }
  // Escaped bytes may spell valid UTF-8 among themselves or with a neighbour; then the result
  // would be another name's narrow form. Only what widens back to the input is taken.
  if (escaped) {
    const std::wstring back = WidenString(out.c_str());
    if (back != text) {
      // The strings differ, so the search ends at the shorter one's NUL at the latest. U+DCC3
      // U+DCA9 widens back to U+00E9, so index 0 is reported.
      size_t i = 0;
      while (back[i] == text[i]) ++i;
      RefuseName(i, static_cast<TWideUnit>(text[i]));
    }
  }
  return out;
}

std::wstring WidenString(const char* text) {
  if (!text) return std::wstring();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p - 1u < 0x7Fu) ++p;
  std::wstring out(reinterpret_cast<const unsigned char*>(text), p);
  while (*p) {
    char32_t c;
    size_t n = utf8::Decode(p, c);
    if (n == 0) {
      c = utf8::ESCAPE_BASE + *p;  // one escape per byte that is no valid UTF-8
      n = 1;
    }
    AppendWide(c, out);
    p += n;
  }
  return out;
}
#endif

char* CopyToField(char* field, const char* string, size_t fieldSize) {
  if (fieldSize == 0) return field;
  size_t n = string ? std::strlen(string) : 0;
  if (n > fieldSize - 1) n = fieldSize - 1;
  std::copy_n(string, n, field);  // string may be null when n is 0
  std::memset(field + n, 0, fieldSize - n);
  return field;
}

char* Strcpy(char* field, const char* string, size_t fieldSize, bool) {
  return CopyToField(field, string, fieldSize);
}

}  // namespace jxdb
