#pragma once
// The registry's copies in blob storage (internal to the snapshot layer):
// one at the configured place, and, when every pair has a prefix of its own,
// one at the place of each pair. Each copy is published as the copy read
// there with what this home changed in its registry since it last restored
// or published it (registry_base.h, config/registry_merge.h), so no home's
// registrations erase another's, and under the zone's lease like every zone
// (zone_place.h).

#include <filesystem>
#include <optional>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/spool.h"

namespace tovik::snapshot::detail {

// The records of the registry copy kept at the place `at` addresses, read
// again while another writer publishes it; nullopt when there is no copy
// there, or it cannot be read.
std::optional<std::vector<config::ProjectRecord>> registry_copy_at(const Blob& blob, const SnapshotConfig& at,
                                                                  const std::filesystem::path& spool_home);

// The registry, merged into every copy of it: the pair's own and, when every
// pair has a prefix of its own, every other pair the local registry or the
// registry base lists, and every other copy in the container. Every copy is
// read first, and none is written unless each can take this home's changes:
// a registration one copy refuses goes to none. The pair's own copy is
// written first; then the container is listed again, so a copy another home
// made meanwhile takes this home's changes and lends its own pair to every
// copy. Once every copy holds this home's changes, the local registry
// becomes the base the next backup compares with. False when a copy refused
// (nothing written then) or kept a hold; a copy that fails to be written
// stops the others (the error passes through).
bool backup_registry(const Blob& blob, const SnapshotConfig& cfg, const config::Settings& settings,
                     const Payload& local_payload, Holds& holds, bool overwrite, BackupResult& result);

// The projects of every registry copy backup_registry would write, each copy
// read as a backup reads it. Throws PayloadError, naming the place, when a
// copy cannot be read: what it lists is then unknown.
std::vector<config::ProjectRecord> projects_in_registry_copies(const Blob& blob, const SnapshotConfig& cfg,
                                                               const config::Settings& settings);

}  // namespace tovik::snapshot::detail
