#pragma once
// What backups and restores make of this home's holds (holds.h) and of what it
// owes blob storage (owed.h) at a place (internal to the snapshot layer). A
// holds file that cannot be read refuses every backup; a hold or an owed zone
// that cannot be recorded is logged, never thrown.

#include <string>
#include <string_view>

#include "tovik/config/settings.h"
#include "tovik/snapshot/blob.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/holds.h"
#include "tovik/snapshot/owed.h"
#include "tovik/snapshot/zone_place.h"

namespace tovik::snapshot::detail {

// A location this home did not look at while its container could not be
// listed: from its first backup on, each of its zones with a snapshot is held
// by name.
void hold_unlisted_place(const Blob& blob, const SnapshotConfig& cfg, Holds& holds);

// False, after one line, when the holds file cannot be read: it may hold any
// zone, so nothing is published.
bool holds_readable(const Holds& holds, const char* who);

// The local content of a zone now, to know later whether it was written since.
std::string local_content(const config::Settings& settings, std::string_view zone);

// Records that the zone at `place` was not restored, with its local content.
void hold_zone(Holds& holds, const Place& place, const config::Settings& settings, std::string_view zone);
// The same for a zone whose restore failed. One whose restore was to take
// another replica's version in place of what writes here left unpublished
// (`superseded`, see owed_at_restore) is held as written since: what it holds
// was never published, so no backup takes it for a zone nothing was written
// to and reports it backed up.
void hold_failed_restore(Holds& holds, const Place& place, const config::Settings& settings, std::string_view zone,
                         bool superseded);

// A restored zone is no longer held; a holds file that cannot say so keeps
// every backup refused, which is safe.
void release_zone(Holds& holds, const std::string& location, std::string_view zone);

// The place of the zones `cfg` addresses for the pair of `settings`, as the
// record of what this home owes blob storage names it.
OwedPlace owed_place(const SnapshotConfig& cfg, const config::Settings& settings);

// A renamed pair's place: this home's holds and stopped rollbacks of the
// place `from` hold for the place `to` too, and what it owed there and the
// versions it holds there are those of `to` now (`renamed` is the pair under
// its new name).
void move_place_records(const SnapshotConfig& from, const SnapshotConfig& to, const config::Settings& renamed);

// A pair dropped: this home keeps no hold, stopped rollback, owed zone or
// version of the place `at` any more (`settings` names the store).
void forget_place_records(const SnapshotConfig& at, const config::Settings& settings);

// What a restore does with the zone at `place` when this home owes blob
// storage a version of it (a publish of it failed or was stopped). Keep: its
// snapshots lack what is owed, so the local zone is newer and stays. An owed
// version that the manifest names after all (a publish whose answer was lost,
// a failed backup of a zone it had not changed) is settled instead (NotOwed),
// and so is one that another replica's publish superseded (the manifest names
// a version other than the one this home last restored or published): the
// writes that left it did not succeed, and that replica's version is taken
// (Superseded). The registry is one file here, kept while it is owed to any
// place.
enum class OwedAtRestore { NotOwed, Keep, Superseded };
OwedAtRestore owed_at_restore(const Place& place, std::string_view zone);

// "zone <zone> of <pair>: what a write here left unpublished ... is
// superseded: another replica published it in <location> since": the start
// of what a restore or a write says when it takes that replica's version.
std::string owed_superseded(std::string_view what, std::string_view location);

}  // namespace tovik::snapshot::detail
