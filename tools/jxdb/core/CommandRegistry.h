// The commands of the tool register themselves here, each from its own file in commands/:
//
//   const TRegisterCommand REGISTER{ORDER_INFO, "info", "What it does", [](CLI::App& command) {
//     auto options = std::make_shared<TInfoOptions>();
//     command.add_option("FILE", options->File, "Database file")->required();
//     return [options] { return RunInfo(*options); };
//   }};
//
// main makes one subcommand per registered command, in the order of their ORDER_ numbers (the
// order --help lists them in), lets each declare its arguments, parses, and runs the one chosen.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace jxdb::tool {

// Where a command stands in --help: the store-level commands, then the tree commands.
enum ECommandOrder : int {
  ORDER_INFO,
  ORDER_CHECK,
  ORDER_DUMP,
  ORDER_REPAIR,
  ORDER_COMPACT,
  ORDER_BACKUP,
  ORDER_MAP,
  ORDER_MKDIR,
  ORDER_PUT,
  ORDER_GET,
  ORDER_LS,
  ORDER_FIND,
  ORDER_MV,
  ORDER_RENAME,
  ORDER_RM,
  ORDER_IMPORT,
  ORDER_EXPORT,
  ORDER_LOAD,
  ORDER_DIFF,
  ORDER_MOUNT,
  ORDER_UMOUNT,
  ORDER_DEMO
};

// Runs a command whose arguments are parsed; returns its exit code (ExitCodes.h). May throw
// CLI::ParseError for arguments that are bad in a way the parser could not see, before any work.
typedef std::function<int()> TCommandRun;
// Declares the command's arguments on its subcommand and returns how to run it.
typedef std::function<TCommandRun(CLI::App& command)> TCommandSetup;

struct TCommand {
  int Order;
  const char* Name;
  const char* Help;
  TCommandSetup Setup;
};

// The registered commands, in their order.
std::vector<TCommand> GetCommands();

// Registers a command when the program starts; one static object per command file.
struct TRegisterCommand {
  TRegisterCommand(int order, const char* name, const char* help, TCommandSetup setup);
};

}  // namespace jxdb::tool
