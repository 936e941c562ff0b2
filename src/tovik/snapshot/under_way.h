#pragma once
// A drop, reset or flush under way (internal to the snapshot layer): its
// record (under_way_command.h) is kept in the project's writers blob
// (project_lease.h), put under the lease before the command changes anything
// and emptied once it finished. A run stopped in between leaves it there, so
// every other writer of the project, in any replica, is refused and told to
// run that command again, and the run again, finding its own command there,
// finishes it: no write can land on a half-emptied or half-dropped project,
// nor be undone by the run again. Zone mode only: a whole-mode archive is
// published at once.

#include <optional>
#include <string_view>

#include "tovik/azure/blob_lease.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/under_way_command.h"

namespace tovik::snapshot::detail {

// The command under way for `slug`; none when no drop, reset or flush of it
// is. Throws WriteRefused when blob storage cannot say, or holds a record
// that cannot be read: bytes that are no record, a record of another
// project, or of a command this build does not record for it.
std::optional<UnderWay> command_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug);

// Records `run` as under way for its project (none: none is), under `lease`,
// the project's writers lease. Throws WriteRefused when it cannot.
void set_under_way(const Blob& blob, const SnapshotConfig& cfg, std::string_view slug,
                   const azure::HeldLease& lease, const std::optional<UnderWay>& run);

// Whether blob storage keeps commands under way for `cfg`'s projects.
bool keeps_under_way(const SnapshotConfig& cfg);

}  // namespace tovik::snapshot::detail
