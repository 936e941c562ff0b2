#include "tovik/snapshot/snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "tovik/azure/errors.h"
#include "tovik/config/registry.h"
#include "tovik/config/registry_merge.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/limits.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/rollback_marks.h"
#include "tovik/snapshot/spool.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/env.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {
namespace {

using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

// Every uploaded version carries its SHA-256 as blob metadata, so the version a
// manifest names is found without downloading it.
constexpr const char* kShaMetadata = "sha256";
constexpr std::string_view kWholeZone = "whole";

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

std::string zone_location(const SnapshotConfig& cfg) { return cfg.container + "/" + cfg.prefix + "/zones/"; }
std::string whole_location(const SnapshotConfig& cfg) { return cfg.container + "/" + cfg.env + "/whole/"; }

// A manifest as read, with the ETag of its blob; none when there is no manifest.
struct TaggedManifest {
  Json content;
  std::optional<std::string> etag;
};

// A missing or empty manifest reads as {}; anything but a JSON object is an error.
TaggedManifest read_tagged_manifest(const Blob& blob, const std::string& name) {
  auto raw = blob.get_tagged(name);
  if (!raw) return {Json::object(), std::nullopt};
  if (raw->data.empty()) return {Json::object(), std::move(raw->etag)};
  Json manifest = util::json::loads_ordered(raw->data);
  if (!manifest.is_object()) throw PayloadError("manifest " + name + " is not a JSON object");
  return {std::move(manifest), std::move(raw->etag)};
}

Json read_manifest(const Blob& blob, const std::string& name) { return read_tagged_manifest(blob, name).content; }

// The member as an entry; null for a missing, null or empty one.
Json entry_of(const Json& manifest, const char* member) {
  if (!manifest.contains(member)) return nullptr;
  const Json& entry = manifest[member];
  if (!entry.is_object() || entry.empty()) return nullptr;
  return entry;
}

bool same_size(const Json& entry, std::uint64_t bytes) {
  return entry.contains("bytes") && entry["bytes"].is_number_integer() &&
         entry["bytes"].get<long long>() == static_cast<long long>(bytes);
}

bool matches(const Json& entry, const Payload& payload) {
  if (entry.is_null()) return true;
  return entry.contains("sha") && entry["sha"] == payload.sha && same_size(entry, payload.bytes);
}

Json entry_for(const Payload& payload) {
  return Json{{"sha", payload.sha},
              {"bytes", payload.bytes},
              {"created", util::env::get("TOVIK_SNAPSHOT_STAMP").value_or("")},
              {"content", payload.content}};
}

// One place in blob storage: a zone's blob names, or whole mode's.
struct Place {
  const Blob& blob;
  BlobNames names;
  std::string location;  // for holds and messages
  stdfs::path spool_home;

  // The blob, streamed into a spool file; nullopt when it does not exist.
  std::optional<Payload> download(const std::string& name) const {
    PayloadWriter writer(spool_home, "download");
    if (!blob.get_to(name, [&writer](std::string_view bytes) { writer.write(bytes); })) return std::nullopt;
    return writer.finish();
  }

