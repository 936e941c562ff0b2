#include "tovik/snapshot/taken_elsewhere.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tovik/config/project_holds.h"
#include "tovik/config/registry_merge.h"
#include "tovik/ingestion/project_changes.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/listed_projects.h"
#include "tovik/snapshot/project_lease.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {
namespace {

using util::text::py_repr;

const config::ProjectRecord* in_history(const std::vector<config::ProjectRecord>& records,
                                        const config::ProjectRecord& before) {
  const auto found = std::find_if(records.begin(), records.end(), [&before](const config::ProjectRecord& record) {
    return config::same_in_history(before, record);
  });
  return found == records.end() ? nullptr : &*found;
}

// A dropped project's id reservation is released: one that still names the
// project says the copy lacks it for another reason (a copy rolled back, or
// written by an older installation), and nothing is taken on that alone.
// A reservation that cannot be read throws: taking the copy as known without telling would forget
// the drop for good, and the project kept here would be published again under an id given since.
bool reservation_released(const SnapshotConfig& cfg, const config::ProjectRecord& project) {
  if (!reserves_project_ids(cfg)) return true;
  return !project_id_reserved_for(cfg, project);
}

// The place of one pair of the project, when every pair has one of its own.
std::optional<SnapshotConfig> place_of(const SnapshotConfig& cfg, const std::string& slug,
                                       const std::string& environment) {
  return config_for_pair(cfg, slug, environment);
}

config::Settings pair_of(const config::Settings& settings, const std::string& slug, const std::string& environment) {
  config::Settings pair = settings;
  pair.project = slug;
  pair.environment = environment;
  return pair;
}

void forget_pair(const config::Settings& settings, const SnapshotConfig& cfg, const std::string& slug,
                 const std::string& environment) {
  if (const auto at = place_of(cfg, slug, environment)) forget_place_records(*at, settings);
}

void take_drop(const ChangedElsewhere& change, const config::Settings& settings, const SnapshotConfig& cfg) {
  const std::string& slug = change.project.slug;
  const bool whole_project = change.kind == ChangedElsewhere::Kind::Dropped;
  const std::vector<std::string> environments =
      whole_project ? change.project.environments : std::vector<std::string>{change.environment};
  // As a drop here: no write of the project runs meanwhile (config/project_holds.h).
  const auto held = config::hold_for_drop(settings.persist_dir, change.project);
  const auto dropped = ingestion::drop_tables(settings, change.project, environments, whole_project);
  if (!dropped.failures.empty()) {
    std::vector<std::string> failed;
    for (const auto& [what, error] : dropped.failures) failed.push_back(what + ": " + error);
    throw std::runtime_error("what this home holds of it could not all be dropped (" +
                             util::text::join(failed, "; ") + "); it stays registered here");
  }
  const auto gone = ingestion::forget_slug(settings, slug, whole_project ? std::nullopt
                                                                        : std::optional(change.environment));
  for (const auto& environment : environments) forget_pair(settings, cfg, slug, environment);
  config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  // By its identity: a restore may have installed a project made anew under the slug, and its id, since.
  const auto record = registry.get(slug);
  if (record && config::same_in_history(change.project, *record)) {
    if (whole_project) {
      registry.drop(slug);
    } else if (record->lists_environment(change.environment)) {
      std::vector<std::string> kept;
      for (const auto& environment : record->environments) {
        if (environment != change.environment) kept.push_back(environment);
      }
      registry.set_environments(slug, kept);
    }
    registry.save();
  }
  std::string with = dropped.dropped.empty() ? "" : std::to_string(dropped.dropped.size()) + " collection(s)";
  for (const auto& item : gone) with += (with.empty() ? "" : ", ") + item;
  logger().warning("snapshot: %s \u2014 taken here too%s.", change.text(),
                   with.empty() ? std::string() : " (dropped with it: " + with + ")");
}

void take_rename(const ChangedElsewhere& change, const config::Settings& settings, const SnapshotConfig& cfg) {
  const std::string& old_slug = change.project.slug;
  const std::string& new_slug = change.new_slug;
  config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  const auto there = registry.get(new_slug);
  // Held already: the registry lists the project under its new slug (a restore installed it), and
  // the old slug, if listed, names another project made anew under it since.
  const auto under_old = registry.get(old_slug);
  const bool held_already = there && config::same_in_history(change.project, *there) &&
                            (!under_old || !config::same_in_history(change.project, *under_old));
  if (there && !held_already) {
    throw std::runtime_error("this home gives the slug " + py_repr(new_slug) +
                             " to another project; drop or rename that one here to take the rename");
  }
  if (!held_already) registry.rename(old_slug, new_slug);
  const auto moved = ingestion::move_slug(settings, old_slug, new_slug);
  try {
    if (!held_already) registry.save();
  } catch (...) {
    ingestion::move_slug(settings, new_slug, old_slug);
    throw;
  }
  for (const auto& environment : change.project.environments) {
    const auto from = place_of(cfg, old_slug, environment);
    const auto to = place_of(cfg, new_slug, environment);
    if (from && to) move_place_records(*from, *to, pair_of(settings, new_slug, environment));
  }
  logger().warning("snapshot: %s \u2014 taken here too%s.", change.text(),
                   moved.empty() ? std::string() : " (moved with it: " + util::text::join(moved, ", ") + ")");
}

// The registry base as blob storage holds the project once `change` is taken
// here: the registry copies say so already, so what this home registers under
// the name afterwards is a change of its own, published like any. A rename
// only its id's reservation shows is left: no copy says so yet, and this
// home's publish of it carries it there.
void base_takes(const ChangedElsewhere& change, const config::Settings& settings) {
  if (change.unpublished) return;
  RegistryBase(settings.persist_dir).update([&change](std::vector<config::ProjectRecord>& base) {
    const auto before = std::find_if(base.begin(), base.end(), [&change](const config::ProjectRecord& record) {
      return config::same_in_history(record, change.project);
    });
    if (before == base.end()) return;
    switch (change.kind) {
      case ChangedElsewhere::Kind::Dropped:
        base.erase(before);
        break;
      case ChangedElsewhere::Kind::EnvironmentDropped:
        std::erase(before->environments, change.environment);
        break;
      case ChangedElsewhere::Kind::Renamed:
        before->slug = change.new_slug;
        break;
    }
  });
}

}  // namespace

