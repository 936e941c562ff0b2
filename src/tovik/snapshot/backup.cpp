// Backups: each zone of a pair (the registry first), whole mode's archive, and
// what this home owes blob storage from earlier backups.

#include <algorithm>
#include <exception>
#include <filesystem>

#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/registry_copies.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/snapshot/zones.h"

namespace tovik::snapshot {

namespace stdfs = std::filesystem;
using namespace detail;

namespace {

// Whether `zone` is one a run wrote: one of its axes (in whole mode, the
// archive that holds them), or one whose content differs from what it held
// before the run.
bool written_by_run(const SnapshotOptions& options, std::string_view zone, const std::string& content) {
  const auto& written = options.written_zones;
  if (zone == kWholeZone ? !written.empty() : std::find(written.begin(), written.end(), zone) != written.end()) {
    return true;
  }
  const auto before = options.contents_before_run.find(std::string(zone));
  return before != options.contents_before_run.end() && before->second != content;
}

bool backup_whole(const SnapshotConfig& cfg, const SnapshotOptions& options, BackupResult& result) {
  try {
    const config::Settings settings = settings_of(options);
    const stdfs::path persist = settings.persist_dir;
    if (!stdfs::exists(persist)) return false;
    const Blob blob(cfg);
    Holds holds(persist);
    if (!holds_readable(holds, "snapshot(whole)")) return false;
    PayloadWriter writer(persist, "whole");
    const auto content =
        write_dir_archive(persist, [&writer](std::string_view bytes) { writer.write(bytes); }, persist);
    const Payload payload = writer.finish(content.value_or(""));
    const Place place{blob, whole_names(cfg), whole_location(cfg), persist};
    Owed owed(persist);
    const auto earlier = owed.find(place.location, kWholeZone);
    // Only this run goes over another version on purpose: what an earlier one left owed never does.
    const bool on_purpose = options.overwrite_held || written_by_run(options, kWholeZone, payload.content);
    const bool overwrite = (earlier && earlier->how.overwrite) || on_purpose;
    owed.owe({owed_place(cfg, settings), std::string(kWholeZone), payload.content, {.overwrite = overwrite}});
    const Published published = publish_if_changed(place, kWholeZone, payload, holds, overwrite, on_purpose);
    owed.settle(place.location, kWholeZone, payload.content);
    note_hold(result, kWholeZone, published);
    switch (published) {
      case Published::Yes:
        logger().info("snapshot(whole): backed up /data (%d bytes) \u2192 %s", payload.bytes, place.names.current);
        return true;
      case Published::Overwritten:
        logger().warning(
            "snapshot(whole): backed up /data (%d bytes) \u2192 %s over the snapshot there, which was not restored "
            "here, on purpose \u2014 its version is now the previous one.",
            payload.bytes, place.names.current);
        return true;
      case Published::Unchanged:
        logger().info("snapshot(whole): /data unchanged since its snapshot at %s \u2014 kept as it is.",
                      place.names.current);
        return true;
      case Published::Held:
        logger().warning(
            "snapshot(whole): /data not backed up: its restore failed and nothing was written since \u2014 the "
            "snapshot at %s is kept.",
            place.names.current);
        return true;
      case Published::HeldWritten:
        logger().error(
            "snapshot(whole): /data not backed up: its snapshot at %s was not restored here, and what was written "
            "since would replace it \u2014 it is kept until /data is restored here (a new start) or overwritten on "
            "purpose by a run that writes to it (tovik-ingest --overwrite-held-snapshots).",
            place.names.current);
        return false;
    }
    return false;
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): backup failed (%s) \u2014 local state unaffected.", e.what());
    return false;
  }
}

bool listed_in(const std::vector<std::string>& zones, std::string_view zone) {
  return std::find(zones.begin(), zones.end(), zone) != zones.end();
}

// What the backup of one zone did.
struct ZoneBackup {
  bool ok = true;         // false when a hold kept what was written from every snapshot
  bool went_out = false;  // blob storage holds the zone as it is here
  bool nothing = false;   // nothing of it to copy
};

// One zone of the place `cfg` addresses for the pair of `settings`, published
// as `options` asks and as its record of what is owed adds: that record is
// written before the publish is tried, and settled once the snapshots hold
// this version or a hold keeps them. Throws what failed.
ZoneBackup backup_zone(const Blob& blob, const SnapshotConfig& cfg, const config::Settings& settings, const std::string& zone,
                 const SnapshotOptions& options, Holds& holds, BackupResult& result) {
  Owed owed(settings.persist_dir);
  const OwedPlace at = owed_place(cfg, settings);
  const OwedHow earlier = owed.find(at.location, zone).value_or(OwedZone{}).how;
  const bool emptied = earlier.emptied || listed_in(options.emptied, zone);
  Payload payload = build_zone_payload(settings, zone);
  if (payload.empty() && zone == GRAPH_ZONE && emptied) payload = emptied_graph_payload(settings);
  if (payload.empty() && (zone == META_ZONE || zone == GRAPH_ZONE)) {
    owed.settle(at.location, zone);  // nothing of it is left here to publish
    return {.nothing = true};
  }
  // Only this run goes over another version on purpose: what an earlier one left owed (a write that
  // did not finish) is published over the version this home last restored or published, or not at all.
  const bool on_purpose = options.overwrite_held || listed_in(options.emptied, zone) ||
                          written_by_run(options, zone, payload.content);
  const bool overwrite = earlier.overwrite || emptied || on_purpose;
  owed.owe({at, zone, payload.content, {emptied, overwrite}});
  if (zone == META_ZONE) {
    const bool went_out = backup_registry(blob, cfg, settings, payload, holds, overwrite, result);
    owed.settle(at.location, zone, payload.content);
    return {went_out, went_out};
  }
  hold_unlisted_place(blob, cfg, holds);
  const Place place{blob, zone_names(cfg, zone), at.location, settings.persist_dir};
  const Published published = publish_if_changed(place, zone, payload, holds, overwrite, on_purpose);
  note_hold(result, zone, published);
  owed.settle(at.location, zone, payload.content);
  return {log_backup(published, zone, payload.bytes, place.location),
          published != Published::Held && published != Published::HeldWritten};
}

// Records a zone whose backup did not run as owed, so the next backup of this
// home publishes it and a restore here keeps it; a failure to record it is
// logged, as the backup that skipped it has failed already.
void owe_skipped(const SnapshotOptions& options, const std::string& zone) {
  SnapshotOptions one = options;
  one.zones = {zone};
  try {
    owe(one);
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record zone %s as owed to blob storage (%s)", zone, e.what());
  }
}

// Publishes, zone by zone, what this home owes blob storage, besides the zones
// `done` of the place `cfg` addresses (just backed up), each as the backup
// that came to owe it would have, and says so. What stays owed after a failure
// is named in `result.still_owed`. False when any of them failed or a hold
// kept what was written.
bool publish_owed_zones(const Blob& blob, const SnapshotConfig& cfg, const config::Settings& settings, Holds& holds,
                        const std::vector<std::string>& done, BackupResult& result) {
  bool ok = true;
  const std::string here = zone_location(cfg);
  for (const OwedZone& owing : Owed(settings.persist_dir).list()) {
    const OwedPlace& at = owing.place;
    if (at.location == here && listed_in(done, owing.zone)) continue;
    const std::string what = "zone " + owing.zone + " of " + at.project + "/" + at.environment;
    if (owing.zone == kWholeZone || at.container != cfg.container) {
      logger().warning("snapshot: %s is owed to %s, which this backup does not reach \u2014 still owed.", what,
                       at.location);
      continue;
    }
    SnapshotConfig place = cfg;
    place.prefix = at.prefix;
    place.env = at.env;
    config::Settings pair = settings;
    pair.project = at.project;
    pair.environment = at.environment;
    try {
      if (owing.zone != META_ZONE && !registers_pair(pair)) {
        logger().info("snapshot: %s was owed to %s, but the registry here no longer lists that pair \u2014 nothing "
                      "of it is left to publish.",
                      what, at.location);
        Owed(settings.persist_dir).settle(at.location, owing.zone);
        continue;
      }
      logger().info("snapshot: publishing %s, which this home owes %s since a publish of it failed or was stopped.",
                    what, at.location);
      ok = backup_zone(blob, place, pair, owing.zone, {}, holds, result).ok && ok;
    } catch (const PublishedElsewhere& e) {
      // No failure of the write that left it: that one did not succeed, and another replica wrote since.
      logger().warning("snapshot: %s: %s.", what, e.what());
    } catch (const std::exception& e) {
      ok = false;
      result.still_owed.push_back(what);
      logger().error("snapshot: backup of %s failed: %s \u2014 still owed.", what, e.what());
    }
  }
  return ok;
}

}  // namespace

