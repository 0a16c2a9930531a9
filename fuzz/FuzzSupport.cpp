/*
 * Gives the fuzz targets a scratch file and a common way to stop: a failed write and a non-empty
 * checker report both end in Fail, which prints and aborts.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace jxdb::fuzz {

const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/jxdb-fuzz-" + std::to_string(getpid()) + ".db";
  }();
  return path;
}

void WriteScratch(const void* data, size_t size) {
  FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  if (!file) Fail("cannot write " + ScratchPath());
  // Testing size first lets an empty input leave an empty file without calling fwrite, whose data
  // pointer may then be null.
  if (size && std::fwrite(data, 1, size, file) != size) Fail("cannot write " + ScratchPath());
  std::fclose(file);
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "jxdb fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void RequireClean(const std::vector<TCheckFinding>& findings, const char* after) {
  if (!findings.empty())
    Fail(std::string("the checker found after ") + after + ":\n" + FormatFindings(findings));
}

}  // namespace jxdb::fuzz
