// jxdb map: the layout of a file as an SVG picture. The bytes from 284 to the end of the chain
// are cut into equal cells, laid out in rows; each cell takes the colour of the kind of item that
// covers most of its bytes (a record type, a hole, the type table, or bytes no readable item
// covers), and its tooltip lists them all. A legend names every colour used.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Commands.h"
#include "StoreScan.h"

namespace jxdb::tool {

namespace {

constexpr int KIND_UNREADABLE = -3;  // bytes no readable item covers, and items of no known kind
constexpr unsigned COLUMNS = 64;
constexpr unsigned CELL = 12;
constexpr unsigned GAP = 1;
constexpr unsigned MARGIN = 10;
constexpr unsigned CAPTION_HEIGHT = 40;
constexpr unsigned LEGEND_LINE = 18;

// Indexed by record type modulo the 18 entries, so types 1 and 19 share a colour and only the
// legend text tells them apart.
const char* const TYPE_COLOURS[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b",
                                    "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#aec7e8",
                                    "#ffbb78", "#98df8a", "#c5b0d5", "#c49c94", "#f7b6d2",
                                    "#dbdb8d", "#9edae5", "#393b79"};

// Types below TYPE_TYPE_TABLE fold into the unreadable kind, so such an item shares its colour and
// byte total with the gaps between items.
int KindOf(const TChainItem& item) {
  if (item.Header.Type >= TYPE_TYPE_TABLE) return item.Header.Type;
  return KIND_UNREADABLE;
}

// The special kinds are answered before the palette is reached. The modulo is done in size_t, so a
// negative kind that got that far would be turned into a huge unsigned number first.
const char* Colour(int kind) {
  if (kind == TYPE_HOLE) return "#ffffff";
  if (kind == TYPE_TYPE_TABLE) return "#222222";
  if (kind == KIND_UNREADABLE) return "#d62728";
  return TYPE_COLOURS[kind % (sizeof TYPE_COLOURS / sizeof TYPE_COLOURS[0])];
}

// The id goes into the data-kind attribute of cells and legend entries alike, so the two can be
// matched without comparing colours, which may repeat.
std::string KindId(int kind) {
  if (kind == TYPE_HOLE) return "hole";
  if (kind == TYPE_TYPE_TABLE) return "table";
  if (kind == KIND_UNREADABLE) return "unreadable";
  return "type-" + std::to_string(kind);
}

// Text safe inside XML: markup characters escaped, bytes that are not printable ASCII as '?'
// (names in the file need not be UTF-8, and the picture must stay well-formed).
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Taken as unsigned so that the range test below gives the same answer whether char is signed
    // or not. Tabs and line breaks are below 0x20 and become '?' too.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += (u < 0x20 || u >= 0x7F) ? '?' : c;
    }
  }
  return out;
}

// The unreadable kind exists only for the picture, so it is named here and not looked up in the
// scan.
std::string KindLabel(const TStoreScan& scan, int kind) {
  if (kind == KIND_UNREADABLE) return "unreadable";
  return scan.TypeLabel(static_cast<short>(kind));
}

struct TKindTotal {
  uint64_t Items = 0;
  uint64_t Bytes = 0;
};

}  // namespace

