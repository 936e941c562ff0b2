#include "tovik/snapshot/snapshot.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/env.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::ordered_json;

util::log::Logger& logger() { return util::log::get_logger("tovik.snapshot"); }

SnapshotConfig config_of(const SnapshotOptions& options) {
  return options.cfg ? *options.cfg : SnapshotConfig::from_env();
}

config::Settings settings_of(const SnapshotOptions& options) {
  return options.settings ? *options.settings : config::load_settings();
}

std::vector<std::string> zones_of(const SnapshotOptions& options) {
  if (!options.zones.empty()) return options.zones;
  return {ALL_ZONES.begin(), ALL_ZONES.end()};
}

// A missing or empty manifest reads as {}; anything but a JSON object is an error.
Json read_manifest(const Blob& blob, const std::string& name) {
  const auto raw = blob.get(name);
  if (!raw || raw->empty()) return Json::object();
  Json manifest = util::json::loads_ordered(*raw);
  if (!manifest.is_object()) throw PayloadError("manifest " + name + " is not a JSON object");
  return manifest;
}

// The member as an entry; null for a missing, null or empty one.
Json entry_of(const Json& manifest, const char* member) {
  if (!manifest.contains(member)) return nullptr;
  const Json& entry = manifest[member];
  if (!entry.is_object() || entry.empty()) return nullptr;
  return entry;
}

bool matches(const Json& entry, const std::string& data) {
  if (entry.is_null()) return true;
  if (!entry.contains("sha") || entry["sha"] != sha(data)) return false;
  return entry.contains("bytes") && entry["bytes"].is_number_integer() &&
         entry["bytes"].get<long long>() == static_cast<long long>(data.size());
}

// Previous <- old current, current <- payload, then the manifest.
void publish(const Blob& blob, const BlobNames& names, const std::string& payload) {
  if (const auto old_current = blob.get(names.current)) blob.put(names.previous, *old_current);
  blob.put(names.current, payload);
  const Json old_manifest = read_manifest(blob, names.manifest);
  Json manifest = Json::object();
  manifest["current"] = Json{{"sha", sha(payload)},
                             {"bytes", payload.size()},
                             {"created", util::env::get("TOVIK_SNAPSHOT_STAMP").value_or("")}};
  manifest["previous"] = old_manifest.contains("current") ? old_manifest["current"] : Json(nullptr);
  blob.put(names.manifest, util::json::dumps(manifest));
}

bool backup_whole(const SnapshotConfig& cfg, const SnapshotOptions& options) {
  try {
    const std::filesystem::path persist = settings_of(options).persist_dir;
    if (!std::filesystem::exists(persist)) return false;
    const Blob blob(cfg);
    const std::string payload = dump_dir(persist);
    const BlobNames names = whole_names(cfg);
    publish(blob, names, payload);
    logger().info("snapshot(whole): backed up /data (%d bytes) \u2192 %s", payload.size(), names.current);
    return true;
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): backup failed (%s) \u2014 local state unaffected.", e.what());
    return false;
  }
}

bool restore_whole(const SnapshotConfig& cfg, const SnapshotOptions& options) {
  try {
    const std::filesystem::path persist = settings_of(options).persist_dir;
    const Blob blob(cfg);
    const BlobNames names = whole_names(cfg);
    const auto archive = blob.get(names.current);
    if (!archive) {
      logger().info("snapshot(whole): no snapshot at %s \u2014 starting empty.", names.current);
      return false;
    }
    if (!matches(entry_of(read_manifest(blob, names.manifest), "current"), *archive)) {
      logger().error("snapshot(whole): integrity mismatch \u2014 refusing restore.");
      return false;
    }
    load_dir(persist, *archive);
    logger().info("snapshot(whole): restored /data (%d bytes)", archive->size());
    return true;
  } catch (const std::exception& e) {
    logger().error("snapshot(whole): restore failed (%s) \u2014 starting with local state.", e.what());
    return false;
  }
}

}  // namespace

bool backup(const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return false;
  if (cfg.mode == "whole") return backup_whole(cfg, options);
  try {
    const config::Settings settings = settings_of(options);
    const Blob blob(cfg);
    bool ok = true;
    for (const std::string& zone : zones_of(options)) {
      try {
        const std::string payload = build_zone_payload(settings, zone);
        if (payload.empty() && (zone == META_ZONE || zone == GRAPH_ZONE)) continue;
        publish(blob, zone_names(cfg, zone), payload);
        logger().info("snapshot: backed up zone %s (%d bytes)", zone, payload.size());
      } catch (const std::exception& e) {
        ok = false;
        logger().error("snapshot: backup of zone %s failed: %s", zone, e.what());
      }
    }
    return ok;
  } catch (const std::exception& e) {
    logger().error("snapshot: backup failed (%s) \u2014 local state unaffected.", e.what());
    return false;
  }
}

bool restore(const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) return false;
  if (cfg.mode == "whole") return restore_whole(cfg, options);
  try {
    const config::Settings settings = settings_of(options);
    const Blob blob(cfg);
    bool applied = false;
    for (const std::string& zone : zones_of(options)) {
      try {
        if (!is_known_zone(zone)) build_zone_payload(settings, zone);  // throws the unknown-zone error
        const BlobNames names = zone_names(cfg, zone);
        const Json expected = entry_of(read_manifest(blob, names.manifest), "current");
        const auto payload = blob.get(names.current);
        if (!payload) continue;
        if (!matches(expected, *payload)) {
          logger().error("snapshot: integrity mismatch for zone %s \u2014 skipping.", zone);
          continue;
        }
        apply_zone_payload(settings, zone, *payload);
        applied = true;
        logger().info("snapshot: restored zone %s (%d bytes)", zone, payload->size());
      } catch (const std::exception& e) {
        logger().error("snapshot: restore of zone %s failed: %s", zone, e.what());
      }
    }
    return applied;
  } catch (const std::exception& e) {
    logger().error("snapshot: restore failed (%s) \u2014 starting with local state.", e.what());
    return false;
  }
}

bool rollback(std::string_view zone, const SnapshotOptions& options) {
  const SnapshotConfig cfg = config_of(options);
  if (!cfg.enabled) throw SnapshotError("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)");
  if (!is_known_zone(zone)) {
    throw SnapshotError("unknown snapshot zone '" + std::string(zone) +
                        "': use meta, specs, bugs, devops, code or graph");
  }
  const config::Settings settings = settings_of(options);
  const Blob blob(cfg);
  const BlobNames names = zone_names(cfg, zone);
  const auto previous = blob.get(names.previous);
  if (!previous) throw SnapshotError("zone '" + std::string(zone) + "' has no previous version to roll back to");
  const auto current = blob.get(names.current);
  const Json manifest = read_manifest(blob, names.manifest);
  if (!matches(entry_of(manifest, "previous"), *previous)) {
    throw SnapshotError("the previous version of zone '" + std::string(zone) +
                        "' does not match its manifest; nothing was changed");
  }
  apply_zone_payload(settings, zone, *previous);
  blob.put(names.current, *previous);
  if (current) blob.put(names.previous, *current);
  Json swapped = Json::object();
  swapped["current"] = manifest.contains("previous") ? manifest["previous"] : Json(nullptr);
  swapped["previous"] = manifest.contains("current") ? manifest["current"] : Json(nullptr);
  blob.put(names.manifest, util::json::dumps(swapped));
  logger().info("snapshot: rolled back zone %s to previous", std::string(zone));
  return true;
}

}  // namespace tovik::snapshot
