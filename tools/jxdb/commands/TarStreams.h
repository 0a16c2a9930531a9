// The tar streams of import and export (DIR given as "-"): see TarStreams.cpp.
#pragma once
#include "commands/Commands.h"
#include "core/TreeView.h"

namespace jxdb::tool {

// Writes the tree of the view below folder from (0: the root level) as a POSIX (pax) tar stream
// to standard output. Exit code 1 when an entry could not be written (named on standard error),
// 2 when the stream could not.
int ExportTarStream(TTreeView& tree, unsigned from);
// Reads a tar stream (any form libarchive reads) from standard input into the tree.
int ImportTarStream(const TImportOptions& options);
// What an import that stopped says of the new database file it was making, which is not there.
std::string NotMadeMessage(const std::string& file);

}  // namespace jxdb::tool
