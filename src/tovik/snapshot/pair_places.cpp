/*
 * Finds project/environment pairs in the local registry and in the names of blobs, and judges or
 * empties the places those blobs form. The listing groups blobs by prefix into one ListedPlace
 * each; retired_place() then opens the registry copy in such a place's meta zone to see whether
 * the pair is still listed. clear_place() empties the other zones but leaves that copy, so the
 * place can still be judged afterwards.
 */
#include "tovik/snapshot/pair_places.h"

#include <algorithm>
#include <exception>

#include "tovik/config/registry.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {

namespace stdfs = std::filesystem;

std::vector<config::Settings> other_pairs(const config::Settings& settings) {
  std::vector<config::Settings> pairs;
  for (const auto& record : config::open_registry(settings.persist_dir).projects()) {
    for (const auto& environment : record.environments) {
      // Only the exact pair is left out: for acme/dev, a registered acme/prod is still returned.
      if (record.slug == settings.project && environment == settings.environment) continue;
      config::Settings pair = settings;
      pair.project = record.slug;
      pair.environment = environment;
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

bool addresses_own_pair(const SnapshotConfig& cfg, const config::Settings& settings) {
  // A fixed prefix that merely happens to read "acme/dev" does not count, hence the first test.
  return prefix_per_pair() && cfg.prefix == settings.project + "/" + settings.environment;
}

std::map<std::string, ListedPlace> list_pair_places(const Blob& blob, const SnapshotConfig& cfg) {
  std::map<std::string, ListedPlace> places;
  for (const auto& item : blob.list()) {
    const auto parts = util::text::split(item.name, "/");
    if (parts.size() != 5 || parts[2] != "zones" || !config::is_valid_slug(parts[0]) ||
        !config::is_valid_slug(parts[1]) || !is_known_zone(parts[3])) {
      continue;
    }
    const std::string zone(parts[3]);
    const BlobNames names = zone_names(*config_for_pair(cfg, parts[0], parts[1]), zone);
    if (item.name != names.current && item.name != names.previous && item.name != names.manifest) continue;
    if (item.name == names.manifest && item.size == 0) continue;  // made to lease the zone: no snapshot
    ListedPlace& place = places[std::string(parts[0]) + "/" + std::string(parts[1])];
    place.project = parts[0];
    place.environment = parts[1];
    place.zones.insert(zone);
    // Starts from the clock's epoch, so the first meta blob's time replaces it and later ones only
    // move it forward.
    if (zone == META_ZONE) place.registry_written = std::max(place.registry_written, item.last_modified);
  }
  return places;
}

bool retired_place(const Blob& blob, const SnapshotConfig& at, const ListedPlace& found,
                   const stdfs::path& spool_home) {
  if (!found.zones.contains(std::string(META_ZONE))) return false;
  try {
    const Place place{blob, zone_names(at, META_ZONE), zone_location(at), spool_home};
    // Held until the function returns, so it spans both the fetch and the parsing below.
    const auto held = hold_for_reading(place, META_ZONE);
    const Found copy = fetch_current(place, "integrity mismatch");
    if (!copy.payload) return false;
    for (const auto& record : config::parse_registry_file(copy.payload->read())) {
      // Slug and environment must both match: a copy listing acme with only prod leaves acme/dev
      // retired.
      if (record.slug == found.project && record.lists_environment(found.environment)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // a copy that cannot be read proves nothing
  }
}

std::vector<std::string> clear_place(const Blob& blob, const SnapshotConfig& at, const stdfs::path& spool_home) {
  std::vector<std::string> cleared;
  for (const auto zone : ALL_ZONES) {
    if (zone == META_ZONE) continue;
    const Place place{blob, zone_names(at, zone), zone_location(at), spool_home};
    if (!has_snapshot(blob, place.names)) continue;
    // Taken anew for each zone and kept to the end of its iteration, covering the manifest write
    // and both removals.
    const auto lease = lease_zone(place, zone);
    const TaggedManifest manifest = read_tagged_manifest(blob, place.names.manifest);
    // An empty manifest is no snapshot: nothing lists, restores or brings this place's zone in.
    blob.put(place.names.manifest, "", {},
             (manifest.etag ? azure::WriteCondition::unchanged(*manifest.etag) : azure::WriteCondition::absent())
                 .under_lease(lease->id()));
    blob.remove(place.names.current);
    blob.remove(place.names.previous);
    BaseVersions(spool_home).forget(place.location, zone);
    // Reached only when every step for the zone succeeded; a throw in a later zone loses this
    // list, though the earlier zones stay cleared.
    cleared.emplace_back(zone);
  }
  return cleared;
}

bool registers_pair(const config::Settings& pair) {
  const auto record = config::open_registry(pair.persist_dir).get(pair.project);
  return record && record->lists_environment(pair.environment);
}

}  // namespace tovik::snapshot::detail
