#pragma once
// One zone's place in blob storage and the steps every writer of it takes
// (internal to the snapshot layer). A place keeps a current and a previous
// version and a manifest that names them.
//
// Every writer of a zone (a backup's publish, a rollback, the copy of a
// renamed project's snapshots) holds the zone's lease (lease_zone) from before
// it reads the manifest until after it switches it, writes each version blob
// only over the one it found there, and writes the manifest last, only over
// the one it read and only under its lease (write_manifest). A writer stopped
// between two of these writes leaves a manifest naming a version that one of
// the two names holds (locate finds it under either), and no writer replaces a
// version another writer's manifest names.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/snapshot/base_versions.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/spool.h"
#include "tovik/util/log.h"

namespace tovik::snapshot::detail {

using Json = nlohmann::ordered_json;

// The name whole mode's one archive goes by where a zone's would.
constexpr std::string_view kWholeZone = "whole";

util::log::Logger& logger();

// What `options` leaves to its defaults, filled in.
SnapshotConfig config_of(const SnapshotOptions& options);
config::Settings settings_of(const SnapshotOptions& options);
std::vector<std::string> zones_of(const SnapshotOptions& options);

// "<container>/<prefix>/zones/" and "<container>/<env>/whole/": a place as
// holds, owed zones and messages name it.
std::string zone_location(const SnapshotConfig& cfg);
std::string whole_location(const SnapshotConfig& cfg);

// A manifest as read, with the ETag of its blob; none when there is no manifest.
struct TaggedManifest {
  Json content;
  std::optional<std::string> etag;
};

// A missing or empty manifest reads as {}; anything but a JSON object is an error.
TaggedManifest read_tagged_manifest(const Blob& blob, const std::string& name);
Json read_manifest(const Blob& blob, const std::string& name);

// The member as an entry; null for a missing, null or empty one.
Json entry_of(const Json& manifest, const char* member);
bool same_size(const Json& entry, std::uint64_t bytes);
// Whether the payload, or a blob read with this digest, is the version the
// entry describes; a null entry matches any payload.
bool matches(const Json& entry, const Payload& payload);
bool matches(const Json& entry, const BlobStream::Digest& digest);
// The manifest entry of a new version.
Json entry_for(const Payload& payload);
// The SHA-256 an entry names; "" for none.
std::string sha_of(const Json& entry);

// What a download of a blob that should hold a named version brought.
struct Arrival {
  bool exists = false;
  std::optional<Payload> payload;  // none when missing, or longer than the version named
};

// One place in blob storage: a zone's blob names, or whole mode's.
struct Place {
  const Blob& blob;
  BlobNames names;
  std::string location;  // for holds and messages
  std::filesystem::path spool_home;

