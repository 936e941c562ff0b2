#include "tovik/snapshot/project_write.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tovik/azure/blob_lease.h"
#include "tovik/azure/errors.h"
#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/config/registry_merge.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/listed_projects.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/project_lease.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/registry_copies.h"
#include "tovik/snapshot/stopped_here.h"
#include "tovik/snapshot/taken_elsewhere.h"
#include "tovik/snapshot/under_way.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/snapshot/zone_restore.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {

using namespace detail;

namespace {

using util::text::py_repr;

bool listed_in(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string pair_text(const config::Settings& pair) { return pair.project + "/" + pair.environment; }

// How the refusal of a write of a project changed elsewhere ends.
std::string run_again(const ChangedElsewhere& change, const ProjectWritePlan& plan) {
  switch (change.kind) {
    case ChangedElsewhere::Kind::Renamed:
      return plan.project_option.empty() ? "run it again for project " + py_repr(change.new_slug)
                                         : "run it again with " + plan.project_option + " " + change.new_slug;
    case ChangedElsewhere::Kind::EnvironmentDropped:
    case ChangedElsewhere::Kind::Dropped:
      break;
  }
  return plan.registers ? "run it again to register it anew" : "";
}

// Whether the change ends the write: its project, or its environment, is gone under its name.
bool ends_write(const ChangedElsewhere& change, const config::Settings& pair) {
  return change.kind != ChangedElsewhere::Kind::EnvironmentDropped || change.environment == pair.environment;
}

// Takes a change made elsewhere to the written project here, or refuses the write.
void take_here(const ChangedElsewhere& change, const ProjectWritePlan& plan) {
  try {
    take_change(change, plan.pair, plan.cfg);
  } catch (const std::exception& e) {
    throw WriteRefused(change.text() + ", but it could not be taken here (" + e.what() + "); nothing was written here");
  }
}

// The same; a change that ends the write is thrown as ProjectChangedElsewhere.
void take_for_write(const ChangedElsewhere& change, const ProjectWritePlan& plan) {
  take_here(change, plan);
  if (!ends_write(change, plan.pair)) return;
  const std::string taken = change.kind == ChangedElsewhere::Kind::Renamed ? "it is renamed here too"
                                                                            : "it is dropped here too";
  const std::string again = run_again(change, plan);
  throw ProjectChangedElsewhere(
      change.text() + "; " + taken + ", and nothing was written here" + (again.empty() ? "" : " \u2014 " + again),
      change.new_slug);
}

// What other replicas did to the project: a drop or a rename that the
// registry copy at the pair's place shows is taken here, and ends the write.
void take_what_others_did(const ProjectWritePlan& plan, const std::optional<std::vector<config::ProjectRecord>>& copy) {
  if (!copy) return;
  // Only the written project's: another project's reservation, read or not, is no part of this write.
  const auto others = [&plan](const config::ProjectRecord& record) { return record.slug != plan.pair.project; };
  auto local = config::open_registry(plan.pair.persist_dir).projects();
  std::erase_if(local, others);
  auto base = RegistryBase(plan.pair.persist_dir).load();
  std::erase_if(base, others);
  std::vector<ChangedElsewhere> changes;
  try {
    changes = changes_elsewhere(base, local, *copy, plan.cfg, ListedProjects(plan.pair.persist_dir).load());
  } catch (const SnapshotError& e) {
    throw WriteRefused(std::string(e.what()) + ": whether project " + py_repr(plan.pair.project) +
                       " was dropped elsewhere is unknown, so nothing was written here");
  }
  for (const auto& change : changes) take_for_write(change, plan);
}

// The rename of `record`'s project that its id's reservation shows before
// any registry copy does (a rename stopped after its id moved to the new
// slug); none when there is no such rename.
std::optional<ChangedElsewhere> rename_under_way_of(const ProjectWritePlan& plan, const config::ProjectRecord& record) {
  try {
    return rename_under_way(plan.cfg, record);
  } catch (const std::exception& e) {
    throw WriteRefused("cannot read the id reservation of project " + py_repr(record.slug) + " in blob storage (" +
                       e.what() + "): whether it is being renamed is unknown, so nothing was written here");
  }
}

// Whether the write is the rename `change` is: run again, it finishes it
// rather than taking it.
bool finishes(const ProjectWritePlan& plan, const ChangedElsewhere& change) {
  return listed_in(plan.more_projects, change.new_slug);
}

// A rename of the project stopped after its id moved to the new slug, before
// its registry copies went out, is taken as the rename it is: written under
// its old name, what it holds would stay behind at the old name's place.
void take_rename_under_way(const ProjectWritePlan& plan) {
  const auto record = config::open_registry(plan.pair.persist_dir).get(plan.pair.project);
  if (!record) return;
  const auto change = rename_under_way_of(plan, *record);
  if (change && !finishes(plan, *change)) take_for_write(*change, plan);
}

const config::ProjectRecord* listed_as(const std::vector<config::ProjectRecord>& copy, const std::string& slug) {
  const auto found = std::find_if(copy.begin(), copy.end(),
                                  [&slug](const config::ProjectRecord& record) { return record.slug == slug; });
  return found == copy.end() ? nullptr : &*found;
}

// A project the registry copy lists that a rename under way gives the
// written slug: the snapshots at the pair's place are that project's,
// copied there by the rename. It is taken here as the rename when this home
// holds the project (true: the written project is registered here now);
// the write is refused when it does not, as nothing here can take it.
bool take_rename_to_written(const ProjectWritePlan& plan, const std::vector<config::ProjectRecord>& copy) {
  for (const auto& listed : copy) {
    if (listed.slug == plan.pair.project) continue;
    const auto change = rename_under_way_of(plan, listed);
    if (!change || change->new_slug != plan.pair.project) continue;
    const auto here = config::open_registry(plan.pair.persist_dir).get(listed.slug);
    if (!here || here->uid != listed.uid) {
      throw WriteRefused("project " + py_repr(plan.pair.project) + " is the new name of project " +
                         py_repr(listed.slug) + ", whose rename by a run (in this or another replica) did not publish "
                         "its registry copies yet, and this home does not hold " + py_repr(listed.slug) +
                         "; nothing was written here \u2014 run it again once that rename is finished (by its run "
                         "again, or by a write of " + py_repr(plan.pair.project) + " in a replica that holds " +
                         py_repr(listed.slug) + ")");
    }
    ChangedElsewhere taken = *change;
    taken.project = *here;
    take_here(taken, plan);
    return true;
  }
  return false;
}

bool copy_lists_pair(const std::vector<config::ProjectRecord>& copy, const config::Settings& pair) {
  return std::any_of(copy.begin(), copy.end(), [&pair](const config::ProjectRecord& record) {
    return record.slug == pair.project && record.lists_environment(pair.environment);
  });
}

// The project `listed` is, held here under another slug that this home's
// registry base never listed (a take-over stopped before the base knew it):
// taken as the rename it is, by identity, once the id's reservation names it
// as the copy does, so the write goes on under the new slug.
void take_rename_of_unknown(const ProjectWritePlan& plan, const config::ProjectRecord& listed) {
  if (listed.uid.empty() || !reserves_project_ids(plan.cfg)) return;
  const auto local = config::open_registry(plan.pair.persist_dir).projects();
  const auto here = std::find_if(local.begin(), local.end(), [&listed](const config::ProjectRecord& record) {
    return record.slug != listed.slug && config::same_in_history(record, listed);
  });
  if (here == local.end() || listed_as(RegistryBase(plan.pair.persist_dir).load(), here->slug) != nullptr) return;
  const auto change = rename_under_way_of(plan, *here);
  if (!change || change->new_slug != listed.slug) return;
  ChangedElsewhere taken = *change;
  taken.unpublished = false;  // the copy lists it so
  take_here(taken, plan);
}

// The project this home lists under the id or the slug of `listed` that is not `listed`'s project
// (by its history): blob storage does not list it as this home holds it, and a start keeps it for
// its rows, so `listed` is never taken in here while it stays.
std::optional<config::ProjectRecord> kept_in_the_way(const std::filesystem::path& persist_dir,
                                                     const config::ProjectRecord& listed) {
  const auto projects = config::open_registry(persist_dir).projects();
  const auto holder = std::find_if(projects.begin(), projects.end(), [&listed](const config::ProjectRecord& record) {
    return (record.id == listed.id || record.slug == listed.slug) && !config::same_in_history(record, listed);
  });
  if (holder == projects.end()) return std::nullopt;
  return *holder;
}

// Registers `listed` here as the registry copy `copy` lists it (its id and
// identity: the project's rows lie under that id everywhere), with the
// written environment. A project this home still lists under that id,
// dropped elsewhere, is taken first; one that holds it yet refuses the write.
void take_over(const Blob& blob, const ProjectWritePlan& plan, const std::vector<config::ProjectRecord>& copy,
               const config::ProjectRecord& listed) {
  const auto id_taken = [&] {
    const auto projects = config::open_registry(plan.pair.persist_dir).projects();
    return std::any_of(projects.begin(), projects.end(),
                       [&listed](const config::ProjectRecord& record) { return record.id == listed.id; });
  };
  if (id_taken()) take_changes_in(copy, plan.pair, plan.cfg, &blob, {plan.pair.project});
  take_rename_of_unknown(plan, listed);
  config::ProjectRegistry registry = config::open_registry(plan.pair.persist_dir);
  try {
    registry.take_in(listed);
    // Before it is held here: a copy lists it, so a drop of it elsewhere is told by the copies alone.
    ListedProjects(plan.pair.persist_dir).record({listed});
  } catch (const config::RegistryError& e) {
    // A project here that holds the id (or the name) and that blob storage does not list keeps its
    // rows through a start too: only its drop here makes way.
    if (const auto holder = kept_in_the_way(plan.pair.persist_dir, listed)) {
      throw WriteRefused(std::string(e.what()) + " here; nothing was written here \u2014 blob storage does not list " +
                         "project " + py_repr(holder->slug) + " as this home holds it, and a start keeps it for its " +
                         "rows: run `tovik-admin drop-project " + holder->slug + "` (it is dropped here alone), then " +
                         "run this again");
    }
    throw WriteRefused(std::string(e.what()) + " here; nothing was written here \u2014 a new start (tovik-boot) takes "
                       "in what blob storage lists, then run this again");
  }
  registry.add_environment(plan.pair.project, plan.pair.environment);
  registry.save(project_id_claim(plan.cfg));
}

// The version blob storage names current for the zone at `place` (null: none). Unread, the write is
// refused: whether another replica published the zone since is unknown, and nothing was written.
Json current_version(const Place& place, const config::Settings& pair, const std::string& zone) {
  try {
    return entry_of(read_manifest(place.blob, place.names.manifest), "current");
  } catch (const std::exception& e) {
    throw WriteRefused("cannot read the manifest of zone " + zone + " of " + pair_text(pair) + " in blob storage (" +
                       e.what() + "): whether another replica published it since is unknown, so nothing was "
                       "written here \u2014 run it again");
  }
}

// A project this home does not list. One another home registered (the
// registry copy lists it) is taken over by a write that registers it: it is
// registered here under its id first, so its zones can be brought in; one
// being renamed away is not written under its old name. At a retired place
// (its copy no longer lists the pair: dropped, or renamed away) what lies
// there is nobody's, and the write publishes over it, unless a rename under
// way copied it there for this name. False when the project stays
// unregistered here (its zones are then not looked at). `finishing`: the
// stopped command under way this write runs again (none: none), which a home
// that never held a project still listed cannot finish.
bool take_over_unregistered(const Blob& blob, const ProjectWritePlan& plan,
                            const std::optional<std::vector<config::ProjectRecord>>& copy,
                            const std::optional<UnderWay>& finishing) {
  if (config::open_registry(plan.pair.persist_dir).contains(plan.pair.project)) return true;
  if (const config::ProjectRecord* listed = copy ? listed_as(*copy, plan.pair.project) : nullptr) {
    // Being renamed away, it is not taken over under its old name.
    if (const auto change = rename_under_way_of(plan, *listed); change && !finishes(plan, *change)) {
      throw ProjectChangedElsewhere(change->text() + "; nothing was written here \u2014 " + run_again(*change, plan),
                                    change->new_slug);
    }
    const auto held_before = [&plan] {
      return listed_as(RegistryBase(plan.pair.persist_dir).load(), plan.pair.project) != nullptr;
    };
    if (finishing && !plan.registers && !held_before()) {
      // Never held here, and its run stopped before it published all of it: nothing here says what is left to do.
      const auto kept = kept_in_the_way(plan.pair.persist_dir, *listed);
      throw WriteRefused(not_finished_here(*finishing,
                                           "project " + py_repr(plan.pair.project) + ", which blob storage still lists",
                                           kept ? std::optional(kept->slug) : std::nullopt));
    }
    if (!plan.registers) return false;
    take_over(blob, plan, *copy, *listed);
    logger().info("snapshot: project %s was registered by another replica \u2014 taken over here (id %s) before this "
                  "run writes it.",
                  py_repr(plan.pair.project), listed->id);
    return true;
  }
  if (copy && !copy_lists_pair(*copy, plan.pair)) {
    if (take_rename_to_written(plan, *copy)) return true;
    for (const std::string& zone : plan.zones) {
      const Place place{blob, zone_names(plan.cfg, zone), zone_location(plan.cfg), plan.pair.persist_dir};
      const Json current = current_version(place, plan.pair, zone);
      if (!current.is_null()) record_base(place, zone, current);
    }
  }
  return false;
}

// Whether the registry copy at the pair's own place lists the pair for the project this home holds
// under the written slug (by its identity). A copy that lists the pair for none, or for another
// project, says the zones there were left by a project that had the name before (renamed away,
// or dropped): they are never the written project's. True when there is no copy there.
bool place_is_projects(const Blob& blob, const ProjectWritePlan& plan) {
  const auto record = config::open_registry(plan.pair.persist_dir).get(plan.pair.project);
  if (!record) return true;
  std::optional<std::vector<config::ProjectRecord>> own;
  try {
    own = registry_copy_at(blob, plan.cfg, plan.pair.persist_dir);
  } catch (const std::exception& e) {
    throw WriteRefused("cannot read the registry copy of " + pair_text(plan.pair) + " in blob storage (" + e.what() +
                       "): whose snapshots lie there is unknown, so nothing was written here");
  }
  if (!own) return true;
  return std::any_of(own->begin(), own->end(), [&](const config::ProjectRecord& listed) {
    return config::same_in_history(*record, listed) && listed.lists_environment(plan.pair.environment);
  });
}

// How the start of a zone went.
enum class Start { AsItIs, BroughtIn, SupersededBroughtIn };

// The zone at `place` starts from blob storage's current version: brought in
// when another replica published it since this home last restored or
// published it, also over what a write here that did not succeed left owed.
// With `overwrites_held`, a zone that cannot be brought in for any reason but
// a version that cannot be read refuses the write.
Start start_from_current(const Place& place, const config::Settings& pair, const std::string& zone,
                         bool overwrites_held) {
  const Json current = current_version(place, pair, zone);
  if (is_base(place, zone, current)) return Start::AsItIs;
  const BaseVersion published = base_of(current);
  const std::string local = local_content(pair, zone);
  if (!published.content.empty() && published.content == local) {
    // Found holding what the local zone holds (a home written before versions were recorded, or a
    // zone whose restore failed, as good as restored now).
    record_base(place, zone, current);
    Holds holds(pair.persist_dir);
    release_zone(holds, place.location, zone);
    return Start::AsItIs;
  }
  const std::string what = "zone " + zone + " of " + pair_text(pair);
  // A version this home owes is superseded, as only writes that did not succeed left it: the restore says so.
  if (!Owed(pair.persist_dir).find(place.location, zone)) {
    logger().info("snapshot: %s was published by another replica since this home last restored or published it "
                  "\u2014 bringing it in before this run writes it.",
                  what);
  }
  Holds holds(pair.persist_dir);
  const auto held_before = holds.get(place.location, zone);
  const ZoneRestore brought = restore_zone(place, pair, zone, holds);
  // A zone held already stays held as it was: what was written to it since its restore failed counts.
  if (brought.outcome == ZoneRestore::Outcome::Failed && held_before) holds.hold(place.location, zone, *held_before);
  switch (brought.outcome) {
    case ZoneRestore::Outcome::Restored:
      if (brought.superseded) return Start::SupersededBroughtIn;
      reset_after_bring_in(pair, zone);
      return Start::BroughtIn;
    case ZoneRestore::Outcome::Kept:
      throw WriteRefused(what + ": " + brought.detail + " here, and another replica published it in " +
                         place.location + " since; nothing was written here \u2014 run the rollback again to finish it");
    case ZoneRestore::Outcome::Failed:
      if (overwrites_held && !brought.unreadable) {
        throw WriteRefused(what + " could not be brought in from " + place.location + " (" + brought.detail +
                           "), and this run would publish over it on purpose although it may be read; nothing was "
                           "written here \u2014 run it again");
      }
      logger().warning("snapshot: %s could not be brought in (%s) \u2014 it is held: nothing is published over its "
                       "snapshots in %s until it is restored here (a new start) or overwritten on purpose.",
                       what, brought.detail, place.location);
      return Start::AsItIs;
    case ZoneRestore::Outcome::Absent:
      return Start::AsItIs;
  }
  return Start::AsItIs;
}

// Whether the archive the whole-mode manifest names at `place` can be read
// whole, as a restore would read it (it is downloaded and checked).
bool archive_readable(const Place& place) {
  try {
    const auto reading = hold_for_reading(place, kWholeZone);
    return fetch_current(place, "integrity mismatch").payload.has_value();
  } catch (const PayloadError&) {
    return false;
  }
}

// Whole mode: the archive of every project of the environment. One another
// replica published since is not brought in while a command runs: it is held,
// and a write that owes the archive, or would overwrite it on purpose, is
// refused while it can be read, since either would replace that replica's
// writes (a new start restores it).
void start_whole_from_current(const Blob& blob, const ProjectWritePlan& plan) {
  if (!plan.on_purpose.empty()) return;
  const Place place{blob, whole_names(plan.cfg), whole_location(plan.cfg), plan.pair.persist_dir};
  const Json current = entry_of(read_manifest(blob, place.names.manifest), "current");
  if (is_base(place, kWholeZone, current)) return;
  const BaseVersion published = base_of(current);
  if (!published.content.empty() && published.content == local_content(plan.pair, kWholeZone)) {
    record_base(place, kWholeZone, current);
    return;
  }
  const bool owed = Owed(plan.pair.persist_dir).find(place.location, kWholeZone).has_value();
  const std::string archive = "the store archive " + place.names.current;
  const std::string since = archive + " was published by another replica since this home last restored or published it";
  // Only a version that cannot be read is ever overwritten, on purpose.
  const bool readable = (owed || plan.overwrites_held) && archive_readable(place);
  if (readable) {
    throw WriteRefused((owed ? owed_superseded(archive, place.location) : since) +
                       "; a command does not bring an archive in while it runs, and publishing over it would "
                       "replace that replica's writes, so nothing was written here \u2014 a new start (tovik-boot) "
                       "restores it; run this again after that start");
  }
  Holds holds(plan.pair.persist_dir);
  if (holds.get(place.location, kWholeZone)) return;
  hold_zone(holds, place, plan.pair, kWholeZone);
  logger().warning("snapshot(whole): %s \u2014 it is held: nothing is published over it until /data is restored here "
                   "(a new start), or, if it cannot be read, overwritten on purpose (tovik-ingest "
                   "--overwrite-held-snapshots).",
                   since);
}

// The registry copy at the pair's place; where it has none yet (an
// environment written for the first time), the one at the place of another
// environment of the project this home lists; else, as every publish writes
// every copy, the newest one in the container: a project this home never
// held may be listed there under its id, which a registration here must take.
std::optional<std::vector<config::ProjectRecord>> registry_copy_of(const Blob& blob, const ProjectWritePlan& plan) {
  if (auto copy = registry_copy_at(blob, plan.cfg, plan.pair.persist_dir)) return copy;
  if (const auto record = config::open_registry(plan.pair.persist_dir).get(plan.pair.project)) {
    for (const auto& environment : record->environments) {
      const auto at = config_for_pair(plan.cfg, plan.pair.project, environment);
      if (!at || at->prefix == plan.cfg.prefix) continue;
      if (auto copy = registry_copy_at(blob, *at, plan.pair.persist_dir)) return copy;
    }
  }
  if (!addresses_own_pair(plan.cfg, plan.pair)) return std::nullopt;
  std::vector<ListedPlace> places;
  for (auto& [prefix, found] : list_pair_places(blob, plan.cfg)) {
    if (found.zones.contains(std::string(META_ZONE))) places.push_back(std::move(found));
  }
  std::stable_sort(places.begin(), places.end(), [](const ListedPlace& a, const ListedPlace& b) {
    return a.registry_written > b.registry_written;
  });
  for (const auto& found : places) {
    const auto at = config_for_pair(plan.cfg, found.project, found.environment);
    if (!at) continue;
    if (auto copy = registry_copy_at(blob, *at, plan.pair.persist_dir)) return copy;
  }
  return std::nullopt;
}

// A drop, reset or flush of a leased project that a run stopped before it
// finished refuses every write but a run of that command again: true when the
// write is that run.
bool finishes_under_way(const Blob& blob, const ProjectWritePlan& plan, const std::vector<std::string>& projects) {
  if (!keeps_under_way(plan.cfg)) return false;
  bool finishes = false;
  for (const auto& project : projects) {
    const auto run = command_under_way(blob, plan.cfg, project);
    if (!run) continue;
    if (project == plan.pair.project && run == plan.under_way) {
      finishes = true;
      continue;
    }
    throw WriteRefused("project " + py_repr(project) + " is being changed by " + run->named() +
                       ", whose run (in this or another replica) stopped before it finished; nothing was written "
                       "here \u2014 " + run->again() + " to finish it");
  }
  return finishes;
}

}  // namespace

std::string not_finished_here(const UnderWay& run, const std::string& what,
                              const std::optional<std::string>& kept_here) {
  const std::string said = "this home does not hold " + what + ", so the stopped run of " + run.named() +
                           " cannot be finished here; nothing was written here \u2014 ";
  if (kept_here) {
    return said + run.again() + " in a home that holds it (a start here does not restore " + py_repr(run.project) +
           ": project " + py_repr(*kept_here) + " holds its id or name here, and a start keeps it for its rows)";
  }
  return said + "restore " + py_repr(run.project) + " here (tovik-boot) or " + run.again() + " in a home that holds it";
}

std::optional<std::string> unfinishable_here(const UnderWay& run, const SnapshotConfig& cfg, const std::string& what) {
  if (!keeps_under_way(cfg)) return std::nullopt;
  try {
    if (command_under_way(writers_blob(cfg, run.project), cfg, run.project) == run) return not_finished_here(run, what);
  } catch (const WriteRefused&) {
    // Blob storage cannot say: the caller's own refusal stands.
  }
  return std::nullopt;
}

ProjectWrite::ProjectWrite() = default;
ProjectWrite::ProjectWrite(ProjectWrite&&) noexcept = default;
ProjectWrite& ProjectWrite::operator=(ProjectWrite&&) noexcept = default;
ProjectWrite::~ProjectWrite() = default;

ProjectWrite ProjectWrite::begin(const ProjectWritePlan& plan) {
  const auto begun = [&plan] {
    ProjectWrite write;
    const SnapshotConfig& cfg = plan.cfg;
    if (!cfg.enabled) return write;
    const Blob blob = writers_blob(cfg, plan.pair.project);
    std::vector<std::string> projects = {plan.pair.project};
    if (cfg.mode != "whole") projects.insert(projects.end(), plan.more_projects.begin(), plan.more_projects.end());
    // In one order everywhere, so two writers of the same two projects never wait for each other.
    std::sort(projects.begin(), projects.end());
    projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
    for (const auto& project : projects) write.leases_.push_back(lease_project(blob, cfg, project));
    // It names the snapshots nothing may be published over: unread, no zone is brought in or published.
    if (!holds_readable(Holds(plan.pair.persist_dir), "snapshot")) {
      throw WriteRefused("what this home did not restore cannot be read (see above), so nothing was written here \u2014 "
                         "repair that record or move it aside, then run this again");
    }

    if (cfg.mode == "whole") {
      start_whole_from_current(blob, plan);
      return write;
    }
    write.finishes_stopped_ = finishes_under_way(blob, plan, projects);
    write.start_zones(blob, plan);
    if (plan.under_way && keeps_under_way(cfg)) {
      write.under_way_ = plan.under_way;
      write.under_way_slug_ = plan.pair.project;
      write.under_way_persist_dir_ = plan.pair.persist_dir;
      write.under_way_cfg_ = cfg;
      write.under_way_lease_ = static_cast<std::size_t>(
          std::find(projects.begin(), projects.end(), plan.pair.project) - projects.begin());
      if (!write.finishes_stopped_) {
        const azure::HeldLease& lease = *write.leases_[write.under_way_lease_];
        // Known here first: stopped, and finished by a run elsewhere, what it changed here is published.
        StoppedHere(plan.pair.persist_dir).record(*plan.under_way);
        try {
          set_under_way(blob, cfg, plan.pair.project, lease, plan.under_way);
        } catch (const WriteRefused&) {
          // Blob storage may have taken it and lost its answer: nothing changed, so nothing may stay under way.
          try {
            set_under_way(blob, cfg, plan.pair.project, lease, std::nullopt);
          } catch (const WriteRefused&) {
            // Then a write refused names the command, and a run of it finishes it.
          }
          throw;
        }
      }
    }
    return write;
  };
  try {
    return begun();
  } catch (const WriteRefused&) {
    throw;
  } catch (const azure::AzureError& e) {
    // A request of blob storage the steps above do not name themselves: refused all the same.
    throw WriteRefused("cannot read or write what this write of project " + py_repr(plan.pair.project) +
                       " needs in blob storage (" + e.what() + "); nothing was written here \u2014 run it again");
  }
}

std::optional<config::ProjectRecord> ProjectWrite::listed_under(const std::string& slug) const {
  if (!copy_) return std::nullopt;
  const config::ProjectRecord* listed = snapshot::listed_as(*copy_, slug);
  return listed == nullptr ? std::nullopt : std::optional(*listed);
}

void ProjectWrite::finished() {
  if (!under_way_) return;
  try {
    set_under_way(writers_blob(under_way_cfg_, under_way_slug_), under_way_cfg_, under_way_slug_,
                  *leases_[under_way_lease_], std::nullopt);
  } catch (const WriteRefused& e) {
    throw WriteRefused(std::string(e.what()) + " \u2014 " + under_way_->again() + " to finish it");
  }
  StoppedHere(under_way_persist_dir_).forget(under_way_slug_);
  under_way_.reset();
}

void ProjectWrite::start_zones(const Blob& blob, const ProjectWritePlan& plan) {
  const SnapshotConfig& cfg = plan.cfg;
  // A run stopped here and finished elsewhere is taken before anything reads the registry base.
  StoppedHere(plan.pair.persist_dir).settle(blob, cfg);
  std::optional<std::vector<config::ProjectRecord>> copy;
  try {
    copy = registry_copy_of(blob, plan);
  } catch (const std::exception& e) {
    throw WriteRefused("cannot read the registry copy of project " + py_repr(plan.pair.project) +
                       " in blob storage (" + e.what() +
                       "): what other replicas did to the project is unknown, so nothing was written here");
  }
  if (const config::ProjectRecord* listed = copy ? listed_as(*copy, plan.pair.project) : nullptr) listed_ = *listed;
  copy_ = copy;
  take_what_others_did(plan, copy);
  if (!take_over_unregistered(blob, plan, copy, finishes_stopped_ ? plan.under_way : std::nullopt)) return;
  take_rename_under_way(plan);
  if (addresses_own_pair(cfg, plan.pair) && !place_is_projects(blob, plan)) {
    try {
      const auto cleared = clear_place(blob, cfg, plan.pair.persist_dir);
      if (!cleared.empty()) {
        logger().info("snapshot: zone(s) %s in %s are not those of project %s as this home holds it (a project that "
                      "had the name before left them) \u2014 removed before this run writes there.",
                      util::text::join(cleared, ", "), zone_location(cfg), py_repr(plan.pair.project));
      }
    } catch (const std::exception& e) {
      throw WriteRefused("the snapshots another project left in " + zone_location(cfg) + " could not be removed (" +
                         e.what() + "); nothing was written here \u2014 run it again");
    }
    return;
  }
  for (const std::string& zone : plan.zones) {
    if (zone == META_ZONE || listed_in(plan.on_purpose, zone)) continue;
    const Place place{blob, zone_names(cfg, zone), zone_location(cfg), plan.pair.persist_dir};
    const Start started = start_from_current(place, plan.pair, zone, plan.overwrites_held);
    if (started != Start::AsItIs) brought_in_.push_back(zone);
    if (started == Start::SupersededBroughtIn) superseded_.push_back(zone);
  }
}

}  // namespace tovik::snapshot
