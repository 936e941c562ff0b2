#pragma once
// What the administration commands that change the store share with its
// snapshots: whether snapshots are on, whether a pair's snapshots can be
// published from here (checked before anything changes), and the line that
// says a change stayed local because its backup failed.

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

// Logs "<done> only locally: its snapshot backup failed (see above), so a
// restore would <undone>." for a change that blob storage does not hold.
void report_local_only(const std::string& done, const std::string& undone);

}  // namespace tovik::admin
