/*
 * Keeps a home's holds, rollback marks, owed publishes and base versions in step with the place
 * its snapshots belong to. A failed restore becomes a hold and a successful one releases it; these
 * helpers log a failure to record instead of throwing, so the caller carries on. A rename carries
 * the records over to the new location, and a drop clears them. Before a restore, an owed publish
 * is weighed against the manifest's current entry to decide whether the local zone stays.
 */
#include "tovik/snapshot/holds_owed.h"

#include <exception>
#include <optional>

#include "tovik/snapshot/base_versions.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/hash.h"

namespace tovik::snapshot::detail {

// Turns the blanket record for an unlisted container into holds by name for this one location. The
// holds are written first: if a step throws, the blanket record still covers the location, and a
// second run skips the zones already held.
void hold_unlisted_place(const Blob& blob, const SnapshotConfig& cfg, Holds& holds) {
  const std::string location = zone_location(cfg);
  if (!holds.unlisted(cfg.container, location)) return;
  for (const auto zone : ALL_ZONES) {
    // A zone already held keeps its digest, which the empty one below would overwrite.
    if (!holds.get(location, zone) && has_snapshot(blob, zone_names(cfg, zone))) {
      holds.hold(location, zone, "");
    }
  }
  holds.mark_visited(cfg.container, location);
}

// Only HoldsUnreadable becomes false; other exceptions pass through to the caller.
bool holds_readable(const Holds& holds, const char* who) {
  try {
    holds.check_readable();
    return true;
  } catch (const HoldsUnreadable& e) {
    logger().error(
        "%s: backup refused: %s; it records the snapshots this home did not restore, so nothing is published until "
        "it is repaired or moved aside \u2014 local state unaffected.",
        who, e.what());
    return false;
  }
}

// Gives the digest of what the zone holds locally, or an empty string when it cannot be read, so a
// hold can be recorded even then.
std::string local_content(const config::Settings& settings, std::string_view zone) {
  try {
    if (zone == kWholeZone) {
      util::hash::Sha256 ignored;
      // Only the returned digest matters here, so the archive bytes are produced and dropped. A
      // missing directory gives nullopt and ends up as the empty string.
      return write_dir_archive(settings.persist_dir, [&ignored](std::string_view bytes) { ignored.update(bytes); },
                               settings.persist_dir)
          .value_or("");
    }
    return build_zone_payload(settings, zone).content;
  } catch (const std::exception& e) {
    logger().warning("snapshot: cannot read the local zone %s (%s)", std::string(zone), e.what());
    return "";
  }
}

void hold_zone(Holds& holds, const Place& place, const config::Settings& settings, std::string_view zone) {
  try {
    holds.hold(place.location, zone, local_content(settings, zone));
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record that zone %s was not restored (%s)", std::string(zone), e.what());
  }
}

// Without `superseded`, the hold carries the digest of the present local content; with it, an
// empty digest takes that place.
void hold_failed_restore(Holds& holds, const Place& place, const config::Settings& settings, std::string_view zone,
                         bool superseded) {
  if (!superseded) return hold_zone(holds, place, settings, zone);
  try {
    holds.hold(place.location, zone, "");  // no local content matches it
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record that zone %s was not restored (%s)", std::string(zone), e.what());
  }
}

void release_zone(Holds& holds, const std::string& location, std::string_view zone) {
  try {
    holds.release(location, zone);
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record that zone %s was restored (%s)", std::string(zone), e.what());
  }
}

OwedPlace owed_place(const SnapshotConfig& cfg, const config::Settings& settings) {
  // The mode decides only which location is named; project and environment come from the settings,
  // not from the snapshot config.
  const bool whole = cfg.mode == "whole";
  return {whole ? whole_location(cfg) : zone_location(cfg), cfg.container, cfg.prefix, cfg.env, settings.project,
          settings.environment};
}

// Holds and marks are copied to the new location, and their entries at the old one are not
// released here. Both locations are looked up in the same persist directory, that of `renamed`.
void move_place_records(const SnapshotConfig& from, const SnapshotConfig& to, const config::Settings& renamed) {
  Holds holds(renamed.persist_dir);
  RollbackMarks marks(renamed.persist_dir);
  Owed owed(renamed.persist_dir);
  const std::string source = zone_location(from);
  const std::string target = zone_location(to);
  // When the location did not change, the records are already in place and must not be moved onto
  // themselves.
  if (source == target) return;
  for (const auto each : ALL_ZONES) {
    const std::string zone(each);
    if (const auto held = holds.get(source, zone)) holds.hold(target, zone, *held);
    if (const auto stopped = marks.get(source, zone)) marks.mark(target, zone, *stopped);
    // What the old name owed, the new one owes.
    if (auto owing = owed.find(source, zone)) {
      // Only the place is rewritten; the rest of the owed entry, its content digest included, goes
      // along unchanged.
      owing->place = owed_place(to, renamed);
      owed.owe(*owing);
    }
  }
  // Copied as they are, the new place names the versions the old one did.
  BaseVersions(renamed.persist_dir).move(source, target);
}

// Clears all four kinds of record for each zone, so a later project at the same location does not
// inherit them.
void forget_place_records(const SnapshotConfig& at, const config::Settings& settings) {
  Holds holds(settings.persist_dir);
  RollbackMarks marks(settings.persist_dir);
  Owed owed(settings.persist_dir);
  BaseVersions bases(settings.persist_dir);
  const std::string location = zone_location(at);
  for (const auto each : ALL_ZONES) {
    const std::string zone(each);
    holds.release(location, zone);
    if (marks.get(location, zone)) marks.clear(location, zone);
    owed.settle(location, zone);
    bases.forget(location, zone);
  }
}

std::string owed_superseded(std::string_view what, std::string_view location) {
  return std::string(what) + ": what a write here left unpublished (its publish failed or was stopped, so that write "
         "did not succeed) is superseded: another replica published it in " + std::string(location) + " since";
}

// Suppose the owed content is "abc". If the manifest's current entry has "abc", the publish did
// arrive: the debt is settled and the result is NotOwed. If it has "def" and is not the base of
// the local zone, the result is Superseded. If it is still the base, the result is Keep.
OwedAtRestore owed_at_restore(const Place& place, std::string_view zone) {
  Owed owed(place.spool_home);
  std::optional<OwedZone> owing;
  for (OwedZone& each : owed.list()) {
    // The meta zone matches whatever its location, other zones only at this place. If several
    // entries match, the last one listed wins.
    if (each.zone == zone && (zone == META_ZONE || each.place.location == place.location)) owing = std::move(each);
  }
  if (!owing) return OwedAtRestore::NotOwed;
  // The meta zone is not compared with a manifest; once owed, it is kept.
  if (zone != META_ZONE) {
    try {
      const Json named = entry_of(read_manifest(place.blob, place.names.manifest), "current");
      // An empty owed digest proves nothing about what was published, so it never counts as a
      // match.
      if (!owing->content.empty() && !named.is_null() && named.contains("content") &&
          named["content"] == owing->content) {
        owed.settle(place.location, zone, owing->content);
        return OwedAtRestore::NotOwed;
      }
      // Asked only after the content comparison, so that this home's own publish, if it did
      // arrive, is not taken for another replica's.
      if (!is_base(place, zone, named)) {
        owed.settle(place.location, zone);
        const std::string what = zone == kWholeZone ? "the store archive"
                                                    : "zone " + std::string(zone) + " of " + owing->place.project +
                                                          "/" + owing->place.environment;
        logger().warning("snapshot: %s \u2014 taking that version (running the write that did not succeed again "
                         "redoes it on that version).",
                         owed_superseded(what, place.location));
        return OwedAtRestore::Superseded;
      }
    } catch (const std::exception&) {
      // Whether the snapshots hold it is unknown: the local version stays.
    }
  }
  logger().warning(
      "snapshot: zone %s not restored from %s: a publish of it from this home failed or was stopped, so the local "
      "zone is newer than its snapshots \u2014 keeping it; the next backup of this home publishes it.",
      std::string(zone), place.location);
  return OwedAtRestore::Keep;
}

}  // namespace tovik::snapshot::detail
