// The copy of a renamed project's snapshots to its new pair's place.

#include <optional>
#include <string>

#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {

using namespace detail;

void copy_pair_snapshots(const SnapshotConfig& from, const SnapshotConfig& to, const config::Settings& renamed) {
  const Blob blob(to);
  const std::string target = zone_location(to);
  bool taken = false;
  for (const auto zone : ALL_ZONES) taken = taken || has_snapshot(blob, zone_names(to, zone));
  if (taken) {
    // Snapshots of a pair whose registry copy still lists it belong to a live project.
    ListedPlace there{renamed.project, renamed.environment, {std::string(META_ZONE)}};
    if (!retired_place(blob, to, there, renamed.persist_dir)) {
      throw SnapshotError("blob storage already holds snapshots of project " + util::text::py_repr(renamed.project) +
                          " (env " + util::text::py_repr(renamed.environment) + ") under " + target);
    }
  }
  const std::string source = zone_location(from);
  for (const auto zone : ALL_ZONES) {
    const Place old_place{blob, zone_names(from, zone), source, renamed.persist_dir};
    const Place new_place{blob, zone_names(to, zone), target, renamed.persist_dir};
    if (has_snapshot(blob, old_place.names)) {
      // Neither place changes while its zone is copied: no other writer publishes or rolls back either.
      const auto old_lease = lease_zone(old_place, zone);
      const auto new_lease = lease_zone(new_place, zone);
      const Versions there = versions_of(new_place);
      const auto copied = [&](const std::string& old_name, const std::string& new_name,
                              const std::optional<azure::BlobProperties>& found, const std::string& lease) {
        if (blob.properties(old_name)) {
          blob.copy(old_name, new_name, azure::WriteCondition::as_found(found).under_lease(lease));
        }
      };
      // The manifest last: until it is there, the versions it will name are.
      copied(old_place.names.previous, new_place.names.previous, there.previous, "");
      copied(old_place.names.current, new_place.names.current, there.current, "");
      copied(old_place.names.manifest, new_place.names.manifest, blob.properties(new_place.names.manifest),
             new_lease->id());
    }
  }
  // What this home kept of the old place it keeps of the new one, which now names the same versions.
  move_place_records(from, to, renamed);
}

}  // namespace tovik::snapshot
