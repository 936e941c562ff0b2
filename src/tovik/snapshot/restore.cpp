// Restores: a zone, a pair, whole mode's archive, and every pair of a home at its start.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "tovik/azure/errors.h"
#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/project_changes.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/limits.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/snapshot/zone_restore.h"
#include "tovik/snapshot/zones.h"

namespace tovik::snapshot {

namespace stdfs = std::filesystem;
using namespace detail;

namespace {

// reset_after_bring_in for a restore, which never throws: a zone restored stays restored.
void reset_after_superseded(const config::Settings& settings, const std::string& zone) {
  try {
    reset_after_bring_in(settings, zone);
  } catch (const std::exception& e) {
    logger().error("snapshot: zone %s was restored, but the records of what this home last ingested into it could "
                   "not be reset (%s): the next ingest of it may take files as read that the version restored lacks",
                   zone, e.what());
  }
}

// Thrown when a version read while it downloads turns out not to be the one expected.
struct NotTheExpectedVersion {};

// Applies the current version of a vector zone while it downloads; its rows
// take the collection's place only once the whole download matched `expected`.
// False, with nothing changed, when it did not.
bool apply_while_downloading(const Place& place, const config::Settings& settings, const std::string& zone,
                             const Json& expected, const std::string& name) {
  // Read no further than the version's size: a blob that runs on is another version, cut off there.
  const std::uint64_t version_bytes = expected["bytes"].get<std::uint64_t>();
  BlobStream stream(place.blob, name, version_bytes);
  const auto is_expected = [&] {
    try {
      return matches(expected, stream.finish());
    } catch (const azure::AzureAnswerTooLarge&) {
      return false;
    }
  };
  GzipLineReader lines = GzipLineReader::from_source(
      [&stream](char* buffer, std::size_t size) { return stream.read(buffer, size); },
      max_unpacked_bytes(version_bytes), MAX_LINE_BYTES);
  try {
    load_vector_lines(settings, zone, lines, [&] {
      if (!is_expected()) throw NotTheExpectedVersion{};
    });
    return true;
  } catch (const NotTheExpectedVersion&) {
    return false;
  } catch (...) {
    // A version that cannot be read may only be one that is not the expected version.
    const std::exception_ptr error = std::current_exception();
    if (!is_expected()) return false;
    std::rethrow_exception(error);
  }
}

// Whether a rollback in this home made another version of the zone live and
// stopped before the manifest named it: the local zone then holds what the
// operator asked for, and restoring the version before would undo it. Once the
// manifest was switched by anyone since, the published version is restored,
// and the mark stays for the rollback's run again, which finishes the run
// rather than roll the zone back once more.
bool keeps_stopped_rollback(const Place& place, std::string_view zone, const Json& manifest) {
  const auto stopped = RollbackMarks(place.spool_home).get(place.location, zone);
  const std::string current = sha_of(entry_of(manifest, "current"));
  if (!stopped || !stopped->before_switch(current, sha_of(entry_of(manifest, "previous")))) return false;
  logger().warning(
      "snapshot: zone %s not restored: a rollback here made its previous version live and stopped before its "
      "snapshots were switched \u2014 keeping the local zone; run the rollback again to finish it.",
      std::string(zone));
  return true;
}

constexpr const char* kOwedKept = "its publish from here is owed";

// The version a zone's manifest names, read while no writer can replace it
// (so a version that does not match its manifest entry is damaged): a vector
// zone applied while it downloads, anything else downloaded whole.
struct ReadVersion {
  Found found;
  bool applied = false;  // a vector zone, applied while it downloaded
  std::uint64_t bytes = 0;
  bool kept_for_rollback = false;
  bool mismatch = false;  // neither name holds the version its manifest names
  Json expected = nullptr;  // the manifest's entry of the version read
};

ReadVersion read_version(const Place& place, const config::Settings& settings, const std::string& zone) {
  const auto held = hold_for_reading(place, zone);
  ReadVersion read;
  const Json manifest = read_manifest(place.blob, place.names.manifest);
  const Json expected = entry_of(manifest, "current");
  read.expected = expected;
  if (keeps_stopped_rollback(place, zone, manifest)) {
    read.kept_for_rollback = true;
    return read;
  }
  if (is_vector_zone(zone) && !expected.is_null() && expected.contains("bytes") &&
      expected["bytes"].is_number_unsigned()) {
    // The common case, read while it downloads; anything else goes the long way below.
    const Slot slot = locate(place, expected);
    if (slot != Slot::None && apply_while_downloading(place, settings, zone, expected, slot_name(place, slot))) {
      read.applied = true;
      read.bytes = expected["bytes"].get<std::uint64_t>();
      return read;
    }
  }
  try {
    read.found = fetch_current(place, "integrity mismatch");
  } catch (const VersionMissing&) {
    throw;
  } catch (const PayloadError&) {
    read.mismatch = true;
  }
  return read;
}

}  // namespace

ZoneRestore detail::restore_zone(const Place& place, const config::Settings& settings, const std::string& zone,
                                 Holds& holds) {
  ZoneRestore result{.zone = zone};
  const auto failed = [&](const std::exception& e, bool unreadable) {
    logger().error("snapshot: restore of zone %s failed: %s", zone, e.what());
    result.outcome = ZoneRestore::Outcome::Failed;
    result.detail = e.what();
    result.unreadable = unreadable;
    if (is_known_zone(zone)) hold_failed_restore(holds, place, settings, zone, result.superseded);
  };
  try {
    if (!is_known_zone(zone)) throw std::invalid_argument(unknown_zone_message(zone));
    const OwedAtRestore owed = owed_at_restore(place, zone);
    const auto kept_as_owed = [&result] {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = kOwedKept;
      return result;
    };
    result.superseded = owed == OwedAtRestore::Superseded;
    ReadVersion read;
    if (owed != OwedAtRestore::Keep) {
      read = read_version(place, settings, zone);
    } else if (zone != META_ZONE) {
      return kept_as_owed();
    } else {
      // The registry is restored all the same when its copy holds everything owed of it (a write
      // stopped once its copies went out), so that what was done elsewhere since is taken; when
      // that cannot be told, it is kept, as any owed zone.
      try {
        read = read_version(place, settings, zone);
      } catch (const std::exception&) {
        return kept_as_owed();
      }
      if (read.mismatch || !read.found.payload || !registry_holds_what_is_owed(settings, *read.found.payload)) {
        return kept_as_owed();
      }
    }
    if (read.mismatch) {
      logger().error("snapshot: integrity mismatch for zone %s \u2014 skipping.", zone);
      result.outcome = ZoneRestore::Outcome::Failed;
      result.detail = "integrity mismatch";
      result.unreadable = true;
      hold_failed_restore(holds, place, settings, zone, result.superseded);
      return result;
    }
    if (read.kept_for_rollback) {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = "a rollback had not finished";
      return result;
    }
    if (read.applied) {
      record_base(place, zone, read.expected);
      release_zone(holds, place.location, zone);
      if (result.superseded) reset_after_superseded(settings, zone);
      result.outcome = ZoneRestore::Outcome::Restored;
      logger().info("snapshot: restored zone %s (%d bytes)", zone, read.bytes);
      return result;
    }
    const Found& found = read.found;
    if (!found.payload) {
      record_base(place, zone, nullptr);
      return result;
    }
    if (found.from_previous) {
      logger().info(
          "snapshot: zone %s: the version its manifest names lies under its previous name (after a rollback, or an "
          "interrupted backup); restoring it from there.",
          zone);
    }
    apply_zone_payload(settings, zone, *found.payload, place.blob.calls());
    record_base(place, zone, found.entry);
    release_zone(holds, place.location, zone);
    if (result.superseded) reset_after_superseded(settings, zone);
    result.outcome = ZoneRestore::Outcome::Restored;
    logger().info("snapshot: restored zone %s (%d bytes)", zone, found.payload->bytes);
  } catch (const PayloadError& e) {
    failed(e, /*unreadable=*/true);
  } catch (const std::exception& e) {
    failed(e, /*unreadable=*/false);
  }
  return result;
}

void detail::reset_after_bring_in(const config::Settings& settings, const std::string& zone) {
  const auto record = config::open_registry(settings.persist_dir).get(settings.project);
  if (!record) return;
  if (zone == GRAPH_ZONE) {
    ingestion::redo_graph_steps(settings, ingestion::axis_collections(settings, record->id, settings.environment),
                                "the graph was replaced by the version another replica published");
    return;
  }
  const config::Axis* axis = config::find_axis(zone);
  if (axis == nullptr) return;
  ingestion::reread_manifests(settings, {config::axis_collection(settings, *axis, record->id, settings.environment)});
}

namespace {

PlaceRestore restore_pair(const SnapshotConfig& cfg, const config::Settings& settings, const Blob& blob,
                          const std::vector<std::string>& zones) {
  Holds holds(settings.persist_dir);
  PlaceRestore place_restore{settings.project, settings.environment, zone_location(cfg)};
  for (const std::string& zone : zones) {
    const Place place{blob, zone_names(cfg, zone), zone_location(cfg), settings.persist_dir};
    place_restore.zones.push_back(restore_zone(place, settings, zone, holds));
  }
  return place_restore;
}

ZoneRestore restore_whole(const SnapshotConfig& cfg, const SnapshotOptions& options) {
  ZoneRestore result{.zone = std::string(kWholeZone)};
  std::optional<config::Settings> settings;
  std::optional<Place> place;
  std::optional<Blob> blob;
  try {
    settings = settings_of(options);
    blob.emplace(cfg);
    place.emplace(Place{*blob, whole_names(cfg), whole_location(cfg), settings->persist_dir});
    if (owed_at_restore(*place, kWholeZone) == OwedAtRestore::Keep) {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = kOwedKept;
      return result;
    }
    stdfs::create_directories(settings->persist_dir);
    Found found;
    try {
      const auto held = hold_for_reading(*place, kWholeZone);
      found = fetch_current(*place, "integrity mismatch");
    } catch (const VersionMissing&) {
      throw;
    } catch (const PayloadError&) {
      logger().error("snapshot(whole): integrity mismatch \u2014 refusing restore.");
      result.outcome = ZoneRestore::Outcome::Failed;
      result.detail = "integrity mismatch";
      Holds holds(settings->persist_dir);
      hold_zone(holds, *place, *settings, kWholeZone);
      return result;
    }
    if (!found.payload) {
      record_base(*place, kWholeZone, nullptr);
      logger().info("snapshot(whole): no snapshot at %s \u2014 starting empty.", place->names.current);
      return result;
    }
    load_dir_from(settings->persist_dir, found.payload->file->path());
    record_base(*place, kWholeZone, found.entry);
    Holds holds(settings->persist_dir);
    release_zone(holds, place->location, kWholeZone);
    result.outcome = ZoneRestore::Outcome::Restored;
    logger().info("snapshot(whole): restored /data (%d bytes)", found.payload->bytes);
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): restore failed (%s) \u2014 starting with local state.", e.what());
    result.outcome = ZoneRestore::Outcome::Failed;
    result.detail = e.what();
    if (place) {
      Holds holds(settings->persist_dir);
      hold_zone(holds, *place, *settings, kWholeZone);
    }
  }
  return result;
}

// The registry from the newest copy that other places keep, when the
// configured pair's own could not be restored. Each attempt is kept by prefix.
void restore_registry_copy(HomeRestore& home, const SnapshotConfig& cfg, const config::Settings& settings,
                           const Blob& blob, const std::map<std::string, ListedPlace>& listed, Holds& holds,
                           std::map<std::string, ZoneRestore>& attempts) {
  std::vector<const std::pair<const std::string, ListedPlace>*> copies;
  for (const auto& entry : listed) {
    if (entry.first != cfg.prefix && entry.second.zones.contains(std::string(META_ZONE))) copies.push_back(&entry);
  }
  std::stable_sort(copies.begin(), copies.end(), [](const auto* a, const auto* b) {
    return a->second.registry_written > b->second.registry_written;
  });
  for (const auto* copy : copies) {
    const auto at = config_for_pair(cfg, copy->second.project, copy->second.environment);
    const Place place{blob, zone_names(*at, META_ZONE), zone_location(*at), settings.persist_dir};
    const ZoneRestore result = restore_zone(place, settings, std::string(META_ZONE), holds);
    attempts[copy->first] = result;
    if (result.outcome == ZoneRestore::Outcome::Restored) {
      home.registry_from = place.location;
      logger().warning("snapshot: the registry was restored from %s, as %s held no copy that could be restored.",
                       place.location, zone_location(cfg));
      return;
    }
  }
}

// registers_pair, where a registry that cannot be read says nothing, and
// counts as listing the pair.
bool lists_pair(const config::Settings& settings) {
  try {
    return registers_pair(settings);
  } catch (const std::exception&) {
    return true;
  }
}

// Zone mode with a prefix per pair: the registry (from the configured pair's
// place, else from the newest other copy), then every zone of each pair it
// lists, then a hold on every other place with snapshots, so that nothing is
// published over a place this home did not restore.
void restore_every_pair(HomeRestore& home, const SnapshotConfig& cfg, const config::Settings& settings,
                        const Blob& blob) {
  Holds holds(settings.persist_dir);
  std::optional<std::map<std::string, ListedPlace>> listed;
  const auto list = [&]() -> const std::optional<std::map<std::string, ListedPlace>>& {
    if (listed || !home.unlisted.empty()) return listed;
    try {
      listed = list_pair_places(blob, cfg);
    } catch (const std::exception& e) {
      home.unlisted = e.what();
      logger().error("snapshot: cannot list the snapshots in %s (%s) \u2014 every snapshot there that this start "
                     "does not restore is kept.",
                     cfg.container, e.what());
    }
    return listed;
  };

  PlaceRestore own = restore_pair(cfg, settings, blob, {std::string(META_ZONE)});
  std::map<std::string, ZoneRestore> registry_attempts;
  // A registry kept for a rollback that has not finished is this home's own,
  // newer than any copy: it is never replaced by one.
  const auto own_registry = own.zones.front().outcome;
  if (own_registry != ZoneRestore::Outcome::Restored && own_registry != ZoneRestore::Outcome::Kept && list()) {
    restore_registry_copy(home, cfg, settings, blob, *listed, holds, registry_attempts);
    if (!home.registry_from.empty() && own.zones.front().outcome == ZoneRestore::Outcome::Failed) {
      // Still held, now against the registry this home restored.
      const Place place{blob, zone_names(cfg, META_ZONE), zone_location(cfg), settings.persist_dir};
      hold_zone(holds, place, settings, META_ZONE);
    }
  }
  if (own_registry == ZoneRestore::Outcome::Restored && !lists_pair(settings)) {
    // Its own copy of the registry no longer lists the pair (dropped, or its
    // project renamed): its other zones are nobody's, and a project made
    // again under its name publishes over them.
    home.retired.push_back({settings.project, settings.environment, zone_location(cfg)});
  } else {
    const std::vector<std::string> rest(ALL_ZONES.begin() + 1, ALL_ZONES.end());
    for (auto& zone : restore_pair(cfg, settings, blob, rest).zones) own.zones.push_back(std::move(zone));
  }
  home.places.push_back(std::move(own));

  std::vector<std::string> zones(VECTOR_ZONES.begin(), VECTOR_ZONES.end());
  zones.emplace_back(GRAPH_ZONE);
  for (const auto& pair : other_pairs(settings)) {
    const auto pair_cfg = config_for_pair(cfg, pair.project, pair.environment);
    PlaceRestore place = restore_pair(*pair_cfg, pair, blob, zones);
    if (const auto tried = registry_attempts.find(pair_cfg->prefix); tried != registry_attempts.end()) {
      place.zones.insert(place.zones.begin(), tried->second);
    }
    home.places.push_back(std::move(place));
  }

  std::vector<std::string> visited;
  for (const auto& place : home.places) visited.push_back(place.location);
  try {
    if (!list()) {
      holds.hold_unlisted(cfg.container, visited);
      return;
    }
    holds.release_unlisted(cfg.container);
    for (const auto& [prefix, found] : *listed) {
      const auto at = config_for_pair(cfg, found.project, found.environment);
      const std::string location = zone_location(*at);
      if (std::find(visited.begin(), visited.end(), location) != visited.end()) continue;
      const auto tried = registry_attempts.find(prefix);
      // A place whose copy no longer lists its own pair is nobody's, also when the registry came from that copy.
      const bool read_there = tried == registry_attempts.end() || tried->second.outcome == ZoneRestore::Outcome::Restored;
      if (read_there && retired_place(blob, *at, found, settings.persist_dir)) {
        home.retired.push_back({found.project, found.environment, location});
        continue;
      }
      PlaceRestore kept{found.project, found.environment, location};
      for (const auto each : ALL_ZONES) {
        const std::string zone(each);
        if (!found.zones.contains(zone)) continue;
        if (zone == META_ZONE && tried != registry_attempts.end()) {
          kept.zones.push_back(tried->second);
          if (tried->second.outcome == ZoneRestore::Outcome::Restored) continue;
        } else {
          kept.zones.push_back({zone, ZoneRestore::Outcome::Failed, "no restored registry lists its project"});
        }
        if (!holds.get(location, zone)) holds.hold(location, zone, "");
      }
      home.kept.push_back(std::move(kept));
    }
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record the snapshots this start did not restore (%s)", e.what());
  }
}

}  // namespace

