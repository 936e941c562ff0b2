/*
 * Publishes, finds and downloads one zone's snapshot versions in blob storage, and decides whether
 * a local zone may replace what is there. A publish enters through publish_if_changed, which
 * settles a hold first, then takes the lease and reads the manifest and the blobs' properties
 * afresh in each round. publish writes under the ETags of that same read, so a change in between
 * surfaces as ManifestChanged and starts another round. A reader goes through fetch_current, which
 * checks each download against the manifest entry by digest and size.
 */
#include "tovik/snapshot/zone_place.h"

#include <algorithm>

#include "tovik/azure/errors.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"

namespace tovik::snapshot::detail {
namespace {

// Every uploaded version carries its SHA-256 as blob metadata, so the version a
// manifest names is found without downloading it.
constexpr const char* kShaMetadata = "sha256";

// Whether the zone's current snapshot, as its manifest names it, holds what `payload` holds.
bool snapshot_holds(const Place& place, const Json& current, const Versions& found, const Payload& payload) {
  // Compares what the payloads hold rather than their bytes: a gzip header can carry a time, so
  // equal rows may give different files. The locate call matters as much, because an entry whose
  // blob is gone would otherwise count as unchanged and the zone would not be published again. An
  // entry without "content" never counts as holding the payload.
  return !current.is_null() && current.contains("content") && current["content"] == payload.content &&
         locate(place, current, found) != Slot::None;
}

// How a held zone's snapshots stop being held. No run rebuilds a graph whole, so none overwrites one.
std::string how_to_overwrite(std::string_view zone) {
  // Both texts complete the sentence "they are ..." in log_backup's HeldWritten message, so they
  // must start with a word that fits there.
  if (zone == GRAPH_ZONE) {
    return "kept until the zone is restored here (a new start) or emptied on purpose (tovik-admin flush "
           "--with-graph or reset publish the emptied graph)";
  }
  return "kept until the zone is restored here (a new start) or overwritten on purpose by a run that writes it "
         "(tovik-ingest --overwrite-held-snapshots publishes the held zones its run writes)";
}

}  // namespace

BaseVersion base_of(const Json& entry) {
  const bool has_content = !entry.is_null() && entry.contains("content") && entry["content"].is_string();
  return {sha_of(entry), has_content ? entry["content"].get<std::string>() : std::string()};
}

// Runs after a publish has already succeeded, so an exception let through here would report a
// finished publish as a failed one.
void record_base(const Place& place, std::string_view zone, const Json& entry) {
  try {
    BaseVersions bases(place.spool_home);
    if (entry.is_null()) {
      bases.forget(place.location, zone);
    } else {
      bases.record(place.location, zone, base_of(entry));
    }
  } catch (const std::exception& e) {
    logger().error("snapshot: cannot record the version of zone %s in %s that this home holds (%s)",
                   std::string(zone), place.location, e.what());
  }
}

bool is_base(const Place& place, std::string_view zone, const Json& current) {
  if (current.is_null()) return true;
  const auto base = BaseVersions(place.spool_home).get(place.location, zone);
  // With no record for this place the answer is false: a home that never restored or published the
  // zone may not replace a version that a manifest names.
  return base && base->sha == sha_of(current);
}

// The text follows a dash at the end of the PublishedElsewhere message. Whole mode differs because
// its one archive comes back only through a restore at a new start.
std::string how_owed_is_superseded(std::string_view zone) {
  if (zone == kWholeZone) {
    return "what this home wrote since stays here until a new start (tovik-boot) restores that archive; a write "
           "that did not finish is then finished by running it again";
  }
  return "this home's version of it is not published over that one: the next write of the project here brings that "
         "version in and writes on it, and a write that did not finish is finished by running it again";
}

util::log::Logger& logger() { return util::log::get_logger("tovik.snapshot"); }

SnapshotConfig config_of(const SnapshotOptions& options) {
  return options.cfg ? *options.cfg : SnapshotConfig::from_env();
}

config::Settings settings_of(const SnapshotOptions& options) {
  return options.settings ? *options.settings : config::load_settings();
}

std::vector<std::string> zones_of(const SnapshotOptions& options) {
  // An empty list means every zone, not none.
  if (!options.zones.empty()) return options.zones;
  return {ALL_ZONES.begin(), ALL_ZONES.end()};
}

// Holds and base versions are stored under these strings as well as shown in messages, so a
// changed format would no longer find the records made under the old one. Container "c" with
// prefix "p" gives "c/p/zones/".
std::string zone_location(const SnapshotConfig& cfg) { return cfg.container + "/" + cfg.prefix + "/zones/"; }
std::string whole_location(const SnapshotConfig& cfg) { return cfg.container + "/" + cfg.env + "/whole/"; }

TaggedManifest read_tagged_manifest(const Blob& blob, const std::string& name) {
  auto raw = blob.get_tagged(name);
  if (!raw) return {Json::object(), std::nullopt};
  // The ETag is kept although the content reads as {}: lease_zone creates such an empty manifest,
  // and write_manifest must then replace that blob. Without the ETag it would ask for an absent
  // manifest and be refused.
  if (raw->data.empty()) return {Json::object(), std::move(raw->etag)};
  Json manifest = util::json::loads_ordered(raw->data);
  if (!manifest.is_object()) throw PayloadError("manifest " + name + " is not a JSON object");
  return {std::move(manifest), std::move(raw->etag)};
}

Json read_manifest(const Blob& blob, const std::string& name) { return read_tagged_manifest(blob, name).content; }

// Returns a copy, so callers may pass a manifest that is only a temporary. Missing, null, empty
// and non-object members all become null, which leaves callers a single case to test.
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

bool matches(const Json& entry, const BlobStream::Digest& digest) {
  // Unlike the payload overload, a null entry matches nothing here, since contains() is false on a
  // null value.
  return entry.contains("sha") && entry["sha"] == digest.sha && same_size(entry, digest.bytes);
}

Json entry_for(const Payload& payload) {
  // "sha" is the digest of the file as uploaded and identifies the version; "content" is what
  // snapshot_holds compares to see whether anything changed. "created" is an empty string when the
  // environment sets no stamp.
  return Json{{"sha", payload.sha},
              {"bytes", payload.bytes},
              {"created", util::env::get("TOVIK_SNAPSHOT_STAMP").value_or("")},
              {"content", payload.content}};
}

std::string sha_of(const Json& entry) {
  if (entry.is_null() || !entry.contains("sha") || !entry["sha"].is_string()) return "";
  return entry["sha"].get<std::string>();
}

std::optional<Payload> Place::download(const std::string& name, std::uint64_t most) const {
  PayloadWriter writer(spool_home, "download");
  // On disk, never more than the disk has room for: a service announcing or sending more is cut off.
  const std::uint64_t bound = std::min(most, util::fs::free_bytes(spool_home));
  if (!blob.get_to(name, [&writer](std::string_view bytes) { writer.write(bytes); }, bound)) {
    return std::nullopt;
  }
  return writer.finish();
}

// Tells a blob that is too long for the version from a disk that is too small. With an entry of
// 1000 bytes and 5000 free, a blob of 1200 is cut off at 1000 and reported as existing without a
// payload. With only 800 free, the limit comes from the disk, so AzureAnswerTooLarge goes on to
// the caller. An entry without a usable size takes that second path too.
Arrival Place::download_version(const std::string& name, const Json& entry) const {
  const bool sized = !entry.is_null() && entry.contains("bytes") && entry["bytes"].is_number_unsigned();
  const std::uint64_t most = sized ? entry["bytes"].get<std::uint64_t>() : UINT64_MAX;
  // Where the disk is what falls short, the download fails as any other that outgrows it.
  if (most >= util::fs::free_bytes(spool_home)) {
    auto payload = download(name);
    return {payload.has_value(), std::move(payload)};
  }
  try {
    auto payload = download(name, most);
    return {payload.has_value(), std::move(payload)};
  } catch (const azure::AzureAnswerTooLarge&) {
    return {true, std::nullopt};
  }
}

bool Place::holds(const std::string& name, const std::optional<azure::BlobProperties>& properties,
                  const Json& entry) const {
  // Size goes first because it costs no download. The digest in the metadata then decides alone,
  // and only a blob without one is read through.
  if (!properties || !same_size(entry, properties->size)) return false;
  if (const auto sha = properties->metadata.find(kShaMetadata); sha != properties->metadata.end()) {
    return entry.contains("sha") && entry["sha"] == sha->second;
  }
  // Written before versions carried their digest: hash it on the way past.
  util::hash::Sha256 digest;
  blob.get_to(name, [&digest](std::string_view bytes) { digest.update(bytes); }, properties->size);
  return entry.contains("sha") && entry["sha"] == digest.hex();
}

Versions versions_of(const Place& place) {
  return {place.blob.properties(place.names.current), place.blob.properties(place.names.previous)};
}

Slot locate(const Place& place, const Json& entry, const Versions& found) {
  // A current blob that no manifest names still counts as Current, so publish copies it to
  // previous before writing over it.
  if (entry.is_null()) return found.current ? Slot::Current : Slot::None;
  // Current is asked first, so when both names hold the version, as after a publish stopped
  // between its copy and its upload, the answer is Current and the next publish simply copies
  // again.
  if (place.holds(place.names.current, found.current, entry)) return Slot::Current;
  if (place.holds(place.names.previous, found.previous, entry)) return Slot::Previous;
  return Slot::None;
}

Slot locate(const Place& place, const Json& entry) { return locate(place, entry, versions_of(place)); }

const std::string& slot_name(const Place& place, Slot slot) {
  // Slot::None gives the current name too, so a caller that must tell a missing version apart has
  // to test the slot itself.
  return slot == Slot::Previous ? place.names.previous : place.names.current;
}

bool has_snapshot(const Blob& blob, const BlobNames& names) {
  const auto manifest = blob.properties(names.manifest);
  // The size test leaves out the empty manifest made for leasing; a version blob counts even
  // without a manifest.
  return (manifest && manifest->size > 0) || blob.properties(names.current) || blob.properties(names.previous);
}

Found fetch_current(const Place& place, const char* integrity_message) {
  // Read once, before the loop, so every attempt looks for the same version. One publish meanwhile
  // moves that version to previous, where it is still found; a second one replaces it there and
  // the result looks like damage. Holding the lease from hold_for_reading across this call keeps
  // out writers that take the lease.
  const Json expected = entry_of(read_manifest(place.blob, place.names.manifest), "current");
  // A version that arrived unlike its manifest entry may have been damaged on the way: it counts as
  // damaged in blob storage only once every download of it did.
  for (int attempt = 1;; ++attempt) {
    auto current = place.download_version(place.names.current, expected);
    if (!current.exists && expected.is_null()) return {};
    if (current.payload && matches(expected, *current.payload)) return {std::move(current.payload), false, expected};
    // Reached only with a named entry: a null one has already returned, either as nothing found or
    // with whatever current held.
    if (auto previous = place.download_version(place.names.previous, expected).payload;
        previous && matches(expected, *previous)) {
      return {std::move(previous), true, expected};
    }
    // Tested only after previous was tried, because a missing current blob is no loss while
    // previous holds the version. It throws without another attempt, as a repeat is meant for
    // damaged downloads.
    if (!current.exists) {
      throw VersionMissing("its manifest names a version that is not in blob storage (" + place.names.current +
                           " is missing)");
    }
    if (attempt >= DAMAGED_DOWNLOAD_ATTEMPTS) throw PayloadError(integrity_message);
    logger().warning("snapshot: %s in %s did not arrive as its manifest names it — downloading it again (try "
                     "%d of %d).",
                     place.names.current, place.location, attempt + 1, DAMAGED_DOWNLOAD_ATTEMPTS);
  }
}

namespace {

// The zone's lease, waited for while another holds it (up to the lease's patience).
std::unique_ptr<azure::HeldLease> take_lease(const Place& place, std::string_view zone) {
  const azure::LeaseTiming& timing = place.blob.lease_timing();
  // The lease is on the manifest blob, the one write_manifest switches. A refusal is left to the
  // callers, which word it differently for writers and readers.
  return std::make_unique<azure::HeldLease>(place.blob.container(), place.names.manifest, timing, [&] {
    logger().info("snapshot: zone %s in %s is being written by another writer \u2014 waiting for it (up to %d s).",
                  std::string(zone), place.location, timing.patience.count());
  });
}

std::string patience_of(const Place& place) {
  return std::to_string(place.blob.lease_timing().patience.count()) + " s";
}

}  // namespace

std::unique_ptr<azure::HeldLease> lease_zone(const Place& place, std::string_view zone) {
  // Azure can lease only a blob that exists. Both exceptions below mean that another writer's
  // manifest is there by now, which is all this step needs, so the lease is then tried as usual.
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
    return take_lease(place, zone);
  } catch (const azure::BlobLeaseRefused&) {
    throw ZoneHeldElsewhere("another writer holds it (a backup or a rollback of " + place.location +
                            " in another process or replica), and did not let it go within " + patience_of(place));
  }
}

