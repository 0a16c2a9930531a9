// jxdb mount and jxdb umount: a database file as a file system (mount/Mount.h), where the tool
// is built with FUSE.
#include <memory>

#include "commands/Commands.h"
#include "core/CommandRegistry.h"
#include "mount/Mount.h"

namespace jxdb::tool {

#ifndef JXDB_HAVE_FUSE
// Stands in for the real command when JXDB_HAVE_FUSE is not defined. The registrations below are
// compiled either way, so the command stays in the help and its arguments are still parsed before
// this refusal.
int RunMount(const TMountOptions&) {
  return Refuse("this jxdb was built without FUSE (libfuse3): it cannot mount");
}
// Needed for the same reason: the umount registration refers to RunUmount in every build.
int RunUmount(const TUmountOptions&) {
  return Refuse("this jxdb was built without FUSE (libfuse3): it cannot unmount");
}
#endif

namespace {

const TRegisterCommand REGISTER_MOUNT{
    ORDER_MOUNT, "mount",
    "Mount the tree as a file system on DIR (read-only unless --write); jxdb umount DIR ends it",
    [](CLI::App& command) {
      // Shared with the returned closure, since CLI11 writes into these fields after this lambda
      // has ended.
      auto options = std::make_shared<TMountOptions>();
      command.add_option("FILE", options->File, "Database file")->required();
      command.add_option("DIR", options->Directory, "Empty directory to mount it on")->required();
      command.add_flag("-w,--write", options->Write,
                       "Writable: every change is committed before it returns, a file's data "
                       "when it is closed or synced and at most a second after it was written");
      // The parser rejects --create without --write. get_option throws for a name it does not
      // know, so this must stay after the line that adds --write.
      command.add_flag("--create", options->Create, "With --write: make FILE when it is missing")
          ->needs(command.get_option("--write"));
      command.add_flag("--check", options->Check,
                       "Read-only: check the whole file before mounting (a writable mount always "
                       "does); else each record is checked when first reached, damage failing "
                       "that call with EIO");
      command.add_flag("-f,--foreground", options->Foreground,
                       "Stay in the foreground until unmounted (or SIGINT, SIGTERM); without "
                       "it the command returns once the mount is there");
      command.footer(
          "Example: jxdb mount notes.jxdb /tmp/notes && grep -r word /tmp/notes; "
          "jxdb umount /tmp/notes\nWith --write, a kill of the mount's process loses only data "
          "written into files still open since their last commit (docs/tool.md).");
      return [options] { return RunMount(*options); };
    }};

// A second registration object, independent of the first: each command has its own options and its
// own place in the order.
const TRegisterCommand REGISTER_UMOUNT{
    ORDER_UMOUNT, "umount",
    "Unmount a jxdb mount; a writable one's, waiting until its process has committed and "
    "closed the file",
    [](CLI::App& command) {
      // Held by the closure for the same reason as the mount options.
      auto options = std::make_shared<TUmountOptions>();
      command.add_option("DIR", options->Directory, "The mount point")->required();
      return [options] { return RunUmount(*options); };
    }};

}  // namespace

}  // namespace jxdb::tool
