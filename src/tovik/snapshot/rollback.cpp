// The rollback of one zone to its previous version, here and in blob storage.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovik/azure/errors.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/snapshot/zone_restore.h"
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

// Where a rollback stopped here earlier had got to, as the zone's manifest shows now.
enum class StoppedAt {
  BeforeSwitch,  // the manifest still names the version it started from
  Switched,      // the version it rolled back to is current, or lies under one published over it since
  Overtaken,     // the zone was published since over the version it started from
};

StoppedAt where_stopped(const StoppedRollback& stopped, const Json& current, const Json& previous) {
  if (stopped.switched || sha_of(current) == stopped.to) return StoppedAt::Switched;
  // Before the switch the manifest is the one it started from. The version it
  // started from over another one was published over and rolled back to since.
  if (stopped.before_switch(sha_of(current), sha_of(previous))) return StoppedAt::BeforeSwitch;
  return sha_of(previous) == stopped.to ? StoppedAt::Switched : StoppedAt::Overtaken;
}

// A rollback's run from its zone's lease to its end: its zone let go, then its
// project, then its mark, last, so that a run stopped before its end is seen
// by its run again.
class Run {
 public:
  Run(const Place& place, const config::Settings& settings, std::string zone, std::unique_ptr<azure::HeldLease> lease,
      ProjectWrite write)
      : place_(place),
        settings_(settings),
        zone_(std::move(zone)),
        lease_(std::move(lease)),
        write_(std::move(write)),
        marks_(settings.persist_dir) {}

  RollbackMarks& marks() { return marks_; }
  const std::string& lease_id() const { return lease_->id(); }

  // The end of a run that switched the zone to `live`: this home's version from now on.
  void finish(const Json& live) {
    lease_.reset();
    record_base(place_, zone_, live);
    Holds(settings_.persist_dir).release(place_.location, zone_);
    end();
  }

  // The run again of one stopped here once it had switched the zone (`stopped`):
  // the version it rolled back to, or one published over it since, is live
  // and stays.
  RollbackOutcome finish_stopped(StoppedRollback stopped, const Json& current) {
    // Seen switched: a restore from here on keeps nothing of the run.
    stopped.switched = true;
    marks_.mark(place_.location, zone_, stopped);
    const bool brought = hold_live_version();
    end();
    std::string already = "the rollback of it stopped here earlier had made its previous version live";
    if (sha_of(current) != stopped.to) {
      already += ", and the zone was published since over that version; what was published stays live";
      if (brought) already += ", and this home holds it now";
    }
    logger().info("snapshot: zone %s was rolled back already: %s.", zone_, already);
    return {already + "; this run rolled nothing back"};
  }

  // The run again of one stopped here before it switched the zone, which was
  // published since over the version the rollback started from: rolling it
  // back now would undo what was published, so the published version stays.
  [[noreturn]] void refuse_overtaken() {
    const bool brought = hold_live_version();
    end();
    throw SnapshotError("zone '" + zone_ + "' was not rolled back: a rollback of it stopped here earlier, before its "
                        "snapshots named the version it rolled back to, and the zone was published since over the "
                        "version it started from; what was published stays live" +
                        (brought ? ", and this home holds it now" : "") +
                        " \u2014 run the rollback again to roll that version back");
  }

 private:
  void end() {
    lease_.reset();
    { const ProjectWrite ending = std::move(write_); }
    marks_.clear(place_.location, zone_);
  }

  // Lets the zone go, then brings the version its manifest names into the
  // local zone unless it holds it already. True when this home holds the
  // version the manifest names.
  bool hold_live_version() {
    lease_.reset();
    const Json live = entry_of(read_manifest(place_.blob, place_.names.manifest), "current");
    if (live.is_null()) return false;
    const std::string content = base_of(live).content;
    Holds holds(settings_.persist_dir);
    if (!content.empty() && content == local_content(settings_, zone_)) {
      record_base(place_, zone_, live);
      release_zone(holds, place_.location, zone_);
      return true;
    }
    const ZoneRestore brought = restore_zone(place_, settings_, zone_, holds);
    if (brought.outcome == ZoneRestore::Outcome::Failed) {
      throw SnapshotError("zone '" + zone_ + "': the version live could not be brought in here (" + brought.detail +
                          "); run the rollback again to finish the one stopped here earlier");
    }
    return brought.outcome == ZoneRestore::Outcome::Restored;
  }

