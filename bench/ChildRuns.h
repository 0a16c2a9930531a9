// What the benchmark programs that run each engine in a process of its own share: the run in a
// child with its standard output collected, and the median of repetitions with their range.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace jxdb::bench {

// Runs body in a forked child whose standard output goes into text. False when the child
// could not be started or did not end with exit code 0.
inline bool RunForOutput(const std::function<void()>& body, std::string& text) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(pipeFds[1]);
  text.clear();
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of values and their range, as "median [lowest, highest]" in format; "-" for none.
inline std::string Spread(std::vector<double> values, const char* format = "%.2f") {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[160];
  const std::string f = std::string(format) + " [" + format + ", " + format + "]";
  std::snprintf(text, sizeof text, f.c_str(), values[values.size() / 2], values.front(),
                values.back());
  return text;
}

}  // namespace jxdb::bench
