#pragma once
// The pairs whose zones a home reaches (internal to the snapshot layer): those
// the local registry lists, and the places of a container laid out by pair,
// with what each place's own registry copy says of its pair.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot::detail {

// The other pairs the local registry lists, each with its own settings.
std::vector<config::Settings> other_pairs(const config::Settings& settings);

// Whether `cfg` names the settings' pair by the prefix every pair has of its own.
bool addresses_own_pair(const SnapshotConfig& cfg, const config::Settings& settings);

// A place of the container laid out by pair: "<project>/<env>/zones/<zone>/...".
struct ListedPlace {
  std::string project;
  std::string environment;
  std::set<std::string> zones{};
  std::chrono::system_clock::time_point registry_written{};  // newest blob of its meta zone
};

// Every place of the container with a version or manifest of a zone, by prefix.
std::map<std::string, ListedPlace> list_pair_places(const Blob& blob, const SnapshotConfig& cfg);

// Whether the registry copy kept at a place no longer lists the place's own
// pair: the pair was dropped, or its project renamed, where that copy was
// written, and what is left there (emptied zones, or the snapshots a renamed
// project took along) is nothing a start must keep from being replaced.
bool retired_place(const Blob& blob, const SnapshotConfig& at, const ListedPlace& found,
                   const std::filesystem::path& spool_home);

// Removes every version of each zone at the place `at` but its registry copy: the manifest first
// (emptied under the zone's lease, so it names no version), then the versions. What a project
// left behind under a name it no longer has, which must never be taken for another project's.
// `spool_home`: the store whose records of those versions go too. Returns the zones it removed.
// Throws what blob storage threw.
std::vector<std::string> clear_place(const Blob& blob, const SnapshotConfig& at, const std::filesystem::path& spool_home);

// Whether the local registry lists the pair: a zone of a pair it no longer
// lists (dropped, or its project renamed, which took what it owed along) has
// nothing here to publish. Throws what reading the registry threw.
bool registers_pair(const config::Settings& pair);

}  // namespace tovik::snapshot::detail
