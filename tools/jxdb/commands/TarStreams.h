// The tar streams of import and export (DIR given as "-"): see TarStreams.cpp.
#pragma once
#include "commands/Commands.h"

namespace jxdb::tool {

// Writes the tree below --from as a POSIX (pax) tar stream to standard output. Exit code 1 when
// an entry could not be written (named on standard error), 2 when the stream could not.
int ExportTarStream(const TExportOptions& options);
// Reads a tar stream (any form libarchive reads) from standard input into the tree.
int ImportTarStream(const TImportOptions& options);

}  // namespace jxdb::tool