// Turns the chain into a row of touching pieces, sums them by kind, then moves through cells and
// pieces together to colour the cells. The SVG is built in memory and the output file is opened
// last, so an input that cannot be used leaves an existing picture as it was.
int RunMap(const TMapOptions& options) {
  TFileImage image;
  if (!image.LoadOrReport(options.File)) return EXIT_ERROR;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature()) {
    PrintError(options.File + ": not a jxdb database");
    return EXIT_ERROR;
  }
  // The picture covers the chain, and what the header claims beyond it as far as the file goes.
  const uint64_t start = HEADER_SIZE;
  // Including start keeps end - start from going below zero, and the header's claim is capped by
  // the real file size. With a chain end of 1000, a claimed size of 5000 and a file of 1200 bytes,
  // the picture ends at 1200.
  const uint64_t end = std::max<uint64_t>(
      {start, scan.ChainEnd(), std::min<uint64_t>(scan.Header().FileSize, image.Size())});
  const uint64_t span = end - start;
  // A limit of 0 counts as 1, since the next line divides by it.
  const uint64_t maxCells = std::max(1u, options.MaxCells);
  // Rounded up so that the cells do not exceed maxCells: a span of 10000 with 300 cells gives
  // 10299 / 300 = 34 bytes. Rounding that up to a multiple of ALLOCATION_UNIT can only lower the
  // number of cells.
  uint64_t bytesPerCell = std::max<uint64_t>(ALLOCATION_UNIT, (span + maxCells - 1) / maxCells);
  bytesPerCell = (bytesPerCell + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
  const uint64_t cells = span ? (span + bytesPerCell - 1) / bytesPerCell : 0;
  const uint64_t rows = (cells + COLUMNS - 1) / COLUMNS;

  // Pieces of the band: the items, with what they leave uncovered as unreadable.
  struct TPiece {
    // Half open: To is the first byte after the piece, so To - From is its length.
    uint64_t From, To;
    int Kind;
  };
  std::vector<TPiece> pieces;
  std::map<int, TKindTotal> totals;
  // Adds bytes but no item count, which is why the legend gives the unreadable kind without a
  // number of items.
  auto addGap = [&](uint64_t from, uint64_t to) {
    pieces.push_back({from, to, KIND_UNREADABLE});
    totals[KIND_UNREADABLE].Bytes += to - from;
  };
  // The end of what the pieces cover so far. The loop counts on items coming in file order: a jump
  // from here to the next offset is a gap, and what remains after the last item becomes the final
  // gap.
  uint64_t at = start;
  for (const TChainItem& item : scan.Items()) {
    if (item.Offset >= end) break;
    if (item.Offset > at) addGap(at, item.Offset);
    uint64_t to = std::min<uint64_t>(item.End(), end);
    pieces.push_back({item.Offset, to, KindOf(item)});
    TKindTotal& total = totals[KindOf(item)];
    ++total.Items;
    total.Bytes += to - item.Offset;
    at = to;
  }
  if (at < end) addGap(at, end);

  const unsigned width = 2 * MARGIN + COLUMNS * (CELL + GAP);
  const unsigned bandTop = MARGIN + CAPTION_HEIGHT;
  // The legend's place depends on the number of rows and the height on the number of kinds, so
  // both have to wait until the totals are complete.
  const unsigned legendTop = bandTop + static_cast<unsigned>(rows) * (CELL + GAP) + MARGIN;
  const unsigned height =
      legendTop + static_cast<unsigned>(totals.size()) * LEGEND_LINE + 2 * MARGIN;

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\">\n"
      << "<title>Layout of " << Xml(options.File) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
  // Tested with count first, because indexing the map would insert a hole entry and give a file
  // without holes a legend line for them.
  uint64_t freeBytes = totals.count(TYPE_HOLE) ? totals[TYPE_HOLE].Bytes : 0;
  char caption[256];
  std::snprintf(caption, sizeof caption,
                "%" PRIu64 " bytes from 284 to %" PRIu64 ", %" PRIu64 " bytes a cell, %.1f%% free",
                span, end, bytesPerCell, span ? 100.0 * freeBytes / span : 0.0);
  svg << "<text x=\"" << MARGIN << "\" y=\"" << MARGIN + 14 << "\" font-size=\"14\">"
      << Xml(scan.DatabaseName()) << " (" << Xml(options.File) << ")</text>\n"
      << "<text x=\"" << MARGIN << "\" y=\"" << MARGIN + 32 << "\" font-size=\"12\">" << caption
      << "</text>\n";

  svg << "<g id=\"cells\" data-start=\"" << start << "\" data-end=\"" << end
      << "\" data-bytes-per-cell=\"" << bytesPerCell << "\" data-cells=\"" << cells
      << "\" stroke=\"#bbbbbb\" stroke-width=\"0.5\">\n";
  // The first piece that can still touch the current cell. It only moves forward, since pieces and
  // cells both ascend; a piece that spans several cells stays at p until a cell starts at or after
  // its end.
  size_t p = 0;
  for (uint64_t c = 0; c < cells; ++c) {
    const uint64_t from = start + c * bytesPerCell;
    const uint64_t to = std::min(end, from + bytesPerCell);
    std::map<int, uint64_t> cover;
    while (p < pieces.size() && pieces[p].To <= from) ++p;
    for (size_t q = p; q < pieces.size() && pieces[q].From < to; ++q)
      cover[pieces[q].Kind] += std::min(to, pieces[q].To) - std::max(from, pieces[q].From);
    // The comparison is strict and the map ascends, so on equal cover the smaller kind number
    // wins.
    int dominant = KIND_UNREADABLE;
    uint64_t most = 0;
    for (const auto& [kind, bytes] : cover)
      if (bytes > most) {
        most = bytes;
        dominant = kind;
      }
    std::ostringstream tip;
    // The tooltip shows the last byte of the cell, not the one after it. Shares are rounded to the
    // nearest percent: 2 bytes of 3 give (200 + 1) / 3 = 67. Their sum may therefore miss 100.
    tip << from << "-" << to - 1 << ":";
    for (const auto& [kind, bytes] : cover)
      tip << " " << KindLabel(scan, kind) << " " << (100 * bytes + (to - from) / 2) / (to - from)
          << "%";
    // Cell 65 falls in column 1 of row 1: x = 10 + 13 = 23 and y = 50 + 13 = 63.
    const unsigned x = MARGIN + static_cast<unsigned>(c % COLUMNS) * (CELL + GAP);
    const unsigned y = bandTop + static_cast<unsigned>(c / COLUMNS) * (CELL + GAP);
    svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << CELL << "\" height=\"" << CELL
        << "\" fill=\"" << Colour(dominant) << "\" data-offset=\"" << from << "\" data-kind=\""
        << KindId(dominant) << "\"><title>" << Xml(tip.str()) << "</title></rect>\n";
  }
  svg << "</g>\n";

  svg << "<g id=\"legend\" font-size=\"12\">\n";
  unsigned line = 0;
  for (const auto& [kind, total] : totals) {
    const unsigned y = legendTop + line++ * LEGEND_LINE;
    std::ostringstream label;
    label << KindLabel(scan, kind);
    if (kind != KIND_UNREADABLE)
      label << ": " << total.Items << (total.Items == 1 ? " item, " : " items, ");
    else
      label << ": ";
    label << total.Bytes << " bytes";
    svg << "<g class=\"legend-entry\" data-kind=\"" << KindId(kind) << "\"><rect x=\"" << MARGIN
        << "\" y=\"" << y << "\" width=\"" << CELL << "\" height=\"" << CELL << "\" fill=\""
        << Colour(kind) << "\" stroke=\"#888888\"/><text x=\"" << MARGIN + CELL + 6 << "\" y=\""
        << y + CELL - 2 << "\">" << Xml(label.str()) << "</text></g>\n";
  }
  svg << "</g>\n</svg>\n";

  std::ofstream out(options.Svg, std::ios::binary | std::ios::trunc);
  out << svg.str();
  // Closed before the test, so that a failure while flushing the last buffered bytes shows in the
  // stream's state as well.
  out.close();
  if (!out) {
    PrintError("cannot write " + options.Svg);
    return EXIT_ERROR;
  }
  std::printf("%s: %" PRIu64 " cells of %" PRIu64 " bytes, %zu kinds\n", options.Svg.c_str(), cells,
              bytesPerCell, totals.size());
  return EXIT_OK;
}

}  // namespace jxdb::tool