  // The blob, streamed into a spool file, at most `most` bytes of it and never more than the disk
  // has room for; nullopt when it does not exist. Throws azure::AzureAnswerTooLarge past either.
  std::optional<Payload> download(const std::string& name, std::uint64_t most = UINT64_MAX) const;
  // The blob that should hold the version `entry` names (null: any): one longer than the entry's
  // size is another version, cut off where it passes that size (a service may send without end).
  Arrival download_version(const std::string& name, const Json& entry) const;
  // Whether the blob `name`, found as `properties`, holds the version `entry` describes.
  bool holds(const std::string& name, const std::optional<azure::BlobProperties>& properties,
             const Json& entry) const;
};

enum class Slot { None, Current, Previous };

// The zone's two version blobs as a writer found them; nullopt for one that is
// not there. Their ETags let each later write replace only what was found.
struct Versions {
  std::optional<azure::BlobProperties> current;
  std::optional<azure::BlobProperties> previous;
};

Versions versions_of(const Place& place);

// Where the version `entry` describes is: under current normally, under
// previous after a publish that stopped before its manifest.
Slot locate(const Place& place, const Json& entry, const Versions& found);
Slot locate(const Place& place, const Json& entry);

const std::string& slot_name(const Place& place, Slot slot);

// Whether the place holds any version or a manifest of a zone (an empty
// manifest, which a writer made to lease the zone, is none).
bool has_snapshot(const Blob& blob, const BlobNames& names);

// The version the manifest names as current, found under current, or under
// previous after an interrupted publish. Nullopt when the zone has neither a
// current blob nor a manifest that names one. Throws PayloadError when
// neither name holds the version named in any of DAMAGED_DOWNLOAD_ATTEMPTS
// downloads, VersionMissing when it is gone.
inline constexpr int DAMAGED_DOWNLOAD_ATTEMPTS = 3;
struct Found {
  std::optional<Payload> payload;
  bool from_previous = false;
  Json entry = nullptr;  // the manifest entry the payload matched
};

// A manifest names a version that neither name holds any more.
class VersionMissing : public PayloadError {
 public:
  using PayloadError::PayloadError;
};

Found fetch_current(const Place& place, const char* integrity_message);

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
std::unique_ptr<azure::HeldLease> lease_zone(const Place& place, std::string_view zone);

// Holds the zone for a reader from before it reads the manifest until it has
// read (and checked) the version the manifest names, so that no writer
// replaces that version in between: a version read under it that does not
// match its manifest entry is damaged, not replaced. Publishers wait for the
// reader as they wait for each other. None when the zone has no manifest (no
// version is named, and a reader writes nothing to blob storage), or when this
// identity may not lease it (read-only: the zone is read as it is). Throws
// ZoneHeldElsewhere, saying other replicas kept publishing the zone, when
// writers held it for longer than this reader waits.
std::unique_ptr<azure::HeldLease> hold_for_reading(const Place& place, std::string_view zone);

inline constexpr const char* kLeaseLost =
    "this writer's hold on it ended before its snapshots were switched (another writer may hold it now)";

// Writes `manifest` only over the one read as `etag` (none: only where there
// is none yet) and only under this writer's `lease`, so that a manifest
// another replica wrote in between is never replaced unseen. Throws
// ManifestChanged when it was there, ZoneHeldElsewhere when the lease was lost.
void write_manifest(const Place& place, const Json& manifest, const std::optional<std::string>& etag,
                    const std::string& lease);

// Previous <- the version `old_current` describes (wherever it is), current
// <- `payload`, then the manifest, written over the one read (`etag`) under
// `lease`. At each step the manifest names a version that one of the two names
// holds, and each version blob is written only over what `found` saw there.
void publish(const Place& place, const Payload& payload, const Json& new_current, const Json& old_current,
             const Versions& found, const std::optional<std::string>& etag, const std::string& lease);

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

// A zone whose snapshots name a version other than the one this home last
// restored or published (another replica published it since): what this home
// wrote would replace that replica's version.
class PublishedElsewhere : public PayloadError {
 public:
  using PayloadError::PayloadError;
};

// The version a manifest entry names.
BaseVersion base_of(const Json& entry);
// Records `entry` as the version of the zone at `place` that this home holds
// now (restored, published, or found holding what the local zone holds); a
// null entry forgets the record. A failure is logged: the next write finds the
// version again by its content.
void record_base(const Place& place, std::string_view zone, const Json& entry);
// Whether `current` (the entry the zone's manifest names) is the version this
// home last restored or published: a null entry (nothing published) is.
bool is_base(const Place& place, std::string_view zone, const Json& current);
// What becomes of a version of the zone this home owes (a write here left it
// unpublished) once another replica published the zone since: it is never
// published over that version, which the next write here brings in instead.
std::string how_owed_is_superseded(std::string_view zone);

// Yes: published; Overwritten: published over a hold, on purpose; Held: not
// published, and nothing was written to the zone since its restore failed;
// HeldWritten: not published, although something was.
enum class Published { Yes, Unchanged, Overwritten, Held, HeldWritten };

// Publishes unless the zone is held here and `overwrite` is off: Held while
// the zone is as it was when its restore failed, HeldWritten once it changed,
// unless to what its snapshot holds (then it is as good as restored: no
// longer held, and Unchanged). Unless `over_published` (a write that replaces
// the zone on purpose, under its project's lease), publishes only over the
// version this home last restored or published: throws PublishedElsewhere
// when the manifest names another. The version the snapshots hold afterwards
// is recorded as this home's (base_versions.h).
Published publish_if_changed(const Place& place, std::string_view zone, const Payload& payload, Holds& holds,
                             bool overwrite, bool over_published);

// Logs the outcome; false when a hold kept what was written from every snapshot.
bool log_backup(Published result, std::string_view zone, std::uint64_t bytes, const std::string& location);
// Notes a held zone as overwritten or as still held.
void note_hold(BackupResult& result, std::string_view zone, Published published);

}  // namespace tovik::snapshot::detail
