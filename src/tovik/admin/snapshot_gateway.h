#pragma once
// The zone commands' view of the snapshot layer: publish fresh snapshots of
// some zones, roll one zone back. This installation has no snapshot store
// yet, so with snapshots enabled every backup fails and is reported, and a
// rollback fails with the reason.

#include <string>
#include <vector>

namespace tovik::admin {

// Whether TOVIK_SNAPSHOT_ENABLED is truthy.
bool snapshots_enabled();

// True when snapshots are enabled and every zone was stored; false when they
// are disabled (nothing logged) or a zone failed (logged per zone). Never throws.
bool backup_zones(const std::vector<std::string>& zones);

// Applies the zone's previous snapshot. Throws std::runtime_error with the
// reason: "snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)", or the
// failure of the snapshot layer.
void rollback_zone(const std::string& zone);

}  // namespace tovik::admin
