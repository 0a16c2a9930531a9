// jxdb compact: records moved down into holes through the library's move path, so that every
// tree link follows, and the free space at the end cut off; prints the file's bytes before and
// after.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CheckRunner.h"
#include "Schema.h"
#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "core/TreePaths.h"
#include "jxdb/database/Database.h"
#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

namespace {

struct TCompactOptions {
  std::string File;
  bool StoreOnly = false;  // a file of another host whose records hold no offsets of others
  TClientOffsets ClientOffsets;
};

// A store whose checksums start where the file's host starts them, so that moved records keep
// checksums their host accepts (the one thing it derives for: GetClientDataOffset). It opens
// under whatever database name the file holds.
class TOffsetsDatabase : public TDatabase {
 public:
  TOffsetsDatabase(const std::string& file, std::vector<unsigned> clientDataOffsets)
      : TDatabase(TFileName(file.c_str()), nullptr, OPEN_WRITE | OPEN_ANY_NAME, 0),
        m_Offsets(std::move(clientDataOffsets)) {}
  unsigned int GetClientDataOffset(short type) const override {
    return type >= 0 && static_cast<size_t>(type) < m_Offsets.size()
               ? m_Offsets[static_cast<size_t>(type)]
               : TDatabase::GetClientDataOffset(type);
  }

 private:
  std::vector<unsigned> m_Offsets;
};

bool FileLength(const std::string& path, uint64_t& length) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  length = static_cast<uint64_t>(info.st_size);
  return true;
}

// Compacts a file of the tool's schema through its tree, whose OnMove re-points every link.
unsigned CompactTree(const std::string& file, bool& opened) {
  std::unique_ptr<TToolTree> tree = OpenTree(file, ACCESS_WRITE);
  opened = tree != nullptr;
  return tree ? tree->Compact() : 0;
}

}  // namespace

int RunCompact(const TCompactOptions& options) {
  uint64_t before = 0;
  if (!FileLength(options.File, before)) return Refuse(options.File + ": no such database file");
  TFileImage image;
  if (!LoadImage(options.File, image)) return EXIT_ERROR;
  TStoreScan scan(image);
  if (!scan.HasHeader() || !scan.HasSignature() || !scan.IsNameTerminated())
    return Refuse(options.File + ": not a jxdb database");
  const bool toolTree = FindSchemaTypes(scan).IsPresent();
  const bool hasTypes = std::any_of(scan.Types().begin(), scan.Types().end(),
                                    [](const TTypeSlot& slot) { return slot.IsUsed(); });

  unsigned freed = 0;
  if (toolTree) {
    bool opened = false;
    freed = CompactTree(options.File, opened);
    if (!opened) return EXIT_ERROR;
  } else {
    // Records of a host the tool does not know may hold offsets of each other, which a move
    // would leave behind: only a file with no types, or one its owner vouches for, is compacted.
    if (hasTypes && !options.StoreOnly)
      return Refuse(options.File +
                    " holds types of another host, whose records may name each other by offset; "
                    "compact it with --store-only only when none do (the host itself can call "
                    "TDatabase::Compact, which tells it every move)");
    std::string error;
    std::vector<unsigned> offsets;
    if (!GetClientDataOffsets(scan, options.ClientOffsets, offsets, error)) return Refuse(error);
    TCheckReport report = CheckImage(scan, offsets, 10, toolTree);
    if (!report.Findings.empty())
      return Refuse(options.File + " is damaged (offset " +
                    std::to_string(report.Findings.front().Offset) + ": " +
                    report.Findings.front().Message + "); see jxdb check and jxdb repair");
    image = TFileImage();  // the bytes are read through the mapping from here on
    TOffsetsDatabase db(options.File, offsets);
    freed = db.Compact();
  }

  uint64_t after = 0;
  if (!FileLength(options.File, after)) return Refuse(options.File + ": gone after compaction");
  std::printf("%s: %" PRIu64 " bytes before, %" PRIu64 " after (%u freed)\n", options.File.c_str(),
              before, after, freed);
  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_COMPACT, "compact",
    "Move records down into free space and cut the free end, so that the file shrinks "
    "(tree links follow every move); prints the bytes before and after",
    [](CLI::App& command) {
      auto options = std::make_shared<TCompactOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_flag("--store-only", options->StoreOnly,
                       "Compact a file of another host as a plain store: only for records "
                       "that hold no offsets of other records (a file of the tool's own schema "
                       "is always compacted through its tree)");
      command.add_option("--client-offset", options->ClientOffsets,
                         "TYPE=BYTES, as for check: where the host's checksums begin");
      return [options] { return RunCompact(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
