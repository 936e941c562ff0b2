/*
 * Resolves a (project, environment) pair to a snapshot configuration and passes it to the backup,
 * owing, rollback and record functions of this layer. The settings-based config_for_pair() is the
 * gate: it throws for a pair that cannot be addressed. Backups log that and return false, owing
 * and forgetting do nothing, and rollbacks let it through. The functions that follow or clean up
 * after a rename act only with a prefix per pair, and those that clear a place ask retired_place()
 * first.
 */
#include "tovik/snapshot/pair.h"

#include <memory>
#include <utility>

#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/project_lease.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {

SnapshotConfig config_for_pair(const config::Settings& pair, const config::Settings& configured,
                               const azure::ClientOptions& calls) {
  SnapshotConfig cfg = SnapshotConfig::from_env();
  cfg.calls = calls;
  // This overload returns an optional: a configuration of the pair's own, or nothing, in which
  // case the code below decides whether the shared one may serve.
  if (auto own = config_for_pair(cfg, pair.project, pair.environment)) return *own;
  // With p1/dev configured, asking for p2/dev or p1/prod throws here. With snapshots off nothing
  // is thrown, and the caller gets a configuration that is not enabled.
  if (cfg.enabled && (pair.project != configured.project || pair.environment != configured.environment)) {
    throw SnapshotError("snapshots of this installation are kept under one TOVIK_SNAPSHOT_PREFIX for project " +
                        util::text::py_repr(configured.project) + " (env " +
                        util::text::py_repr(configured.environment) + ") and cannot address project " +
                        util::text::py_repr(pair.project) + " (env " + util::text::py_repr(pair.environment) + ")");
  }
  // Reached only for the configured pair itself, or with snapshots off.
  cfg.env = pair.environment;
  return cfg;
}

namespace {

// backup() of `options` (its zones and how to publish them) at the place of `pair`.
bool backup_of_pair(SnapshotOptions options, const config::Settings& pair, const config::Settings& configured,
                    const azure::ClientOptions& calls = {}) {
  // Only the addressing is guarded, so a pair that cannot be addressed becomes a logged false; an
  // error from backup() itself is not caught here.
  try {
    options.cfg = config_for_pair(pair, configured, calls);
  } catch (const SnapshotError& e) {
    util::log::get_logger("tovik.snapshot").error("snapshot: backup of %s skipped: %s",
                                                  util::text::join(options.zones, ", "), e.what());
    return false;
  }
  options.settings = pair;
  return backup(options);
}

}  // namespace

bool backup_pair(const std::vector<std::string>& zones, const config::Settings& pair,
                 const config::Settings& configured, const azure::ClientOptions& calls) {
  return backup_of_pair({.zones = zones}, pair, configured, calls);
}

bool backup_emptied_pair(const std::vector<std::string>& zones, const config::Settings& pair,
                         const config::Settings& configured, const azure::ClientOptions& calls) {
  // The same list goes in twice: once as the zones to back up, once as those among them that were
  // emptied on purpose.
  return backup_of_pair({.zones = zones, .emptied = zones}, pair, configured, calls);
}

bool backup_registry_everywhere(const config::Settings& pair, const config::Settings& configured) {
  // Nothing here picks out the copies: this is a backup of META_ZONE alone, with default client
  // options, so no caller can end its calls early.
  return backup_of_pair({.zones = {std::string(META_ZONE)}}, pair, configured);
}

void owe_pair(const std::vector<std::string>& zones, const config::Settings& pair, const config::Settings& configured) {
  SnapshotOptions options{.zones = zones, .settings = pair};
  try {
    options.cfg = config_for_pair(pair, configured);
  } catch (const SnapshotError&) {
    return;  // nothing can be published there; the backup says why
  }
  // Outside the try, so a failure to record reaches the caller before it has changed the zones.
  owe(options);
}

bool publish_owed_of(const config::Settings& configured) {
  return publish_owed({.settings = configured}).ok;
}

void follow_renamed_pair(const config::Settings& before, const config::Settings& after) {
  const SnapshotConfig cfg = SnapshotConfig::from_env();
  if (!cfg.enabled || !prefix_per_pair()) return;
  // Both results are dereferenced unchecked, so this has to stay behind the prefix_per_pair() test
  // above.
  copy_pair_snapshots(*config_for_pair(cfg, before.project, before.environment),
                      *config_for_pair(cfg, after.project, after.environment), after);
}

