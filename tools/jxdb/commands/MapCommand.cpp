// jxdb map: the layout of a file as an SVG picture. The bytes from 284 to the end of the chain
// are cut into equal cells, laid out in rows; each cell takes the colour of the kind of item that
// covers most of its bytes (a record type, a hole, the type table, or bytes no readable item
// covers), and its tooltip lists them all. A legend names every colour used.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

namespace {

constexpr int KIND_UNREADABLE = -3;  // bytes no readable item covers, and items of no known kind
constexpr unsigned COLUMNS = 64;
constexpr unsigned CELL = 12;
constexpr unsigned GAP = 1;
constexpr unsigned MARGIN = 10;
constexpr unsigned CAPTION_HEIGHT = 40;
constexpr unsigned LEGEND_LINE = 18;

const char* const TYPE_COLOURS[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b",
                                    "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#aec7e8",
                                    "#ffbb78", "#98df8a", "#c5b0d5", "#c49c94", "#f7b6d2",
                                    "#dbdb8d", "#9edae5", "#393b79"};

int KindOf(const TChainItem& item) {
  if (item.Header.Type >= TYPE_TYPE_TABLE) return item.Header.Type;
  return KIND_UNREADABLE;
}

const char* Colour(int kind) {
  if (kind == TYPE_HOLE) return "#ffffff";
  if (kind == TYPE_TYPE_TABLE) return "#222222";
  if (kind == KIND_UNREADABLE) return "#d62728";
  return TYPE_COLOURS[kind % (sizeof TYPE_COLOURS / sizeof TYPE_COLOURS[0])];
}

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

std::string KindLabel(const TStoreScan& scan, int kind) {
  if (kind == KIND_UNREADABLE) return "unreadable";
  return scan.TypeLabel(static_cast<short>(kind));
}

struct TKindTotal {
  uint64_t Items = 0;
  uint64_t Bytes = 0;
};

// The band of the picture: the bytes from 284 to End cut into Cells cells of BytesPerCell bytes,
// COLUMNS to a row.
struct TBand {
  uint64_t Start = HEADER_SIZE;
  uint64_t End = HEADER_SIZE;
  uint64_t BytesPerCell = ALLOCATION_UNIT;
  uint64_t Cells = 0;
  uint64_t Rows = 0;

