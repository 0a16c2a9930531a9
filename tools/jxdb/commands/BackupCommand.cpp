// jxdb backup: a copy of a database file, read whole under the storage's reader lock (so that
// no writer's change is seen by half, where the storage keeps locks) and written atomically.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "core/Files.h"
#include "jxdb/common/Exception.h"
#include "jxdb/common/Storage.h"
#include "jxdb/database/offline/StoreScan.h"

namespace jxdb::tool {

namespace {

// Copies a database through memory. RunBackup turns down bad arguments first, then reads all the
// bytes, tests that they look like a database, and only then writes the copy, so a refusal at any
// earlier step leaves COPY untouched. The registration at the end binds the command line to the
// options and hands back the call that runs it.
struct TBackupOptions {
  std::string File;
  std::string Copy;
  bool Force = false;  // replace an existing COPY
};

// Compares device and inode, so a link or another spelling of the same path counts as the same
// file. False when either path cannot be read by stat, as for a COPY not made yet.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

int RunBackup(const TBackupOptions& options) {
  if (!FileExists(options.File)) return Refuse(options.File + ": no such database file");
  // Tested apart from Force, so --force cannot replace the database with its own copy.
  if (SameFile(options.File, options.Copy))
    return Refuse(options.Copy + " is the database file itself");
  if (!options.Force && FileExists(options.Copy))
    return Refuse(options.Copy + " exists; remove it or back up with --force");

  std::vector<char> bytes;
  std::string error;
  try {
    bytes = ReadWholeFileLocked(TFileName(options.File.c_str()));
  } catch (const TException& e) {
    return Refuse(e.what());
  }
  TFileImage image(std::move(bytes));
  TStoreScan scan(image);
  // Only the header and signature are asked for: a database with damage elsewhere is still copied.
  if (!scan.HasHeader() || !scan.HasSignature())
    return Refuse(options.File + ": not a jxdb database; nothing copied");

  if (!WriteFileAtomically(options.Copy, image.Data(), static_cast<size_t>(image.Size()), error))
    return Refuse(error + "; no copy written");
  struct stat info;
  const uint64_t written =
      ::stat(options.Copy.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  std::printf("%s: %" PRIu64 " bytes; %s: %" PRIu64 " bytes written\n", options.File.c_str(),
              image.Size(), options.Copy.c_str(), written);

  return EXIT_OK;
}

namespace {

const TRegisterCommand REGISTER{
    ORDER_BACKUP, "backup",
    "Write a copy of the file, read whole at one moment and renamed into place when complete; "
    "prints the bytes of both",
    [](CLI::App& command) {
      // Shared because parsing fills the options after this function has returned; the returned
      // call keeps them alive.
      auto options = std::make_shared<TBackupOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("COPY", options->Copy, "The copy to write")->required();
      command.add_flag("--force", options->Force, "Replace an existing COPY");
      return [options] { return RunBackup(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
