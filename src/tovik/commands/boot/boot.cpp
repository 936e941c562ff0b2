#include "tovik/commands/boot/boot.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>

#include "tovik/commands/frame/error_exits.h"
#include "tovik/commands/frame/home_store_guard.h"
#include "tovik/config/child_credentials.h"
#include "tovik/config/paths.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/process.h"
#include "tovik/util/stop_signals.h"
#include "tovik/util/text.h"

namespace tovik::boot {
namespace {

util::log::Logger& boot_logger() { return util::log::get_logger("tovik.boot"); }

bool switched_on(const char* name) { return util::text::is_truthy(util::env::get(name).value_or("")); }

// Runs `tovik-admin <args>` with this process's standard input and folder, its lines passed on to
// this process's streams masked, and this process's environment holding only the credentials
// `keeps` names; the exit status is not looked at. Throws with the reason when the child cannot
// start or is killed at its time-out. A stop ends the child at once.
void run_admin(const std::vector<std::string>& args, const config::ChildCredentials& keeps, int timeout_seconds,
               const std::stop_token& stop) {
  std::vector<std::string> argv = {"tovik-admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::process::RunOptions options;
  options.inherit_stdin = true;
  options.stdout_mode = util::process::Output::PassOn;
  options.stderr_mode = util::process::Output::PassOn;
  options.env = config::child_environment(keeps);
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.cancelled = [&stop] { return stop.stop_requested(); };
  const auto result = util::process::run(argv, options);
  if (result.launch_failed) throw std::runtime_error(result.error);
  if (result.cancelled) return;
  if (result.timed_out) {
    throw std::runtime_error("Command '" + util::text::join(argv, " ") + "' timed out after " +
                             std::to_string(timeout_seconds) + " seconds");
  }
}

void maybe_rebuild_graph(const std::stop_token& stop) {
  if (!switched_on("TOVIK_BOOT_REBUILD_GRAPH")) return;
  // The process environment and ./.env decide, as the child will; invalid settings end the boot.
  const config::Settings settings = config::make_settings();
  if (!settings.graph_enabled) return;
  const int timeout = step_timeout("TOVIK_BOOT_GRAPH_TIMEOUT");
  // A writer that publishes the graph's snapshot, extracting with a model where the settings name one.
  config::ChildCredentials needs = config::writer_credentials();
  needs.model_tokens = !settings.graph_agentic_model.empty();
  try {
    boot_logger().info("tovik-boot: rebuilding graph from restored /data ...");
    run_admin({"rebuild-graph", "--force"}, needs, timeout, stop);
  } catch (const std::exception& e) {
    boot_logger().error("tovik-boot: graph rebuild skipped (%s) \u2014 continuing.", e.what());
  }
}

void maybe_seed_help(const std::stop_token& stop) {
  if (!switched_on("TOVIK_SEED_HELP")) return;
  const int timeout = step_timeout("TOVIK_SEED_HELP_TIMEOUT");
  try {
    boot_logger().info("tovik-boot: seeding the tovik-help corpus ...");
    // A writer of the help project, which reads the bundled guide with no model.
    run_admin({"seed-help"}, config::writer_credentials(), timeout, stop);
  } catch (const std::exception& e) {
    boot_logger().error("tovik-boot: seed-help skipped (%s) \u2014 continuing.", e.what());
  }
}

constexpr const char* kUsage =
    "usage: tovik-boot <command> [args...]\n"
    "\n"
    "The container entry point. Records the store folder in $TOVIK_HOME/.env, restores the\n"
    "latest snapshot of every zone when TOVIK_SNAPSHOT_ENABLED is on, runs `tovik-admin\n"
    "rebuild-graph --force` when TOVIK_BOOT_REBUILD_GRAPH is on and `tovik-admin seed-help`\n"
    "when TOVIK_SEED_HELP is on, seeds grants for the configured API keys, then replaces\n"
    "itself with <command>, for example:\n"
    "\n"
    "  tovik-boot tovik-server --http --host 0.0.0.0 --port 8080\n";

std::string joined(const std::vector<std::string>& names) { return util::text::join(names, ", "); }

constexpr const char* kKeptUntil =
    "no backup replaces them until they are restored here (a new start) or overwritten on purpose by a run that "
    "writes them (tovik-ingest --overwrite-held-snapshots publishes the held zones its run writes)";

// One line per place looked at: where, and what was found there.
void report_restore(const snapshot::HomeRestore& home) {
  if (!home.enabled) {
    boot_logger().info("tovik-boot: snapshots are off (TOVIK_SNAPSHOT_ENABLED is not set) — starting with the local store.");
    return;
  }
  std::vector<std::string> failed_anywhere;
  for (std::size_t i = 0; i < home.places.size(); ++i) {
    const auto& place = home.places[i];
    std::vector<std::string> restored, absent, failed, kept;
    for (const auto& zone : place.zones) {
      switch (zone.outcome) {
        case snapshot::ZoneRestore::Outcome::Restored:
          restored.push_back(zone.zone);
          break;
        case snapshot::ZoneRestore::Outcome::Absent:
          absent.push_back(zone.zone);
          break;
        case snapshot::ZoneRestore::Outcome::Kept:
          kept.push_back(zone.zone + " (" + zone.detail + ")");
          break;
        case snapshot::ZoneRestore::Outcome::Failed:
          failed.push_back(zone.zone);
          failed_anywhere.push_back(zone.zone + (place.project.empty() ? "" : " of " + place.project + "/" + place.environment));
          break;
      }
    }
    const std::string pair = place.project.empty() ? "environment " + place.environment
                                                   : "project " + place.project + " (env " + place.environment + ")";
    if (restored.empty() && failed.empty() && kept.empty()) {
      // Only the configured pair's empty result is news; other pairs may simply have none yet.
      if (i == 0) {
        boot_logger().info("tovik-boot: no snapshot of %s under %s: none of %s found there — starting with the local store.",
                      pair, place.location, joined(absent));
      }
      continue;
    }
    boot_logger().info("tovik-boot: snapshots of %s under %s: restored %s%s%s%s", pair, place.location,
                  restored.empty() ? std::string("nothing") : joined(restored),
                  absent.empty() ? std::string() : "; none for " + joined(absent),
                  kept.empty() ? std::string() : "; kept the local " + joined(kept),
                  failed.empty() ? std::string() : "; failed: " + joined(failed));
  }
  if (!home.registry_from.empty() && !home.places.empty()) {
    boot_logger().warning("tovik-boot: the registry could not be restored from %s; restored the copy under %s instead.",
                     home.places.front().location, home.registry_from);
  }
  for (const auto& place : home.retired) {
    boot_logger().info(
        "tovik-boot: snapshots of project %s (env %s) under %s were not restored: their registry no longer lists "
        "them (dropped, or the project renamed); a project registered under that name replaces them.",
        place.project, place.environment, place.location);
  }
  for (const auto& place : home.kept) {
    std::vector<std::string> zones;
    for (const auto& zone : place.zones) {
      if (zone.outcome != snapshot::ZoneRestore::Outcome::Restored) zones.push_back(zone.zone);
    }
    boot_logger().error(
        "tovik-boot: snapshots of project %s (env %s) under %s (%s) were not restored: no restored registry lists "
        "the project — serving without them; they are kept: %s.",
        place.project, place.environment, place.location, joined(zones), kKeptUntil);
  }
  if (!failed_anywhere.empty()) {
    boot_logger().error("tovik-boot: could not restore %s — serving without them; their remote snapshots are kept: %s.",
                   joined(failed_anywhere), kKeptUntil);
  }
  if (!home.unlisted.empty()) {
    boot_logger().error(
        "tovik-boot: could not list the snapshots in the container (%s) — any snapshot there outside the places "
        "above is kept: %s.",
        home.unlisted, kKeptUntil);
  }
}

// Restores the latest snapshots into the store, unless the home's record sends
// the store to another home's folder, which the restore would overwrite. A
// restore that a stop cut short has logged its zones; nothing more is said.
void restore_snapshots(const azure::ClientOptions& calls) {
  const std::stop_token& stop = calls.stop;
  try {
    if (snapshot::SnapshotConfig::from_env().enabled) {
      if (const auto refusal = commands::home_store_refusal("tovik-boot snapshot restore")) {
        boot_logger().error("%s Starting without it.", *refusal);
        return;
      }
    }
    const auto restored = snapshot::restore_home(calls);
    if (!stop.stop_requested()) report_restore(restored);
  } catch (const std::exception& e) {
    boot_logger().error("tovik-boot: snapshot restore unavailable (%s) \u2014 continuing.", e.what());
  }
}

// Level names as the log writes them; anything else is refused.
std::optional<util::log::Level> log_level() {
  const std::string name = util::env::get("TOVIK_LOG_LEVEL").value_or("INFO");
  const auto level = util::log::parse_level(name);
  if (!level || (name != util::log::level_name(*level) && name != "WARN")) return std::nullopt;
  return level;
}

// Says once, for each storage service this start gave up on, that it did, and why; and that the
// start's deadline passed, once it did.
class StorageBoundReport {
 public:
  StorageBoundReport(const util::peer::SharedDeadline& deadline, int seconds) : deadline_(deadline), seconds_(seconds) {}

  void after(std::string_view step) {
    for (const auto& [service, why] : deadline_.given_up()) {
      if (!said_.insert(service).second) continue;
      boot_logger().error("tovik-boot: %s: %s; this start asks it nothing more \u2014 going on without it.", step, why);
    }
    if (deadline_.passed() && !said_deadline_) {
      said_deadline_ = true;
      boot_logger().error("tovik-boot: %s: the start's %d s for storage calls (%s) ran out; no further call to blob or table "
                     "storage is sent by this start.",
                     step, seconds_, STORAGE_TIMEOUT_SETTING);
    }
  }

 private:
  const util::peer::SharedDeadline& deadline_;
  int seconds_;
  std::set<std::string> said_{};
  bool said_deadline_ = false;
};

// The preparation steps in order, until a stop. Their calls to blob and table storage share one
// deadline.
void prepare(const BootHooks& hooks, const std::stop_token& stop) {
  const int storage_seconds = step_timeout(STORAGE_TIMEOUT_SETTING);
  const auto storage_deadline = std::make_shared<util::peer::SharedDeadline>(std::chrono::steady_clock::now() +
                                                                             std::chrono::seconds(storage_seconds));
  const azure::ClientOptions calls{.stop = stop, .shared_deadline = storage_deadline};
  StorageBoundReport report(*storage_deadline, storage_seconds);
  try {
    config::bootstrap_persist_dir();
  } catch (const std::exception& e) {
    boot_logger().warning("tovik-boot: could not bootstrap persist dir (%s) \u2014 continuing.", e.what());
  }
  // It goes on to start its command, which reads; its own writes are checked step by step (the
  // restore here, the rebuild and the seeding by the commands it runs for them).
  commands::guard_home_store(boot_logger(), commands::StoreUse::Reads, "tovik-boot");
  const std::function<void()> steps[] = {
      [&] {
        restore_snapshots(calls);
        if (!stop.stop_requested()) report.after("snapshot restore");
      },
      // Settings that cannot be read end the boot here.
      [&] { maybe_rebuild_graph(stop); },
      [&] { maybe_seed_help(stop); },
      [&] {
        try {
          if (hooks.seed_grants) hooks.seed_grants(calls);
        } catch (const std::exception& e) {
          if (!stop.stop_requested()) boot_logger().error("tovik-boot: authz autoseed skipped (%s) \u2014 continuing.", e.what());
        }
        if (!stop.stop_requested()) report.after("authz autoseed");
      }};
  for (const auto& step : steps) {
    if (stop.stop_requested()) return;
    step();
  }
}

}  // namespace

int step_timeout(const char* name) {
  const auto parsed = util::text::parse_int(util::env::get(name).value_or(std::to_string(DEFAULT_STEP_TIMEOUT_SECONDS)));
  if (!parsed || *parsed > 1'000'000'000 || *parsed < 0) return DEFAULT_STEP_TIMEOUT_SECONDS;
  return static_cast<int>(*parsed);
}

int main(const std::vector<std::string>& command, const BootHooks& hooks) {
  if (!command.empty() && (command.front() == "--help" || command.front() == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  return commands::run({.program = "tovik-boot", .logger = boot_logger()}, [&] {
    const auto level = log_level();
    if (!level) throw std::invalid_argument("TOVIK_LOG_LEVEL must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL");
    util::log::configure(*level, util::log::Format::LevelName);
    if (command.empty()) {
      boot_logger().error("tovik-boot: no command to exec. Usage: tovik-boot <cmd> [args...]");
      return 2;
    }
    // A stop before the command starts ends the step under way at once (its calls to blob or
    // table storage, its child) and the boot with status 0; the command is not started.
    std::stop_source stopping;
    {
      util::stop_signals::Router stops;
      const auto route = stops.route_to([&stopping](int) { stopping.request_stop(); });
      prepare(hooks, stopping.get_token());
    }
    // Asked again once the route is gone: a stop taken after the last step would be lost.
    if (stopping.stop_requested()) {
      boot_logger().info("tovik-boot: stopped; %s was not started.", util::text::py_repr(command.front()));
      return 0;
    }
    // The command gets the stop signals as a command started on its own would.
    util::stop_signals::unblock();

    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    ::execvp(argv[0], argv.data());
    const int error = errno;
    std::cerr << "tovik-boot: error: cannot execute " << util::text::py_repr(command.front()) << ": "
              << std::strerror(error) << "\n";
    return 1;
  });
}

}  // namespace tovik::boot
