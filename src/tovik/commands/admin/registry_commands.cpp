// list-projects, rename-project, drop-project and show-collection-names.

#include <filesystem>
#include <optional>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovik/authz/service.h"
#include "tovik/commands/admin/collections.h"
#include "tovik/commands/admin/commands.h"
#include "tovik/commands/admin/publishing.h"
#include "tovik/config/axes.h"
#include "tovik/config/paths.h"
#include "tovik/config/project_holds.h"
#include "tovik/config/registry_merge.h"
#include "tovik/factory/graph_location.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/pair.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"
#include "tovik/writeback/store.h"

namespace tovik::admin {

namespace stdfs = std::filesystem;
using util::text::ljust;

namespace {

// The pair `slug` / `environment` of the configured installation.
config::Settings pair_of(const config::Settings& settings, const std::string& slug, const std::string& environment) {
  config::Settings pair = settings;
  pair.project = slug;
  pair.environment = environment;
  return pair;
}

// The pair whose place a registry change is published from: the changed
// project's first pair when its snapshots can be addressed, else the configured one.
config::Settings registry_pair(const config::Settings& settings, const std::string& slug,
                               const std::vector<std::string>& environments) {
  if (environments.empty()) return settings;
  const config::Settings pair = pair_of(settings, slug, environments.front());
  return pair_has_snapshots(pair, settings) ? pair : settings;
}

// A pair of the project `slug` for a write of it: `environment`, else its
// first environment here, else the configured one.
config::Settings project_pair(const config::Settings& settings, const std::string& slug,
                              const std::optional<std::string>& environment = std::nullopt) {
  if (environment) return pair_of(settings, slug, *environment);
  const auto record = config::open_registry(settings.persist_dir).get(slug);
  const bool listed = record && !record->environments.empty();
  return pair_of(settings, slug, listed ? record->environments.front() : settings.environment);
}

// Publishes the registry after `done` changed it here: into every copy in blob
// storage, so no restore undoes the change. False (after saying so) when that
// failed; true with snapshots off.
bool publish_registry(const config::Settings& pair, const config::Settings& settings, const std::string& done,
                      const std::string& undone) {
  if (!snapshots_enabled() || snapshot::backup_registry_everywhere(pair, settings)) return true;
  report_local_only(done, undone);
  return false;
}

// Frees the id of a dropped project that no registry copy lists any more for
// projects registered later, here or in another home; a warning when it cannot,
// or when a copy still lists the project (in an environment another home registered).
void release_dropped_id(const config::Settings& settings, const config::ProjectRecord& dropped) {
  const auto cfg = snapshot::SnapshotConfig::from_env();
  if (!snapshot::reserves_project_ids(cfg)) return;
  try {
    if (!snapshot::release_unlisted_project_id(cfg, settings, dropped)) {
      logger().warning("a registry copy in blob storage still lists project %r (id %s), registered there by another "
                       "home; id %s stays taken for new projects until it is dropped there too.",
                       dropped.slug, dropped.id, dropped.id);
    }
  } catch (const snapshot::SnapshotError& e) {
    logger().warning("%s; id %s stays taken for new projects.", e.what(), dropped.id);
  }
}

// Records the registry as owed to every copy before `pair`'s change to it is
// made here, so that a command stopped after the change leaves it to the next
// backup (and to a run again) rather than to a restore that would undo it.
void owe_registry(const config::Settings& pair, const config::Settings& settings) {
  snapshot::owe_pair({std::string(snapshot::META_ZONE)}, pair, settings);
}

// The record of `slug` in the registry this home last published or restored;
// none when snapshots are off or it lists no such project. What differs from
// the local registry is what this home has not published yet.
std::optional<config::ProjectRecord> published_record(const config::Settings& settings, const std::string& slug) {
  if (!snapshots_enabled()) return std::nullopt;
  for (auto& record : snapshot::RegistryBase(settings.persist_dir).load()) {
    if (record.slug == slug) return std::move(record);
  }
  return std::nullopt;
}

// Once every registry copy lists the project under its new name: the snapshots it left under the
// old name go, so none of them is ever taken for a project registered later under that name. A
// warning when they cannot (the rename's run again removes them, and so does a write of a project
// registered under that name before it writes there).
void leave_old_name(const config::Settings& settings, const std::string& old_slug,
                    const std::vector<std::string>& environments) {
  for (const auto& environment : environments) {
    try {
      snapshot::clear_renamed_away(pair_of(settings, old_slug, environment));
    } catch (const std::exception& e) {
      logger().warning("the snapshots left under the old name %r (env %r) could not be removed (%s); the rename's run "
                       "again removes them, and so does a write of a project registered under that name before it "
                       "writes there.",
                       old_slug, environment, e.what());
    }
  }
}

// The line a rename prints once its local change is made, by its first run or the one that finishes it.
void say_renamed(const std::string& old_slug, const std::string& new_slug, const std::string& id) {
  std::cout << "Renamed " << util::text::py_repr(old_slug) << " → " << util::text::py_repr(new_slug) << " (id=" << id
            << ", storage prefix unchanged).\n";
}

// A rename an earlier run made here whose publish failed or was stopped: the
// registry lists the project under `new_slug` with the id the published one
// gives `old_slug`. Finishes it (the pending proposals follow, the registry is
// published) and returns the exit status; none when there is no such rename.
std::optional<int> finish_rename(const config::Settings& settings, const config::ProjectRegistry& registry,
                                 const std::string& old_slug, const std::string& new_slug) {
  const auto renamed = registry.get(new_slug);
  const auto before = published_record(settings, old_slug);
  if (registry.get(old_slug) || !renamed || !before || before->id != renamed->id ||
      published_record(settings, new_slug)) {
    return std::nullopt;
  }
  logger().info("%r was renamed to %r here by an earlier run whose publish did not finish; finishing it.", old_slug,
                new_slug);
  writeback::move_pending_owner(settings.persist_dir, old_slug, new_slug);
  if (!publish_registry(registry_pair(settings, new_slug, renamed->environments), settings,
                        util::text::py_repr(old_slug) + " was renamed to " + util::text::py_repr(new_slug),
                        "undo the rename")) {
    return 1;
  }
  if (before) leave_old_name(settings, old_slug, before->environments);
  say_renamed(old_slug, new_slug, renamed->id);
  return 0;
}

// A drop an earlier run made here whose publish failed or was stopped: the
// registry this home last published still lists `slug`, the local one does
// not. Publishes it and returns the exit status; none when there is no such drop.
std::optional<int> finish_drop(const config::Settings& settings, const std::string& slug) {
  const auto before = published_record(settings, slug);
  if (!before) return std::nullopt;
  logger().info("project %r was dropped here by an earlier run whose publish did not finish; finishing it.", slug);
  if (!publish_registry(registry_pair(settings, slug, before->environments), settings,
                        "project " + util::text::py_repr(slug) + " was dropped", "register it again (empty)")) {
    return 1;
  }
  release_dropped_id(settings, *before);
  std::cout << "Dropped project " << util::text::py_repr(slug) << ": its drop is published now.\n";
  return 0;
}

// A drop an earlier run made here that published its registry but stopped
// before it freed its id: no registry lists `slug` any more, here or in blob
// storage, yet a reservation still names it. Frees it and returns the exit
// status; none when there is no such reservation (or blob storage cannot say).
std::optional<int> finish_drop_release(const config::Settings& settings, const std::string& slug) {
  // The place of the pair `settings` names: the environment alone may default to another project,
  // whose place would lead to its copy only, and the reservation of a project listed elsewhere would go.
  const auto cfg = snapshot::config_for_pair(settings, settings);
  if (!snapshot::reserves_project_ids(cfg)) return std::nullopt;
  try {
    const auto released = snapshot::release_unlisted_reservations(cfg, settings, slug);
    if (released.empty()) return std::nullopt;
    logger().info("project %r was dropped by an earlier run that stopped before it freed its id; freed id %s.", slug,
                  util::text::join(released, ", "));
  } catch (const snapshot::SnapshotError& e) {
    logger().warning("%s", std::string(e.what()));
    return std::nullopt;
  }
  std::cout << "Dropped project " << util::text::py_repr(slug) << ": its drop is published now.\n";
  return 0;
}

// After a rename that failed here once its id's reservation named the new
// slug: the reservation names the old slug again, as other writers take the
// project for renamed while it names the new one. A warning when it cannot.
void give_id_back(const config::ProjectRecord& renamed, const std::string& old_slug) {
  const auto cfg = snapshot::SnapshotConfig::from_env();
  if (!snapshot::reserves_project_ids(cfg)) return;
  try {
    snapshot::rename_project_id(cfg, renamed, old_slug);
  } catch (const snapshot::SnapshotError& e) {
    logger().warning("%s: while it names %r, every writer of %r takes the project as renamed to %r; run the "
                     "rename again to finish it.",
                     e.what(), renamed.slug, old_slug, renamed.slug);
  }
}

// Grants name projects by slug: after a rename the rows that named the old slug no longer reach
// the project, and rows naming the new slug now do. Warns naming those rows when a grant table is
// configured.
void warn_of_grant_rows(const std::string& old_slug, const std::string& new_slug) {
  const auto store = authz::open_store();
  if (!store) return;
  std::vector<authz::Grant> rows;
  try {
    rows = authz::rows_naming(*store, {old_slug, new_slug});
  } catch (const std::exception& e) {
    logger().warning("could not read the grant table to find the rows naming %r or %r (%s); review them with "
                     "tovik-authz list.",
                     old_slug, new_slug, e.what());
    return;
  }
  if (rows.empty()) return;
  std::vector<std::string> named;
  for (const auto& row : rows) {
    named.push_back(row.kind + " " + util::text::py_repr(authz::short_key(row.key)) +
                    " (projects=" + util::text::join(row.projects, ",") + (row.enabled ? "" : ", disabled") + ")");
  }
  logger().warning("Grant rows name %r or %r: %s. Grants name projects by slug, so rows naming %r no longer reach "
                   "this project and rows naming %r now do; review them with tovik-authz.",
                   old_slug, new_slug, util::text::join(named, "; "), old_slug, new_slug);
}

// The environments of `record` as this home and blob storage list them
// (`listed`: the project as the registry copy lists it): another home may
// have registered one since this home last restored or wrote the project. One
// this home dropped itself and has not published yet is left out.
std::vector<std::string> every_environment(const config::Settings& settings, const config::ProjectRecord& record,
                                           const std::optional<config::ProjectRecord>& listed) {
  std::vector<std::string> environments = record.environments;
  if (!listed || !config::same_in_history(record, *listed)) return environments;
  const auto before = published_record(settings, record.slug);
  for (const auto& environment : listed->environments) {
    const bool dropped_here = before && before->lists_environment(environment);
    if (!record.lists_environment(environment) && !dropped_here) environments.push_back(environment);
  }
  std::sort(environments.begin(), environments.end());
  return environments;
}

// A rename published already: the project `new_slug` names here had the name `old_slug`, as its
// id's reservation records. All that may be left is the removal of the snapshots under the old
// name (a run stopped or failed while it removed them): this run does it. The exit status; none
// when the project had no such name, or blob storage cannot say.
std::optional<int> finish_leaving_old_name(const config::Settings& settings, const config::ProjectRegistry& registry,
                                           const std::string& old_slug, const std::string& new_slug,
                                           const std::optional<config::ProjectRecord>& listed) {
  const auto renamed = registry.get(new_slug);
  if (!renamed || registry.get(old_slug)) return std::nullopt;
  std::vector<std::string> former;
  try {
    former = snapshot::former_slugs(snapshot::SnapshotConfig::from_env(), *renamed);
  } catch (const snapshot::SnapshotError& e) {
    logger().warning("%s", std::string(e.what()));
    return std::nullopt;
  }
  if (std::find(former.begin(), former.end(), old_slug) == former.end()) return std::nullopt;
  logger().info("%r was renamed to %r already; the snapshots left under %r, if any, are removed now.", old_slug,
                new_slug, old_slug);
  leave_old_name(settings, old_slug, every_environment(settings, *renamed, listed));
  say_renamed(old_slug, new_slug, renamed->id);
  return 0;
}

// The environment `environment` of the project `record` is, which another home registered, known to
// this home's registry base: dropped here, its drop is a change this home publishes. A project the
// base does not list yet (taken over since the last publish) is listed with it.
void base_lists(const config::Settings& settings, const config::ProjectRecord& record, const std::string& environment) {
  snapshot::RegistryBase(settings.persist_dir).update([&](std::vector<config::ProjectRecord>& base) {
    for (auto& before : base) {
      if (!config::same_in_history(before, record)) continue;
      if (!before.lists_environment(environment)) before.add_environment(environment);
      return;
    }
    config::ProjectRecord known = record;
    known.add_environment(environment);
    base.push_back(std::move(known));
  });
}

// A project this home holds that blob storage does not list by its identity (a first registration
// here stopped before its publish, or one another home dropped before the name was registered
// anew): the drop removes it here alone and publishes nothing, so a project blob storage lists under
// the name keeps all it has. The exit status.
int drop_here_alone(const config::Settings& settings, const config::ProjectRecord& record,
                    const std::optional<std::string>& env, const std::optional<config::ProjectRecord>& listed) {
  const std::string& slug = record.slug;
  const bool whole_project = !env || record.environments == std::vector<std::string>{*env};
  const std::vector<std::string> environments = env ? std::vector<std::string>{*env} : record.environments;
  auto [dropped, failures] = ingestion::drop_tables(settings, record, environments, whole_project);
  if (failures.empty()) {
    try {
      ingestion::forget_slug(settings, slug, whole_project ? std::nullopt : env);
    } catch (const std::exception& e) {
      failures.emplace_back("(staging tree, bindings and proposals)", e.what());
    }
  }
  if (!failures.empty()) {
    std::cout << "WARNINGS \u2014 " << failures.size() << " drop(s) failed:\n";
    for (const auto& [name, error] : failures) std::cout << "  - " << name << ": " << error << '\n';
    std::cout << "Registry unchanged: " << util::text::py_repr(slug)
              << " stays registered until every drop succeeds; re-run drop-project.\n";
    return 1;
  }
  for (const auto& environment : environments) snapshot::forget_pair_records(pair_of(settings, slug, environment), settings);
  config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  if (whole_project) {
    registry.drop(slug);
  } else {
    std::vector<std::string> kept = record.environments;
    std::erase(kept, *env);
    registry.set_environments(slug, kept);
  }
  registry.save();
  if (whole_project) release_dropped_id(settings, record);
  const std::string what = whole_project ? "project " + util::text::py_repr(slug)
                                         : "environment " + util::text::py_repr(*env) + " of project " +
                                               util::text::py_repr(slug);
  std::cout << "Dropped " << what << " (id " << record.id << ") here alone: blob storage does not list it"
            << (listed ? " (it lists " + util::text::py_repr(slug) + " as another project, id " + listed->id +
                             ", left as it is)"
                       : "")
            << ", so nothing was published.\n";
  return 0;
}

// The drop of `run` in this home, once its write began: the exit status.
// `finishing`: the write runs a stopped drop again. `listed`: the project as
// blob storage lists it (ProjectWrite::listed).
int drop_here(const config::Settings& settings, const snapshot::UnderWay& run, bool finishing,
              const std::optional<config::ProjectRecord>& listed) {
  const std::string& slug = run.project;
  const auto env = run.environment.empty() ? std::nullopt : std::optional<std::string>(run.environment);
  config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  const auto record = registry.get(slug);
  if (!record) {
    auto finished = finish_drop(settings, slug);
    // A reservation no registry lists is a stopped drop's only while its record says so: a
    // registration stopped before its publish leaves one too, which its run again needs.
    if (!finished && finishing) finished = finish_drop_release(settings, slug);
    // A run stopped once all of its drop was published: only its record of being under way is left.
    if (!finished && finishing) {
      std::cout << "Dropped project " << util::text::py_repr(slug) << ": its drop is published now.\n";
      finished = 0;
    }
    if (!finished) {
      logger().error("Project %r not registered.", slug);
      finished = 2;
    }
    return *finished;
  }
  // No write of the project is under way from here on, and none starts before its drop is saved: a
  // write decided for it finds it gone rather than writing into a project that took its id.
  const auto held = config::hold_for_drop(settings.persist_dir, *record);
  // The test seams of a drop holding its project, before and after it finds it still registered.
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop of " + slug + " held");
  config::require_registered_for_drop(settings.persist_dir, *record);
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop of " + slug + " checked");
  // A run stopped once it dropped the environment here: what is left is its registry's publish. A home
  // that never held the environment cannot tell what is left, nor do it, unless blob storage no longer
  // lists it: then all of it went out, and only the record is left.
  if (env && finishing && !record->lists_environment(*env)) {
    const auto before = published_record(settings, slug);
    const bool published = listed && !listed->lists_environment(*env);
    if (!published && (!before || !before->lists_environment(*env))) {
      throw snapshot::WriteRefused(snapshot::not_finished_here(
          run, "environment " + util::text::py_repr(*env) + " of project " + util::text::py_repr(slug)));
    }
    const std::string done = "environment " + util::text::py_repr(*env) + " of project " + util::text::py_repr(slug) +
                             " was dropped";
    if (!publish_registry(registry_pair(settings, slug, {*env}), settings, done, "register it again (empty)")) return 1;
    std::cout << "Dropped environment " << util::text::py_repr(*env) << " of project " << util::text::py_repr(slug)
              << ": its drop is published now.\n";
    return 0;
  }
  const auto published = published_record(settings, slug);
  if (snapshot::reserves_project_ids(snapshot::SnapshotConfig::from_env()) &&
      pair_has_snapshots(project_pair(settings, slug, env), settings) &&
      !(listed && config::same_in_history(*record, *listed)) &&
      !(published && config::same_in_history(*published, *record))) {
    return drop_here_alone(settings, *record, env, listed);
  }
  // Every environment blob storage lists goes with the project, and one of them may be dropped here.
  const std::vector<std::string> every = every_environment(settings, *record, listed);
  const bool listed_elsewhere = env && !record->lists_environment(*env) &&
                                std::find(every.begin(), every.end(), *env) != every.end();
  // An environment nobody wrote to holds nothing to drop: a misspelt one is refused, not reported dropped.
  if (env && !listed_elsewhere && !registered_pair(settings, slug, *env)) return 2;
  const std::vector<std::string> environments = env ? std::vector<std::string>{*env} : every;
  std::vector<std::string> kept;  // the environments that stay registered, here and in blob storage
  if (env) {
    for (const auto& e : every) {
      if (e != *env) kept.push_back(e);
    }
  }
  const bool whole_project = kept.empty();

  if (environments.empty()) {
    std::error_code ignored;
    stdfs::remove_all(factory::graph_dir_in(settings.persist_dir, settings.graph_dir, record->id), ignored);
    const auto gone = ingestion::forget_slug(settings, slug, std::nullopt);
    owe_registry(settings, settings);
    registry.drop(slug);
    registry.save();
    std::cout << "Dropped project " << util::text::py_repr(slug) << " from registry (no collections existed).\n";
    if (!gone.empty()) logger().info("Dropped with it: %s.", util::text::join(gone, ", "));
    if (!publish_registry(settings, settings, "project " + util::text::py_repr(slug) + " was dropped",
                          "register it again")) {
      return 1;
    }
    release_dropped_id(settings, *record);
    return 0;
  }

  // Every axis goes, not only specs and bug memory: the id is free again
  // afterwards, and the next project to get it must not find this one's
  // vectors, manifests, model records or graph.
  auto [dropped, failures] = ingestion::drop_tables(settings, *record, environments, whole_project);
  // Emptied in blob storage too, while the project is still registered here:
  // a restore must not bring the rows back, nor give them to a project made
  // again under this name: every pair blob storage lists for it, another
  // home's included (a fixed snapshot prefix holds no other pair than the
  // configured one).
  if (failures.empty() && snapshots_enabled()) {
    std::vector<std::string> zones = config::names_of(config::AXES);
    if (whole_project) zones.emplace_back(snapshot::GRAPH_ZONE);
    for (const auto& environment : environments) {
      const config::Settings pair = pair_of(settings, slug, environment);
      if (!pair_has_snapshots(pair, settings)) continue;
      if (!snapshot::backup_emptied_pair(zones, pair, settings)) {
        failures.emplace_back("snapshots of " + slug + "/" + environment, "their backup failed (see above)");
      }
    }
    // And what it left under a name it had before: nothing of it stays for a project made under that name.
    if (failures.empty()) {
      try {
        const auto cleared = snapshot::clear_former_places(*record, environments, settings);
        if (!cleared.empty()) {
          logger().info("Removed what it left under its former names: %s.", util::text::join(cleared, ", "));
        }
      } catch (const std::exception& e) {
        failures.emplace_back("snapshots under its former names", e.what());
      }
    }
  }
  std::vector<std::string> gone;
  if (failures.empty()) {
    try {
      gone = ingestion::forget_slug(settings, slug, whole_project ? std::nullopt : env);
    } catch (const std::exception& e) {
      failures.emplace_back("(staging tree, bindings and proposals)", e.what());
    }
  }

  // The registry keeps the project (or environment) while anything of it
  // remains, so its id cannot be handed to another project.
  const config::Settings published_from = registry_pair(settings, slug, environments);
  if (failures.empty()) {
    try {
      owe_registry(published_from, settings);
    } catch (const std::exception& e) {
      failures.emplace_back("(registry)", std::string("its change cannot be recorded as owed to blob storage: ") +
                                              e.what());
    }
  }
  if (failures.empty()) {
    // The test seam of a drop whose tables are gone and whose registry is not yet saved.
    util::pause_at("TOVIK_TEST_WRITE_PAUSE", "drop of " + slug + " tables removed");
    // Every environment dropped here, another home's included, is this home's drop to publish: no copy
    // takes one of them back for a copy that still lists its own pair.
    for (const auto& environment : environments) {
      if (!record->lists_environment(environment)) base_lists(settings, *record, environment);
    }
    if (whole_project) {
      registry.drop(slug);
    } else if (record->lists_environment(*env)) {
      std::vector<std::string> kept_here = record->environments;
      std::erase(kept_here, *env);
      registry.set_environments(slug, kept_here);
    }
    registry.save();
  }

  std::cout << "Dropped " << dropped.size() << " collection(s):\n";
  for (const auto& name : dropped) std::cout << "  - " << name << '\n';
  if (!gone.empty()) logger().info("Dropped with it: %s.", util::text::join(gone, ", "));
  if (failures.empty()) {
    const std::string done = whole_project ? "project " + util::text::py_repr(slug) + " was dropped"
                                           : "environment " + util::text::py_repr(*env) + " of project " +
                                                 util::text::py_repr(slug) + " was dropped";
    if (!publish_registry(published_from, settings, done, "register it again (empty)")) return 1;
    if (whole_project) release_dropped_id(settings, *record);
    return 0;
  }
  std::cout << "WARNINGS — " << failures.size() << " drop(s) failed:\n";
  for (const auto& [name, error] : failures) std::cout << "  - " << name << ": " << error << '\n';
  std::cout << "Registry unchanged: " << util::text::py_repr(slug)
            << " stays registered until every drop succeeds; re-run drop-project.\n";
  return 1;
}

}  // namespace

int detail::_cmd_list(const Args&) {
  const config::Settings settings = config::load_settings();
  const config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  const auto records = registry.projects();
  if (records.empty()) {
    std::cout << "No projects registered at " << registry.path().string() << ".\n"
              << "Run `tovik-ingest specs --project <slug>` to register one.\n";
    return 0;
  }
  std::cout << ljust("ID", 5) << ' ' << ljust("SLUG", 32) << ' ' << ljust("ENVIRONMENTS", 24) << " CREATED\n"
            << std::string(80, '-') << '\n';
  for (const auto& record : records) {
    const std::string environments =
        record.environments.empty() ? "—" : util::text::join(record.environments, ",");
    std::cout << ljust(record.id, 5) << ' ' << ljust(record.slug, 32) << ' ' << ljust(environments, 24) << ' '
              << record.created << '\n';
  }
  return 0;
}

int detail::_cmd_rename(const Args& args) {
  const std::string old_slug = args.text("old_slug").value_or("");
  const std::string new_slug = args.text("new_slug").value_or("");
  // The documentation tool reads the guide under this slug alone: renaming
  // it away would orphan the guide, renaming onto it would serve another
  // project's specs as the user guide.
  for (const auto& slug : {old_slug, new_slug}) {
    if (slug == HELP_PROJECT) {
      logger().error("%r is reserved for the bundled user guide (tovik-admin seed-help).", slug);
      return 2;
    }
  }
  const config::Settings settings = config::load_settings();
  // One writer of either name at a time; a rename or a drop made elsewhere is taken here first.
  snapshot::ProjectWrite write;
  try {
    write = begin_write(project_pair(settings, old_slug), settings, {}, {}, {new_slug});
  } catch (const snapshot::ProjectChangedElsewhere& e) {
    // Renamed to this very name already (by a run stopped before its registry went out, in this
    // home or another, or by another replica) and taken here: it is finished below as this home's.
    if (e.new_slug() != new_slug) throw;
    write = begin_write(project_pair(settings, old_slug), settings, {}, {}, {new_slug});
  }
  config::ProjectRegistry registry = config::open_registry(settings.persist_dir);
  if (const auto holder = write.listed_under(new_slug)) {
    // Listed under it already as the project renamed (a run of this rename that stopped): finished below.
    const auto is_holder = [&holder](const std::optional<config::ProjectRecord>& here) {
      return here && config::same_in_history(*here, *holder);
    };
    // Known here and dropped here since, its drop not published yet: the name is this home's to give.
    const auto known = published_record(settings, new_slug);
    const bool dropped_here = known && config::same_in_history(*known, *holder) && !registry.get(new_slug);
    if (!is_holder(registry.get(old_slug)) && !is_holder(registry.get(new_slug)) && !dropped_here) {
      logger().error("%r cannot take the name %r: blob storage lists project %s (id %s) under it, registered by "
                     "another home; nothing was renamed.",
                     old_slug, new_slug, util::text::py_repr(new_slug), holder->id);
      return 2;
    }
  }
  config::ProjectRecord record;
  try {
    record = registry.rename(old_slug, new_slug);
  } catch (const config::RegistryError& e) {
    if (const auto finished = finish_rename(settings, registry, old_slug, new_slug)) return *finished;
    const auto listed = write.listed_under(new_slug);
    if (const auto finished = finish_leaving_old_name(settings, registry, old_slug, new_slug, listed)) return *finished;
    logger().error("%s", e.what());
    return 2;
  }
  // What is keyed by the slug moves with the entry: the staging tree (with its
  // source indexes and manifests) and the source bindings. Left behind, the
  // next ingest would convert everything again and the next sync would
  // register the old slug anew.
  const stdfs::path old_staging = config::staging_root() / old_slug;
  const stdfs::path new_staging = config::staging_root() / new_slug;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(new_staging, ec))) {
    logger().error("%r cannot take the name %r: the staging tree %s is in the way; move it aside first.", old_slug,
                   new_slug, new_staging);
    return 2;
  }
  const auto roots = sources::binding_roots(settings);
  for (const auto& binding : sources::load_bindings(settings.persist_dir)) {
    if (binding.project == new_slug) {
      logger().error("%r cannot take the name %r: the source binding %s is in the way; unlink it first.", old_slug,
                     new_slug, binding.key());
      return 2;
    }
    // A bound folder lies inside its project's own folder, so under the new
    // name it would be refused at its next sync; the operator moves it.
    const auto folder = binding.project == old_slug ? sources::named_folder(binding) : std::nullopt;
    if (!folder) continue;
    try {
      sources::confine_folder(*folder, new_slug, roots);
    } catch (const sources::BindingRefused&) {
      const auto allowed = sources::project_folders(roots, new_slug);
      logger().error(
          "%r cannot take the name %r: the source binding %s reads %s, outside the folders %r may bind; unlink it, "
          "rename, then move the folder under %s and link it again.",
          old_slug, new_slug, binding.key(), *folder, new_slug,
          allowed.empty() ? std::string("a binding root") : allowed.front().string());
      return 2;
    }
  }
  // The snapshot prefix follows the slug: the snapshots go to the new name's
  // place before anything here changes, so a restore finds them there: those of every environment
  // blob storage lists, another home's included.
  config::ProjectRecord named_before = record;
  named_before.slug = old_slug;
  const std::vector<std::string> followed = every_environment(settings, named_before, write.listed());
  for (const auto& environment : followed) {
    try {
      snapshot::follow_renamed_pair(pair_of(settings, old_slug, environment), pair_of(settings, new_slug, environment));
    } catch (const snapshot::SnapshotError& e) {
      logger().error("%r cannot take the name %r: %s; nothing was renamed.", old_slug, new_slug, e.what());
      return 2;
    } catch (const std::exception& e) {
      logger().error("the snapshots of %r could not be copied to its new name (%s); nothing was renamed.", old_slug,
                     e.what());
      return 1;
    }
  }
  // The id's reservation names the project by its new slug before anything
  // here changes: one registered later under the old slug must not be taken
  // for it, and every other writer of the old name takes the rename from it.
  if (const auto cfg = snapshot::SnapshotConfig::from_env(); snapshot::reserves_project_ids(cfg)) {
    config::ProjectRecord before = record;
    before.slug = old_slug;
    try {
      snapshot::rename_project_id(cfg, before, new_slug);
    } catch (const snapshot::SnapshotError& e) {
      logger().error("%s; nothing was renamed.", e.what());
      // The service may have taken the write whose answer was lost.
      give_id_back(record, old_slug);
      return 1;
    }
  }
  const config::Settings published_from = registry_pair(settings, new_slug, record.environments);
  try {
    owe_registry(published_from, settings);
  } catch (const std::exception& e) {
    logger().error("the rename of %r cannot be recorded as owed to blob storage (%s); nothing was renamed.", old_slug,
                   e.what());
    give_id_back(record, old_slug);
    return 1;
  }
  bool staged = false;
  int bindings = 0;
  try {
    staged = stdfs::exists(stdfs::symlink_status(old_staging, ec));
    if (staged) stdfs::rename(old_staging, new_staging);
    bindings = sources::move_project(settings.persist_dir, old_slug, new_slug);
    // One record moves under the new key and the file is replaced whole, so
    // a failure anywhere leaves the registry file as it was.
    registry.save();
  } catch (...) {
    // Everything goes back under the old name, which the registry still holds.
    if (bindings > 0) sources::move_project(settings.persist_dir, new_slug, old_slug);
    if (staged) stdfs::rename(new_staging, old_staging, ec);
    give_id_back(record, old_slug);
    throw;
  }
  say_renamed(old_slug, new_slug, record.id);
  // Proposals waiting for review follow their project too.
  const int proposals = writeback::move_pending_owner(settings.persist_dir, old_slug, new_slug);
  std::vector<std::string> moved;
  if (staged) moved.push_back("its staging tree (" + new_staging.string() + ")");
  if (bindings > 0) moved.push_back(std::to_string(bindings) + " source binding(s)");
  if (proposals > 0) moved.push_back(std::to_string(proposals) + " pending proposal(s)");
  if (!moved.empty()) logger().info("Moved with it: %s.", util::text::join(moved, ", "));
  if (const auto shared = sources::shared_devops_token(registry, new_slug)) logger().warning("%s", shared->message());
  warn_of_grant_rows(old_slug, new_slug);
  if (!publish_registry(published_from, settings,
                        util::text::py_repr(old_slug) + " was renamed to " + util::text::py_repr(new_slug),
                        "undo the rename")) {
    return 1;
  }
  leave_old_name(settings, old_slug, followed);
  return 0;
}

