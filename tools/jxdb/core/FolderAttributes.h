// The attributes of a directory that import keeps on its folder and export gives back: its
// permission bits and modification time. They are variable data of the folder record, under
// VAR_TAG_FOLDER_ATTRIBUTES, 12 bytes:
//    0  8 MTime  int64: modification time, nanoseconds since 1970 UTC
//    8  4 Mode   uint32: permission bits
// Folders made by mkdir or put, and those of files written before, have none.
#pragma once
#include <cstdint>

#include "ToolTree.h"

namespace jxdb::tool {

constexpr short VAR_TAG_FOLDER_ATTRIBUTES = 3;

#pragma pack(push, 1)
struct TFolderAttributes {
  int64_t MTime;
  uint32_t Mode;
};
#pragma pack(pop)
static_assert(sizeof(TFolderAttributes) == 12, "folder attributes are 12 bytes");

// The folder's attributes; false when it has none (or an entry of another size).
bool GetFolderAttributes(const TDatabase& tree, unsigned folder, TFolderAttributes& attributes);
// Stores the attributes unless the folder has them already. May allocate and move the folder:
// *folder then holds its new offset.
void SetFolderAttributes(TToolTree& tree, unsigned* folder, const TFolderAttributes& attributes);

}  // namespace jxdb::tool
