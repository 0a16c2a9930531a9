/*
 * Holds the run's verbosity and turns values and raw bytes into JSON, quoted text or hex.
 * IsPrintableText and QuoteText both leave out one trailing zero byte, so text accepted by the
 * first is quoted without its terminator.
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
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  std::cout << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

bool IsPrintableText(const char* data, size_t length) {
  if (length > 0 && data[length - 1] == 0) --length;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only ASCII passes: bytes from 0x7F up, and so UTF-8 sequences, are refused, as is a carriage
    // return. Empty data passes.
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
    // Unsigned, so the shift cannot give a negative index: 0xAF picks digits 10 and 15, "af".
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (i) text += ' ';
    text += DIGITS[c >> 4];
    text += DIGITS[c & 15];
  }
  if (length > maxBytes) text += " ...";
  return text;
}

}  // namespace jxdb::tool
