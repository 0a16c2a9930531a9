// jxdb dump: the item chain, one line per item, with the variable data of records decoded.
// jxdb dump --text writes the tree instead (TextDump.cpp).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "Schema.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/Output.h"
#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

namespace {

// The entry's data as text when it reads as text, else as hex.
std::string ShowData(const char* data, uint32_t length, unsigned maxBytes) {
  if (length == 0) return "(empty)";
  if (IsPrintableText(data, length)) {
    // Of 500 bytes with a limit of 64, the first 64 are quoted and " ..." marks the cut.
    size_t shown = std::min<size_t>(length, maxBytes);
    return QuoteText(data, shown) + (shown < length ? " ..." : "");
  }
  return HexBytes(data, length, maxBytes);
}

// Walks the entries that follow the record's fixed part: a 2-byte tag, a 4-byte length and the
// data, up to a tag of 0. The file may be damaged, so each read is checked against end first, and
// the first thing that does not fit is reported and ends the walk.
void PrintVarData(const TStoreScan& scan, const TChainItem& item, unsigned maxBytes) {
  const TFileImage& image = scan.Image();
  // Sums are made in 64 bits, so that damaged 32-bit sizes cannot wrap round to a small offset.
  // Offset 1000 with BaseSize 80 gives 1080.
  const uint64_t base = uint64_t{item.Offset} + item.Header.BaseSize;
  // The smallest of three limits: a RealSize that is too large must not lead into the next item or
  // past the image.
  const uint64_t end =
      std::min<uint64_t>({uint64_t{item.Offset} + item.Header.RealSize, item.End(), image.Size()});
  // Entries cannot begin inside the item header, nor behind the end. This check also keeps the
  // subtractions from end below from going negative.
  if (item.Header.BaseSize < ITEM_HEADER_SIZE || base > end) {
    std::printf("          (BaseSize %u lies outside the record)\n", item.Header.BaseSize);
    return;
  }
  if (base == end) return;  // no variable-data chain
  uint64_t at = base;
  // Bounded: every step moves at forward by at least 6 bytes.
  while (at + VAR_STOP_SIZE <= end) {
    int16_t tag = 0;
    image.Read(at, tag);
    // Tag 0 is tested before the length is read, because a stop marker has none and may be the
    // last thing in the record.
    if (tag == 0) {
      std::printf("          stop at +%" PRIu64 "\n", at - item.Offset);
      return;
    }
    uint32_t length = 0;
    if (at + VAR_ENTRY_HEADER_SIZE > end || !image.Read(at + 2, length)) {
      std::printf("          (entry head at +%" PRIu64 " passes RealSize)\n", at - item.Offset);
      return;
    }
    // Compared with the room left; the check above has made sure that the subtraction cannot wrap.
    // With the entry at 1100, end at 1120 and a length of 50, only 14 bytes are left, and the
    // message tells 36 bytes too many.
    if (length > end - at - VAR_ENTRY_HEADER_SIZE) {
      std::printf("          tag %d, %u bytes: (data passes RealSize by %" PRIu64 " bytes)\n", tag,
                  length, at + VAR_ENTRY_HEADER_SIZE + length - end);
      return;
    }
    std::printf("          tag %d, %u bytes: %s\n", tag, length,
                ShowData(image.Data() + at + VAR_ENTRY_HEADER_SIZE, length, maxBytes).c_str());
    // Entries follow each other without padding.
    at += VAR_ENTRY_HEADER_SIZE + length;
  }
  // Reached when too few bytes are left for even a stop marker.
  std::printf("          (no stop marker before RealSize)\n");
}

// The links and fields of the tool's own records.
void PrintSchemaFields(const TStoreScan& scan, const TChainItem& item, const TSchemaTypes& schema) {
  // The type numbers in schema mean something only if the file has the tool's types; other records
  // are left to PrintVarData.
  if (!schema.IsPresent()) return;
  if (item.Header.Type != schema.Folder && item.Header.Type != schema.Item) return;
  const TFileImage& image = scan.Image();
  uint32_t link[3] = {};
  // Both tests are needed: RealSize tells whether the record claims to hold the links, Read
  // whether the image really does.
  if (item.Header.RealSize < ITEM_CLIENT_DATA_OFFSET ||
      !image.Read(uint64_t{item.Offset} + ITEM_HEADER_SIZE, link))
    return;
  std::printf("          parent %u, next brother %u, previous brother %u\n", link[0], link[1],
              link[2]);
  if (item.Header.Type == schema.Folder) {
    uint32_t children[2] = {};
    int32_t counts[2] = {};
    if (item.Header.RealSize >= FOLDER_CLIENT_DATA_OFFSET &&
        image.Read(uint64_t{item.Offset} + 40, children) &&
        image.Read(uint64_t{item.Offset} + 50, counts))
      std::printf("          children %u .. %u, %d folders, %d items\n", children[0], children[1],
                  counts[0], counts[1]);
    return;
  }
  TItemFields fields{};
  if (item.Header.RealSize >= ITEM_BASE_SIZE &&
      image.Read(uint64_t{item.Offset} + ITEM_CLIENT_DATA_OFFSET, fields))
    std::printf("          size %" PRId64 ", mtime %" PRId64 " ns, mode %o, %s\n", fields.Size,
                fields.MTime, fields.Mode,
                fields.Kind == ITEM_KIND_SYMLINK ? "symbolic link"
                : fields.Kind == ITEM_KIND_VALUE ? "value"
                                                 : KindName(fields.Kind, fields.Mode));
}

// Writes the header columns for any item, in the widths of the heading in RunDump; the two formats
// must be changed together. Only records have fields and entries to decode below that line.
void PrintItem(const TStoreScan& scan, const TChainItem& item, const TSchemaTypes& schema,
               unsigned maxBytes) {
  const TBaseRecord& h = item.Header;
  std::printf("%10u  %-24s %8u %8u %6u %10u %10u %10u  0x%04x", item.Offset,
              scan.TypeLabel(h.Type).c_str(), h.AllocatedSize, h.RealSize, h.BaseSize,
              h.PrevInChain, h.Next, h.Prev, h.Checksum);
  if (h.Flags) std::printf("  flags %u", h.Flags);
  std::printf("\n");
  if (item.IsRecord()) {
    PrintSchemaFields(scan, item, schema);
    PrintVarData(scan, item, maxBytes);
  }
}

}  // namespace

