// jxdb info: the header, the types, the holes and the records of a file, from its bytes alone.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "Schema.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/Output.h"
#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

namespace {

// Loads an image of a database file, lets a TStoreScan walk its item chain, and prints what was
// found as JSON or as text. RunInfo refuses a file without a header or signature, or with another
// name than the one asked for; Measure then sums the chain's items in one pass, and one of the two
// printers reads the scan together with those sums. A broken or truncated chain is still reported,
// with sums for just the items the scan holds. Per-type sums are found by slot index, so the sums
// and the scan given to a printer must belong together.
struct TTypeStats {
  uint64_t Records = 0;
  uint64_t Allocated = 0;
  uint64_t Used = 0;
};

struct TLayoutStats {
  // Both hole arrays are indexed by the class that GetHoleClass gives for a hole's allocated size.
  uint64_t HoleCount[NUM_HOLE_SLOTS] = {};
  uint64_t HoleBytes[NUM_HOLE_SLOTS] = {};
  uint64_t Holes = 0;
  uint64_t FreeBytes = 0;
  uint64_t LargestHole = 0;
  uint64_t Records = 0;
  uint64_t RecordAllocated = 0;
  uint64_t RecordUsed = 0;
  // Stays 0 when there are no records, so 0 here means "none" and not a size.
  uint64_t SmallestRecord = 0;
  uint64_t LargestRecord = 0;
  // These records are also part of Records and its byte sums, but of no entry in Types; the
  // per-type counts can therefore add up to less than Records.
  uint64_t UnregisteredRecords = 0;
  uint64_t UnknownItems = 0;
  std::vector<TTypeStats> Types;

  // 1 - largest hole / free space: 0 when all free space is one hole.
  double Fragmentation() const {
    // Holes of 60 and 40 bytes give 1 - 60/100 = 0.4. The test for zero keeps a file without holes
    // from dividing 0 by 0.
    return FreeBytes ? 1.0 - static_cast<double>(LargestHole) / static_cast<double>(FreeBytes)
                     : 0.0;
  }
};

TLayoutStats Measure(const TStoreScan& scan) {
  TLayoutStats stats;
  // One zeroed entry for each slot, used or not, so that a type number serves directly as the
  // index and a type without records still prints zeros.
  stats.Types.resize(scan.Types().size());
  for (const TChainItem& item : scan.Items()) {
    const uint64_t size = item.Header.AllocatedSize;
    if (item.IsHole()) {
      unsigned c = GetHoleClass(size);
      ++stats.HoleCount[c];
      stats.HoleBytes[c] += size;
      ++stats.Holes;
      stats.FreeBytes += size;
      stats.LargestHole = std::max(stats.LargestHole, size);
    } else if (item.IsRecord()) {
      ++stats.Records;
      stats.RecordAllocated += size;
      // RealSize comes from the file and may exceed the space allocated: 500 in an item of 128
      // counts as 128. The cap keeps the used bytes from passing the allocated ones, and the
      // percentage from passing 100.
      stats.RecordUsed += std::min<uint64_t>(item.Header.RealSize, size);
      // The first record sets the minimum, since the initial 0 would win every comparison. Records
      // must already be incremented here: sizes 96 and then 64 give 96, then 64.
      stats.SmallestRecord = stats.Records == 1 ? size : std::min(stats.SmallestRecord, size);
      stats.LargestRecord = std::max(stats.LargestRecord, size);
      // The type number is read from the file, so it is looked up before it is used as an index.
      if (scan.FindType(item.Header.Type)) {
        TTypeStats& type = stats.Types[item.Header.Type];
        ++type.Records;
        type.Allocated += size;
        type.Used += std::min<uint64_t>(item.Header.RealSize, size);
      } else {
        ++stats.UnregisteredRecords;
      }
    } else if (!item.IsTable()) {
      // Tables are left out of every sum; what arrives here is neither hole, record nor table.
      ++stats.UnknownItems;
    }
  }
  return stats;
}

// Any state other than the two named reads as broken, so the result is one of three fixed words.
const char* ChainStateName(EChainState state) {
  switch (state) {
    case CHAIN_COMPLETE:
      return "complete";
    case CHAIN_TRUNCATED:
      return "truncated";
    default:
      return "broken";
  }
}

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  // Multiplying by 100.0 first moves the sum to floating point, so 1 of 8 gives 12.5% and not 0. A
  // whole of 0 gives 0.0%. The largest 64-bit part over a whole of 1 has 22 digits before the
  // point, which still fits the buffer.
  std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * part / whole : 0.0);
  return text;
}

