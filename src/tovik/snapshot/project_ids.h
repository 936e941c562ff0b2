#pragma once
// Project ids reserved in blob storage, so that homes sharing one set of
// snapshots never give one id to two projects: a new project's id is claimed
// with an atomic create of a small blob naming the project (id, slug,
// identity) before the registry names it or any of its tables is made. The
// reservations lie where the registry copies share their ids (the container
// when every pair has a prefix of its own, under the fixed prefix otherwise),
// under "_project-ids/", a name no pair's place can have (slugs start with a
// letter). Zone mode only: a whole-mode archive holds one home's registry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot {

// The name of the reservation blob of `id`.
std::string project_id_blob(const SnapshotConfig& cfg, std::string_view id);

// Reserves `record.id` for `record`'s project (config::IdClaim): its identity
// when the id is reserved for it now, or was by this project; the identity of
// the reservation when another home reserved it for the same slug (the same
// project, registered there too); nullopt when another project holds the id.
// Throws SnapshotError, naming the id and the project, when blob storage
// cannot say.
std::optional<std::string> reserve_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// Makes the reservation of `record.id`, when it is `record`'s project's, name
// it `new_slug`, so that a project registered later under the old slug is not
// taken for it. Nothing when there is none. Throws SnapshotError on failure.
void rename_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record, std::string_view new_slug);

// Deletes the reservation of `record.id` when it is `record`'s project's;
// another project's, or none, is left as it is. Throws SnapshotError on failure.
void release_project_id(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// The slugs `record`'s project had before, as its id's reservation records them (each rename adds
// the name it leaves); none when ids are not reserved, there is no reservation, another project
// holds the id, or the project was renamed only by builds that did not record it. Throws
// SnapshotError when blob storage cannot say.
std::vector<std::string> former_slugs(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// Whether a reservation names a project `slug`: one registered under it, or one a rename under
// way gives it. Throws SnapshotError when blob storage cannot say.
bool slug_reserved(const SnapshotConfig& cfg, std::string_view slug);

// release_project_id() once no registry copy in blob storage lists `record`'s project (by its
// identity): a copy may still list it in an environment another home registered (that home's
// publish stopped before it reached the copy this home read), and its id is not free while one
// does. Whether it was released. `settings`: the home's, whose registries name the copies too.
// Throws SnapshotError when blob storage cannot say, or on failure.
bool release_unlisted_project_id(const SnapshotConfig& cfg, const config::Settings& settings,
                                 const config::ProjectRecord& record);

// Whether the reservation of `record.id` names `record`'s project, by its
// identity (or, for a project without one, its slug). False when there is
// none, or another project holds the id. Throws SnapshotError on failure.
bool project_id_reserved_for(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// The slug the reservation of `record.id` gives `record`'s project (another
// than `record.slug` once a rename of it moved the id); nullopt when there is
// no reservation, or another project holds the id. Throws SnapshotError on failure.
std::optional<std::string> reserved_slug(const SnapshotConfig& cfg, const config::ProjectRecord& record);

// Releases each reservation naming the project `slug` that neither this
// home's registry nor the one it last restored or published lists, and that no
// registry copy in blob storage lists (by slug, id or identity): what a drop
// of it stopped after its publish left reserved. Returns the ids released,
// none when there was no such reservation. Throws SnapshotError when blob
// storage cannot say (a copy that cannot be read included).
std::vector<std::string> release_unlisted_reservations(const SnapshotConfig& cfg, const config::Settings& settings,
                                                       std::string_view slug);

// The claim a build that registers projects gives the registry
// (config::ProjectRegistry::save): reserve_project_id with `cfg`; empty, so
// that nothing is claimed, when snapshots are off or in whole mode.
config::IdClaim project_id_claim(const SnapshotConfig& cfg = SnapshotConfig::from_env());

// Whether reservations are kept for `cfg` (snapshots on, zone mode).
bool reserves_project_ids(const SnapshotConfig& cfg);

}  // namespace tovik::snapshot