// Reads the item chain straight from an image through TStoreScan, without opening the database, so
// a damaged file can still be shown as far as it can be read.
int RunDump(const TDumpOptions& options) {
  TFileImage image;
  if (!LoadSnapshotImage(options.File, image)) return EXIT_ERROR;
  TStoreScan scan(image);
  if (!scan.HasHeader()) return Refuse(options.File + ": " + scan.Problem());
  // Points into scan, which must outlive it; null means no filter.
  const TTypeSlot* onlyType = nullptr;
  if (!options.Type.empty()) {
    onlyType = scan.FindType(options.Type);
    // An unknown type is refused, since an empty listing would look like a file without such
    // records.
    if (!onlyType) return Refuse(options.File + ": no registered type '" + options.Type + "'");
  }
  const TSchemaTypes schema = FindSchemaTypes(scan);
  std::printf("%10s  %-24s %8s %8s %6s %10s %10s %10s  %s\n", "offset", "kind", "alloc", "real",
              "base", "chain prev", "next", "prev", "checksum");
  // A single item goes before the listing, and the type filter does not apply to it.
  if (options.Offset) {
    const TChainItem* item = scan.FindItem(*options.Offset);
    if (!item)
      return Fail(options.File + ": no item of the chain starts at " +
                  std::to_string(*options.Offset));
    PrintItem(scan, *item, schema, options.MaxBytes);
    return EXIT_OK;
  }
  for (size_t i = 0; i < scan.Items().size(); ++i) {
    const TChainItem& item = scan.Items()[i];
    // Items from this index on lie behind a stretch that could not be read. The gap is printed
    // before the type filter, so that it shows even when the item after it is left out.
    if (i == scan.ForwardCount())
      std::printf("%10u  (unreadable up to %u)\n", scan.BreakOffset(), item.Offset);
    if (onlyType && item.Header.Type != onlyType->Index) continue;
    PrintItem(scan, item, schema, options.MaxBytes);
  }
  // The items found are listed in any case; the exit code tells scripts that the listing is not
  // the whole chain.
  if (scan.State() != CHAIN_COMPLETE) {
    std::printf("chain stops at %u: %s\n", scan.BreakOffset(), scan.Problem().c_str());
    return EXIT_FINDINGS;
  }
  return EXIT_OK;
}