std::string FlagsText(uint16_t flags) {
  std::string text = std::to_string(flags);
  // The number stays in front, so bits without a word here remain visible.
  if (flags & RECORD_INFO_SEQUENTIAL) text += " sequential";
  return text;
}

// ordered_json keeps the order of insertion, so the order of the assignments is the order of the
// output.
void PrintInfoJson(const std::string& file, const TStoreScan& scan, const TLayoutStats& stats) {
  using nlohmann::ordered_json;
  const TDatabaseHeader& header = scan.Header();
  ordered_json out;
  out["file"] = file;
  out["file_length"] = scan.Image().Size();
  out["pending_log"] = HasPendingLog(file);
  ordered_json head;
  // The length is bounded because the field may fill all its bytes without a terminating NUL.
  head["signature"] = std::string(header.Signature, strnlen(header.Signature, SIGNATURE_SIZE));
  head["signature_ok"] = scan.HasSignature();
  head["database_name"] = scan.DatabaseName();
  // The unary plus makes a plain value. Without it the json conversion would bind a reference to a
  // header field that may be unaligned.
  head["file_size"] = +header.FileSize;
  head["closed_mark"] = +header.ClosedMark;
  head["last_item"] = +header.LastItem;
  head["type_table"] = +header.TypeTable;
  head["num_type_slots"] = +header.NumTypeSlots;
  head["hole_slots"] = ordered_json::array();
  uint32_t holeSlots[NUM_HOLE_SLOTS];  // a copy: the header's fields need not be aligned
  std::memcpy(holeSlots, header.HoleSlots, sizeof holeSlots);
  for (uint32_t slot : holeSlots) head["hole_slots"].push_back(slot);
  out["header"] = head;
  ordered_json chain;
  chain["state"] = ChainStateName(scan.State());
  chain["end"] = scan.ChainEnd();
  chain["items"] = scan.Items().size();
  // These two keys exist just when the chain did not complete, so a reader of the JSON looks at
  // the state first.
  if (scan.State() != CHAIN_COMPLETE) {
    chain["break_offset"] = scan.BreakOffset();
    chain["problem"] = scan.Problem();
  }
  out["chain"] = chain;
  // Made an array up front, so that a file without used types prints [] and not null.
  out["types"] = ordered_json::array();
  for (const TTypeSlot& slot : scan.Types()) {
    if (!slot.IsUsed()) continue;
    const TTypeStats& type = stats.Types[slot.Index];
    ordered_json entry;
    entry["index"] = +slot.Index;
    entry["name"] = slot.Name;
    entry["flags"] = +slot.Info.Flags;
    entry["sequential"] = (slot.Info.Flags & RECORD_INFO_SEQUENTIAL) != 0;
    entry["count"] = +slot.Info.Count;
    entry["first"] = +slot.Info.First;
    entry["root_first"] = +slot.Info.RootFirst;
    entry["root_last"] = +slot.Info.RootLast;
    // Counted from the chain, while "count" is the number stored in the slot; the two can differ,
    // for one when the chain breaks off early.
    entry["records_in_chain"] = type.Records;
    entry["allocated_bytes"] = type.Allocated;
    entry["used_bytes"] = type.Used;
    out["types"].push_back(entry);
  }
  ordered_json holes;
  holes["classes"] = ordered_json::array();
  for (unsigned c = 0; c < NUM_HOLE_SLOTS; ++c) {
    // Empty classes are skipped, so an entry's position says nothing and each carries its class
    // number.
    if (!stats.HoleCount[c]) continue;
    holes["classes"].push_back({{"class", c},
                                {"sizes", GetHoleClassRange(c)},
                                {"holes", stats.HoleCount[c]},
                                {"bytes", stats.HoleBytes[c]}});
  }
  holes["holes"] = stats.Holes;
  holes["bytes"] = stats.FreeBytes;
  holes["largest"] = stats.LargestHole;
  // The subtraction is unsigned and would wrap to a huge number if the chain ended before the
  // header does.
  const uint64_t space = scan.ChainEnd() > HEADER_SIZE ? scan.ChainEnd() - HEADER_SIZE : 0;
  // A fraction here, a percentage in the text form: 250 free bytes of 1000 give 0.25 there and
  // 25.0% in PrintText.
  holes["free_fraction"] = space ? static_cast<double>(stats.FreeBytes) / space : 0.0;
  holes["fragmentation"] = stats.Fragmentation();
  out["free_space"] = holes;
  ordered_json records;
  records["records"] = stats.Records;
  records["allocated_bytes"] = stats.RecordAllocated;
  records["used_bytes"] = stats.RecordUsed;
  records["smallest"] = stats.SmallestRecord;
  records["largest"] = stats.LargestRecord;
  records["mean"] =
      stats.Records ? static_cast<double>(stats.RecordAllocated) / stats.Records : 0.0;
  records["unregistered"] = stats.UnregisteredRecords;
  out["records"] = records;
  PrintJson(out);
}

