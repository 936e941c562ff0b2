#pragma once
// The snapshot layer addressed for one (project, environment) pair given as
// settings values, for callers that act on a pair other than the process's
// own (a server session, an administration command's slug and --env). Both
// the server's maintenance tools and the zone commands go through here.

#include <string>
#include <string_view>
#include <vector>

#include "tovik/azure/client_options.h"
#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/project_write.h"
#include "tovik/snapshot/snapshot.h"

namespace tovik::snapshot {

// The configuration of the environment (switch, container, account, mode)
// with its prefix addressing `pair`: "<project>/<environment>" of `pair`. An
// explicit TOVIK_SNAPSHOT_PREFIX names the snapshots of one pair only, the
// `configured` one (what this process was set up for); addressing any other
// pair under it would hand one project's data to another's restore, so that
// throws SnapshotError saying why (when snapshots are on). Its blob calls end early as `calls` say
// (a server being stopped); so do those of the functions below that take them.
SnapshotConfig config_for_pair(const config::Settings& pair, const config::Settings& configured,
                               const azure::ClientOptions& calls = {});

// backup() of `zones` of `pair`. False when snapshots are off, the pair cannot
// be addressed (logged) or a zone failed (logged). Never throws.
bool backup_pair(const std::vector<std::string>& zones, const config::Settings& pair,
                 const config::Settings& configured, const azure::ClientOptions& calls = {});

// backup_pair() of zones the caller emptied on purpose (a flush, a reset):
// each is published as emptied, over a hold too (SnapshotOptions::emptied).
bool backup_emptied_pair(const std::vector<std::string>& zones, const config::Settings& pair,
                         const config::Settings& configured, const azure::ClientOptions& calls = {});

// backup() of the registry for `pair`, into every copy of it in the
// container: what a drop or a rename changed reaches copies other homes
// wrote too. False when snapshots are off,
// the pair cannot be addressed (logged) or a copy failed (logged).
bool backup_registry_everywhere(const config::Settings& pair, const config::Settings& configured);

// owe() of `zones` of `pair`, before a command changes them here: stopped
// after its change, they stay owed (a restore here keeps them, the next backup
// publishes them). Nothing when snapshots are off or the pair cannot be addressed (its backup
// says why). Throws util::fs::FsError when it cannot be recorded.
void owe_pair(const std::vector<std::string>& zones, const config::Settings& pair, const config::Settings& configured);

// publish_owed() of the home whose store `configured` names. False when
// snapshots are off or anything owed could not be published (logged).
bool publish_owed_of(const config::Settings& configured);

// With a prefix per pair, the snapshots of `before` (a pair whose project is
// being renamed) are copied to the place of `after`, the same pair under the
// new slug (copy_pair_snapshots); under one fixed prefix, or with snapshots
// off, they stay where they are. Throws SnapshotError when the new place
// cannot take them; other errors pass through.
void follow_renamed_pair(const config::Settings& before, const config::Settings& after);

// With a prefix per pair, the snapshots a renamed project left at the place of `before` (its old
// name, whose registry copies no longer list it) are removed (detail::clear_place), so nothing
// of it is ever taken for a project registered later under that name. Nothing under one fixed
// prefix or with snapshots off, nor where the copy there lists the pair (a project registered
// under the old name since holds it) or cannot be read. Throws what blob storage threw.
void clear_renamed_away(const config::Settings& before);

// The places `record`'s project left under the names it had before (former_slugs), in
// `environments`, once it is dropped there: each cleared as clear_renamed_away clears one (a rename
// stopped while it cleared them, or made by a build that left them), under the former name's
// lease. A name a project holds now (or a rename under way gives one) is left as it is, and so is
// one whose lease another writer holds (a warning). Returns the places cleared ("p3/dev"); none
// when snapshots are off or under one fixed prefix. `configured`: the home's settings (its store's
// records of those places go). Throws what blob storage threw.
std::vector<std::string> clear_former_places(const config::ProjectRecord& record,
                                             const std::vector<std::string>& environments,
                                             const config::Settings& configured);

// This home keeps no record (hold, owed zone, version) of the place of `pair` any more: a pair
// dropped here alone, whose place blob storage keeps for another project or for none.
void forget_pair_records(const config::Settings& pair, const config::Settings& configured);

// check_rollback() of one zone of `pair`, before its write begins. Throws
// SnapshotError when no rollback of it can run, or the pair cannot be addressed.
void check_rollback_pair(std::string_view zone, const config::Settings& pair, const config::Settings& configured,
                         const azure::ClientOptions& calls = {});

// rollback_in() of one zone of `pair`, within the caller's `write` of it.
// Throws SnapshotError when the pair cannot be addressed, and whatever
// rollback() throws.
RollbackOutcome rollback_pair(std::string_view zone, const config::Settings& pair, const config::Settings& configured,
                              ProjectWrite write = {}, const azure::ClientOptions& calls = {});

}  // namespace tovik::snapshot
