#pragma once
// The one way every command goes from an error to its exit status: a table
// of error types, each with the status it ends the command with and how the
// command shows it, and the wrapper every command's work runs in.

#include <exception>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/commands/frame/home_store_guard.h"
#include "tovik/util/log.h"

namespace tovik::commands {

// Ends the command at once with `status`: no later step runs. What the
// user needs to know has been said before it is thrown.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "exit requested"; }

 private:
  int status_;
};

// How an error that ends a command is shown.
enum class Shown {
  Quietly,        // said already (an ExitRequest)
  ErrorLine,      // "<who>: error: <what>" on the error stream
  PlainLine,      // "<who>: <what>" on the error stream
  Logged,         // "<what>" through the command's logger, as an error
  LoggedFailure,  // "<program> failed: <what>" through the command's logger, as an error
};

// One row of the table: errors that `matches` accepts end `program` (or,
// when empty, any command) with `status`, shown as `shown`; in the child of a
// sync (sources::UNATTENDED_VARIABLE set) with `unattended_status` instead,
// when not 0, so the sync tells it from a failure that trying again may
// mend. An ExitRequest's own status goes before both.
struct ErrorExit {
  std::string_view program;
  std::function<bool(const std::exception&)> matches;
  int status;
  Shown shown;
  int unattended_status = 0;
};

// The rows, most specific first; the first that matches an error decides.
const std::vector<ErrorExit>& error_exits();

// The row of `error_exits()` that decides an error of `program`.
const ErrorExit& error_exit(std::string_view program, const std::exception& error);

// One run of a command: its name, sub-command ("" when it has none), logger,
// streams, and what it does to the store its settings name.
struct Invocation {
  std::string_view program;
  std::string command{};
  util::log::Logger& logger;
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  StoreUse store = StoreUse::None;
};

// Checks the home's store as `store` declares (guard_home_store, so a writer
// on a copied home ends with status 2 here), then runs `work` and returns its
// status; an error that escapes it ends the command with the status the table
// gives, shown as the table says, after what `work` wrote to the output stream
// is flushed.
int run(const Invocation& invocation, const std::function<int()>& work);

}  // namespace tovik::commands
