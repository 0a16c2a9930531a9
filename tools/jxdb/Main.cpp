// jxdb: the command-line tool. Makes one subcommand per registered command (commands/), parses
// the command line and runs the command chosen, under the exit-code policy of core/ExitCodes.h.
#include <CLI/CLI.hpp>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include "core/CommandRegistry.h"
#include "core/ExitCodes.h"
#include "core/Output.h"
#include "jxdb/common/Exception.h"

using namespace jxdb::tool;

namespace {

// Names are bytes of the current locale's multibyte encoding; the tree database widens and
// narrows them on some paths. A locale that cannot encode everything (the C locale) would turn
// non-ASCII names into '?', so UTF-8 is used then.
void SetUpLocale() {
  std::setlocale(LC_ALL, "");
  if (MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The command that the parsed command line chose, with its run.
int RunChosen(CLI::App& app, const std::map<std::string, TCommandRun>& runs) {
  for (CLI::App* command : app.get_subcommands()) {
    auto run = runs.find(command->get_name());
    if (run != runs.end()) return run->second();
  }
  return EXIT_ERROR;
}

// The command's run, with every error that escapes it reported and turned into EXIT_ERROR.
int RunReportingErrors(CLI::App& app, const std::map<std::string, TCommandRun>& runs) {
  try {
    return RunChosen(app, runs);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? EXIT_OK : EXIT_ERROR;
  } catch (const jxdb::TException& error) {
    if (error.GetMessageId() == jxdb::MSG_WRITER_ELSEWHERE) {
      // The library's advice names its own read-only fall-back; the tool's is its read commands.
      PrintError(
          "the database is being written by another program, and one writer at a time "
          "can open it: wait until it is done (the commands that only read, such as ls, "
          "get, find, export and check, work meanwhile) (message " +
          std::to_string(error.GetMessageId()) + ")");
      return EXIT_ERROR;
    }
    PrintError(std::string(error.what()) + " (message " + std::to_string(error.GetMessageId()) +
               ")");
  } catch (const std::exception& error) {
    PrintError(error.what());
  }
  return EXIT_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  SetUpLocale();
  // A file-size limit (ulimit -f) then makes growing the database fail with an error the
  // library reports (18023), instead of killing the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{
      "jxdb: look inside jxdb database files, check and repair them, and keep a tree of folders "
      "and items in one.\n"
      "Exit codes: 0 success, 1 findings or a partial failure, 2 an error (unreadable file, "
      "bad arguments).",
      "jxdb"};
  app.set_version_flag("--version", "jxdb 0.1.0");
  app.require_subcommand(1, 1);

  std::map<std::string, TCommandRun> runs;
  int quiet = 0, verbose = 0;
  for (const TCommand& command : GetCommands()) {
    CLI::App* subcommand = app.add_subcommand(command.Name, command.Help);
    subcommand->fallthrough(false);
    runs[command.Name] = command.Setup(*subcommand);
    subcommand->add_flag("-q,--quiet", quiet, "Print only errors: no summary, no progress");
    subcommand->add_flag("-v,--verbose", verbose, "Tell more: one line per thing done");
  }
  // A first word that is no option and no command: say so, rather than that one is required.
  if (argc >= 2 && argv[1][0] != '-' && runs.count(argv[1]) == 0) {
    PrintError(std::string("unknown command '") + argv[1] + "' (jxdb --help lists the commands)");
    return EXIT_ERROR;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? EXIT_OK : EXIT_ERROR;
  }
  SetVerbosity(quiet ? -1 : verbose);
  return RunReportingErrors(app, runs);
}
