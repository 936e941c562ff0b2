// flush, reset and rollback: empty one zone, every zone of a project or the
// whole store, or put one zone back to its previous snapshot. Snapshots are
// those of the scoped pair, published and rolled back through the same entry
// points as the server's maintenance tools, so a restore at the next start
// brings back what the command left, not what it removed.

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovik/commands/admin/collections.h"
#include "tovik/commands/admin/commands.h"
#include "tovik/commands/admin/publishing.h"
#include "tovik/config/axes.h"
#include "tovik/config/project_holds.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/graph_location.h"
#include "tovik/factory/held_pairs.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/pair.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;

// Empties the axis's collection (a missing one stays missing: no table is
// created with a guessed width) and removes its manifests.
void clear_axis(const config::Settings& settings, const std::string& project_id, const config::Axis& axis) {
  const std::string collection = config::axis_collection(settings, axis, project_id, settings.environment);
  const auto store = factory::open_collection(settings, collection);
  auto* zone = dynamic_cast<core::SupportsZoneSnapshot*>(store.get());
  if (zone == nullptr) throw std::runtime_error("the " + std::string(axis.name) + " collection cannot be cleared");
  zone->clear_zone();
  forget_manifests(settings, {collection});
}

// Deletes the project's graph folder; false (and an error line) when it is still there.
bool clear_graph(const config::Settings& settings, const std::string& project_id) {
  const stdfs::path folder = factory::graph_dir_in(settings.persist_dir, settings.graph_dir, project_id);
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  if (!ec && !stdfs::exists(folder, ec)) return true;
  logger().error("could not delete the graph folder %s: %s", folder, ec ? ec.message() : "still present");
  return false;
}

// The pair a command acts on, and the pair this installation is configured
// for (which an explicit snapshot prefix belongs to).
struct ScopedPair {
  config::Settings configured;
  config::Settings settings;
  std::string project_id;
  // The registered project it names (none for Needs::Nothing).
  std::optional<config::ProjectRecord> record;
};

// Held while the command clears the pair: it clears the project it was decided for, never one that
// took its id since (config/project_holds.h).
std::shared_ptr<void> clearing_hold(const ScopedPair& scoped) {
  return config::hold_for_write(scoped.settings.persist_dir, scoped.record.value());
}

// What the scoped pair must be for a command to act on it.
enum class Needs {
  Nothing,
  // A registered project: an unregistered slug would act on an ephemeral id, which may be another project's.
  Project,
  // A registered project whose environment the store holds: emptying an environment nobody wrote
  // to would report success while the data meant stays.
  HeldPair,
};

// The scoped pair, as `needs` says; nullopt after an error line. `run`: the command under way it
// is for, whose stopped run a home that does not hold the pair cannot finish: snapshot::WriteRefused
// says so, and where it can be finished.
std::optional<ScopedPair> scoped_pair(const Args& args, Needs needs,
                                      const std::function<snapshot::UnderWay(const config::Settings&)>& run = {}) {
  config::Settings configured = config::load_settings();
  config::Settings settings = config::load_settings(detail::_scope_values(args));
  std::string project_id;
  std::optional<config::ProjectRecord> held;
  if (needs == Needs::HeldPair && run && !factory::store_holds_pair(settings)) {
    std::optional<std::string> line;
    try {
      const auto what = "environment " + util::text::py_repr(settings.environment) + " of project " +
                        util::text::py_repr(settings.project);
      line = snapshot::unfinishable_here(run(settings), snapshot::config_for_pair(settings, configured), what);
    } catch (const snapshot::SnapshotError&) {
      // The pair's snapshots cannot be addressed from here: no record of it either.
    }
    if (line) throw snapshot::WriteRefused(*line);
  }
  if (needs != Needs::Nothing) {
    const auto record = needs == Needs::HeldPair
                            ? registered_pair(settings, settings.project, settings.environment)
                            : registered_project(settings, settings.project);
    if (!record) return std::nullopt;
    project_id = record->id;
    held = record;
  }
  return ScopedPair{std::move(configured), std::move(settings), std::move(project_id), std::move(held)};
}

// Whether the pair's snapshots can be published; an error line when not, so a
// command refuses before it clears what the next restore would bring back.
bool snapshots_addressable(const ScopedPair& scoped) {
  return admin::snapshots_addressable(scoped.settings, scoped.configured, "nothing was cleared");
}

// The tail of a result line: why no snapshot holds what the command left.
std::string snapshot_tail(bool stored) {
  if (stored) return "";
  return snapshots_enabled() ? " (snapshot backup failed — cleared live only)" : " (snapshots disabled — cleared live only)";
}

}  // namespace

