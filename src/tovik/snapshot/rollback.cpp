// The rollback of one zone to its previous version, here and in blob storage.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovik/azure/errors.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {

using namespace detail;

namespace {

// The registry lists every project of the home and every environment: a
// version without a project registered since would free its id for a new
// project to take over its rows, and one without an environment would leave
// that environment's snapshots to no restore and no backup.
void refuse_lost_registrations(const std::string& zone, const config::Settings& settings, const Payload& version) {
  const LostRegistrations lost = registrations_lost_by(settings, version);
  std::vector<std::string> named;
  for (const auto& record : lost.projects) named.push_back("project '" + record.slug + "' (id " + record.id + ")");
  for (const auto& [project, environment] : lost.environments) {
    named.push_back("environment '" + environment + "' of project '" + project + "'");
  }
  if (named.empty()) return;
  throw SnapshotError("the previous version of zone '" + zone + "' lacks what this store's registry holds: " +
                      util::text::join(named, ", ") + "; nothing was changed");
}

// A rollback that changed the local zone and could not switch its snapshots:
// the operator must know the zone already changed and how to finish.
std::string half_done_rollback(const std::string& zone, const std::string& error) {
  return "the local zone '" + zone + "' already holds the version rolled back to, but switching its snapshots to it "
         "failed (" + error + "); run the rollback again to finish it";
}

// The end of a rollback whose snapshots are switched: the version live is this
// home's base from now on. Its mark goes last, once its lease is let go: a
// rollback stopped before that is finished by its run again, which would
// otherwise find no mark and undo it.
void finish(std::unique_ptr<azure::HeldLease> lease, RollbackMarks& marks, const Place& place,
            const config::Settings& settings, const std::string& zone, const Json& live) {
  lease.reset();
  record_base(place, zone, live);
  marks.clear(place.location, zone);
  Holds(settings.persist_dir).release(place.location, zone);
}

}  // namespace

bool rollback(std::string_view zone_name, const SnapshotOptions& options) {
  const std::string zone(zone_name);
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) throw SnapshotError("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)");
  if (!is_known_zone(zone)) throw SnapshotError(unknown_zone_message(zone));
  const config::Settings settings = settings_of(options);
  const Blob blob(cfg);
  const Place place{blob, zone_names(cfg, zone), zone_location(cfg), settings.persist_dir};
  const std::string none = "zone '" + zone + "' has no previous version to roll back to";
  // Nothing to roll back to: no manifest is made to lease the zone.
  if (!blob.properties(place.names.manifest) && !blob.properties(place.names.previous)) throw SnapshotError(none);
  // One writer at a time, from before the local zone changes to the switch of its snapshots.
  std::unique_ptr<azure::HeldLease> lease;
  try {
    lease = lease_zone(place, zone);
  } catch (const ZoneHeldElsewhere& e) {
    throw SnapshotError("zone '" + zone + "' was not rolled back: " + e.what() + "; nothing was changed");
  }
  RollbackMarks marks(settings.persist_dir);
  const TaggedManifest manifest = read_tagged_manifest(blob, place.names.manifest);
  const Json current = entry_of(manifest.content, "current");
  const Json previous_entry = entry_of(manifest.content, "previous");
  if (const auto stopped = marks.get(place.location, zone); stopped && sha_of(current) == stopped->to) {
    // The last rollback here switched the manifest and stopped before it could
    // say so: running it again finishes it rather than undoing it.
    finish(std::move(lease), marks, place, settings, zone, current);
    logger().info("snapshot: rolled back zone %s to previous (the interrupted rollback had switched its snapshots)",
                  zone);
    return true;
  }
  const std::string mismatch =
      "the previous version of zone '" + zone + "' does not match its manifest; nothing was changed";
  // A manifest that names no previous version has none, whatever blob lies there.
  if (previous_entry.is_null() && !current.is_null()) throw SnapshotError(none);
  // The previous version lies under the previous name, or under the current
  // one after an earlier rollback; without a manifest, whatever previous holds.
  const Versions found = versions_of(place);
  const Slot from = previous_entry.is_null() ? (found.previous ? Slot::Previous : Slot::None)
                                             : locate(place, previous_entry, found);
  if (from == Slot::None) throw SnapshotError(found.previous ? mismatch : none);
  const auto previous = place.download(slot_name(place, from));
  if (!previous) throw SnapshotError(none);
  if (!matches(previous_entry, *previous)) throw SnapshotError(mismatch);
  if (is_vector_zone(zone) && !vector_payload_has_rows(*previous)) {
    throw SnapshotError("the previous version of zone '" + zone +
                        "' holds no rows: rolling back would only empty the zone; nothing was changed");
  }
  if (zone == META_ZONE) refuse_lost_registrations(zone, settings, *previous);
  const Slot replaced = locate(place, current, found);
  const Json promoted = previous_entry.is_null() ? entry_for(*previous) : previous_entry;

  apply_zone_payload(settings, zone, *previous);
  try {
    // From here the local zone is ahead of its snapshots until the manifest names
    // what it holds; a restart must not restore the old version over it.
    marks.mark(place.location, zone, {sha_of(current), promoted["sha"].get<std::string>()});
    // Both versions stay where they are: nothing the manifest names is ever
    // overwritten. Only a current name that holds neither gets a copy, so
    // restores find the live version where they look first.
    if (from == Slot::Previous && replaced == Slot::None) {
      try {
        blob.copy(place.names.previous, place.names.current, azure::WriteCondition::as_found(found.current),
                  found.previous->etag);
      } catch (const azure::BlobConditionFailed&) {
        throw ManifestChanged("its versions in " + place.location + " changed after they were read");
      }
    }
    Json swapped = Json::object();
    swapped["current"] = promoted;
    swapped["previous"] = replaced == Slot::None ? Json(nullptr) : current;
    write_manifest(place, swapped, manifest.etag, lease->id());
  } catch (const ManifestChanged&) {
    throw SnapshotError(
        "zone '" + zone + "' was rolled back only here: another replica published it while the rollback ran, so "
        "its snapshots still name that replica's version; the local zone holds the version rolled back to, which "
        "no snapshot names now (a restore here brings the published one back)");
  } catch (const std::exception& e) {
    throw SnapshotError(half_done_rollback(zone, e.what()));
  }
  finish(std::move(lease), marks, place, settings, zone, promoted);
  logger().info("snapshot: rolled back zone %s to previous", zone);
  return true;
}

}  // namespace tovik::snapshot