std::unique_ptr<azure::HeldLease> hold_for_reading(const Place& place, std::string_view zone) {
  if (!place.blob.properties(place.names.manifest)) return nullptr;
  try {
    return take_lease(place, zone);
  } catch (const azure::BlobLeaseRefused&) {
    throw ZoneHeldElsewhere("other replicas kept publishing it: another writer held it in " + place.location +
                            " and did not let it go within " + patience_of(place) +
                            ", so no version of it could be read whole");
  } catch (const azure::AzureError& e) {
    // 403: an identity that may only read; 404: its manifest went meanwhile.
    if (e.status() != 403 && e.status() != 404) throw;
    logger().info("snapshot: zone %s in %s cannot be held while it is read (%s) \u2014 reading it as it is.",
                  std::string(zone), place.location, e.what());
    // Null is a valid result here, so callers must be able to read without a lease.
    return nullptr;
  }
}

void write_manifest(const Place& place, const Json& manifest, const std::optional<std::string>& etag,
                    const std::string& lease) {
  try {
    // The ETag guards against a changed manifest, the lease against a lost hold, and the two fail
    // differently on purpose: publish_over_the_latest catches ManifestChanged and tries again,
    // while ZoneHeldElsewhere ends the publish.
    const auto condition = etag ? azure::WriteCondition::unchanged(*etag) : azure::WriteCondition::absent();
    place.blob.put(place.names.manifest, util::json::dumps(manifest), {}, condition.under_lease(lease));
  } catch (const azure::BlobConditionFailed&) {
    throw ManifestChanged(place.names.manifest + " changed after it was read");
  } catch (const azure::BlobLeaseRefused&) {
    throw ZoneHeldElsewhere(kLeaseLost);
  }
}

