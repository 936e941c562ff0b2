#include "tovik/commands/ingest/snapshot_hook.h"

#include <algorithm>
#include <optional>

#include "tovik/config/axes.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/util/text.h"

namespace tovik::cli {
namespace {

// The backup of the run's pair and store; none when snapshots are off.
std::optional<snapshot::SnapshotOptions> run_snapshots(const Args& args) {
  const detail::ScopeValues values = args.has("persist_dir") ? detail::_scope_values(args) : detail::ScopeValues{};
  const snapshot::SnapshotConfig cfg = snapshot::SnapshotConfig::from_env(snapshot::ScopeNames::of(values));
  if (!cfg.enabled) return std::nullopt;
  snapshot::SnapshotOptions options{.cfg = cfg};
  if (args.has("persist_dir")) options.settings = config::load_settings(values);
  return options;
}

// The zones an axis run writes whole, whatever it finds: its axes. (The
// registry only when it registers: that shows in its content.) Never the
// graph: a run's graph step adds its own documents to the project's graph of
// every axis, so what it leaves would replace a held graph with a part of it.
std::vector<std::string> zones_of_run(const Args& args) {
  if (args.command == "all") return config::names_of(config::PROSE_AXES);
  if (config::find_axis(args.command) != nullptr) return {args.command};
  return {};
}

std::string listed(const std::vector<std::string>& zones) {
  return zones.empty() ? std::string("none") : util::text::join(zones, ", ");
}

}  // namespace

snapshot::ProjectWrite begin_run_write(const Args& args) {
  const std::vector<std::string> axes = zones_of_run(args);
  if (axes.empty()) return {};
  const auto options = run_snapshots(args);
  if (!options) return {};
  // Every zone of the pair but the registry, which is merged: the backup after the run publishes each.
  std::vector<std::string> zones(snapshot::ALL_ZONES.begin() + 1, snapshot::ALL_ZONES.end());
  return snapshot::ProjectWrite::begin({.pair = options->settings ? *options->settings : config::load_settings(),
                                        .cfg = *options->cfg,
                                        .zones = zones,
                                        .overwrites_held = args.flag("overwrite_held_snapshots"),
                                        .registers = true,
                                        .project_option = "--project"});
}

std::map<std::string, std::string> held_before_run(const Args& args) {
  if (!args.flag("overwrite_held_snapshots")) return {};
  auto options = run_snapshots(args);
  if (!options) return {};
  // The one zone a run writes only sometimes: the registry, when it registers.
  options->zones = {std::string(snapshot::META_ZONE)};
  return snapshot::held_zone_contents(*options);
}

std::string RunBackup::what_went_out() const {
  if (published.empty() && not_published.empty()) return "; nothing was published to blob storage.";
  return "; published to blob storage: " + listed(published) + "; not published: " + listed(not_published) + ".";
}

std::string brought_in_text(const snapshot::ProjectWrite& write) {
  std::vector<std::string> zones;
  for (const auto& zone : write.brought_in()) {
    const auto& superseded = write.superseded();
    const bool replaced = std::find(superseded.begin(), superseded.end(), zone) != superseded.end();
    zones.push_back(replaced ? zone + " (another replica's version, in place of what a write here left unpublished)"
                             : zone);
  }
  return "brought in from blob storage: " + listed(zones);
}

RunBackup post_ingest_backup(const Args& args, const std::map<std::string, std::string>& held_before) {
  auto options = run_snapshots(args);
  if (!options) return {};
  if (args.flag("overwrite_held_snapshots")) {
    options->written_zones = zones_of_run(args);
    options->contents_before_run = held_before;
  }
  const snapshot::BackupResult result = snapshot::backup_zones(*options);
  RunBackup backed_up{result.ok ? SnapshotOutcome::BackedUp : SnapshotOutcome::Failed, result.published,
                      result.not_published};
  if (args.flag("overwrite_held_snapshots")) {
    backed_up.held = "held snapshots overwritten with what this run wrote: " + listed(result.overwritten) +
                     "; still held: " + listed(result.still_held);
  }
  return backed_up;
}

std::optional<std::string> RunBackup::last_line(const snapshot::ProjectWrite& write) const {
  if (outcome != SnapshotOutcome::BackedUp || (write.brought_in().empty() && held.empty())) return std::nullopt;
  std::string line = write.brought_in().empty() ? "" : brought_in_text(write) + "; ";
  line += "published to blob storage: " + listed(published);
  if (!held.empty()) line += "; " + held;
  return line + ".";
}

}  // namespace tovik::cli
