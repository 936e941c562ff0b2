// flush, reset and rollback: empty one zone, every zone of a project or the
// whole store, or put one zone back to its previous snapshot.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tovik/admin/collections.h"
#include "tovik/admin/commands.h"
#include "tovik/admin/snapshot_gateway.h"
#include "tovik/config/axes.h"
#include "tovik/factory/graph_location.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;

// Empties the axis's collection (a missing one stays missing: no table is
// created with a guessed width) and removes its manifests.
void clear_axis(const config::Settings& settings, const std::string& project_id, const std::string& axis) {
  const std::string collection =
      config::axis_collection(settings, config::axis_named(axis), project_id, settings.environment);
  stores::LanceStore(settings.persist_dir, collection, stores::open_only).clear_zone();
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

// The settings of the scoped project, which must be registered: an
// unregistered slug would act on an ephemeral id, which may be another
// project's.
std::optional<std::pair<config::Settings, std::string>> scoped_project(const Args& args, bool require_registered = true) {
  config::Settings settings = config::load_settings(detail::_scope_values(args));
  std::string project_id;
  if (require_registered) {
    const auto record = registered_project(settings, settings.project);
    if (!record) return std::nullopt;
    project_id = record->id;
  }
  return std::make_pair(std::move(settings), project_id);
}

}  // namespace

int detail::_cmd_flush(const Args& args) {
  const auto scoped = scoped_project(args);
  if (!scoped) return 2;
  const auto& [settings, project_id] = *scoped;
  const std::string axis = args.text("axis").value_or("");
  std::vector<std::string> zones = {axis};
  clear_axis(settings, project_id, axis);
  bool cleared = true;
  if (args.flag("with_graph")) {
    cleared = clear_graph(settings, project_id);
    zones.push_back("graph");
  }
  const bool stored = backup_zones(zones);
  std::string tail;
  if (!stored) {
    tail = snapshots_enabled() ? " (snapshot backup failed — cleared live only)"
                               : " (snapshots disabled — cleared live only)";
  }
  std::cout << "Flushed zone(s) for " << settings.project << "/" << settings.environment << ": "
            << util::text::join(zones, ", ") << tail << '\n';
  return cleared && (stored || !snapshots_enabled()) ? 0 : 1;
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
  const auto scoped = scoped_project(args);
  if (!scoped) return 2;
  const auto& [settings, project_id] = *scoped;
  for (const std::string axis : {"specs", "bugs", "devops"}) clear_axis(settings, project_id, axis);
  const bool cleared = clear_graph(settings, project_id);
  backup_zones({"specs", "bugs", "devops", "graph"});
  std::cout << "Reset project " << util::text::py_repr(settings.project) << ": cleared specs, bugs, devops, graph.\n";
  return cleared ? 0 : 1;
}

int detail::_cmd_rollback(const Args& args) {
  const std::string zone = args.text("zone").value_or("");
  // The registry zone is what brings a lost registration back, so it is
  // never refused for one.
  const auto scoped = scoped_project(args, /*require_registered=*/zone != "meta");
  if (!scoped) return 2;
  try {
    rollback_zone(zone);
  } catch (const std::exception& e) {
    logger().error("rollback failed: %s", e.what());
    return 2;
  }
  std::cout << "Rolled back zone " << util::text::py_repr(zone) << " to its previous version.\n";
  return 0;
}

}  // namespace tovik::admin
