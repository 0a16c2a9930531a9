#include "common/String.h"

#include "common/Classic.h"

#include <cstring>
#include <cwchar>

namespace jxdb {

#ifndef _WIN32
std::string NarrowString(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  // Plain ASCII is the same in every locale we run under (all extend ASCII), so the common case
  // of a plain name needs no conversion call per character.
  const wchar_t* ascii = text;
  while (*ascii > 0 && *ascii < 0x80) ++ascii;
  out.reserve(static_cast<size_t>(ascii - text));
  for (; text < ascii; ++text) out += static_cast<char>(*text);
  std::mbstate_t state{};
  char buffer[16];
  for (; *text; ++text) {
    size_t n = std::wcrtomb(buffer, *text, &state);
    if (n == static_cast<size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

std::wstring WidenString(const char* text) {
  std::wstring out;
  if (!text) return out;
  std::mbstate_t state{};
  size_t left = std::strlen(text);
  while (left > 0) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, text, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += L'?';  // an invalid or cut-off sequence costs one byte
      state = std::mbstate_t{};
      n = 1;
    } else if (n == 0) {
      break;
    } else {
      out += wc;
    }
    text += n;
    left -= n;
  }
  return out;
}
#endif

char* CopyToField(char* field, const char* string, size_t fieldSize) {
  if (fieldSize == 0) return field;
  size_t n = string ? std::strlen(string) : 0;
  if (n > fieldSize - 1) n = fieldSize - 1;
  if (n) std::memcpy(field, string, n);
  std::memset(field + n, 0, fieldSize - n);
  return field;
}

char* Strcpy(char* field, const char* string, size_t fieldSize, bool) {
  return CopyToField(field, string, fieldSize);
}

}  // namespace jxdb