std::string ChangedElsewhere::text() const {
  switch (kind) {
    case Kind::Renamed:
      return "project " + py_repr(project.slug) + " was renamed to " + py_repr(new_slug) +
             (unpublished ? " by a run (in this or another replica) whose registry copies did not go out yet"
                          : " by another replica");
    case Kind::EnvironmentDropped:
      return "environment " + py_repr(environment) + " of project " + py_repr(project.slug) +
             " was dropped by another replica";
    case Kind::Dropped:
      break;
  }
  return "project " + py_repr(project.slug) + " was dropped by another replica";
}

namespace {

// What changes_elsewhere finds of the projects `base` lists.
std::vector<ChangedElsewhere> changes_to_known(const std::vector<config::ProjectRecord>& base,
                                               const std::vector<config::ProjectRecord>& local,
                                               const std::vector<config::ProjectRecord>& copy,
                                               const SnapshotConfig& cfg) {
  std::vector<ChangedElsewhere> changes;
  for (const auto& before : base) {
    const config::ProjectRecord* here = in_history(local, before);
    if (here == nullptr || here->slug != before.slug) continue;  // dropped or renamed here: this home's own change
    const config::ProjectRecord* there = in_history(copy, before);
    if (there == nullptr) {
      if (reservation_released(cfg, *here)) changes.push_back({ChangedElsewhere::Kind::Dropped, *here});
      continue;
    }
    // Renamed, and then an environment dropped under the new name: each is taken, in that order.
    config::ProjectRecord now = *here;
    if (there->slug != before.slug) {
      changes.push_back({ChangedElsewhere::Kind::Renamed, *here, there->slug});
      now.slug = there->slug;
    }
    for (const auto& environment : before.environments) {
      if (here->lists_environment(environment) && !there->lists_environment(environment)) {
        changes.push_back({ChangedElsewhere::Kind::EnvironmentDropped, now, "", environment});
      }
    }
  }
  return changes;
}

// What changes_elsewhere finds of the projects `local` lists and `base` never did.
std::vector<ChangedElsewhere> drops_of_unknown(const std::vector<config::ProjectRecord>& base,
                                               const std::vector<config::ProjectRecord>& local,
                                               const std::vector<config::ProjectRecord>& copy,
                                               const SnapshotConfig& cfg, const std::set<std::string>& listed_once) {
  std::vector<ChangedElsewhere> changes;
  if (!reserves_project_ids(cfg)) return changes;
  for (const auto& here : local) {
    if (here.uid.empty() || in_history(base, here) != nullptr || in_history(copy, here) != nullptr) continue;
    const bool name_taken = std::any_of(copy.begin(), copy.end(),
                                        [&here](const config::ProjectRecord& listed) { return listed.slug == here.slug; });
    if ((name_taken || listed_once.contains(here.uid)) && !project_id_reserved_for(cfg, here)) {
      changes.push_back({ChangedElsewhere::Kind::Dropped, here});
    }
  }
  return changes;
}

}  // namespace

