/*
 * Converts stored values and times to the lines of the text form and back. AppendContentLine
 * writes one line per call and returns the offset where the next call goes on; for each piece it
 * picks a zero count, text or base64. DecodeContentLine picks the decoder by the line's first
 * character, so the two must agree on marks, escapes and padding. Times go through a day count in
 * which years begin in March, in both directions. Nothing is kept between calls.
 */
#include "core/TextForm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Output.h"

namespace jxdb::tool {

namespace {

constexpr int64_t NANOSECONDS = 1000000000;
constexpr int64_t SECONDS_PER_DAY = 86400;
// Bytes of one line of text at most, and of one line of base64.
constexpr size_t TEXT_PIECE = 1024;
// A multiple of 3, so a full line needs no '=' padding: 57 bytes make 19 groups, 76 characters.
constexpr size_t BASE64_PIECE = 57;

// The civil date of a day counted from 1970-01-01, and back (the proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead. With the year beginning in March the leap day is the last day
  // of the year and needs no special case. 1970-01-01 becomes day 719468.
  days += 719468;
  // Division truncates toward zero, so a negative count is lowered first to round down: day -1
  // gives era -1 and day 146096 of that era, not era 0 with a negative day.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01 dayOfEra is 135080, and (135080
  // - 92 + 3 - 0) / 365 is year 369 of era 4.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, each five months have 153 days, which this linear formula follows. Day 306
  // gives (1530 + 2) / 153 = 10, so the month is January, and the day is 306 - 306 + 1 = 1.
  const unsigned shifted = (5 * dayOfYear + 2) / 153;  // March is 0
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February belong to the year that began the March before, as in CivilFromDays.
  // 1970-01-01 is taken as month 10 of 1969, day 306 of that year, and comes out as 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ParseUtcTime checks it before calling.
unsigned DaysInMonth(int64_t year, unsigned month) {
  static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : DAYS[month - 1];
}

// The value of digits text[at, at + count), -1 when one of them is no digit.
int64_t Digits(std::string_view text, size_t at, size_t count) {
  // The caller keeps the range inside text and count at 18 or less, so the value can't overflow
  // int64.
  int64_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscape(unsigned char c, std::string& out) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", c);
  out += escape;
}

// Whether the content line's byte needs its escape: a backslash, a control character but tab,
// DEL; a space or a tab that would end the line (editors drop those) too.
bool NeedsEscape(unsigned char c, bool atEnd) {
  // Bytes from 0x80 up pass here; whether they are valid UTF-8 is tested separately with
  // Utf8SequenceAt.
  return c == '\\' || (c < 0x20 && c != '\t') || c == 0x7F || (atEnd && (c == ' ' || c == '\t'));
}

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(std::string_view bytes, std::string& out) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char keep a byte from 0x80 up from being sign-extended over the
    // other bytes of the group.
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out += BASE64[group >> 18];
    out += BASE64[(group >> 12) & 63];
    out += BASE64[(group >> 6) & 63];
    out += BASE64[group & 63];
  }
  if (i == bytes.size()) return;
  // One or two bytes are left; the missing ones count as zero bits and show as '='. The single
  // byte 0x61 gives indexes 24 and 16, so "YQ==".
  uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (i + 1 < bytes.size())
    group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += BASE64[group >> 18];
  out += BASE64[(group >> 12) & 63];
  out += i + 1 < bytes.size() ? BASE64[(group >> 6) & 63] : '=';
  out += '=';
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool DecodeBase64(std::string_view text, std::string& bytes, std::string& error) {
  if (text.empty() || text.size() % 4 != 0) {
    error = "base64 of " + std::to_string(text.size()) +
            " characters (a whole number of groups of 4 is needed)";
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is accepted in the last group alone, as "=" or "==". An '=' anywhere else reaches
    // Base64Value and is refused as no base64 character.
    const size_t padding =
        last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const int value = j >= 4 - padding ? 0 : Base64Value(c);
      if (value < 0) {
        // The text begins at column 3 of its line, after the mark and a space, so index 0 is
        // reported as column 3.
        error = "'" + std::string(1, c) + "' at column " + std::to_string(i + j + 3) +
                " is no base64 character";
        return false;
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>(group >> 16);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

// The bytes of a content line's TEXT (its first character at column 3).
bool Unescape(std::string_view text, std::string& bytes, std::string& error) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // The bounds test covers both digits, so text[i + 3] is read only when it exists. "\x41"
      // gives 4 * 16 + 1 = 65, and the loop's own step passes the fourth character.
      const int high = i + 3 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')
                           ? HexDigit(text[i + 2])
                           : -1;
      const int low = high >= 0 ? HexDigit(text[i + 3]) : -1;
      if (low < 0) {
        error = "a backslash at column " + std::to_string(i + 3) +
                " that begins no \\xHH escape (a backslash is written \\x5c)";
        return false;
      }
      bytes += static_cast<char>(high * 16 + low);
      i += 3;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      error = "a raw control character at column " + std::to_string(i + 3);
      return false;
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return true;
}

// Whether a run of at least ZERO_RUN zero bytes begins at value[at].
bool ZeroRunAt(std::string_view value, size_t at) {
  // REQUIRES at <= value.size(): the subtraction is unsigned and would wrap otherwise.
  if (value.size() - at < ZERO_RUN) return false;
  static const char zeros[ZERO_RUN] = {};
  return std::memcmp(value.data() + at, zeros, ZERO_RUN) == 0;
}

// Where the first run of at least ZERO_RUN zero bytes begins in value[at, limit); npos when none
// begins there.
size_t FindZeroRun(std::string_view value, size_t at, size_t limit) {
  while (at < limit) {
    const void* zero = std::memchr(value.data() + at, 0, limit - at);
    if (!zero) return std::string_view::npos;
    at = static_cast<size_t>(static_cast<const char*>(zero) - value.data());
    // Looks past limit on purpose: a long run that begins just before limit is still found, and
    // the piece then ends where the run begins.
    if (ZeroRunAt(value, at)) return at;
    // A shorter run: none begins inside it either.
    while (at < limit && value[at] == 0) ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string FormatUtcTime(int64_t nanoseconds) {
  int64_t seconds = nanoseconds / NANOSECONDS;
  int64_t fraction = nanoseconds % NANOSECONDS;
  // Division truncates toward zero, so times before 1970 are moved to the second and the day
  // below. For -1 ns the fraction becomes 999999999 and the second -1, then day -1 at second
  // 86399: 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += NANOSECONDS;
    --seconds;
  }
  int64_t days = seconds / SECONDS_PER_DAY;
  int64_t inDay = seconds % SECONDS_PER_DAY;
  if (inDay < 0) {
    inDay += SECONDS_PER_DAY;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%09lldZ",
                static_cast<long long>(year), month, day, static_cast<int>(inDay / 3600),
                static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60),
                static_cast<long long>(fraction));
  return text;
}

bool ParseUtcTime(std::string_view text, int64_t& nanoseconds) {
  // YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ
  if (text.size() != 30 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[29] != 'Z')
    return false;
  const int64_t year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int64_t hour = Digits(text, 11, 2), minute = Digits(text, 14, 2);
  const int64_t second = Digits(text, 17, 2), fraction = Digits(text, 20, 9);
  // Digits gives -1 for a field with a non-digit, which these lower bounds refuse as well.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || fraction < 0)
    return false;
  if (day > DaysInMonth(year, static_cast<unsigned>(month))) return false;
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Years of four digits keep the seconds well inside int64; the nanoseconds may not be.
  const int64_t seconds = days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
  // Before 1970 the whole seconds are taken one nearer to zero, so that the earliest time
  // (INT64_MIN) is reached without passing it.
  const bool before = seconds < 0;
  int64_t total = 0;
  // For half a second before 1970, seconds is -1 and fraction 500000000, so the sum is 0 +
  // (500000000 - 1000000000) = -500000000. The output is left untouched when either step
  // overflows.
  if (__builtin_mul_overflow(before ? seconds + 1 : seconds, NANOSECONDS, &total) ||
      __builtin_add_overflow(total, before ? fraction - NANOSECONDS : fraction, &total))
    return false;
  nanoseconds = total;
  return true;
}

std::string PathForLine(const std::string& path) {
  std::string text = EscapeName(path);
  // The escape of a space ends in '0' and begins with a backslash, so a path that is a single
  // space is escaped once, not twice.
  if (!text.empty() && text.back() == ' ') text.replace(text.size() - 1, 1, "\\x20");
  if (!text.empty() && text.front() == ' ') text.replace(0, 1, "\\x20");
  return text;
}

size_t AppendContentLine(std::string_view value, size_t at, std::string& out) {
  const size_t size = value.size();
  // Zero runs are tested first. Past this point a run found in the piece begins after at, so the
  // line gives at least one byte.
  if (ZeroRunAt(value, at)) {
    size_t end = at + ZERO_RUN;
    while (end < size && value[end] == 0) ++end;
    out += "* " + std::to_string(end - at) + "\n";
    return end;
  }
  // The piece: up to and with the next newline, at most TEXT_PIECE bytes, not into a run of
  // zeros, and not ending inside a UTF-8 sequence where it can help it.
  size_t end = std::min(size, at + TEXT_PIECE);
  const size_t zeroRun = FindZeroRun(value, at, end);
  if (zeroRun != std::string_view::npos) end = zeroRun;
  const void* newlineAt = std::memchr(value.data() + at, '\n', end - at);
  const bool newline = newlineAt != nullptr;
  if (newline) {
    // The newline belongs to the piece but not to its text; the mark '|' stands for it.
    end = static_cast<size_t>(static_cast<const char*>(newlineAt) - value.data()) + 1;
  } else if (end < size && zeroRun == std::string_view::npos) {
    size_t back = end;
    // Steps back at most three bytes to the lead byte of a sequence that the limit would split: a
    // three-byte character beginning at at + 1023 moves to the next line whole. If no lead byte
    // turns up, the bytes are not valid UTF-8 and end stays. The bound at + 1 keeps the piece from
    // becoming empty.
    for (int i = 0; i < 3 && back > at + 1 && (value[back] & 0xC0) == 0x80; ++i) --back;
    if ((value[back] & 0xC0) != 0x80) end = back;
  }
  const size_t textEnd = newline ? end - 1 : end;
  // A sequence is valid only within the piece.
  const std::string_view piece = value.substr(0, textEnd);
  // Text when it holds no NUL and few bytes need an escape.
  size_t escapes = 0;
  bool hasNul = false;
  for (size_t i = at; i < textEnd;) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const size_t length = Utf8SequenceAt(piece, i);
    if (length == 0 || NeedsEscape(c, false)) {
      ++escapes;
      hasNul = hasNul || c == 0;
      ++i;
    } else {
      i += length;
    }
  }
  // A piece with 40 bytes of text may have 11 escapes and turns to base64 at 12. A NUL forces
  // base64 whatever the count.
  if (hasNul || escapes > 1 + (textEnd - at) / 4) {
    // Base64 takes its bytes from at regardless of newlines, but stops before a zero run so that
    // the next call can write it as a count.
    const size_t n =
        std::min(BASE64_PIECE, (zeroRun != std::string_view::npos ? zeroRun : size) - at);
    out += "= ";
    AppendBase64(value.substr(at, n), out);
    out += '\n';
    return at + n;
  }
  out += newline ? '|' : '>';
  // A newline alone is written as "|", since a space after the mark would end the line.
  if (textEnd > at) out += ' ';
  for (size_t i = at; i < textEnd;) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const size_t length = Utf8SequenceAt(piece, i);
    // The same walk as the count above, but now the last byte is also tested as the line's end.
    if (length == 0 || NeedsEscape(c, i + 1 == textEnd)) {
      AppendEscape(c, out);
      ++i;
    } else {
      out.append(value.data() + i, length);
      i += length;
    }
  }
  out += '\n';
  return end;
}

bool DecodeContentLine(std::string_view line, std::string& bytes, uint64_t& zeros,
                       std::string& error) {
  bytes.clear();
  zeros = 0;
  if (!IsContentLine(line)) {
    error = "no content line";
    return false;
  }
  const char mark = line[0];
  if (line.size() > 1 && line[1] != ' ') {
    error = std::string("'") + mark + "' must be followed by a space";
    return false;
  }
  // A mark alone and a mark with its space both give an empty body: a newline for '|', no bytes
  // for '>', an error for '='.
  const std::string_view body = line.size() > 2 ? line.substr(2) : std::string_view();
  switch (mark) {
    case '|':
      if (!Unescape(body, bytes, error)) return false;
      bytes += '\n';
      return true;
    case '>':
      return Unescape(body, bytes, error);
    case '=':
      return DecodeBase64(body, bytes, error);
    default: {  // '*'
      // Up to 18 digits fit in int64. A leading zero is refused, so zero itself is too; counts
      // below ZERO_RUN are accepted.
      const int64_t value =
          body.empty() || body.size() > 18 || body[0] == '0' ? -1 : Digits(body, 0, body.size());
      if (value <= 0) {
        error = "'* N' needs a count of zero bytes, 1 or more";
        return false;
      }
      zeros = static_cast<uint64_t>(value);
      return true;
    }
  }
}

}  // namespace jxdb::tool
