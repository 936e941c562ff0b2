#pragma once
// What the administration commands that change the store share with its
// snapshots: whether snapshots are on, whether a pair's snapshots can be
// published from here (checked before anything changes), the line that says
// a change stayed local because its backup failed, and publishing what an
// earlier run left owed.

#include <string>

#include "tovik/config/settings.h"

namespace tovik::admin {

// Whether TOVIK_SNAPSHOT_ENABLED is on.
bool snapshots_enabled();

// Whether the snapshots of `pair` can be published from an installation
// configured for `configured` (an explicit TOVIK_SNAPSHOT_PREFIX names one
// pair only). When not, logs why and `nothing_done` ("nothing was cleared").
bool snapshots_addressable(const config::Settings& pair, const config::Settings& configured,
                           const std::string& nothing_done);

// The same without a word: whether blob storage keeps snapshots of `pair`
// for this installation at all.
bool pair_has_snapshots(const config::Settings& pair, const config::Settings& configured);

// Logs "<done> only locally: ..." for a change that blob storage does not
// hold: that a new replica would <undone>, and that this home owes the change
// and publishes it with its next backup, or when the command is run again.
void report_local_only(const std::string& done, const std::string& undone);

// Publishes what this home owes blob storage (snapshot::publish_owed): true
// when nothing is owed any more or snapshots are off; false after one line
// saying what stays owed and how to finish.
bool publish_what_is_owed(const config::Settings& settings);

}  // namespace tovik::admin