std::vector<ChangedElsewhere> changes_elsewhere(const std::vector<config::ProjectRecord>& base,
                                                const std::vector<config::ProjectRecord>& local,
                                                const std::vector<config::ProjectRecord>& copy,
                                                const SnapshotConfig& cfg, const std::set<std::string>& listed_once) {
  auto changes = changes_to_known(base, local, copy, cfg);
  for (auto& change : drops_of_unknown(base, local, copy, cfg, listed_once)) changes.push_back(std::move(change));
  std::stable_sort(changes.begin(), changes.end(), [](const ChangedElsewhere& a, const ChangedElsewhere& b) {
    return a.project.slug < b.project.slug;
  });
  return changes;
}

std::optional<ChangedElsewhere> rename_under_way(const SnapshotConfig& cfg, const config::ProjectRecord& record) {
  if (!reserves_project_ids(cfg) || record.uid.empty()) return std::nullopt;
  const auto slug = reserved_slug(cfg, record);
  if (!slug || *slug == record.slug) return std::nullopt;
  ChangedElsewhere change{ChangedElsewhere::Kind::Renamed, record, *slug};
  change.unpublished = true;
  return change;
}

void take_change(const ChangedElsewhere& change, const config::Settings& settings, const SnapshotConfig& cfg) {
  if (change.kind == ChangedElsewhere::Kind::Renamed) {
    take_rename(change, settings, cfg);
  } else {
    take_drop(change, settings, cfg);
  }
  base_takes(change, settings);
}

void without_changes(const std::vector<ChangedElsewhere>& changes, std::vector<config::ProjectRecord>& local,
                     std::map<std::string, std::set<std::string>>& rows) {
  for (const auto& change : changes) {
    const auto here = std::find_if(local.begin(), local.end(), [&change](const config::ProjectRecord& record) {
      return record.slug == change.project.slug && record.id == change.project.id;
    });
    if (here == local.end()) continue;
    switch (change.kind) {
      case ChangedElsewhere::Kind::Dropped:
        local.erase(here);
        rows.erase(change.project.id);
        break;
      case ChangedElsewhere::Kind::Renamed:
        here->slug = change.new_slug;
        break;
      case ChangedElsewhere::Kind::EnvironmentDropped:
        std::erase(here->environments, change.environment);
        if (const auto held = rows.find(change.project.id); held != rows.end()) held->second.erase(change.environment);
        break;
    }
  }
}

void take_changes(const std::vector<ChangedElsewhere>& changes, const config::Settings& settings,
                  const SnapshotConfig& cfg) {
  for (const auto& change : changes) {
    try {
      take_change(change, settings, cfg);
    } catch (const std::exception& e) {
      logger().error("snapshot: %s, but it could not be taken here: %s.", change.text(), e.what());
    }
  }
}

std::vector<ChangedElsewhere> take_changes_in(const std::vector<config::ProjectRecord>& copy,
                                              const config::Settings& settings, const SnapshotConfig& cfg,
                                              const Blob* leases, const std::vector<std::string>& held) {
  std::vector<ChangedElsewhere> taken;
  const auto local = config::open_registry(settings.persist_dir).projects();
  std::vector<ChangedElsewhere> changes;
  // Project by project: one whose reservation cannot be read is left as it is, and the base kept
  // listing it finds its drop the next time; the others are taken.
  const auto base = RegistryBase(settings.persist_dir).load();
  for (const auto& before : base) {
    try {
      for (auto& change : changes_to_known({before}, local, copy, cfg)) changes.push_back(std::move(change));
    } catch (const SnapshotError& e) {
      logger().error("snapshot: whether project %s was dropped by another replica is unknown (%s); it is kept here "
                     "for now.", py_repr(before.slug), e.what());
    }
  }
  const auto listed_once = ListedProjects(settings.persist_dir).load();
  for (const auto& here : local) {
    try {
      for (auto& change : drops_of_unknown(base, {here}, copy, cfg, listed_once)) changes.push_back(std::move(change));
    } catch (const SnapshotError& e) {
      logger().error("snapshot: whether project %s was dropped by another replica is unknown (%s); it is kept here "
                     "for now.", py_repr(here.slug), e.what());
    }
  }
  for (const auto& change : changes) {
    try {
      std::unique_ptr<azure::HeldLease> lease;
      if (leases != nullptr && std::find(held.begin(), held.end(), change.project.slug) == held.end()) {
        try {
          lease = lease_project(*leases, cfg, change.project.slug, /*wait=*/false);
        } catch (const WriteRefused&) {
          continue;  // its writer takes it
        }
      }
      take_change(change, settings, cfg);
      taken.push_back(change);
    } catch (const std::exception& e) {
      logger().error("snapshot: %s, but it could not be taken here: %s.", change.text(), e.what());
    }
  }
  return taken;
}

}  // namespace tovik::snapshot::detail
