#pragma once
// What the administration commands that change the store share with its
// snapshots: whether snapshots are on, whether a pair's snapshots can be
// published from here (checked before anything changes), the line that says
// a change stayed local because its backup failed, and publishing what an
// earlier run left owed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/snapshot/project_write.h"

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

// Begins a write of `pair` (snapshot::ProjectWrite), before the command's
// first change of the store: its project's lease (and those of
// `more_projects`), what other replicas did to it taken here, and `zones`
// started from blob storage's current version, but for those the command
// replaces whole on purpose (`on_purpose`). Holds nothing when snapshots are
// off or the pair's snapshots cannot be addressed from an installation
// configured for `configured`. A drop, reset or flush passes itself as
// `under_way` (snapshot::ProjectWritePlan) and runs through run_under_way().
// Throws snapshot::WriteRefused with the line that ends the command.
snapshot::ProjectWrite begin_write(const config::Settings& pair, const config::Settings& configured,
                                   std::vector<std::string> zones = {}, std::vector<std::string> on_purpose = {},
                                   std::vector<std::string> more_projects = {},
                                   std::optional<snapshot::UnderWay> under_way = std::nullopt);

// The one end of a drop, reset or flush recorded as under way in `write`:
// runs `command`, and ends the record once it is done (exit 0) or refused
// having changed nothing (exit 2). Exit 1 (a publish that failed) or an error
// leaves it under way, so every other writer waits for its run again. A
// record that cannot be ended throws snapshot::WriteRefused saying how to
// finish it.
int run_under_way(snapshot::ProjectWrite& write, const std::function<int()>& command);

// Publishes what this home owes blob storage (snapshot::publish_owed): true
// when nothing is owed any more or snapshots are off; false after one line
// saying what stays owed and how to finish.
bool publish_what_is_owed(const config::Settings& settings);

}  // namespace tovik::admin
