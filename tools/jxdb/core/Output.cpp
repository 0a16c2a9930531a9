/*
 * Turns raw bytes and JSON values into text for the terminal, and keeps the verbosity that the
 * whole tool shares. Names pass through EscapeName, which asks Utf8SequenceAt at each position
 * whether to copy a sequence or escape one byte. EscapedByteAt undoes one such escape. The other
 * helpers show stored values, as quoted text or as hex pairs, and keep no state.
 */
#include "core/Output.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace jxdb::tool {

namespace {

// The tool's one setting for the whole run, made once from the command line.
int s_verbosity = 0;

}  // namespace

int GetVerbosity() { return s_verbosity; }
void SetVerbosity(int verbosity) { s_verbosity = verbosity; }

void PrintJson(const nlohmann::ordered_json& value) {
  // With the default error handler dump throws on bytes that are not UTF-8; replace keeps such a
  // value printable.
  std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

bool IsPrintableText(const char* data, size_t length) {
  // One trailing NUL is dropped, so a C string stored with its terminator still counts as text; a
  // second NUL fails the test below.
  if (length > 0 && data[length - 1] == 0) --length;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

std::string QuoteText(const char* data, size_t length) {
  if (length > 0 && data[length - 1] == 0) --length;
  std::string text = "\"";
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::string HexBytes(const char* data, size_t length, size_t maxBytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length && i < maxBytes; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (i) text += ' ';
    text += DIGITS[c >> 4];
    text += DIGITS[c & 15];
  }
  // Three bytes 0a ff 10 with maxBytes 2 give "0a ff ...".
  if (length > maxBytes) text += " ...";
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t Utf8SequenceAt(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned min = 0;
  unsigned value = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could begin only overlong forms, and bytes from F5 up only values past U+10FFFF, so
  // neither is taken as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 2, 130, 8364, which is U+20AC and above
    // the minimum 0x800 for three bytes.
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no valid UTF-8.
  if (value < min || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  return length;
}

std::string EscapeName(const std::string& name) {
  std::string text;
  text.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    const size_t length = Utf8SequenceAt(name, at);
    // A bad byte is escaped alone and the next one is tried afresh, so C3 41 becomes "\xc3A" and
    // the A is not lost.
    if (length == 0 || c < 0x20 || c == 0x7F || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
      ++at;
      continue;
    }
    text.append(name, at, length);
    at += length;
  }
  return text;
}

int EscapedByteAt(const std::string& text, size_t at) {
  if (at + 4 > text.size() || text[at] != '\\' || (text[at + 1] != 'x' && text[at + 1] != 'X'))
    return -1;
  // The result is an int so that the byte 0xFF (255) stays distinct from -1.
  const int high = HexValue(text[at + 2]), low = HexValue(text[at + 3]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace jxdb::tool
