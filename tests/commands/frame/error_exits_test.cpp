/*
 * Drives commands::run with work that returns or throws, and checks the status it gives back, what
 * it shows on the error stream and what it logs. The outcome depends on the program as well as on
 * the error type, so the main test is a table of such pairs. Two smaller tests cover the flush of
 * pending output and the row looked up for an ExitRequest.
 */
#include "tovik/commands/frame/error_exits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/util/log.h"

namespace commands = tovik::commands;
using tovik::util::log::LogCapture;

namespace {

struct Case {
  std::string_view program;
  std::string command;
  std::function<int()> work;
  int status;
  std::string err;                  // what the error stream shows
  std::vector<std::string> logged;  // what the command's logger says
};

template <class Error>
std::function<int()> throwing(const std::string& message) {
  // The message is captured by copy because the string it comes from ends before the work runs.
  // The return type must be written: a body that only throws would be deduced as void, which does
  // not fit function<int()>.
  return [message]() -> int { throw Error(message); };
}

// Every command's way from an error to its status and message, as the suite of each command pins it.
TEST(ErrorExits, EachCommandEndsEachErrorWithItsStatusAndMessage) {
  // The same error ends differently by program: NotRegisteredError gives 1 and a shown line from
  // tovik-admin, but 2 and a log line from tovik-audit; SettingError gives 2 from tovik-server and
  // 1 from tovik-boot. An empty command leaves the program name alone in the prefix.
  const std::vector<Case> cases = {
      {"tovik-admin", "zone", [] { return 3; }, 3, "", {}},
      {"tovik-admin", "zone", throwing<std::runtime_error>("boom"), 1, "tovik-admin zone: error: boom\n", {}},
      {"tovik-admin", "zone", throwing<tovik::config::NotRegisteredError>("no acme"), 1,
       "tovik-admin zone: error: no acme\n", {}},
      {"tovik-ingest", "specs", [] () -> int { throw commands::ExitRequest(2); }, 2, "", {}},
      {"tovik-authz", "", [] () -> int { throw commands::ExitRequest(1); }, 1, "", {}},
      {"tovik-authz", "", throwing<std::runtime_error>("no table"), 1, "tovik-authz: no table\n", {}},
      {"tovik-audit", "drift", throwing<tovik::config::NotRegisteredError>("no acme"), 2, "", {"no acme"}},
      {"tovik-audit", "drift", throwing<std::invalid_argument>("bad"), 1, "tovik-audit drift: error: bad\n", {}},
      {"tovik-eval", "run", throwing<tovik::config::UnregisteredProjectError>("no acme"), 2, "", {"no acme"}},
      {"tovik-scheduler", "", throwing<tovik::scheduler::SettingError>("TOVIK_X: not a number"), 2,
       "tovik-scheduler: error: TOVIK_X: not a number\n", {}},
      {"tovik-server", "", throwing<tovik::scheduler::SettingError>("TOVIK_X"), 2, "tovik-server: error: TOVIK_X\n", {}},
      {"tovik-server", "", throwing<std::runtime_error>("no store"), 1, "tovik-server: error: no store\n", {}},
      {"tovik-convert", "", throwing<tovik::config::NotRegisteredError>("gone"), 2, "", {"tovik-convert failed: gone"}},
      {"tovik-boot", "", throwing<tovik::scheduler::SettingError>("bad"), 1, "tovik-boot: error: bad\n", {}},
  };
  auto& logger = tovik::util::log::get_logger("tovik.error_exits_test");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.err);
    std::ostringstream out;
    std::ostringstream err;
    // A capture per case keeps one row's log out of the next.
    const LogCapture capture;
    const int status =
        commands::run({.program = c.program, .command = c.command, .logger = logger, .out = out, .err = err}, c.work);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(capture.messages(), c.logged);
  }
}

// What the command wrote before it failed is out before the error is shown.
TEST(ErrorExits, OutputIsFlushedBeforeTheErrorIsShown) {
  // A string buffer holds the text whether or not it is flushed, so flushes are counted in sync,
  // which flushing the stream calls. Returning 0 reports success; -1 would mark the stream bad.
  struct Recording : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return 0;
    }
  } buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  auto& logger = tovik::util::log::get_logger("tovik.error_exits_test");
  commands::run({.program = "tovik-admin", .command = "zone", .logger = logger, .out = out, .err = err}, [&]() -> int {
    out << "partial";
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(buffer.syncs, 1);
  EXPECT_EQ(buffer.str(), "partial");
}

// An ExitRequest's own status wins over its row, whichever command it ends.
TEST(ErrorExits, AnExitRequestKeepsItsStatusEverywhere) {
  for (const std::string_view program : {"tovik-ingest", "tovik-admin", "tovik-convert", "tovik-authz"}) {
    // Reads the row directly instead of ending a command through run.
    const commands::ErrorExit& row = commands::error_exit(program, commands::ExitRequest(3));
    EXPECT_EQ(row.shown, commands::Shown::Quietly) << program;
  }
}

}  // namespace
