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
// made newer, is kept, unless another replica's publish superseded what it
// owes (holds_owed.h; what that left stale here is then reset, as by
// reset_after_bring_in). A zone that fails is logged and held (as written
// since, when it was to replace what this home owed: hold_failed_restore).
// Never throws.
ZoneRestore restore_zone(const Place& place, const config::Settings& settings, const std::string& zone, Holds& holds);

// What a version of the zone taken from another replica leaves stale here:
// the incremental manifests of a vector zone claim documents that version may
// lack, or hold otherwise, so the next ingest of the axis reads every file
// again, still removing the documents of files gone since; a graph taken lacks
// what this home's runs gave the graph and did not publish, so every axis of
// the pair redoes its graph step over all its documents at its next run.
// Errors propagate.
void reset_after_bring_in(const config::Settings& settings, const std::string& zone);

}  // namespace tovik::snapshot::detail
