// Runs the built jxdb binary as a child process and collects what it did.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jxdb::test {

struct TToolRun {
  int ExitCode = -1;  // -1 when the process did not exit normally
  int Signal = 0;     // the signal that ended it, 0 when it exited
  std::string Out;
  std::string Err;
};

// Runs jxdb with args in directory (the current one when empty), input on its standard input.
// Sanitizer reports in the child end it with exit code 86, which no command uses.
// With stderrIsTerminal, standard error is a pseudo-terminal and Err what was written to it.
TToolRun RunTool(const std::vector<std::string>& args, const std::string& input = std::string(),
                 const std::string& directory = std::string(), bool stderrIsTerminal = false);

// Success when the run ended with one of the tool's own exit codes (0, 1 or 2).
::testing::AssertionResult EndedNormally(const TToolRun& run);

}  // namespace jxdb::test
