#pragma once
// The restore of one zone from its place (internal to the snapshot layer):
// what a start does for each zone, and what a write does to bring in a zone
// that another replica published since this home last restored or published it.

#include <string>

#include "tovik/config/settings.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/zone_place.h"

namespace tovik::snapshot::detail {

// Applies the version the zone's manifest names at `place` to the zone of the
// pair `settings` names, and records it as the version this home holds
// (base_versions.h); a zone this home owes, or that a stopped rollback here
// made newer, is kept. A zone that fails is logged and held. Never throws.
ZoneRestore restore_zone(const Place& place, const config::Settings& settings, const std::string& zone, Holds& holds);

}  // namespace tovik::snapshot::detail
