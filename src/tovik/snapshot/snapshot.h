#pragma once
// Backup, restore and rollback of the store's zones in blob storage. Each zone
// keeps a current and a previous version and a manifest with their SHA-256
// and size; whole mode keeps the whole persist folder as one archive pair.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/snapshot/config.h"

namespace tovik::snapshot {

struct SnapshotOptions {
  // Zones in the order to visit; empty means ALL_ZONES.
  std::vector<std::string> zones{};
  // Default: SnapshotConfig::from_env().
  std::optional<SnapshotConfig> cfg{};
  // The pair whose zones are meant. Default: load_settings() of this process.
  std::optional<config::Settings> settings{};
};

// Publishes a new current version of each zone (the old one becomes previous,
// the manifest is written last). False when snapshots are off, or when any
// zone failed (logged; the other zones still run). Never throws.
bool backup(const SnapshotOptions& options = {});

// Applies the current version of each zone whose manifest entry matches it.
// True when at least one zone was applied; false when snapshots are off or
// nothing was restored. A download that fails is an error of that zone, never
// "no snapshot". Never throws.
bool restore(const SnapshotOptions& options = {});

// Makes the previous version of one zone live, locally and in blob storage,
// swapping it with the current one. Throws SnapshotError when snapshots are
// off, the zone is unknown, it has no previous version, or that version does
// not match its manifest entry; other errors pass through.
bool rollback(std::string_view zone, const SnapshotOptions& options = {});

}  // namespace tovik::snapshot