void publish(const Place& place, const Payload& payload, const Json& new_current, const Json& old_current,
             const Versions& found, const std::optional<std::string>& etag, const std::string& lease) {
  const Slot where = locate(place, old_current, found);
  try {
    // Copies only when current holds the named version. Suppose the manifest names A and an
    // earlier publish stopped after uploading B: A is then under previous and B, which no manifest
    // names, under current. Copying would replace the last copy of A, so it is skipped and only B
    // is overwritten.
    if (where == Slot::Current) {
      place.blob.copy(place.names.current, place.names.previous, azure::WriteCondition::as_found(found.previous),
                      found.current->etag);
    }
    // The digest goes along as metadata so that holds can later recognize this version without
    // downloading it. The manifest still names the old version until the last step.
    place.blob.put_file(place.names.current, payload.file->path(), {{kShaMetadata, payload.sha}},
                        azure::WriteCondition::as_found(found.current));
  } catch (const azure::BlobConditionFailed&) {
    throw ManifestChanged("its versions in " + place.location + " changed after they were read");
  }
  Json manifest = Json::object();
  manifest["current"] = new_current;
  // When neither name held the old version, previous becomes null rather than naming a version
  // that cannot be found.
  manifest["previous"] = where == Slot::None ? Json(nullptr) : old_current;
  write_manifest(place, manifest, etag, lease);
}

