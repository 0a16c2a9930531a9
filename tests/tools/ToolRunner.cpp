/*
 * Starts the binary at JXDB_TOOL_PATH once per call, waits for it to end and returns its exit code
 * or signal with both output streams. The streams pass through files in a scratch directory that
 * lives as long as the call, except that standard error can be a pseudo-terminal, read after the
 * child ends. A second function then tells the tool's own exit codes from signals and sanitizer
 * reports.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/TempDir.h"

namespace jxdb::test {

TToolRun RunTool(const std::vector<std::string>& args, const std::string& input,
                 const std::string& directory, bool stderrIsTerminal) {
  // Files rather than pipes: nothing can block, whatever the child writes.
  TTempDir scratch;
  const std::string inPath = scratch.File("stdin");
  const std::string outPath = scratch.File("stdout");
  const std::string errPath = scratch.File("stderr");
  WriteFileBytes(inPath, input);
  std::vector<std::string> argv{JXDB_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers lead into the strings of argv, so argv must not grow or change from here until
  // the child is started.
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int terminal = -1;
  std::string terminalName;
  if (stderrIsTerminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return TToolRun();
    }
    terminalName = ::ptsname(terminal);
  }
  TToolRun run;
  // posix_spawn rather than fork: a sanitizer build's test process maps a great deal, and a
  // fork copies its page tables for every run of the tool.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  if (stderrIsTerminal)
    ::posix_spawn_file_actions_addopen(&actions, 2, terminalName.c_str(), O_WRONLY | O_NOCTTY, 0);
  else
    ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
  // The child gets only the terminal end opened as descriptor 2; the controlling end stays with
  // this process, which reads from it.
  if (terminal >= 0) ::posix_spawn_file_actions_addclose(&actions, terminal);
  // File actions run in the order they were added, so the redirections are opened before the
  // directory changes.
  if (!directory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The environment, with the sanitizers told to fail the run with a code of their own.
  std::vector<std::string> environment;
  // Inherited sanitizer settings are dropped, so the two entries added below are the only ones of
  // their names. Comparing rfind from position 0 with 0 tests for a prefix.
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if (variable.rfind("ASAN_OPTIONS=", 0) != 0 && variable.rfind("UBSAN_OPTIONS=", 0) != 0)
      environment.push_back(variable);
  }
  environment.push_back("ASAN_OPTIONS=exitcode=86:detect_leaks=1");
  environment.push_back("UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1");
  std::vector<char*> environmentPointers;
  for (std::string& variable : environment) environmentPointers.push_back(variable.data());
  environmentPointers.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(),
                                    environmentPointers.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno. The run returned here
  // keeps exit code -1, which EndedNormally rejects.
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << std::strerror(spawned);
    if (terminal >= 0) ::close(terminal);
    return run;
  }
  int status = 0;
  // A wait interrupted by a signal returns -1 and is started again.
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (stderrIsTerminal) {
    // What the child wrote waits in the terminal's buffer; the far end is closed now.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    // With O_NONBLOCK an empty buffer makes read return -1 instead of waiting, which ends the
    // loop.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0) run.Err.append(buffer, got);
    ::close(terminal);
  }
  // Only one of the two holds, and the other field keeps its default: a child killed by signal 11
  // gives ExitCode -1 and Signal 11.
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  run.Out = ReadFileBytes(outPath);
  if (!stderrIsTerminal) run.Err = ReadFileBytes(errPath);
  return run;
}

::testing::AssertionResult EndedNormally(const TToolRun& run) {
  // A command that failed with 1 or 2 still passes, so callers check the exact code themselves.
  // Both 86 and -1 fall outside the range.
  if (run.ExitCode >= 0 && run.ExitCode <= 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "exit code " << run.ExitCode << ", signal " << run.Signal << "\nstderr:\n"
         << run.Err;
}

}  // namespace jxdb::test
