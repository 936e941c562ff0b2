/*
 * Runs a command's work and turns an escaping exception into an exit status through one ordered
 * table. run() checks the home's store, calls the work, and on an exception asks error_exit() for
 * the first row that fits both program and error type. That row decides how the error is shown,
 * while the status can still be overridden by an ExitRequest or by an unattended run.
 */
#include "tovik/commands/frame/error_exits.h"

#include <type_traits>

#include "tovik/config/registry.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"

namespace tovik::commands {
namespace {

template <class Error>
bool is(const std::exception& error) {
  // Every error handed in is a std::exception, so that case needs no cast; the cast below also
  // accepts types derived from `Error`.
  if constexpr (std::is_same_v<Error, std::exception>) {
    return true;
  } else {
    return dynamic_cast<const Error*>(&error) != nullptr;
  }
}

}  // namespace

const std::vector<ErrorExit>& error_exits() {
  // Order matters: the ExitRequest row must precede the std::exception rows, or a quiet exit from
  // tovik-convert would be logged as a failure. The last row fits any program and error, so a
  // search always ends in a match.
  static const std::vector<ErrorExit> table = {
      {"", is<ExitRequest>, 1, Shown::Quietly},
      // Auditing or scoring nothing must neither pass a CI gate nor read as a retrieval failure.
      {"tovik-audit", is<config::NotRegisteredError>, 2, Shown::Logged},
      {"tovik-eval", is<config::NotRegisteredError>, 2, Shown::Logged},
      {"tovik-scheduler", is<scheduler::SettingError>, 2, Shown::ErrorLine},
      {"tovik-server", is<scheduler::SettingError>, 2, Shown::ErrorLine},
      // A folder refused as the binding stands (it overlaps another project's code folder) stays refused.
      {"tovik-ingest", is<sources::BindingRefused>, 1, Shown::ErrorLine, sources::EXIT_FOLDER_REFUSED},
      // Whatever went wrong, the promised conversion did not happen: the ingest tool must not proceed.
      {"tovik-convert", is<std::exception>, 2, Shown::LoggedFailure},
      {"tovik-authz", is<std::exception>, 1, Shown::PlainLine},
      {"", is<std::exception>, 1, Shown::ErrorLine},
  };
  return table;
}

const ErrorExit& error_exit(std::string_view program, const std::exception& error) {
  for (const ErrorExit& row : error_exits()) {
    if ((row.program.empty() || row.program == program) && row.matches(error)) return row;
  }
  return error_exits().back();
}

int run(const Invocation& invocation, const std::function<int()>& work) {
  const std::string who = invocation.command.empty() ? std::string(invocation.program)
                                                     : std::string(invocation.program) + " " + invocation.command;
  try {
    // Inside the try, so that a refused writer's ExitRequest(2) takes the same way out as an error
    // from `work`.
    guard_home_store(invocation.logger, invocation.store, who);
    return work();
  } catch (const std::exception& error) {
    const ErrorExit& row = error_exit(invocation.program, error);
    invocation.out << std::flush;
    switch (row.shown) {
      case Shown::Quietly:
        break;
      case Shown::ErrorLine:
        invocation.err << who << ": error: " << error.what() << std::endl;
        break;
      case Shown::PlainLine:
        invocation.err << who << ": " << error.what() << std::endl;
        break;
      case Shown::Logged:
        invocation.logger.error("%s", std::string(error.what()));
        break;
      case Shown::LoggedFailure:
        invocation.logger.error("%s failed: %s", std::string(invocation.program), error.what());
        break;
    }
    // The exception's own status wins over its row: ExitRequest(2) matches the row with status 1,
    // yet the command returns 2.
    if (const auto* exit = dynamic_cast<const ExitRequest*>(&error)) return exit->status();
    if (row.unattended_status != 0 && util::env::get(sources::UNATTENDED_VARIABLE)) return row.unattended_status;
    return row.status;
  }
}

}  // namespace tovik::commands