BackupResult backup_zones(const SnapshotOptions& options) {
  BackupResult result;
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return result;
  if (cfg.mode == "whole") {
    result.ok = backup_whole(cfg, options, result);
    return result;
  }
  try {
    const config::Settings settings = settings_of(options);
    const Blob blob(cfg);
    Holds holds(settings.persist_dir);
    if (!holds_readable(holds, "snapshot")) return result;
    bool ok = true;
    // The registry first: the other zones of a pair go out only with it, so a
    // project no copy of the registry takes publishes nothing.
    std::vector<std::string> zones = zones_of(options);
    std::stable_partition(zones.begin(), zones.end(), [](const std::string& zone) { return zone == META_ZONE; });
    bool registry_refused = false;
    for (const std::string& zone : zones) {
      if (registry_refused) {
        logger().error("snapshot: zone %s not backed up: the registry was not published, and nothing of its pair "
                       "goes out without it.",
                       zone);
        result.not_published.push_back(zone);
        owe_skipped(options, zone);
        continue;
      }
      try {
        const ZoneBackup backed_up = backup_zone(blob, cfg, settings, zone, options, holds, result);
        ok = backed_up.ok && ok;
        if (zone == META_ZONE) registry_refused = !backed_up.went_out && !backed_up.nothing;
        if (!backed_up.nothing) (backed_up.went_out ? result.published : result.not_published).push_back(zone);
      } catch (const std::exception& e) {
        ok = false;
        registry_refused = registry_refused || zone == META_ZONE;
        result.not_published.push_back(zone);
        logger().error("snapshot: backup of zone %s failed: %s", zone, e.what());
      }
    }
    result.ok = ok;
    // What earlier backups of this home left owed goes out too; it is theirs to fail, not this one's.
    publish_owed_zones(blob, cfg, settings, holds, zones_of(options), result);
  } catch (const std::exception& e) {
    logger().error("snapshot: backup failed (%s) \u2014 local state unaffected.", e.what());
  }
  return result;
}

