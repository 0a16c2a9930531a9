// Bytes as a program of operations on a fresh database: the store alone or the tree, with both
// checkers and the full comparison with the reference model after every operation.
#include <cstdint>

#include "FuzzSupport.h"
#include "reliability/Workload.h"

using namespace jxdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  reliability::TRunConfig config;
  config.Tree = data[0] & 1;
  config.LargeRecords = (data[0] & 2) != 0;
  config.MaxRecords = 30;
  const reliability::TProgram program = reliability::DecodeProgram(data + 1, size - 1, config.Tree);
  if (program.size() > 150) return 0;  // long programs add little but time
  reliability::TRunner runner(fuzz::ScratchPath(), config);
  for (size_t i = 0; i < program.size(); ++i) {
    const std::string failure = runner.Step(program[i]);
    if (!failure.empty())
      fuzz::Fail("op " + std::to_string(i) + ": " + failure + "\n" +
                 reliability::FormatProgram(
                     reliability::TProgram(program.begin(), program.begin() + i + 1)));
  }
  return 0;
}
