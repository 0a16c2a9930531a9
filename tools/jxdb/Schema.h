// The tool's own schema for tree files, and where records begin their client data.
//
// A tree file of the tool is a file of the library's ready-made tree (TFolderTree, whose header
// documents the two types and the item layout): the names here are the tool's short forms of
// the library's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jxdb/database/offline/StoreScan.h"
#include "jxdb/treedatabase/FolderTree.h"

namespace jxdb::tool {

constexpr const char* FOLDER_TYPE_NAME = TFolderTree::FOLDER_TYPE_NAME;
constexpr const char* ITEM_TYPE_NAME = TFolderTree::ITEM_TYPE_NAME;
constexpr const char* DEFAULT_DATABASE_NAME = TFolderTree::DEFAULT_DATABASE_NAME;
constexpr short VAR_TAG_VALUE = TFolderTree::VAR_TAG_VALUE;
constexpr unsigned ITEM_CLIENT_DATA_OFFSET = TFolderTree::ITEM_CLIENT_DATA_OFFSET;
constexpr unsigned ITEM_BASE_SIZE = TFolderTree::ITEM_BASE_SIZE;
static_assert(ITEM_BASE_SIZE == 62, "an item's variable data starts at 62");

using EItemKind = TFolderTree::EItemKind;
constexpr EItemKind ITEM_KIND_VALUE = TFolderTree::ITEM_KIND_VALUE;
constexpr EItemKind ITEM_KIND_SYMLINK = TFolderTree::ITEM_KIND_SYMLINK;
constexpr EItemKind ITEM_KIND_HARDLINK = TFolderTree::ITEM_KIND_HARDLINK;
constexpr EItemKind ITEM_KIND_SPECIAL = TFolderTree::ITEM_KIND_SPECIAL;

// An item's Mode: whether it holds a file's mode at all (0 is no mode, but a mode of 0 is stored
// with its type bits), and its permission bits.
inline bool HasMode(uint32_t mode) { return mode != 0; }
inline uint32_t PermissionsOf(uint32_t mode) { return mode & TFolderTree::MODE_PERMISSIONS; }
// The name of the kind of a stored item, as ls --json and find --type give it: "item", "link",
// "hardlink", "fifo", "chardev", "blockdev", "socket".
const char* KindName(uint16_t kind, uint32_t mode);
// The letter of the kind, as find's --type takes it: f, l, h, p, c, b, s ('?' for none of them).
char KindLetter(uint16_t kind, uint32_t mode);

// The fixed fields of an item, at ITEM_CLIENT_DATA_OFFSET.
using TItemFields = TFolderItemFields;

// The types of the tool's schema in a scanned file, -1 when absent.
struct TSchemaTypes {
  short Folder = -1;
  short Item = -1;
  bool IsPresent() const { return Folder >= 0 && Item >= 0; }
};
TSchemaTypes FindSchemaTypes(const TStoreScan& scan);

// The client-data offset of every type of the scanned file: the schema's for its two types,
// 28 for the others, except where overrides ("TYPE=BYTES", TYPE an index or a name) say
// otherwise. known, when given, tells for each type whether its offset is known (the schema's
// or an override) rather than taken as 28. False, with the reason in error, for an override that
// names no type or whose offset is below 28.
bool GetClientDataOffsets(const TStoreScan& scan, const std::vector<std::string>& overrides,
                          std::vector<unsigned>& offsets, std::string& error,
                          std::vector<bool>* known = nullptr);

}  // namespace jxdb::tool
