// The tool's exit codes: one policy for every command, written here once (docs/tool.md states it
// for users, and tests/tools checks it command by command).
//
//   0 EXIT_OK        the command did its work.
//   1 EXIT_FINDINGS  findings (check; repair when findings remain), or the file's contents stand
//                    in the way of part or all of the work: an entry that could not be imported
//                    or exported (a name the tree cannot hold apart among them), a file's
//                    content cut by --max-content, a path that names nothing or the wrong kind
//                    of record, a name that is taken, damaged records that --ignore-damage
//                    skipped.
//   2 EXIT_ERROR     the command could not start its work: bad arguments (unknown options, a
//                    path with a "." or ".." component, a missing path, a NEWNAME that is no
//                    name, options that exclude each other), a file or directory that cannot be
//                    read, written or made, a file that is no database, a damaged file given to a
//                    tree command, and any error the library raises.
#pragma once
#include <string>

namespace jxdb::tool {

enum EExitCode : int { EXIT_OK = 0, EXIT_FINDINGS = 1, EXIT_ERROR = 2 };

// Prints "jxdb: message" on standard error.
void PrintError(const std::string& message);
// PrintError, then EXIT_FINDINGS: the file's contents stand in the way.
int Fail(const std::string& message);
// PrintError, then EXIT_ERROR: the command cannot start (bad arguments, unreadable files).
int Refuse(const std::string& message);

}  // namespace jxdb::tool
