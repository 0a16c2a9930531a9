// Narrowing and widening under the ANSI code page, as the system's own A functions do.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "jxdb/common/String.h"

namespace jxdb {

std::string NarrowString(const wchar_t* text) {
  std::string out;
  if (!text || !*text) return out;
  // Every ANSI code page extends ASCII: a plain name needs no conversion call.
  const wchar_t* ascii = text;
  while (*ascii > 0 && *ascii < 0x80) ++ascii;
  if (*ascii == 0) return std::string(text, ascii);
  const int length = static_cast<int>(std::wcslen(text));
  // No best fit: a character the code page lacks becomes '?', not a look-alike that could make
  // two different names equal. UTF-8 takes neither the flag nor a default character.
  const UINT codePage = GetACP();
  const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* unknown = codePage == CP_UTF8 ? nullptr : "?";
  int n = WideCharToMultiByte(codePage, flags, text, length, nullptr, 0, unknown, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(codePage, flags, text, length, &out[0], n, unknown, nullptr);
  return out;
}

// Bytes that do not decode become the code page's default character ('?' in most).
std::wstring WidenString(const char* text) {
  std::wstring out;
  if (!text || !*text) return out;
  const char* ascii = text;
  while (*ascii != 0 && static_cast<unsigned char>(*ascii) < 0x80) ++ascii;
  if (*ascii == 0) return std::wstring(text, ascii);
  const int length = static_cast<int>(std::strlen(text));
  int n = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, text, length, &out[0], n);
  return out;
}

}  // namespace jxdb