int detail::_cmd_flush(const Args& args) {
  const config::Axis& axis = config::axis_named(args.text("axis").value_or(""));
  const bool with_graph = args.flag("with_graph");
  const auto run = [&axis, with_graph](const config::Settings& pair) {
    return snapshot::UnderWay::flush(pair.project, pair.environment, std::string(axis.name), with_graph);
  };
  const auto scoped = scoped_pair(args, Needs::HeldPair, run);
  if (!scoped || !snapshots_addressable(*scoped)) return 2;
  const auto& [configured, settings, project_id, record] = *scoped;
  std::vector<std::string> zones = {std::string(axis.name)};
  if (with_graph) zones.emplace_back(snapshot::GRAPH_ZONE);
  // Emptied on purpose: what another replica published there goes too.
  auto write = begin_write(settings, configured, {}, zones, {}, run(settings));
  return run_under_way(write, [&] {
    bool cleared = true;
    {
      const auto held = clearing_hold(*scoped);
      clear_axis(settings, project_id, axis);
      if (with_graph) cleared = clear_graph(settings, project_id);
    }
    const bool stored = snapshot::backup_emptied_pair(zones, settings, configured);
    std::cout << "Flushed zone(s) for " << settings.project << "/" << settings.environment << ": "
              << util::text::join(zones, ", ") << snapshot_tail(stored) << '\n';
    // Otherwise it stays under way: no other writer writes the half-emptied project before the run again.
    return cleared && (stored || !snapshots_enabled()) ? 0 : 1;
  });
}

int detail::_cmd_reset(const Args& args) {
  if (!args.flag("confirm")) {
    logger().error("reset is destructive — re-run with --confirm.");
    return 2;
  }
  if (args.flag("all")) {
    const config::Settings settings = config::load_settings();
    std::error_code ec;
    stdfs::remove_all(settings.persist_dir, ec);
    if (ec || stdfs::exists(settings.persist_dir, ec)) {
      logger().error("could not wipe %s: %s", settings.persist_dir, ec ? ec.message() : "still present");
      return 1;
    }
    std::cout << "Reset ALL: wiped " << settings.persist_dir.string() << " (Blob snapshots left intact).\n";
    return 0;
  }
  if (!args.text("slug")) {
    logger().error("reset needs a project <slug> or --all.");
    return 2;
  }
  const auto run = [](const config::Settings& pair) { return snapshot::UnderWay::reset(pair.project, pair.environment); };
  const auto scoped = scoped_pair(args, Needs::HeldPair, run);
  if (!scoped || !snapshots_addressable(*scoped)) return 2;
  const auto& [configured, settings, project_id, record] = *scoped;
  std::vector<std::string> zones = config::names_of(config::PROSE_AXES);  // the code collection is not a zone of it
  zones.emplace_back(snapshot::GRAPH_ZONE);
  auto write = begin_write(settings, configured, {}, zones, {}, run(settings));
  return run_under_way(write, [&] {
    bool cleared = false;
    {
      const auto held = clearing_hold(*scoped);
      for (const auto& axis : config::PROSE_AXES) clear_axis(settings, project_id, axis);
      cleared = clear_graph(settings, project_id);
    }
    const bool stored = snapshot::backup_emptied_pair(zones, settings, configured);
    std::cout << "Reset project " << util::text::py_repr(settings.project) << ": cleared "
              << util::text::join(zones, ", ") << snapshot_tail(stored || !snapshots_enabled()) << ".\n";
    // Otherwise it stays under way: no other writer writes the half-emptied project before the run again.
    return cleared && (stored || !snapshots_enabled()) ? 0 : 1;
  });
}

int detail::_cmd_rollback(const Args& args) {
  const std::string zone = args.text("zone").value_or("");
  // The registry zone is what brings a lost registration back, so it is
  // never refused for one.
  const auto scoped = scoped_pair(args, zone == snapshot::META_ZONE ? Needs::Nothing : Needs::Project);
  if (!scoped) return 2;
  snapshot::RollbackOutcome outcome;
  try {
    // Refused before its write begins, so that it waits for no other writer.
    snapshot::check_rollback_pair(zone, scoped->settings, scoped->configured);
    // It makes the previous version live whatever the zone holds here: nothing to bring in first.
    auto write = begin_write(scoped->settings, scoped->configured);
    outcome = snapshot::rollback_pair(zone, scoped->settings, scoped->configured, std::move(write));
  } catch (const std::exception& e) {
    logger().error("rollback failed: %s", e.what());
    return 2;
  }
  if (!outcome.already.empty()) {
    std::cout << "Zone " << util::text::py_repr(zone) << " was rolled back already: " << outcome.already << ".\n";
    return 0;
  }
  std::cout << "Rolled back zone " << util::text::py_repr(zone) << " to its previous version.\n";
  return 0;
}

}  // namespace tovik::admin