Published publish_if_changed(const Place& place, std::string_view zone, const Payload& payload, Holds& holds,
                             bool overwrite, bool over_published) {
  const auto held = holds.get(place.location, zone);
  if (held && !overwrite) {
    // The hold keeps the zone's content as of the failed restore; an equal payload means that
    // nothing was written since. This whole branch writes nothing to blob storage and so takes no
    // lease.
    if (*held == payload.content) return Published::Held;
    const Json current = entry_of(read_manifest(place.blob, place.names.manifest), "current");
    if (!snapshot_holds(place, current, versions_of(place), payload)) return Published::HeldWritten;
    record_base(place, zone, current);
    holds.release(place.location, zone);
    return Published::Unchanged;
  }
  Json now = nullptr;  // the version the snapshots hold once published
  // The callback may run several times, so it reads everything again and sets `now` anew in each
  // round; values kept from an earlier round would carry outdated ETags.
  const bool unchanged = publish_over_the_latest(place, zone, [&](const std::string& lease) {
    const TaggedManifest manifest = read_tagged_manifest(place.blob, place.names.manifest);
    const Json current = entry_of(manifest.content, "current");
    const Versions found = versions_of(place);
    const bool same = snapshot_holds(place, current, found, payload);
    now = current;
    // Comes before the base check, so another replica's version with the same content is no
    // conflict: it is recorded below as this home's version.
    if (same) return true;
    // If this home recorded A and the manifest now names B with other content, publishing would
    // drop B's changes. PublishedElsewhere is not retried, so a round repeated because B arrived
    // meanwhile ends here too, unless `over_published` is set.
    if (!over_published && !is_base(place, zone, current)) {
      throw PublishedElsewhere("another replica published it in " + place.location +
                               " since this home last restored or published it, and what was written here would "
                               "replace that version, so it was not published \u2014 " +
                               how_owed_is_superseded(zone));
    }
    now = entry_for(payload);
    publish(place, payload, now, current, found, manifest.etag, lease);
    return false;
  });
  // Reached only when the publish did not throw, so a failed one leaves both the recorded version
  // and the hold as they were.
  record_base(place, zone, now);
  if (held) holds.release(place.location, zone);
  if (unchanged) return Published::Unchanged;
  return held ? Published::Overwritten : Published::Yes;
}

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
      // Still a success: nothing was written since the failed restore, so no change is left out of
      // the snapshots. Only HeldWritten reports false.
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

void note_hold(BackupResult& result, std::string_view zone, Published published) {
  std::vector<std::string>* list = nullptr;
  if (published == Published::Overwritten) list = &result.overwritten;
  if (published == Published::Held || published == Published::HeldWritten) list = &result.still_held;
  // The search keeps a zone from being listed twice when it is noted more than once; Yes and
  // Unchanged select no list.
  if (list != nullptr && std::find(list->begin(), list->end(), zone) == list->end()) list->emplace_back(zone);
}

}  // namespace tovik::snapshot::detail
