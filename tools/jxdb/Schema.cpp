/*
 * Finds the tool's two types in a scanned file, works out where each type's client data begin, and
 * names item kinds. The offsets are layered: 28 for every type, then the schema's values, then the
 * command line's overrides, so a later layer wins. The kind lookups share one table, so a kind's
 * name and letter cannot drift apart.
 */
#include "Schema.h"

#include <cstdlib>

namespace jxdb::tool {

TSchemaTypes FindSchemaTypes(const TStoreScan& scan) {
  TSchemaTypes types;
  if (const TTypeSlot* folder = scan.FindType(std::string(FOLDER_TYPE_NAME)))
    types.Folder = folder->Index;
  if (const TTypeSlot* item = scan.FindType(std::string(ITEM_TYPE_NAME))) types.Item = item->Index;
  return types;
}

bool GetClientDataOffsets(const TStoreScan& scan, const std::vector<std::string>& overrides,
                          std::vector<unsigned>& offsets, std::string& error,
                          std::vector<bool>* known) {
  // Slot indexes are used as positions in both vectors, so they are sized to the whole type table
  // first.
  offsets.assign(scan.Types().size(), ITEM_HEADER_SIZE);
  if (known) known->assign(scan.Types().size(), false);
  TSchemaTypes schema = FindSchemaTypes(scan);
  // With just one of the two types registered, neither gets its schema offset: both stay at 28 and
  // unknown.
  if (schema.IsPresent()) {
    offsets[schema.Folder] = FOLDER_CLIENT_DATA_OFFSET;
    offsets[schema.Item] = ITEM_CLIENT_DATA_OFFSET;
    if (known) (*known)[schema.Folder] = (*known)[schema.Item] = true;
  }
  for (const std::string& text : overrides) {
    // The last '=' splits the text, so a type name may hold one: "a=b=40" is type "a=b", offset
    // 40.
    size_t equals = text.rfind('=');
    if (equals == std::string::npos) {
      error = "--client-offset wants TYPE=BYTES, not '" + text + "'";
      return false;
    }
    const TTypeSlot* slot = scan.FindType(text.substr(0, equals));
    if (!slot) {
      error = "--client-offset: no registered type '" + text.substr(0, equals) + "'";
      return false;
    }
    std::string number = text.substr(equals + 1);
    char* rest = nullptr;
    unsigned long bytes = std::strtoul(number.c_str(), &rest, 10);
    // "40x" fails on the rest, and "-1" wraps to a huge value that the upper bound refuses.
    if (number.empty() || *rest != 0 || bytes < ITEM_HEADER_SIZE || bytes > 65535) {
      error = "--client-offset: '" + number + "' is no offset from 28 to 65535";
      return false;
    }
    offsets[slot->Index] = static_cast<unsigned>(bytes);
    if (known) (*known)[slot->Index] = true;
  }
  return true;
}

}  // namespace jxdb::tool

namespace jxdb::tool {

namespace {
// What each kind of item is called, and the letter find's --type gives it.
struct TKindWords {
  const char* Name;
  char Letter;
};
TKindWords KindWords(uint16_t kind, uint32_t mode) {
  switch (kind) {
    case ITEM_KIND_SYMLINK:
      return {"link", 'l'};
    case ITEM_KIND_HARDLINK:
      return {"hardlink", 'h'};
    case ITEM_KIND_SPECIAL:
      switch (mode & TFolderTree::MODE_TYPE_MASK) {
        case TFolderTree::MODE_FIFO:
          return {"fifo", 'p'};
        case TFolderTree::MODE_CHAR_DEVICE:
          return {"chardev", 'c'};
        case TFolderTree::MODE_BLOCK_DEVICE:
          return {"blockdev", 'b'};
        case TFolderTree::MODE_SOCKET:
          return {"socket", 's'};
        default:
          return {"special", '?'};
      }
    // Unrecognised kinds also land here, as plain items; '?' comes only from a special item with
    // unknown type bits.
    default:
      return {"item", 'f'};
  }
}
}  // namespace

const char* KindName(uint16_t kind, uint32_t mode) { return KindWords(kind, mode).Name; }

char KindLetter(uint16_t kind, uint32_t mode) { return KindWords(kind, mode).Letter; }

}  // namespace jxdb::tool