bool HomeRestore::restored_any() const {
  for (const auto& place : places) {
    for (const auto& zone : place.zones) {
      if (zone.outcome == ZoneRestore::Outcome::Restored) return true;
    }
  }
  return false;
}

bool restore(const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return false;
  if (cfg.mode == "whole") return restore_whole(cfg, options).outcome == ZoneRestore::Outcome::Restored;
  try {
    const config::Settings settings = settings_of(options);
    const Blob blob(cfg);
    const PlaceRestore result = restore_pair(cfg, settings, blob, zones_of(options));
    return HomeRestore{true, {result}}.restored_any();
  } catch (const std::exception& e) {
    logger().error("snapshot: restore failed (%s) \u2014 starting with local state.", e.what());
    return false;
  }
}

HomeRestore restore_home(const azure::ClientOptions& calls) {
  HomeRestore home;
  SnapshotConfig cfg = SnapshotConfig::from_env();
  cfg.calls = calls;
  if (!cfg.enabled) return home;
  home.enabled = true;
  if (cfg.mode == "whole") {
    home.places.push_back({"", cfg.env, whole_location(cfg), {restore_whole(cfg, {})}});
    return home;
  }
  try {
    const config::Settings settings = config::load_settings();
    const Blob blob(cfg);
    if (addresses_own_pair(cfg, settings)) {
      restore_every_pair(home, cfg, settings, blob);
    } else {
      home.places.push_back(restore_pair(cfg, settings, blob, zones_of({})));
    }
  } catch (const std::exception& e) {
    logger().error("snapshot: restore failed (%s) \u2014 starting with local state.", e.what());
  }
  return home;
}

}  // namespace tovik::snapshot