bool backup(const SnapshotOptions& options) { return backup_zones(options).ok; }

void owe(const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return;
  const config::Settings settings = settings_of(options);
  Owed owed(settings.persist_dir);
  const OwedPlace at = owed_place(cfg, settings);
  if (cfg.mode == "whole") {
    owed.owe({at, std::string(kWholeZone), "", {.overwrite = options.overwrite_held}});
    return;
  }
  for (const std::string& zone : zones_of(options)) {
    const bool emptied = listed_in(options.emptied, zone);
    owed.owe({at, zone, "", {emptied, emptied || options.overwrite_held}});
  }
}

BackupResult publish_owed(const SnapshotOptions& options) {
  BackupResult result;
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return result;
  try {
    const config::Settings settings = settings_of(options);
    if (Owed(settings.persist_dir).list().empty()) {
      result.ok = true;
      return result;
    }
    if (cfg.mode == "whole") {
      result.ok = backup_whole(cfg, options, result);
      return result;
    }
    const Blob blob(cfg);
    Holds holds(settings.persist_dir);
    if (!holds_readable(holds, "snapshot")) return result;
    result.ok = publish_owed_zones(blob, cfg, settings, holds, {}, result);
  } catch (const std::exception& e) {
    logger().error("snapshot: what this home owes blob storage was not published (%s) \u2014 it stays owed.", e.what());
  }
  return result;
}

std::map<std::string, std::string> held_zone_contents(const SnapshotOptions& options) {
  std::map<std::string, std::string> contents;
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return contents;
  const config::Settings settings = settings_of(options);
  const Holds holds(settings.persist_dir);
  try {
    if (cfg.mode == "whole") {
      if (holds.get(whole_location(cfg), kWholeZone)) contents[std::string(kWholeZone)] = local_content(settings, kWholeZone);
      return contents;
    }
    // A place the restore could not look at is held zone by zone at its first backup.
    const std::string location = zone_location(cfg);
    const bool unlisted = holds.unlisted(cfg.container, location);
    for (const std::string& zone : zones_of(options)) {
      if (unlisted || holds.get(location, zone)) contents[zone] = local_content(settings, zone);
    }
  } catch (const HoldsUnreadable&) {
    // Every backup is refused then, and says why.
  }
  return contents;
}

}  // namespace tovik::snapshot
