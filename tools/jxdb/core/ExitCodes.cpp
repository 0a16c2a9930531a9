/*
 * Prints a command's error message on standard error and pairs it with the exit code the command
 * returns.
 */
#include "core/ExitCodes.h"

#include <cstdio>

namespace jxdb::tool {

void PrintError(const std::string& message) { std::fprintf(stderr, "jxdb: %s\n", message.c_str()); }

int Fail(const std::string& message) {
  PrintError(message);
  return EXIT_FINDINGS;
}

int Refuse(const std::string& message) {
  PrintError(message);
  return EXIT_ERROR;
}

}  // namespace jxdb::tool