namespace {

// "--offset N": a file offset, decimal, hex (0x) or octal (0).
std::optional<uint32_t> ParseOffset(const std::string& text) {
  char* rest = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &rest, 0);
  // rest must have reached the end of the text: "0x1000" gives 4096 and "010" gives 8, while "12k"
  // is refused. The minus sign is tested because strtoull would accept it and negate the value.
  // Numbers too large for strtoull come back as its maximum and fail the 32-bit limit.
  if (text.empty() || *rest || text[0] == '-' || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

const TRegisterCommand REGISTER{
    ORDER_DUMP, "dump",
    "The item chain, one line per item, with records' variable data decoded; with --text the "
    "tree as text that jxdb load reads back",
    [](CLI::App& command) {
      auto options = std::make_shared<TDumpOptions>();
      // Kept as text until the command runs, so that ParseOffset can take hex and octal as well.
      auto offset = std::make_shared<std::string>();
      command.add_option("FILE", options->File, "Database file")->required();
      // The option is kept so that those below can be tied to it: the ones for the chain listing
      // exclude it, the ones for the text need it.
      CLI::Option* text = command.add_flag(
          "--text", options->Text,
          "The tree of a file of the tool as text (folders, items, contents, modes, times, "
          "links), which jxdb load reads back");
      command.add_option("--type", options->Type, "Only records of this type (index or name)")
          ->excludes(text);
      CLI::Option* offsetOption =
          command.add_option("--offset", *offset, "Only the item at this offset")->excludes(text);
      command.add_option("--max-bytes", options->MaxBytes, "Bytes of each entry shown")
          ->capture_default_str()
          ->excludes(text);
      command
          .add_option("-o,--output", options->Output,
                      "With --text: write the text to this file (replaced once whole) in place "
                      "of standard output")
          ->needs(text);
      // Kept for --ignore-damage, which excludes it: one wants damage found before anything is
      // written, the other reads past it.
      CLI::Option* check =
          command
              .add_flag("--check", options->Check,
                        "With --text: check the whole file (store and tree) before writing")
              ->needs(text);
      command
          .add_flag("--ignore-damage", options->IgnoreDamage,
                    "With --text: read past damage, skipping damaged records and what lies "
                    "below them, each reported (exit code 1)")
          ->needs(text)
          ->excludes(check);
      // offsetOption is a plain pointer to an option that the command owns, so the action may run
      // only while the command exists.
      return [options, offset, offsetOption] {
        if (options->Text) return RunDumpText(*options);
        // Asks whether the option was given, not whether its text is empty: an empty --offset is
        // then refused by ParseOffset instead of listing the whole chain.
        if (offsetOption->count()) {
          options->Offset = ParseOffset(*offset);
          if (!options->Offset)
            throw CLI::ValidationError("--offset", "'" + *offset + "' is no file offset");
        }
        return RunDump(*options);
      };
    }};

}  // namespace

}  // namespace jxdb::tool