void clear_renamed_away(const config::Settings& before) {
  const SnapshotConfig cfg = SnapshotConfig::from_env();
  if (!cfg.enabled || !prefix_per_pair()) return;
  const auto at = config_for_pair(cfg, before.project, before.environment);
  const Blob blob(*at);
  // A project registered under the old name since (by another home, while a run of the rename was
  // stopped) holds the place now: its copy lists it there.
  const detail::ListedPlace there{before.project, before.environment, {std::string(META_ZONE)}};
  // Has to come before clear_place(), which removes what lies there whoever it belongs to now.
  if (!detail::retired_place(blob, *at, there, before.persist_dir)) return;
  detail::clear_place(blob, *at, before.persist_dir);
}

std::vector<std::string> clear_former_places(const config::ProjectRecord& record,
                                             const std::vector<std::string>& environments,
                                             const config::Settings& configured) {
  const SnapshotConfig cfg = SnapshotConfig::from_env();
  if (!cfg.enabled || !prefix_per_pair()) return {};
  std::vector<std::string> cleared;
  for (const auto& former : former_slugs(cfg, record)) {
    // Another project's name now, or one a rename under way gives a project: what lies there is
    // its. Asked once the name's lease is held (the reservations are read once a name), so a
    // registration under the name cannot come in between.
    std::unique_ptr<azure::HeldLease> lease;
    // The lease is declared outside the try so that it outlives it and covers the clearing of
    // every environment under this name. Without waiting, a name in use is passed over instead of
    // holding up the drop.
    try {
      lease = detail::lease_project(detail::writers_blob(cfg, former), cfg, former, /*wait=*/false);
    } catch (const WriteRefused& e) {
      // The name is skipped either way; this only chooses between silence, when another project
      // holds it, and the warning below.
      if (slug_reserved(cfg, former)) continue;  // its writer is another project's
      util::log::get_logger("tovik.snapshot")
          .warning("snapshot: what project %s left under its former name %s is not removed now (%s); a write of a "
                   "project registered under that name removes it before it writes there.",
                   util::text::py_repr(record.slug), util::text::py_repr(former), e.what());
      continue;
    }
    // Asked under the lease, so the answer still holds while the environments below are cleared.
    if (slug_reserved(cfg, former)) continue;
    for (const auto& environment : environments) {
      const auto at = config_for_pair(cfg, former, environment);
      if (!at) continue;
      const Blob blob(*at);
      const detail::ListedPlace there{former, environment, {std::string(META_ZONE)}};
      if (!detail::retired_place(blob, *at, there, configured.persist_dir)) continue;
      // A place counts only when clear_place() returns something: for former name p3 with dev and
      // prod, where only dev had anything to clear, the result is "p3/dev" alone.
      if (!detail::clear_place(blob, *at, configured.persist_dir).empty()) {
        cleared.push_back(former + "/" + environment);
      }
    }
  }
  return cleared;
}

void forget_pair_records(const config::Settings& pair, const config::Settings& configured) {
  try {
    // With snapshots off config_for_pair() does not refuse the pair, so the local records are
    // dropped then too.
    detail::forget_place_records(config_for_pair(pair, configured), pair);
  } catch (const SnapshotError&) {
    // Not addressable from here: nothing of it is recorded here either.
  }
}

void check_rollback_pair(std::string_view zone, const config::Settings& pair, const config::Settings& configured,
                         const azure::ClientOptions& calls) {
  // The pair is addressed first, so one that cannot be addressed fails before check_rollback()
  // runs.
  check_rollback(zone, {.cfg = config_for_pair(pair, configured, calls), .settings = pair});
}

RollbackOutcome rollback_pair(std::string_view zone, const config::Settings& pair, const config::Settings& configured,
                              ProjectWrite write, const azure::ClientOptions& calls) {
  // The caller's write is handed over by move: from here on it belongs to rollback_in(), and the
  // caller's pass through this function ends with its outcome.
  return rollback_in(zone, {.cfg = config_for_pair(pair, configured, calls), .settings = pair}, std::move(write));
}

}  // namespace tovik::snapshot