  uint64_t Span() const { return End - Start; }
};

// A piece of the band: an item, or bytes no readable item covers.
struct TPiece {
  uint64_t From, To;
  int Kind;
};

// The picture covers the chain, and what the header claims beyond it as far as the file goes.
TBand MeasureBand(const TStoreScan& scan, unsigned maxCellsOption) {
  TBand band;
  band.End = std::max<uint64_t>({band.Start, scan.ChainEnd(),
                                 std::min<uint64_t>(scan.Header().FileSize, scan.Image().Size())});
  const uint64_t span = band.Span();
  const uint64_t maxCells = std::max(1u, maxCellsOption);
  uint64_t bytesPerCell = std::max<uint64_t>(ALLOCATION_UNIT, (span + maxCells - 1) / maxCells);
  band.BytesPerCell = (bytesPerCell + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
  band.Cells = span ? (span + band.BytesPerCell - 1) / band.BytesPerCell : 0;
  band.Rows = (band.Cells + COLUMNS - 1) / COLUMNS;
  return band;
}

// The items of the band, with what they leave uncovered as unreadable, and the totals by kind.
std::vector<TPiece> CutIntoPieces(const TStoreScan& scan, const TBand& band,
                                  std::map<int, TKindTotal>& totals) {
  std::vector<TPiece> pieces;
  auto addGap = [&](uint64_t from, uint64_t to) {
    pieces.push_back({from, to, KIND_UNREADABLE});
    totals[KIND_UNREADABLE].Bytes += to - from;
  };
  uint64_t at = band.Start;
  for (const TChainItem& item : scan.Items()) {
    if (item.Offset >= band.End) break;
    if (item.Offset > at) addGap(at, item.Offset);
    uint64_t to = std::min<uint64_t>(item.End(), band.End);
    pieces.push_back({item.Offset, to, KindOf(item)});
    TKindTotal& total = totals[KindOf(item)];
    ++total.Items;
    total.Bytes += to - item.Offset;
    at = to;
  }
  if (at < band.End) addGap(at, band.End);
  return pieces;
}

void WriteCaption(std::ostream& svg, const TStoreScan& scan, const std::string& file,
                  const TBand& band, const std::map<int, TKindTotal>& totals) {
  auto holes = totals.find(TYPE_HOLE);
  const uint64_t freeBytes = holes != totals.end() ? holes->second.Bytes : 0;
  const uint64_t span = band.Span();
  char caption[256];
  std::snprintf(caption, sizeof caption,
                "%" PRIu64 " bytes from 284 to %" PRIu64 ", %" PRIu64 " bytes a cell, %.1f%% free",
                span, band.End, band.BytesPerCell, span ? 100.0 * freeBytes / span : 0.0);
  svg << "<text x=\"" << MARGIN << "\" y=\"" << MARGIN + 14 << "\" font-size=\"14\">"
      << Xml(scan.DatabaseName()) << " (" << Xml(file) << ")</text>\n"
      << "<text x=\"" << MARGIN << "\" y=\"" << MARGIN + 32 << "\" font-size=\"12\">" << caption
      << "</text>\n";
}

// One rect a cell, coloured by the kind that covers most of its bytes, with all of them in its
// tooltip.
void WriteCells(std::ostream& svg, const TStoreScan& scan, const TBand& band,
                const std::vector<TPiece>& pieces, unsigned bandTop) {
  svg << "<g id=\"cells\" data-start=\"" << band.Start << "\" data-end=\"" << band.End
      << "\" data-bytes-per-cell=\"" << band.BytesPerCell << "\" data-cells=\"" << band.Cells
      << "\" stroke=\"#bbbbbb\" stroke-width=\"0.5\">\n";
  size_t p = 0;
  for (uint64_t c = 0; c < band.Cells; ++c) {
    const uint64_t from = band.Start + c * band.BytesPerCell;
    const uint64_t to = std::min(band.End, from + band.BytesPerCell);
    std::map<int, uint64_t> cover;
    while (p < pieces.size() && pieces[p].To <= from) ++p;
    for (size_t q = p; q < pieces.size() && pieces[q].From < to; ++q)
      cover[pieces[q].Kind] += std::min(to, pieces[q].To) - std::max(from, pieces[q].From);
    int dominant = KIND_UNREADABLE;
    uint64_t most = 0;
    for (const auto& [kind, bytes] : cover)
      if (bytes > most) {
        most = bytes;
        dominant = kind;
      }
    std::ostringstream tip;
    tip << from << "-" << to - 1 << ":";
    for (const auto& [kind, bytes] : cover)
      tip << " " << KindLabel(scan, kind) << " " << (100 * bytes + (to - from) / 2) / (to - from)
          << "%";
    const unsigned x = MARGIN + static_cast<unsigned>(c % COLUMNS) * (CELL + GAP);
    const unsigned y = bandTop + static_cast<unsigned>(c / COLUMNS) * (CELL + GAP);
    svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << CELL << "\" height=\"" << CELL
        << "\" fill=\"" << Colour(dominant) << "\" data-offset=\"" << from << "\" data-kind=\""
        << KindId(dominant) << "\"><title>" << Xml(tip.str()) << "</title></rect>\n";
  }
  svg << "</g>\n";
}

// One line a kind: its colour, its items and bytes.
void WriteLegend(std::ostream& svg, const TStoreScan& scan, const std::map<int, TKindTotal>& totals,
                 unsigned legendTop) {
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
  svg << "</g>\n";
}

}  // namespace

int RunMap(const TMapOptions& options) {
  TFileImage image;
  if (!LoadSnapshotImage(options.File, image)) return EXIT_ERROR;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature())
    return Refuse(options.File + ": not a jxdb database");
  const TBand band = MeasureBand(scan, options.MaxCells);
  std::map<int, TKindTotal> totals;
  const std::vector<TPiece> pieces = CutIntoPieces(scan, band, totals);

  const unsigned width = 2 * MARGIN + COLUMNS * (CELL + GAP);
  const unsigned bandTop = MARGIN + CAPTION_HEIGHT;
  const unsigned legendTop = bandTop + static_cast<unsigned>(band.Rows) * (CELL + GAP) + MARGIN;
  const unsigned height =
      legendTop + static_cast<unsigned>(totals.size()) * LEGEND_LINE + 2 * MARGIN;
  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\">\n"
      << "<title>Layout of " << Xml(options.File) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
  WriteCaption(svg, scan, options.File, band, totals);
  WriteCells(svg, scan, band, pieces, bandTop);
  WriteLegend(svg, scan, totals, legendTop);
  svg << "</svg>\n";

  std::ofstream out(options.Svg, std::ios::binary | std::ios::trunc);
  out << svg.str();
  out.close();
  if (!out) return Refuse("cannot write " + options.Svg);
  std::printf("%s: %" PRIu64 " cells of %" PRIu64 " bytes, %zu kinds\n", options.Svg.c_str(),
              band.Cells, band.BytesPerCell, totals.size());
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_MAP, "map", "Draw the file's layout as an SVG picture, coloured by item kind",
    [](CLI::App& command) {
      auto options = std::make_shared<TMapOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("--svg", options->Svg, "The picture to write")->required();
      command.add_option("--max-cells", options->MaxCells, "Cells of the picture at most")
          ->capture_default_str()
          ->check(CLI::Range(1u, 1u << 20));
      return [options] { return RunMap(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
