// The text form of a tree file, which `jxdb dump --text` writes and `jxdb load` reads back:
// line-oriented, every line ended by a newline, readable, and the same for the same tree.
//
//   jxdb text dump 1
//   folder 755 2024-05-01T12:00:00.250000000Z docs
//   item 100644 2024-05-01T12:00:00.123456789Z 12 docs/a.txt
//   | hello world
//   link 120777 2024-05-01T12:00:01.000000000Z 5 docs/to-a
//   > a.txt
//   end
//
// The first line names the form and its version. Then one record line per folder and item,
// depth first, a folder before its members, and the members of a folder in the order ls shows
// them (folders first, each group by name); the last line is "end", so that a text cut short
// is told from a whole one. Empty lines and lines that begin with '#' are ignored.
//
// Record lines, fields separated by one space, the path last (everything after the last
// field's space), written with the escape of every command (EscapeName) and a space at either
// end as \x20:
//   folder MODE MTIME PATH                 MODE and MTIME are "-" for a folder that no
//                                          directory gave them (mkdir, put)
//   KIND MODE MTIME LENGTH[/SIZE] PATH     an item, KIND one of item, link, hardlink, fifo,
//                                          chardev, blockdev, socket, special
// MODE is the stored mode in octal, its type bits included (0 for a value that is no file's);
// MTIME the modification time in UTC to the nanosecond; LENGTH the bytes of the stored value,
// which the content lines after the record give; SIZE the item's size field where it differs
// from what its kind implies (LENGTH for item and link, 0 for the others): a file whose content
// was cut on import ("64/1000").
//
// Content lines, which together give exactly LENGTH bytes:
//   | TEXT     TEXT's bytes and a newline ("|" alone: a newline)
//   > TEXT     TEXT's bytes without a newline
//   = BASE64   the bytes of one line of base64 (57 bytes, 76 characters)
//   * N        N zero bytes
// TEXT holds bytes as they are, except that a backslash, a control character but tab, and a
// byte that is not part of valid UTF-8 are written "\xHH", and so is a space or a tab at the
// end of the line. The writer chooses text for a line of mostly printable bytes, base64 for
// the others and "* N" for a run of at least ZERO_RUN zero bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace jxdb::tool {

// The first line of a text form is TEXT_FORM_HEAD, a space and the version.
constexpr char TEXT_FORM_HEAD[] = "jxdb text dump";
constexpr unsigned TEXT_FORM_VERSION = 1;
// A run of zero bytes written as "* N": at least this long.
constexpr size_t ZERO_RUN = 128;
// The longest line a reader takes (a path thousands of folders deep still fits).
constexpr size_t MAX_TEXT_LINE = 16u << 20;

// Nanoseconds since 1970 UTC as "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ", and back: false for any other
// form, a date or time that does not exist, or a time outside int64's nanoseconds.
std::string FormatUtcTime(int64_t nanoseconds);
bool ParseUtcTime(std::string_view text, int64_t& nanoseconds);

// A path (components joined by '/') as a record line holds it.
std::string PathForLine(const std::string& path);

// Appends the content line that gives the bytes of value from at on (one line of text or of
// base64, or a run of zeros), newline included, and returns where the next line begins.
// REQUIRES: at < value.size().
size_t AppendContentLine(std::string_view value, size_t at, std::string& out);

// Whether the line is a content line (it begins with '|', '>', '=' or '*').
inline bool IsContentLine(std::string_view line) {
  return !line.empty() && (line[0] == '|' || line[0] == '>' || line[0] == '=' || line[0] == '*');
}
// The bytes of a content line: bytes, or zeros for a "* N" line (bytes then empty). False, with
// what is wrong in error, for a line that is no well-formed content line.
bool DecodeContentLine(std::string_view line, std::string& bytes, uint64_t& zeros,
                       std::string& error);

}  // namespace jxdb::tool
