#pragma once
// Registries of homes that share one set of snapshots. Each home publishes
// only what it changed itself since a registry it knew, replayed onto the copy
// that is there now, so no home's registrations erase another's; and a home
// taking in another copy keeps every project whose rows lie in its store.
//
// A project is the same in two registries when both records carry its
// identity (uid), or, where one has none (registered before identities were
// recorded), when both have the same id and the same slug: ids and creation
// stamps alone are not enough, as two homes registering at once may pick the
// same of both. Within one home's history the identity, else the stamp, tells
// a project from one dropped and made again.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/registry.h"

namespace tovik::config {

// Two registries that cannot become one: a slug or an id they give to two
// different projects, or one project they know under two ids. The message is
// one line and names both.
class RegistryConflict : public RegistryError {
 public:
  using RegistryError::RegistryError;
};

// Whether `now` is the project `before` was in an earlier registry (the same
// id, and the same identity, else the same creation stamp, else the same
// slug): renamed or not, and not one dropped and made again under its name.
bool same_in_history(const ProjectRecord& before, const ProjectRecord& now);

// `remote` with the changes that turned `base` into `local` replayed onto it:
// projects registered, renamed or dropped in `local`, environments it added or
// removed, code folders it pinned. What `remote` alone holds stays as it is; a change already there,
// or made moot there (a project renamed here but dropped there), is skipped.
// Throws RegistryConflict when a change claims a slug or an id that `remote`
// gives to another project.
std::vector<ProjectRecord> merge_registry_changes(const std::vector<ProjectRecord>& base,
                                                 const std::vector<ProjectRecord>& local,
                                                 const std::vector<ProjectRecord>& remote);

// `merged` with what other copies of the registry say of themselves: each of
// `listed` (a project with the environments whose own place's copy lists
// it) that `merged` lacks is added, or given the environments it lacks; so
// copies written apart, by homes registering at once, come to list every
// project. What this home dropped itself (a project or environment `base`
// lists and `local` does not) is not added back. A listed project whose slug
// or id `merged` gives to another project is left out and named in
// `left_out`.
std::vector<ProjectRecord> with_listed_pairs(const std::vector<ProjectRecord>& merged,
                                             const std::vector<ProjectRecord>& base,
                                             const std::vector<ProjectRecord>& local,
                                             const std::vector<ProjectRecord>& listed,
                                             std::vector<std::string>& left_out);

// The guard every publish of a registry copy passes, whatever the merge made
// of it: what `merged` (the copy `copy` with this home's changes since `base`
// replayed onto it) no longer lists of `copy` although this home did not drop
// or rename it: a project of `copy` that `merged` no longer lists under its
// slug and id, unless `base` lists it so (or, by its identity, under the
// slug it had before a rename elsewhere this home took) and `local` does not
// (dropped or renamed here); an environment of a project `merged` still lists, unless
// `base` lists it and `local` does not. Each as "project 'x' (id 002)" or
// "environment 'prd' of project 'x'"; empty when nothing is lost so.
std::vector<std::string> lost_without_cause(const std::vector<ProjectRecord>& base,
                                            const std::vector<ProjectRecord>& local,
                                            const std::vector<ProjectRecord>& copy,
                                            const std::vector<ProjectRecord>& merged);

// What installing `remote` over `local` leaves: `remote`, with each project of
// `local` that has rows in some of its environments (`rows`: project id to the
// environments whose tables hold rows) and the environments that hold them,
// where `remote` lacks them. Throws RegistryConflict when `remote` gives such a
// project's slug or id to another project.
std::vector<ProjectRecord> registry_keeping_rows(const std::vector<ProjectRecord>& remote,
                                                 const std::vector<ProjectRecord>& local,
                                                 const std::map<std::string, std::set<std::string>>& rows);

// The projects of `mine` that `other` does not hold: no record of `other` is the same project
// under the same id listing every environment it lists (its rows lie under that id). In the
// order of `mine`.
std::vector<ProjectRecord> projects_not_held(const std::vector<ProjectRecord>& mine,
                                             const std::vector<ProjectRecord>& other);

}  // namespace tovik::config