void PrintText(const std::string& file, const TStoreScan& scan, const TLayoutStats& stats) {
  const TDatabaseHeader& header = scan.Header();
  std::printf("file          %s (%" PRIu64 " bytes)\n", file.c_str(), scan.Image().Size());
  std::printf("signature     %s\n", scan.HasSignature() ? DATABASE_SIGNATURE : "(not a database)");
  std::printf("database name %s%s\n", scan.DatabaseName().c_str(),
              scan.IsNameTerminated() ? "" : " (no terminating NUL)");
  // printf takes its arguments by value, so header fields need no unary plus here.
  std::printf("file size     %u\n", header.FileSize);
  std::printf("closed mark   %u\n", header.ClosedMark);
  if (HasPendingLog(file))
    std::printf(
        "pending log   %s-log holds a commit not yet in the file (jxdb repair completes "
        "it)\n",
        file.c_str());
  std::printf("last item     %u\n", header.LastItem);
  std::printf("type table    %u, %d slots\n", header.TypeTable, header.NumTypeSlots);
  std::printf("item chain    %s, %zu items, ends at %u\n", ChainStateName(scan.State()),
              scan.Items().size(), scan.ChainEnd());
  if (scan.State() != CHAIN_COMPLETE)
    std::printf("              stops at %u: %s\n", scan.BreakOffset(), scan.Problem().c_str());
  if (!scan.SlotCountNote().empty())
    std::printf("              %s\n", scan.SlotCountNote().c_str());

  std::printf("\ntypes\n");
  if (!scan.TypeTable()) {
    std::printf("  (no type table)\n");
  } else {
    // The column widths must match those of the row format in the loop below.
    std::printf("  %5s  %-21s  %-12s  %8s  %8s  %10s  %10s\n", "index", "name", "flags", "count",
                "in chain", "list head", "bytes");
    for (const TTypeSlot& slot : scan.Types()) {
      if (!slot.IsUsed()) continue;
      const TTypeStats& type = stats.Types[slot.Index];
      std::printf("  %5d  %-21s  %-12s  %8d  %8" PRIu64 "  %10u  %10" PRIu64 "\n", slot.Index,
                  slot.Name.c_str(), FlagsText(slot.Info.Flags).c_str(), slot.Info.Count,
                  type.Records, slot.Info.First, type.Allocated);
      // Printed when either end is set; the JSON form gives both ends even when they are 0.
      if (slot.Info.RootFirst || slot.Info.RootLast)
        std::printf("  %5s  root level %u .. %u\n", "", slot.Info.RootFirst, slot.Info.RootLast);
    }
  }

  std::printf("\nholes by size class\n");
  std::printf("  %5s  %-14s  %8s  %12s\n", "class", "sizes", "holes", "bytes");
  for (unsigned c = 0; c < NUM_HOLE_SLOTS; ++c) {
    if (!stats.HoleCount[c]) continue;
    std::printf("  %5u  %-14s  %8" PRIu64 "  %12" PRIu64 "\n", c, GetHoleClassRange(c).c_str(),
                stats.HoleCount[c], stats.HoleBytes[c]);
  }
  std::printf("  %5s  %-14s  %8" PRIu64 "  %12" PRIu64 "\n", "total", "", stats.Holes,
              stats.FreeBytes);
  const uint64_t space = scan.ChainEnd() > HEADER_SIZE ? scan.ChainEnd() - HEADER_SIZE : 0;
  std::printf("free space    %" PRIu64 " of %" PRIu64 " bytes (%s), largest hole %" PRIu64
              ", fragmentation %.1f%%\n",
              stats.FreeBytes, space, Percent(stats.FreeBytes, space).c_str(), stats.LargestHole,
              100.0 * stats.Fragmentation());
  // No newline yet: the sizes may follow on the same line, which is ended after them.
  std::printf("records       %" PRIu64 ", %" PRIu64 " bytes allocated, %" PRIu64 " in use (%s)",
              stats.Records, stats.RecordAllocated, stats.RecordUsed,
              Percent(stats.RecordUsed, stats.RecordAllocated).c_str());
  // Without records the mean would be 0 divided by 0, and the range a meaningless 0 .. 0.
  if (stats.Records)
    std::printf(", sizes %" PRIu64 " .. %" PRIu64 ", mean %.0f", stats.SmallestRecord,
                stats.LargestRecord, static_cast<double>(stats.RecordAllocated) / stats.Records);
  std::printf("\n");
  if (stats.UnregisteredRecords)
    std::printf("              %" PRIu64 " of unregistered types\n", stats.UnregisteredRecords);
  if (stats.UnknownItems)
    std::printf("              %" PRIu64 " items of no known kind\n", stats.UnknownItems);
  TSchemaTypes schema = FindSchemaTypes(scan);
  if (schema.IsPresent()) std::printf("schema        the jxdb tool's tree (see jxdb ls)\n");
}

}  // namespace