  const Place& place_;
  const config::Settings& settings_;
  std::string zone_;
  std::unique_ptr<azure::HeldLease> lease_;
  ProjectWrite write_;
  RollbackMarks marks_;
};

}  // namespace

void check_rollback(std::string_view zone, const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) throw SnapshotError("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)");
  if (!is_known_zone(zone)) throw SnapshotError(unknown_zone_message(zone));
  if (cfg.mode == "whole") {
    throw SnapshotError("zone '" + std::string(zone) + "' has no previous version to roll back to in whole mode "
                        "(TOVIK_SNAPSHOT_MODE=whole): blob storage keeps the store as one archive, which the next "
                        "start restores over the local zone; nothing was changed");
  }
}

bool rollback(std::string_view zone_name, const SnapshotOptions& options) {
  rollback_in(zone_name, options, {});
  return true;
}

RollbackOutcome rollback_in(std::string_view zone_name, const SnapshotOptions& options, ProjectWrite write) {
  const std::string zone(zone_name);
  check_rollback(zone, options);
  const SnapshotConfig cfg = config_of(options);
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
  Run run(place, settings, zone, std::move(lease), std::move(write));
  RollbackMarks& marks = run.marks();
  const TaggedManifest manifest = read_tagged_manifest(blob, place.names.manifest);
  const Json current = entry_of(manifest.content, "current");
  const Json previous_entry = entry_of(manifest.content, "previous");
  if (const auto stopped = marks.get(place.location, zone)) {
    // A run stopped here earlier: this one finishes it rather than start another.
    switch (where_stopped(*stopped, current, previous_entry)) {
      case StoppedAt::Switched:
        return run.finish_stopped(*stopped, current);
      case StoppedAt::Overtaken:
        run.refuse_overtaken();
      case StoppedAt::BeforeSwitch:
        break;
    }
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
  const Arrival arrived = place.download_version(slot_name(place, from), previous_entry);
  if (!arrived.exists) throw SnapshotError(none);
  const auto& previous = arrived.payload;
  if (!previous || !matches(previous_entry, *previous)) throw SnapshotError(mismatch);
  if (is_vector_zone(zone) && !vector_payload_has_rows(*previous)) {
    throw SnapshotError("the previous version of zone '" + zone +
                        "' holds no rows: rolling back would only empty the zone; nothing was changed");
  }
  if (zone == META_ZONE) refuse_lost_registrations(zone, settings, *previous);
  const Slot replaced = locate(place, current, found);
  const Json promoted = previous_entry.is_null() ? entry_for(*previous) : previous_entry;

  // Marked before the local zone changes: from here the local zone may be
  // ahead of its snapshots, which a restart must not restore over it, and
  // the run again must know this run.
  StoppedRollback mark{sha_of(current), promoted["sha"].get<std::string>()};
  marks.mark(place.location, zone, mark);
  apply_zone_payload(settings, zone, *previous, blob.calls());
  try {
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
    write_manifest(place, swapped, manifest.etag, run.lease_id());
  } catch (const ManifestChanged&) {
    throw SnapshotError(
        "zone '" + zone + "' was rolled back only here: another replica published it while the rollback ran, so "
        "its snapshots still name that replica's version; the local zone holds the version rolled back to, which "
        "no snapshot names now (a restore here brings the published one back)");
  } catch (const std::exception& e) {
    throw SnapshotError(half_done_rollback(zone, e.what()));
  }
  mark.switched = true;
  marks.mark(place.location, zone, mark);
  run.finish(promoted);
  logger().info("snapshot: rolled back zone %s to previous", zone);
  return {};
}

}  // namespace tovik::snapshot
