#pragma once
// Drops and renames made by another replica (internal to the snapshot layer).
// A registry copy that no longer lists a project this home's registry base
// listed, while the local registry still lists it as the base did, records a
// drop or a rename made elsewhere. This home takes it, and never registers
// the project again: a drop removes the project here as tovik-admin
// drop-project does (its collections, graph folder and what is kept under its
// slug go, so its id is free here too); a rename moves what is kept under the
// slug, as tovik-admin rename-project does.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot::detail {

struct ChangedElsewhere {
  enum class Kind { Dropped, Renamed, EnvironmentDropped };
  Kind kind = Kind::Dropped;
  config::ProjectRecord project{};  // as the local registry lists it
  std::string new_slug{};           // Renamed
  std::string environment{};        // EnvironmentDropped
  // Renamed: shown only by the id's reservation, no registry copy yet (a
  // rename stopped after its id moved, in this home or another).
  bool unpublished = false;

  // "project 'p3' was renamed to 'p4' by another replica", and the like.
  std::string text() const;
};

// What `copy` shows was done elsewhere to the projects that `base` (the
// registry this home last restored or published) lists and `local` still
// lists as `base` does: a project the copy lists under another slug was
// renamed; one it no longer lists, whose id reservation (with `cfg`, in zone
// mode) no longer names it, was dropped; an environment the copy no longer
// lists for a project it keeps was dropped. In order of slug. And a project
// `local` lists that `base` never did (a first registration or a take-over
// here stopped before its base took it) was dropped too when the copy does
// not list its identity, its id's reservation no longer names it, and either
// the copy lists its slug for another project or a copy listed it once
// (`listed_once`, its identity in listed_projects.h): another home took it
// in from a copy and dropped it, freeing its id for any project, so it can
// never be published here. One never listed anywhere whose slug is free
// (registered here with snapshots off) is this home's alone, and kept.
std::vector<ChangedElsewhere> changes_elsewhere(const std::vector<config::ProjectRecord>& base,
                                                const std::vector<config::ProjectRecord>& local,
                                                const std::vector<config::ProjectRecord>& copy,
                                                const SnapshotConfig& cfg, const std::set<std::string>& listed_once);

// The rename of `record`'s project that its id's reservation shows: the
// reservation names the project (by its identity) under another slug, as a
// rename does before any registry copy says so. It is the rename it is: a
// write under the old name would go to the old name's place, which the
// rename's run, or the first write under the new name, leaves behind when
// it publishes the registry. Nothing when ids are not reserved (snapshots
// off, whole mode) or the reservation names the project as it is. Throws
// SnapshotError when blob storage cannot say.
std::optional<ChangedElsewhere> rename_under_way(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// `local` (this home's registry) and `rows` (project id to the environments
// whose tables hold rows) as they are once `changes` are taken: what a
// restore of the registry keeps of them.
void without_changes(const std::vector<ChangedElsewhere>& changes, std::vector<config::ProjectRecord>& local,
                     std::map<std::string, std::set<std::string>>& rows);

// take_change of each, after a restore installed a registry that holds them
// already; one that cannot be taken is logged and left.
void take_changes(const std::vector<ChangedElsewhere>& changes, const config::Settings& settings,
                  const SnapshotConfig& cfg);

// Takes the change in the store `settings` names (its registry too, unless
// it holds the change already), and in this home's records of the pairs'
// places (`cfg` addresses them), and logs it. Throws what failed
// (a drop whose collections could not all go keeps the project registered; a
// rename onto a slug this home gives another project is not taken).
void take_change(const ChangedElsewhere& change, const config::Settings& settings, const SnapshotConfig& cfg);

// Takes what the registry copy `copy` shows was done elsewhere to the
// projects of the local registry, as changes_elsewhere finds it; each change
// that cannot be taken, or told (its reservation unread), is logged and left.
// With `leases`, each is taken under its project's lease, taken without
// waiting: a project another writer holds is left to that writer, which takes
// the change when it begins; but for the projects `held` names, whose leases
// the caller holds. Returns the changes taken.
std::vector<ChangedElsewhere> take_changes_in(const std::vector<config::ProjectRecord>& copy,
                                              const config::Settings& settings, const SnapshotConfig& cfg,
                                              const Blob* leases = nullptr, const std::vector<std::string>& held = {});

}  // namespace tovik::snapshot::detail
