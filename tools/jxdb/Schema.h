// The tool's own schema for tree files, and where records begin their client data.
//
// A tree file of the tool has two registered types:
//   "jxdb.folder"  the one hierarchy; its records are the folders, made by CreateFolder: the
//                  62-byte folder part, then the name under VAR_TAG_NAME
//   "jxdb.item"    items with one link, in that hierarchy:
//                    0  28 record header
//                   28  12 link (Parent, NextBrother, PrevBrother)
//                   40   8 Size     int64: the size of the value (a file's size on import)
//                   48   8 MTime    int64: modification time, nanoseconds since 1970 UTC
//                   56   4 Mode     uint32: permission bits (0 when not from a file)
//                   60   2 Kind     uint16: ITEM_KIND_VALUE or ITEM_KIND_SYMLINK
//                   62     variable data: the name under VAR_TAG_NAME (1), the value under
//                          VAR_TAG_VALUE (2) — a file's first MaxContent bytes, a link's target
// Client data (and the checksum) begin at 62 for folders and at 40 for items.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jxdb/database/StoreScan.h"
#include "jxdb/treedatabase/TreeFormat.h"

namespace jxdb::tool {

constexpr const char FOLDER_TYPE_NAME[] = "jxdb.folder";
constexpr const char ITEM_TYPE_NAME[] = "jxdb.item";
constexpr const char DEFAULT_DATABASE_NAME[] = "jxdb";
constexpr short VAR_TAG_VALUE = 2;
constexpr unsigned ITEM_CLIENT_DATA_OFFSET = ITEM_HEADER_SIZE + TREE_LINK_SIZE;

enum EItemKind : uint16_t { ITEM_KIND_VALUE = 0, ITEM_KIND_SYMLINK = 1 };

#pragma pack(push, 1)
// The fixed fields of an item, at ITEM_CLIENT_DATA_OFFSET.
struct TItemFields {
  int64_t Size;
  int64_t MTime;
  uint32_t Mode;
  uint16_t Kind;
};
#pragma pack(pop)
static_assert(sizeof(TItemFields) == 22, "item fields are 22 bytes");
constexpr unsigned ITEM_BASE_SIZE = ITEM_CLIENT_DATA_OFFSET + sizeof(TItemFields);
static_assert(ITEM_BASE_SIZE == 62, "an item's variable data starts at 62");

// The types of the tool's schema in a scanned file, -1 when absent.
struct TSchemaTypes {
  short Folder = -1;
  short Item = -1;
  bool IsPresent() const { return Folder >= 0 && Item >= 0; }
};
TSchemaTypes FindSchemaTypes(const TStoreScan& scan);

// The client-data offset of every type of the scanned file: the schema's for its two types,
// 28 for the others, except where overrides ("TYPE=BYTES", TYPE an index or a name) say
// otherwise. False, with the reason in error, for an override that names no type or whose
// offset is below 28.
bool GetClientDataOffsets(const TStoreScan& scan, const std::vector<std::string>& overrides,
                          std::vector<unsigned>& offsets, std::string& error);

}  // namespace jxdb::tool
