#include "core/CommandRegistry.h"

#include <algorithm>

namespace jxdb::tool {

namespace {

// Built on first use: the registering objects of other files may be constructed before this
// file's statics.
std::vector<TCommand>& Registered() {
  static std::vector<TCommand> commands;
  return commands;
}

}  // namespace

TRegisterCommand::TRegisterCommand(int order, const char* name, const char* help,
                                   TCommandSetup setup) {
  Registered().push_back(TCommand{order, name, help, std::move(setup)});
}

std::vector<TCommand> GetCommands() {
  std::vector<TCommand> commands = Registered();
  std::stable_sort(commands.begin(), commands.end(),
                   [](const TCommand& a, const TCommand& b) { return a.Order < b.Order; });
  return commands;
}

}  // namespace jxdb::tool