  // Whether the blob `name`, found as `properties`, holds the version `entry` describes.
  bool holds(const std::string& name, const std::optional<azure::BlobProperties>& properties,
             const Json& entry) const {
    if (!properties || !same_size(entry, properties->size)) return false;
    if (const auto sha = properties->metadata.find(kShaMetadata); sha != properties->metadata.end()) {
      return entry.contains("sha") && entry["sha"] == sha->second;
    }
    // Written before versions carried their digest: hash it on the way past.
    util::hash::Sha256 digest;
    blob.get_to(name, [&digest](std::string_view bytes) { digest.update(bytes); });
    return entry.contains("sha") && entry["sha"] == digest.hex();
  }
};

enum class Slot { None, Current, Previous };

// The zone's two version blobs as a writer found them; nullopt for one that is
// not there. Their ETags let each later write replace only what was found.
struct Versions {
  std::optional<azure::BlobProperties> current;
  std::optional<azure::BlobProperties> previous;
};

Versions versions_of(const Place& place) {
  return {place.blob.properties(place.names.current), place.blob.properties(place.names.previous)};
}

// Where the version `entry` describes is: under current normally, under
// previous after a publish that stopped before its manifest.
Slot locate(const Place& place, const Json& entry, const Versions& found) {
  if (entry.is_null()) return found.current ? Slot::Current : Slot::None;
  if (place.holds(place.names.current, found.current, entry)) return Slot::Current;
  if (place.holds(place.names.previous, found.previous, entry)) return Slot::Previous;
  return Slot::None;
}

Slot locate(const Place& place, const Json& entry) { return locate(place, entry, versions_of(place)); }

const std::string& slot_name(const Place& place, Slot slot) {
  return slot == Slot::Previous ? place.names.previous : place.names.current;
}

// The SHA-256 an entry names; "" for none.
std::string sha_of(const Json& entry) {
  if (entry.is_null() || !entry.contains("sha") || !entry["sha"].is_string()) return "";
  return entry["sha"].get<std::string>();
}

// Another writer changed a zone's manifest or versions after they were read
// (one that does not take the zone's lease).
class ManifestChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another writer holds the zone (its lease), or took it from this one.
class ZoneHeldElsewhere : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lease that makes this writer the zone's only one across its copy,
// upload and switch: another writer's publish or rollback of the zone waits
// for it. The manifest is leased, so that the service itself refuses a switch
// from anyone else; a zone without one gets an empty manifest first, which
// reads as none. Throws ZoneHeldElsewhere when another writer held it for
// longer than this one waits.
std::unique_ptr<azure::HeldLease> lease_zone(const Place& place, std::string_view zone) {
  const azure::LeaseTiming& timing = place.blob.lease_timing();
  if (!place.blob.properties(place.names.manifest)) {
    try {
      place.blob.put(place.names.manifest, "", {}, azure::WriteCondition::absent());
    } catch (const azure::BlobConditionFailed&) {
      // Another writer made it first.
    } catch (const azure::BlobLeaseRefused&) {
      // And holds it already.
    }
  }
  try {
    return std::make_unique<azure::HeldLease>(place.blob.container(), place.names.manifest, timing, [&] {
      logger().info("snapshot: zone %s in %s is being written by another writer \u2014 waiting for it (up to %d s).",
                    std::string(zone), place.location, timing.patience.count());
    });
  } catch (const azure::BlobLeaseRefused&) {
    throw ZoneHeldElsewhere("another writer holds it (a backup or a rollback of " + place.location +
                            " in another process or replica), and did not let it go within " +
                            std::to_string(timing.patience.count()) + " s");
  }
}

const char* const kLeaseLost =
    "this writer's hold on it ended before its snapshots were switched (another writer may hold it now)";

// Writes `manifest` only over the one read as `etag` (none: only where there
// is none yet) and only under this writer's `lease`, so that a manifest
// another replica wrote in between is never replaced unseen. Throws
// ManifestChanged when it was there, ZoneHeldElsewhere when the lease was lost.
void write_manifest(const Place& place, const Json& manifest, const std::optional<std::string>& etag,
                    const std::string& lease) {
  try {
    const auto condition = etag ? azure::WriteCondition::unchanged(*etag) : azure::WriteCondition::absent();
    place.blob.put(place.names.manifest, util::json::dumps(manifest), {}, condition.under_lease(lease));
  } catch (const azure::BlobConditionFailed&) {
    throw ManifestChanged(place.names.manifest + " changed after it was read");
  } catch (const azure::BlobLeaseRefused&) {
    throw ZoneHeldElsewhere(kLeaseLost);
  }
}

// Previous <- the version `old_current` describes (wherever it is), current
// <- `payload`, then the manifest, written over the one read (`etag`) under
// `lease`. At each step the manifest names a version that one of the two names
// holds, and each version blob is written only over what `found` saw there.
void publish(const Place& place, const Payload& payload, const Json& new_current, const Json& old_current,
             const Versions& found, const std::optional<std::string>& etag, const std::string& lease) {
  const Slot where = locate(place, old_current, found);
  try {
    if (where == Slot::Current) {
      place.blob.copy(place.names.current, place.names.previous, azure::WriteCondition::as_found(found.previous),
                      found.current->etag);
    }
    place.blob.put_file(place.names.current, payload.file->path(), {{kShaMetadata, payload.sha}},
                        azure::WriteCondition::as_found(found.current));
  } catch (const azure::BlobConditionFailed&) {
    throw ManifestChanged("its versions in " + place.location + " changed after they were read");
  }
  Json manifest = Json::object();
  manifest["current"] = new_current;
  manifest["previous"] = where == Slot::None ? Json(nullptr) : old_current;
  write_manifest(place, manifest, etag, lease);
}

// Times a publish reads a zone's snapshots again after another replica
// published the zone while it ran, before it gives up.
constexpr int kPublishAttempts = 4;

// Runs `attempt` (one read of the zone's snapshots and the publish over them,
// given the lease's id) under the zone's lease, until no other writer changed
// the zone in between.
template <class Attempt>
auto publish_over_the_latest(const Place& place, std::string_view zone, const Attempt& attempt) {
  const auto lease = lease_zone(place, zone);
  for (int round = 1;; ++round) {
    if (!lease->held()) throw ZoneHeldElsewhere(kLeaseLost);
    try {
      return attempt(lease->id());
    } catch (const ManifestChanged&) {
      if (round == kPublishAttempts) {
        throw PayloadError("its snapshots in " + place.location + " changed " + std::to_string(round) +
                           " times while it was published (other replicas publish it meanwhile)");
      }
      logger().info(
          "snapshot: zone %s: another replica published it in %s meanwhile \u2014 publishing over its version.",
          std::string(zone), place.location);
    }
  }
}

// Yes: published; Overwritten: published over a hold, on purpose; Held: not
// published, and nothing was written to the zone since its restore failed;
// HeldWritten: not published, although something was.
enum class Published { Yes, Unchanged, Overwritten, Held, HeldWritten };

// Whether the zone's current snapshot, as its manifest names it, holds what `payload` holds.
bool snapshot_holds(const Place& place, const Json& current, const Versions& found, const Payload& payload) {
  return !current.is_null() && current.contains("content") && current["content"] == payload.content &&
         locate(place, current, found) != Slot::None;
}

// Publishes unless the zone is held here and `overwrite` is off: Held while
// the zone is as it was when its restore failed, HeldWritten once it changed,
// unless to what its snapshot holds (then it is as good as restored: no
// longer held, and Unchanged).
Published publish_if_changed(const Place& place, std::string_view zone, const Payload& payload, Holds& holds,
                             bool overwrite) {
  const auto held = holds.get(place.location, zone);
  if (held && !overwrite) {
    if (*held == payload.content) return Published::Held;
    const Json current = entry_of(read_manifest(place.blob, place.names.manifest), "current");
    if (!snapshot_holds(place, current, versions_of(place), payload)) return Published::HeldWritten;
    holds.release(place.location, zone);
    return Published::Unchanged;
  }
  const bool unchanged = publish_over_the_latest(place, zone, [&](const std::string& lease) {
    const TaggedManifest manifest = read_tagged_manifest(place.blob, place.names.manifest);
    const Json current = entry_of(manifest.content, "current");
    const Versions found = versions_of(place);
    const bool same = snapshot_holds(place, current, found, payload);
    if (!same) publish(place, payload, entry_for(payload), current, found, manifest.etag, lease);
    return same;
  });
  if (held) holds.release(place.location, zone);
  if (unchanged) return Published::Unchanged;
  return held ? Published::Overwritten : Published::Yes;
}

// How a held zone's snapshots stop being held. No run rebuilds a graph whole, so none overwrites one.
std::string how_to_overwrite(std::string_view zone) {
  if (zone == GRAPH_ZONE) {
    return "kept until the zone is restored here (a new start) or emptied on purpose (tovik-admin flush "
           "--with-graph or reset publish the emptied graph)";
  }
  return "kept until the zone is restored here (a new start) or overwritten on purpose by a run that writes it "
         "(tovik-ingest --overwrite-held-snapshots publishes the held zones its run writes)";
}

// Logs the outcome; false when a hold kept what was written from every snapshot.
bool log_backup(Published result, std::string_view zone, std::uint64_t bytes, const std::string& location) {
  switch (result) {
    case Published::Yes:
      logger().info("snapshot: backed up zone %s (%d bytes)", std::string(zone), bytes);
      return true;
    case Published::Overwritten:
      logger().warning(
          "snapshot: backed up zone %s (%d bytes) over its snapshots in %s, which were not restored here, on "
          "purpose \u2014 their version is now the previous one.",
          std::string(zone), bytes, location);
      return true;
    case Published::Unchanged:
      logger().info("snapshot: zone %s unchanged since its snapshot in %s \u2014 kept as it is.", std::string(zone),
                    location);
      return true;
    case Published::Held:
      logger().warning(
          "snapshot: zone %s not backed up: its restore failed and nothing was written to it since \u2014 its "
          "snapshots in %s are kept.",
          std::string(zone), location);
      return true;
    case Published::HeldWritten:
      logger().error(
          "snapshot: zone %s not backed up: its snapshots in %s were not restored here, and what was written to it "
          "since would replace them \u2014 they are %s.",
          std::string(zone), location, how_to_overwrite(zone));
      return false;
  }
  return false;
}

// Whether the place holds any version or a manifest of a zone (an empty
// manifest, which a writer made to lease the zone, is none).
bool has_snapshot(const Blob& blob, const BlobNames& names) {
  const auto manifest = blob.properties(names.manifest);
  return (manifest && manifest->size > 0) || blob.properties(names.current) || blob.properties(names.previous);
}

// A location this home did not look at while its container could not be
// listed: from its first backup on, each of its zones with a snapshot is held
// by name.
void hold_unlisted_place(const Blob& blob, const SnapshotConfig& cfg, Holds& holds) {
  const std::string location = zone_location(cfg);
  if (!holds.unlisted(cfg.container, location)) return;
  for (const auto zone : ALL_ZONES) {
    if (!holds.get(location, zone) && has_snapshot(blob, zone_names(cfg, zone))) {
      holds.hold(location, zone, "");
    }
  }
  holds.mark_visited(cfg.container, location);
}

// False, after one line, when the holds file cannot be read: it may hold any
// zone, so nothing is published.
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

// The version the manifest names as current, found under current, or under
// previous after an interrupted publish. Nullopt when the zone has neither a
// current blob nor a manifest that names one. Throws PayloadError when
// neither name holds the version named, VersionMissing when it is gone.
struct Found {
  std::optional<Payload> payload;
  bool from_previous = false;
};

// A manifest names a version that neither name holds any more.
class VersionMissing : public PayloadError {
 public:
  using PayloadError::PayloadError;
};

Found fetch_current(const Place& place, const char* integrity_message) {
  const Json expected = entry_of(read_manifest(place.blob, place.names.manifest), "current");
  auto current = place.download(place.names.current);
  if (!current && expected.is_null()) return {};
  if (current && matches(expected, *current)) return {std::move(current), false};
  if (auto previous = place.download(place.names.previous); previous && matches(expected, *previous)) {
    return {std::move(previous), true};
  }
  if (!current) {
    throw VersionMissing("its manifest names a version that is not in blob storage (" + place.names.current +
                         " is missing)");
  }
  throw PayloadError(integrity_message);
}

// Thrown when a version read while it downloads turns out not to be the one expected.
struct NotTheExpectedVersion {};

bool matches(const Json& entry, const BlobStream::Digest& digest) {
  return entry.contains("sha") && entry["sha"] == digest.sha && same_size(entry, digest.bytes);
}

// Applies the current version of a vector zone while it downloads; its rows
// take the collection's place only once the whole download matched `expected`.
// False, with nothing changed, when it did not.
bool apply_while_downloading(const Place& place, const config::Settings& settings, const std::string& zone,
                             const Json& expected, const std::string& name) {
  BlobStream stream(place.blob, name);
  GzipLineReader lines = GzipLineReader::from_source(
      [&stream](char* buffer, std::size_t size) { return stream.read(buffer, size); },
      max_unpacked_bytes(expected["bytes"].get<std::uint64_t>()), MAX_LINE_BYTES);
  try {
    load_vector_lines(settings, zone, lines, [&] {
      if (!matches(expected, stream.finish())) throw NotTheExpectedVersion{};
    });
    return true;
  } catch (const NotTheExpectedVersion&) {
    return false;
  } catch (...) {
    // A version that cannot be read may only be one that is not the expected version.
    const std::exception_ptr error = std::current_exception();
    if (!matches(expected, stream.finish())) return false;
    std::rethrow_exception(error);
  }
}

// The local content of a zone now, to know later whether it was written since.
std::string local_content(const config::Settings& settings, std::string_view zone) {
  try {
    if (zone == kWholeZone) {
      util::hash::Sha256 ignored;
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

// A restored zone is no longer held; a holds file that cannot say so keeps
// every backup refused, which is safe.
void release_zone(Holds& holds, const std::string& location, std::string_view zone) {
  try {
    holds.release(location, zone);
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record that zone %s was restored (%s)", std::string(zone), e.what());
  }
}

// Whether a rollback in this home made another version of the zone live and
// stopped before the manifest named it: the local zone then holds what the
// operator asked for, and restoring the version before would undo it. Once the
// manifest names anything else, local and remote agree again and the mark goes.
bool keeps_stopped_rollback(const Place& place, std::string_view zone, const Json& expected) {
  RollbackMarks marks(place.spool_home);
  const auto stopped = marks.get(place.location, zone);
  if (!stopped) return false;
  const std::string named = sha_of(expected);
  if (named == stopped->from) {
    logger().warning(
        "snapshot: zone %s not restored: a rollback here made its previous version live and stopped before its "
        "snapshots were switched \u2014 keeping the local zone; run the rollback again to finish it.",
        std::string(zone));
    return true;
  }
  marks.clear(place.location, zone);
  return false;
}

// The place of the zones `cfg` addresses for the pair of `settings`, as the
// record of what this home owes blob storage names it.
OwedPlace owed_place(const SnapshotConfig& cfg, const config::Settings& settings) {
  const bool whole = cfg.mode == "whole";
  return {whole ? whole_location(cfg) : zone_location(cfg), cfg.container, cfg.prefix, cfg.env, settings.project,
          settings.environment};
}

constexpr const char* kOwedKept = "its publish from here is owed";

// Whether this home owes blob storage the zone at `place` (a publish of it
// failed or was stopped) and its snapshots lack what is owed: the local zone
// is then newer than them and stays. An owed version that the manifest names
// after all (a publish whose answer was lost, a failed backup of a zone it had
// not changed) is settled instead. The registry is one file here, kept while
// it is owed to any place.
bool keeps_owed(const Place& place, std::string_view zone) {
  Owed owed(place.spool_home);
  std::optional<OwedZone> owing;
  for (OwedZone& each : owed.list()) {
    if (each.zone == zone && (zone == META_ZONE || each.place.location == place.location)) owing = std::move(each);
  }
  if (!owing) return false;
  if (zone != META_ZONE && !owing->content.empty()) {
    try {
      const Json named = entry_of(read_manifest(place.blob, place.names.manifest), "current");
      if (!named.is_null() && named.contains("content") && named["content"] == owing->content) {
        owed.settle(place.location, zone, owing->content);
        return false;
      }
    } catch (const std::exception&) {
      // Whether the snapshots hold it is unknown: the local version stays.
    }
  }
  logger().warning(
      "snapshot: zone %s not restored from %s: a publish of it from this home failed or was stopped, so the local "
      "zone is newer than its snapshots \u2014 keeping it; the next backup of this home publishes it.",
      std::string(zone), place.location);
  return true;
}

ZoneRestore restore_zone(const Place& place, const config::Settings& settings, const std::string& zone, Holds& holds) {
  ZoneRestore result{.zone = zone};
  try {
    if (!is_known_zone(zone)) throw std::invalid_argument(unknown_zone_message(zone));
    if (keeps_owed(place, zone)) {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = kOwedKept;
      return result;
    }
    const Json expected = entry_of(read_manifest(place.blob, place.names.manifest), "current");
    if (keeps_stopped_rollback(place, zone, expected)) {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = "a rollback had not finished";
      return result;
    }
    if (is_vector_zone(zone) && !expected.is_null() && expected.contains("bytes") &&
        expected["bytes"].is_number_unsigned()) {
      // The common case, read while it downloads; anything else goes the long way below.
      const Slot slot = locate(place, expected);
      if (slot != Slot::None && apply_while_downloading(place, settings, zone, expected, slot_name(place, slot))) {
        release_zone(holds, place.location, zone);
        result.outcome = ZoneRestore::Outcome::Restored;
        logger().info("snapshot: restored zone %s (%d bytes)", zone, expected["bytes"].get<std::uint64_t>());
        return result;
      }
    }
    Found found;
    try {
      found = fetch_current(place, "integrity mismatch");
    } catch (const VersionMissing&) {
      throw;
    } catch (const PayloadError&) {
      logger().error("snapshot: integrity mismatch for zone %s \u2014 skipping.", zone);
      result.outcome = ZoneRestore::Outcome::Failed;
      result.detail = "integrity mismatch";
      hold_zone(holds, place, settings, zone);
      return result;
    }
    if (!found.payload) return result;
    if (found.from_previous) {
      logger().info(
          "snapshot: zone %s: the version its manifest names lies under its previous name (after a rollback, or an "
          "interrupted backup); restoring it from there.",
          zone);
    }
    apply_zone_payload(settings, zone, *found.payload);
    release_zone(holds, place.location, zone);
    result.outcome = ZoneRestore::Outcome::Restored;
    logger().info("snapshot: restored zone %s (%d bytes)", zone, found.payload->bytes);
  } catch (const std::exception& e) {
    logger().error("snapshot: restore of zone %s failed: %s", zone, e.what());
    result.outcome = ZoneRestore::Outcome::Failed;
    result.detail = e.what();
    if (is_known_zone(zone)) hold_zone(holds, place, settings, zone);
  }
  return result;
}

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

// Notes a held zone as overwritten or as still held.
void note_hold(BackupResult& result, std::string_view zone, Published published) {
  std::vector<std::string>* list = nullptr;
  if (published == Published::Overwritten) list = &result.overwritten;
  if (published == Published::Held || published == Published::HeldWritten) list = &result.still_held;
  if (list != nullptr && std::find(list->begin(), list->end(), zone) == list->end()) list->emplace_back(zone);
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
    const bool overwrite = (earlier && earlier->how.overwrite) || options.overwrite_held ||
                           written_by_run(options, kWholeZone, payload.content);
    owed.owe({owed_place(cfg, settings), std::string(kWholeZone), payload.content, {.overwrite = overwrite}});
    const Published published = publish_if_changed(place, kWholeZone, payload, holds, overwrite);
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

ZoneRestore restore_whole(const SnapshotConfig& cfg, const SnapshotOptions& options) {
  ZoneRestore result{.zone = std::string(kWholeZone)};
  std::optional<config::Settings> settings;
  std::optional<Place> place;
  std::optional<Blob> blob;
  try {
    settings = settings_of(options);
    blob.emplace(cfg);
    place.emplace(Place{*blob, whole_names(cfg), whole_location(cfg), settings->persist_dir});
    if (keeps_owed(*place, kWholeZone)) {
      result.outcome = ZoneRestore::Outcome::Kept;
      result.detail = kOwedKept;
      return result;
    }
    stdfs::create_directories(settings->persist_dir);
    Found found;
    try {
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
      logger().info("snapshot(whole): no snapshot at %s \u2014 starting empty.", place->names.current);
      return result;
    }
    load_dir_from(settings->persist_dir, found.payload->file->path());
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

// The other pairs the local registry lists, each with its own settings.
std::vector<config::Settings> other_pairs(const config::Settings& settings) {
  std::vector<config::Settings> pairs;
  for (const auto& record : config::open_registry(settings.persist_dir).projects()) {
    for (const auto& environment : record.environments) {
      if (record.slug == settings.project && environment == settings.environment) continue;
      config::Settings pair = settings;
      pair.project = record.slug;
      pair.environment = environment;
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

// Whether `cfg` names the settings' pair by the prefix every pair has of its own.
bool addresses_own_pair(const SnapshotConfig& cfg, const config::Settings& settings) {
  return prefix_per_pair() && cfg.prefix == settings.project + "/" + settings.environment;
}

// A place of the container laid out by pair: "<project>/<env>/zones/<zone>/...".
struct ListedPlace {
  std::string project;
  std::string environment;
  std::set<std::string> zones{};
  std::chrono::system_clock::time_point registry_written{};  // newest blob of its meta zone
};

// Every place of the container with a version or manifest of a zone, by prefix.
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
    if (zone == META_ZONE) place.registry_written = std::max(place.registry_written, item.last_modified);
  }
  return places;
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

// Whether the registry copy kept at a place no longer lists the place's own
// pair: the pair was dropped, or its project renamed, where that copy was
// written, and what is left there (emptied zones, or the snapshots a renamed
// project took along) is nothing a start must keep from being replaced.
bool retired_place(const Blob& blob, const SnapshotConfig& at, const ListedPlace& found,
                   const stdfs::path& spool_home) {
  if (!found.zones.contains(std::string(META_ZONE))) return false;
  try {
    const Place place{blob, zone_names(at, META_ZONE), zone_location(at), spool_home};
    const Found copy = fetch_current(place, "integrity mismatch");
    if (!copy.payload) return false;
    for (const auto& record : config::parse_registry_file(copy.payload->read())) {
      if (record.slug == found.project && record.lists_environment(found.environment)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // a copy that cannot be read proves nothing
  }
}

// Whether the local registry lists the pair: a zone of a pair it no longer
// lists (dropped, or its project renamed, which took what it owed along) has
// nothing here to publish. Throws what reading the registry threw.
bool registers_pair(const config::Settings& pair) {
  const auto record = config::open_registry(pair.persist_dir).get(pair.project);
  return record && record->lists_environment(pair.environment);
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
      if (tried == registry_attempts.end() && retired_place(blob, *at, found, settings.persist_dir)) {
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

// What the registry copy whose manifest names `current` (found at `where`)
// holds, or why it cannot be read. No copy at all reads as empty.
struct RegistryCopy {
  std::optional<std::vector<config::ProjectRecord>> records;
  std::string unreadable{};  // why there are no records
};

RegistryCopy registry_copy(const Place& place, const Json& current, Slot where) {
  if (where == Slot::None) {
    if (current.is_null()) return {std::vector<config::ProjectRecord>{}};
    return {std::nullopt, "its manifest names a version that is not in blob storage"};
  }
  const auto payload = place.download(slot_name(place, where));
  if (!payload || !matches(current, *payload)) {
    return {std::nullopt, "its version does not match its manifest"};
  }
  try {
    return {config::parse_registry_file(payload->read())};
  } catch (const config::RegistryError& e) {
    return {std::nullopt, std::string("its version is no registry: ") + e.what()};
  }
}

// A registry copy as read at one place.
struct RegistryRead {
  TaggedManifest manifest;
  Json current = nullptr;
  Versions found{};
  Slot where = Slot::None;
  std::optional<std::vector<config::ProjectRecord>> records{};  // none: there, but unreadable
  std::string unreadable{};                                     // why there are no records

  // Whether the place has no copy yet.
  bool first() const { return where == Slot::None && current.is_null(); }
};

RegistryRead read_registry_once(const Place& place) {
  RegistryRead read{read_tagged_manifest(place.blob, place.names.manifest)};
  read.current = entry_of(read.manifest.content, "current");
  read.found = versions_of(place);
  read.where = locate(place, read.current, read.found);
  RegistryCopy copy = registry_copy(place, read.current, read.where);
  read.records = std::move(copy.records);
  read.unreadable = std::move(copy.unreadable);
  return read;
}

std::optional<std::string> etag_of(const std::optional<azure::BlobProperties>& found) {
  return found ? std::optional(found->etag) : std::nullopt;
}

// Whether nothing of the copy changed between two reads of it.
bool same_copy(const RegistryRead& a, const RegistryRead& b) {
  return a.manifest.etag == b.manifest.etag && etag_of(a.found.current) == etag_of(b.found.current) &&
         etag_of(a.found.previous) == etag_of(b.found.previous);
}

// Times a copy that reads as unreadable is read again while it changes.
constexpr int kRegistryReads = 5;

// The copy at `place`. Read while another writer publishes it, a copy can
// look torn (its version replaced between the reads of its manifest and of
// that version), so one that cannot be read is read again while it changes:
// it counts as unreadable only when it stays so.
RegistryRead read_registry_at(const Place& place) {
  RegistryRead read = read_registry_once(place);
  for (int round = 1; !read.records && round < kRegistryReads; ++round) {
    RegistryRead again = read_registry_once(place);
    const bool settled = same_copy(read, again);
    read = std::move(again);
    if (settled) break;
  }
  return read;
}

// What this home's registry makes of each copy: the copy with what the home
// changed in its registry since `base` replayed onto it, so nothing another
// home registered there is lost, and with the pairs other copies list for
// themselves (`listed`), so copies written apart come to agree.
struct RegistryChange {
  std::vector<config::ProjectRecord> base;
  std::vector<config::ProjectRecord> local;
  const Payload& local_payload;
  bool overwrite = false;  // over a copy held here that cannot be read
  std::vector<config::ProjectRecord> listed{};

  // What the copy read becomes. Throws PayloadError, naming the place, when it
  // cannot take this home's changes (a slug or id it gives to another
  // project), or when it would lose a project or an environment the copy
  // lists and this home did not drop or rename.
  std::vector<config::ProjectRecord> onto(const RegistryRead& read, const std::string& location, bool say) const {
    // A place without a copy yet gets the whole local registry.
    const std::vector<config::ProjectRecord> none;
    const std::vector<config::ProjectRecord>& there = read.records ? *read.records : none;
    std::vector<config::ProjectRecord> merged;
    try {
      merged = config::merge_registry_changes(read.first() ? none : base, local, there);
      std::vector<std::string> left_out;
      merged = config::with_listed_pairs(merged, base, local, listed, left_out);
      for (const auto& why : left_out) {
        if (say) {
          logger().warning("snapshot: the registry in %s does not take a project another copy lists: %s", location,
                           why);
        }
      }
    } catch (const config::RegistryConflict& e) {
      throw PayloadError("the registry in " + location + " cannot take what was changed here: " + e.what());
    }
    if (const auto lost = lost_without_cause(base, local, there, merged); !lost.empty()) {
      throw PayloadError("the registry in " + location + " would lose " + util::text::join(lost, ", ") +
                         ", which this home did not drop or rename; it is kept as it is");
    }
    return merged;
  }

  // Held or HeldWritten when a hold here keeps the copy read, which cannot be
  // read and so cannot take anything; none otherwise.
  std::optional<Published> kept_by(const RegistryRead& read, const std::optional<std::string>& hold) const {
    if (read.records || !hold || overwrite) return std::nullopt;
    return *hold == local_payload.content ? Published::Held : Published::HeldWritten;
  }

  // A copy that cannot be read takes nothing: PayloadError, unless a hold
  // keeps it here (a restore of it failed) and it is overwritten on purpose,
  // with the whole local registry.
  void refuse_unreadable(const RegistryRead& read, const std::optional<std::string>& hold,
                         const std::string& location) const {
    if (read.records || (hold && overwrite)) return;
    throw PayloadError("the registry copy in " + location + " cannot be read (" + read.unreadable +
                       "): what was changed here is not merged into it, and it is kept as it is");
  }
};

// The registry at one place: the copy there as `change` makes it. A hold
// matters only for a copy that cannot be read, which nothing can be merged
// into: the local registry replaces it only on purpose.
Published publish_registry_at(const Place& place, const RegistryChange& change, Holds& holds, std::uint64_t& bytes) {
  const auto held = holds.get(place.location, META_ZONE);
  const Published published = publish_over_the_latest(place, META_ZONE, [&](const std::string& lease) {
    const RegistryRead read = read_registry_at(place);
    if (const auto kept = change.kept_by(read, held)) return *kept;
    if (!read.records && !held &&
        read_tagged_manifest(place.blob, place.names.manifest).etag != read.manifest.etag) {
      // Another writer switched it since it was read: read it again.
      throw ManifestChanged(place.names.manifest + " changed after it was read");
    }
    change.refuse_unreadable(read, held, place.location);
    const auto merged = change.onto(read, place.location, /*say=*/true);
    if (read.records && read.where != Slot::None && merged == *read.records) return Published::Unchanged;
    const Payload payload = payload_of(place.spool_home, config::registry_file_text(merged));
    publish(place, payload, entry_for(payload), read.current, read.found, read.manifest.etag, lease);
    bytes = payload.bytes;
    return read.records ? Published::Yes : Published::Overwritten;
  });
  if (held && published != Published::Held && published != Published::HeldWritten) {
    holds.release(place.location, META_ZONE);
  }
  return published;
}

// A place that keeps a copy of the registry, and the pair it is the place of
// (none under a fixed prefix, whose one copy is every pair's).
struct RegistryPlace {
  SnapshotConfig at;
  std::string project{};
  std::string environment{};
};

// The places that keep a copy of the registry: the pair's own and, when every
// pair has a prefix of its own, every other pair the local registry or `base`
// lists (so a pair dropped or renamed here gets the copy that says so) and
// every other copy in the container.
std::vector<RegistryPlace> registry_places(const SnapshotConfig& cfg, const config::Settings& settings,
                                           const std::vector<config::ProjectRecord>& base, const Blob& blob) {
  if (!addresses_own_pair(cfg, settings)) return {{cfg}};
  std::vector<RegistryPlace> places{{cfg, settings.project, settings.environment}};
  std::set<std::string> prefixes{cfg.prefix};
  const auto add = [&](const std::string& project, const std::string& environment) {
    const auto at = config_for_pair(cfg, project, environment);
    if (at && prefixes.insert(at->prefix).second) places.push_back({*at, project, environment});
  };
  for (const auto& pair : other_pairs(settings)) add(pair.project, pair.environment);
  for (const auto& record : base) {
    for (const auto& environment : record.environments) add(record.slug, environment);
  }
  for (const auto& [prefix, found] : list_pair_places(blob, cfg)) {
    if (found.zones.contains(std::string(META_ZONE))) add(found.project, found.environment);
  }
  return places;
}

// The project each copy lists for its own pair, with that pair's environment.
void add_listed_pair(std::vector<config::ProjectRecord>& listed, const RegistryPlace& place,
                     const RegistryRead& read) {
  if (place.project.empty() || !read.records) return;
  for (const auto& record : *read.records) {
    if (record.slug != place.project || !record.lists_environment(place.environment)) continue;
    config::ProjectRecord pair = record;
    pair.environments = {place.environment};
    listed.push_back(std::move(pair));
  }
}

// The registry, merged into every copy of it (registry_places). Every copy is
// read first, and none is written unless each can take this home's changes:
// a registration one copy refuses goes to none. The pair's own copy is
// written first; then the container is listed again, so a copy another home
// made meanwhile takes this home's changes and lends its own pair to every
// copy. Once every copy holds this home's changes, the local registry
// becomes the base the next backup compares with. False when a copy refused
// (nothing written then) or kept a hold; a copy that fails to be written
// stops the others (the error passes through).
bool backup_registry(const Blob& blob, const SnapshotConfig& cfg, const config::Settings& settings,
                     const Payload& local_payload, Holds& holds, bool overwrite, BackupResult& result) {
  const RegistryBase base_file(settings.persist_dir);
  const std::string local_bytes = local_payload.read();
  RegistryChange change{base_file.load(), {}, local_payload, overwrite};
  try {
    change.local = config::parse_registry_file(local_bytes);
  } catch (const config::RegistryError& e) {
    throw PayloadError(std::string("the local registry cannot be read: ") + e.what());
  }
  const auto place_of = [&](const RegistryPlace& at) {
    return Place{blob, zone_names(at.at, META_ZONE), zone_location(at.at), settings.persist_dir};
  };

  auto places = registry_places(cfg, settings, change.base, blob);
  std::vector<RegistryRead> reads;
  for (const auto& at : places) {
    hold_unlisted_place(blob, at.at, holds);
    reads.push_back(read_registry_at(place_of(at)));
    add_listed_pair(change.listed, at, reads.back());
  }
  bool refused = false;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place place = place_of(places[i]);
    if (const auto kept = change.kept_by(reads[i], holds.get(place.location, META_ZONE))) {
      note_hold(result, META_ZONE, *kept);
      refused = !log_backup(*kept, META_ZONE, local_payload.bytes, place.location) || refused;
      continue;
    }
    try {
      change.refuse_unreadable(reads[i], holds.get(place.location, META_ZONE), place.location);
      change.onto(reads[i], place.location, /*say=*/false);
    } catch (const PayloadError& e) {
      logger().error("snapshot: backup of zone meta failed: %s", e.what());
      refused = true;
    }
  }
  if (refused) {
    logger().error("snapshot: no copy of the registry was written, as not every copy can take what was changed "
                   "here.");
    return false;
  }

  bool ok = true;
  bool every_copy_merged = true;
  const auto write = [&](const RegistryPlace& at) {
    const Place place = place_of(at);
    std::uint64_t bytes = local_payload.bytes;
    const Published published = publish_registry_at(place, change, holds, bytes);
    note_hold(result, META_ZONE, published);
    if (published == Published::Held || published == Published::HeldWritten) every_copy_merged = false;
    ok = log_backup(published, META_ZONE, bytes, place.location) && ok;
  };
  write(places.front());
  if (!places.front().project.empty()) {
    std::set<std::string> known;
    for (const auto& at : places) known.insert(at.at.prefix);
    const std::size_t listed_before = change.listed.size();
    for (const auto& [prefix, found] : list_pair_places(blob, cfg)) {
      if (!found.zones.contains(std::string(META_ZONE)) || known.contains(prefix)) continue;
      const RegistryPlace at{*config_for_pair(cfg, found.project, found.environment), found.project,
                             found.environment};
      hold_unlisted_place(blob, at.at, holds);
      add_listed_pair(change.listed, at, read_registry_at(place_of(at)));
      places.push_back(at);
    }
    for (std::size_t i = 1; i < places.size(); ++i) write(places[i]);
    if (change.listed.size() != listed_before) write(places.front());
  }
  if (every_copy_merged) base_file.save(local_bytes);
  return ok;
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
  const bool overwrite =
      earlier.overwrite || options.overwrite_held || emptied || written_by_run(options, zone, payload.content);
  owed.owe({at, zone, payload.content, {emptied, overwrite}});
  if (zone == META_ZONE) {
    const bool went_out = backup_registry(blob, cfg, settings, payload, holds, overwrite, result);
    owed.settle(at.location, zone, payload.content);
    return {went_out, went_out};
  }
  hold_unlisted_place(blob, cfg, holds);
  const Place place{blob, zone_names(cfg, zone), at.location, settings.persist_dir};
  const Published published = publish_if_changed(place, zone, payload, holds, overwrite);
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
    } catch (const std::exception& e) {
      ok = false;
      result.still_owed.push_back(what);
      logger().error("snapshot: backup of %s failed: %s \u2014 still owed.", what, e.what());
    }
  }
  return ok;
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

HomeRestore restore_home() {
  HomeRestore home;
  const SnapshotConfig cfg = SnapshotConfig::from_env();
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
  Holds holds(renamed.persist_dir);
  RollbackMarks marks(renamed.persist_dir);
  Owed owed(renamed.persist_dir);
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
    if (const auto held = holds.get(source, zone)) holds.hold(target, zone, *held);
    if (const auto stopped = marks.get(source, zone)) marks.mark(target, zone, *stopped);
    // What the old name owed, the new one owes.
    if (auto owing = owed.find(source, zone)) {
      owing->place = owed_place(to, renamed);
      owed.owe(*owing);
    }
  }
}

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
    marks.clear(place.location, zone);
    Holds(settings.persist_dir).release(place.location, zone);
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
  marks.clear(place.location, zone);
  Holds(settings.persist_dir).release(place.location, zone);
  logger().info("snapshot: rolled back zone %s to previous", zone);
  return true;
}

}  // namespace tovik::snapshot
