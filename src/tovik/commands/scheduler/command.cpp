#include "tovik/commands/scheduler/command.h"

#include <exception>
#include <iostream>

#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/settings.h"
#include "tovik/scheduler/lock_file.h"
#include "tovik/scheduler/scheduler.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/argparse.h"
#include "tovik/util/log.h"
#include "tovik/util/stop_signals.h"
#include "tovik/util/text.h"

namespace tovik::scheduler {
namespace {

namespace ap = util::argparse;

util::log::Logger& command_logger() { return util::log::get_logger("tovik.scheduler"); }

ap::Command options() {
  ap::Command command("tovik-scheduler", "");
  command.add({.flag = "--location", .choices = {"cloud", "local"}, .default_value = std::string("cloud")});
  command.add({.flag = "--once", .help = "Run one tick and exit (scheduled-task mode).", .kind = ap::OptionKind::Flag});
  return command;
}

// Runs the scheduler until SIGINT or SIGTERM, which stop it (and the children
// of a running sync) so the process ends normally and its lock file goes.
void run_until_signalled(Scheduler& scheduler, util::stop_signals::Router& stops) {
  const auto stopping = stops.route_to([&scheduler](int) { scheduler.request_stop(); });
  scheduler.run_forever();
}

// One line per way the bindings of the tick failed, naming them.
void report_failures(const std::vector<Scheduler::FailedBinding>& failed) {
  using Failure = Scheduler::Failure;
  const struct {
    Failure failure;
    const char* line;
  } kinds[] = {
      {Failure::EveryAttempt, "%d binding(s) failed every attempt: %s"},
      {Failure::Refused, "%d binding(s) refused as they stand, not tried again (the binding or its folder must change "
                         "first): %s"},
      {Failure::AwaitsConfirmation, "%d binding(s) wait for a person's --yes, not tried again: %s"},
  };
  for (const auto& kind : kinds) {
    std::vector<std::string> keys;
    for (const auto& binding : failed) {
      if (binding.failure == kind.failure) keys.push_back(binding.key);
    }
    if (!keys.empty()) command_logger().error(kind.line, keys.size(), util::text::join(keys, ", "));
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // Before any thread starts, so that every one inherits the blocked stop signals.
  util::stop_signals::Router stops;
  const ap::ArgumentParser parser("tovik-scheduler", "Binding-driven scheduler.");
  const ap::ParseResult parsed = parser.parse_options(options(), argv);
  if (const auto status = commands::parse_end(parsed)) return *status;
  util::log::configure(util::log::Level::Info, util::log::Format::Timestamped);
  // Every sync writes the store; on a copied home none runs.
  return commands::run({.program = "tovik-scheduler", .logger = command_logger(), .store = commands::StoreUse::Writes}, [&] {
    const config::Settings settings = config::load_settings();
    const std::string location = parsed.args.text("location").value_or("cloud");
    if (location == "local" && !acquire_lock(settings.persist_dir)) {
      command_logger().info("another scheduler holds the lock; exiting.");
      return 0;
    }
    Scheduler scheduler(SchedulerOptions{.persist_dir = settings.persist_dir,
                                         .env_name = settings.environment,
                                         .location = location,
                                         .binding_roots = sources::binding_roots(settings)});
    if (!parsed.args.flag("once")) {
      run_until_signalled(scheduler, stops);
      return 0;
    }
    if (scheduler.run_once().empty()) command_logger().info("no binding was due (location=%s); nothing to do.", location);
    // A scheduled task that reports success after its syncs failed would hide the failure.
    const auto& failed = scheduler.failures_in_last_tick();
    report_failures(failed);
    return failed.empty() ? 0 : 1;
  });
}

}  // namespace tovik::scheduler
