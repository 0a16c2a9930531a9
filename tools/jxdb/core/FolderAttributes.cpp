/*
 * Keeps a folder's attributes as a byte copy of the packed struct, reading them back before a
 * write to skip one that changes nothing.
 */
#include "core/FolderAttributes.h"

#include <cstring>

namespace jxdb::tool {

bool GetFolderAttributes(const TDatabase& tree, unsigned folder, TFolderAttributes& attributes) {
  unsigned length = 0;
  const void* data = tree.GetVarData(folder, VAR_TAG_FOLDER_ATTRIBUTES, &length);
  // An entry of another size counts as none, and attributes stays untouched.
  if (!data || length != sizeof attributes) return false;
  std::memcpy(&attributes, data, sizeof attributes);
  return true;
}

void SetFolderAttributes(TToolTree& tree, unsigned* folder, const TFolderAttributes& attributes) {
  TFolderAttributes stored;
  if (GetFolderAttributes(tree, *folder, stored) && stored.MTime == attributes.MTime &&
      stored.Mode == attributes.Mode)
    return;
  tree.UpdateVarData(folder, VAR_TAG_FOLDER_ATTRIBUTES, &attributes, sizeof attributes);
}

}  // namespace jxdb::tool
