#include "ToolRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (child == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = stderrIsTerminal ? ::open(terminalName.c_str(), O_WRONLY | O_NOCTTY)
                               : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    if (terminal >= 0) ::close(terminal);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
    ::setenv("UBSAN_OPTIONS", "exitcode=86:halt_on_error=1:print_stacktrace=1", 1);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (stderrIsTerminal) {
    // What the child wrote waits in the terminal's buffer; the far end is closed now.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0) run.Err.append(buffer, got);
    ::close(terminal);
  }
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  run.Out = ReadFileBytes(outPath);
  if (!stderrIsTerminal) run.Err = ReadFileBytes(errPath);
  return run;
}

::testing::AssertionResult EndedNormally(const TToolRun& run) {
  if (run.ExitCode >= 0 && run.ExitCode <= 2) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "exit code " << run.ExitCode << ", signal " << run.Signal << "\nstderr:\n"
         << run.Err;
}

}  // namespace jxdb::test