int detail::_cmd_drop(const Args& args) {
  const std::string slug = args.text("slug").value_or("");
  const auto env = args.text("environment");
  const config::Settings settings = config::load_settings();
  const auto run = snapshot::UnderWay::drop(slug, env.value_or(""));
  const auto begin_drop = [&] { return begin_write(project_pair(settings, slug, env), settings, {}, {}, {}, run); };
  const auto held = config::open_registry(settings.persist_dir).get(slug);
  snapshot::ProjectWrite write;
  bool dropped_elsewhere = false;
  try {
    write = begin_drop();
  } catch (const snapshot::ProjectChangedElsewhere& e) {
    if (!e.new_slug().empty() || config::open_registry(settings.persist_dir).get(slug)) throw;
    // Dropped by another replica, and taken here; unless that was a run of this drop that stopped, which
    // this run finishes below, what was asked for is done: the drop acts on the project this home
    // held, and a project made anew under the name since is another, which it does not touch.
    write = begin_drop();
    dropped_elsewhere = !write.finishes_stopped_run() &&
                        (!write.listed() || (held && !config::same_in_history(*held, *write.listed())));
  }
  return run_under_way(write, [&] {
    if (!dropped_elsewhere) return drop_here(settings, run, write.finishes_stopped_run(), write.listed());
    std::cout << "Dropped project " << util::text::py_repr(slug)
              << ": another replica had dropped it; it is dropped here too"
              << (write.listed() ? " (blob storage lists " + util::text::py_repr(slug) + " as another project now, id " +
                                       write.listed()->id + ", left as it is)"
                                 : "")
              << ".\n";
    return 0;
  });
}

int detail::_cmd_show(const Args& args) {
  const std::string slug = args.text("slug").value_or("");
  const config::Settings settings = config::load_settings();
  const auto record = registered_project(settings, slug, RUN_INGEST_FIRST);
  if (!record) return 2;
  const auto env = args.text("environment");
  const std::string environment = env && !env->empty() ? *env : settings.environment;
  std::cout << ljust("project:", 16) << record->slug << " (id=" << record->id << ")\n"
            << ljust("environment:", 16) << environment << '\n';
  // The collections this listing has always shown, under their tool names.
  for (const auto& axis : std::span(config::AXES).first(2)) {
    std::cout << ljust(std::string(axis.tool_name) + ":", 16)
              << config::axis_collection(settings, axis, record->id, environment) << '\n';
  }
  return 0;
}

}  // namespace tovik::admin
