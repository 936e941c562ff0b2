#include "tovik/snapshot/registry_copies.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/registry_merge.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/holds_owed.h"
#include "tovik/snapshot/listed_projects.h"
#include "tovik/snapshot/pair_places.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/registry_base.h"
#include "tovik/snapshot/stopped_here.h"
#include "tovik/snapshot/taken_elsewhere.h"
#include "tovik/snapshot/zones.h"
#include "tovik/snapshot/zone_place.h"
#include "tovik/util/text.h"

namespace tovik::snapshot::detail {
namespace {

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
  const auto payload = place.download_version(slot_name(place, where), current).payload;
  if (!payload || !matches(current, *payload)) {
    return {std::nullopt, "its version does not match its manifest"};
  }
  try {
    return {config::parse_registry_file(payload->read())};
  } catch (const config::RegistryError& e) {
    return {std::nullopt, std::string("its version is no registry: ") + e.what()};
  }
}

// Whether `records` holds `record`'s project (by its history).
bool listed_in_history(const std::vector<config::ProjectRecord>& records, const config::ProjectRecord& record) {
  return std::any_of(records.begin(), records.end(),
                     [&record](const config::ProjectRecord& each) { return config::same_in_history(each, record); });
}

// Those of `listed` whose id's reservation names them (or that were recorded already): a drop
// elsewhere is told by a reservation no longer naming the project, which says nothing of one whose
// id was never reserved (registered with snapshots off or in whole mode), nor when it cannot be read.
std::vector<config::ProjectRecord> with_reservation(const SnapshotConfig& cfg, const config::Settings& settings,
                                                    std::vector<config::ProjectRecord> listed) {
  if (!reserves_project_ids(cfg)) return {};
  const auto recorded = ListedProjects(settings.persist_dir).load();
  std::erase_if(listed, [&](const config::ProjectRecord& record) {
    if (recorded.contains(record.uid)) return false;
    try {
      return !project_id_reserved_for(cfg, record);
    } catch (const SnapshotError&) {
      return true;
    }
  });
  return listed;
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
    if (const auto lost = config::lost_without_cause(base, local, there, merged); !lost.empty()) {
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

}  // namespace

std::optional<std::vector<config::ProjectRecord>> registry_copy_at(const Blob& blob, const SnapshotConfig& at,
                                                                  const std::filesystem::path& spool_home) {
  const Place place{blob, zone_names(at, META_ZONE), zone_location(at), spool_home};
  RegistryRead read = read_registry_at(place);
  if (read.first()) return std::nullopt;
  return std::move(read.records);
}

bool backup_registry(const Blob& blob, const SnapshotConfig& cfg, const config::Settings& settings,
                     const Payload& local_payload, Holds& holds, bool overwrite, BackupResult& result) {
  const RegistryBase base_file(settings.persist_dir);
  // A run stopped here and finished elsewhere is taken before the base is read.
  StoppedHere(settings.persist_dir).settle(blob, cfg);
  std::string local_bytes = local_payload.read();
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
  // A project a copy no longer lists as this home last knew it was dropped or
  // renamed elsewhere (every copy takes a drop or a rename): taken here, so
  // that no copy gets it back, a first one at a new place included.
  const auto known = std::find_if(reads.begin(), reads.end(),
                                  [](const RegistryRead& read) { return read.records && !read.first(); });
  if (known != reads.end() && !take_changes_in(*known->records, settings, cfg, &blob).empty()) {
    local_bytes = dump_meta(settings).read();
    change.local = config::parse_registry_file(local_bytes);
    change.base = base_file.load();
  }
  bool refused = false;
  std::vector<config::ProjectRecord> listed_here;  // this home's projects that a copy will list
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place place = place_of(places[i]);
    if (const auto kept = change.kept_by(reads[i], holds.get(place.location, META_ZONE))) {
      note_hold(result, META_ZONE, *kept);
      refused = !log_backup(*kept, META_ZONE, local_payload.bytes, place.location) || refused;
      continue;
    }
    try {
      change.refuse_unreadable(reads[i], holds.get(place.location, META_ZONE), place.location);
      for (const auto& record : change.onto(reads[i], place.location, /*say=*/false)) {
        if (listed_in_history(change.local, record)) listed_here.push_back(record);
      }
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

  // Before any copy lists them, so a drop of one elsewhere is told here also once this home's write
  // stopped before its base took it.
  ListedProjects(settings.persist_dir).record(with_reservation(cfg, settings, listed_here));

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

std::vector<config::ProjectRecord> projects_in_registry_copies(const Blob& blob, const SnapshotConfig& cfg,
                                                               const config::Settings& settings) {
  std::vector<config::ProjectRecord> projects;
  for (const auto& at : registry_places(cfg, settings, RegistryBase(settings.persist_dir).load(), blob)) {
    const Place place{blob, zone_names(at.at, META_ZONE), zone_location(at.at), settings.persist_dir};
    const RegistryRead read = read_registry_at(place);
    if (!read.records) {
      throw PayloadError("the registry copy in " + place.location + " cannot be read (" + read.unreadable + ")");
    }
    projects.insert(projects.end(), read.records->begin(), read.records->end());
  }
  return projects;
}

}  // namespace tovik::snapshot::detail