int RunInfo(const TInfoOptions& options) {
  TFileImage image;
  if (!LoadSnapshotImage(options.File, image)) return EXIT_ERROR;
  TStoreScan scan(image);
  // This test comes first because the signature and the name are read from the header.
  if (!scan.HasHeader()) return Refuse(options.File + ": " + scan.Problem());
  if (!scan.HasSignature()) return Refuse(options.File + ": not a jxdb database (no signature)");
  // An empty name means that none was asked for, and the test is skipped.
  if (!options.Name.empty() && options.Name != scan.DatabaseName())
    return Refuse(options.File + ": the database is named '" + scan.DatabaseName() + "', not '" +
                  options.Name + "'");
  TLayoutStats stats = Measure(scan);
  if (options.Json)
    PrintInfoJson(options.File, scan, stats);
  else
    PrintText(options.File, scan, stats);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_INFO, "info",
    "Header, types, holes by size class, free space and record sizes (reads the file only)",
    [](CLI::App& command) {
      // CLI11 keeps references to these fields and fills them while parsing, after this function
      // has returned. The returned closure shares ownership, so they live until RunInfo reads
      // them; a local object would be gone by then.
      auto options = std::make_shared<TInfoOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("--name", options->Name,
                         "Expected database name (read from the file when not given)");
      command.add_flag("--json", options->Json, "Machine-readable output");
      return [options] { return RunInfo(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
