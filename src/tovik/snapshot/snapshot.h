#pragma once
// Backup, restore and rollback of the store's zones in blob storage. Each zone
// keeps a current and a previous version and a manifest with their SHA-256
// and size; whole mode keeps the whole persist folder as one archive pair.
//
// A publish writes the old current version to previous, the new one to
// current, and the manifest last. A process killed between two of these
// writes leaves a zone whose manifest still names the last complete version,
// which then sits under one of the two names: restore, rollback and the next
// backup look for it under both, so every such state restores the last or
// the new snapshot.
//
// One writer at a time runs that sequence on a zone: a publish, a rollback and
// the copy of a renamed project's snapshots hold a lease on the zone's
// manifest from before they read it until after they switch it (another
// writer waits for it, SnapshotConfig::lease_patience at most), so the version
// a manifest named before a publish always becomes previous. Each version
// blob is written only over the one found there, and the manifest only under
// the lease, so even a writer whose lease ended never replaces a version
// another writer's manifest names.
//
// A write of a project holds the project's lease from its start through its
// publish and starts from what blob storage holds (project_write.h).
//
// Implemented by subject: zone_place.h (a zone's place, its lease and the
// publish every writer goes through), holds_owed.h, pair_places.h,
// registry_copies.h (the registry merged onto each copy), base_versions.h,
// project_lease.h, project_write.h, taken_elsewhere.h, backup.cpp,
// restore.cpp, rollback.cpp and pair_copy.cpp.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/project_write.h"

namespace tovik::snapshot {

struct SnapshotOptions {
  // Zones in the order to visit; empty means ALL_ZONES.
  std::vector<std::string> zones{};
  // Default: SnapshotConfig::from_env().
  std::optional<SnapshotConfig> cfg{};
  // The pair whose zones are meant. Default: load_settings() of this process.
  std::optional<config::Settings> settings{};
  // Zones of `zones` the caller emptied on purpose (a flush, a reset): each is
  // published even when nothing of it is left locally (a deleted graph folder
  // as an empty one), and in zone mode over a hold.
  std::vector<std::string> emptied{};
  // Publishes over every hold: the operator overwrites on purpose what a
  // failed restore kept (the remote version becomes previous).
  bool overwrite_held = false;
  // The zones a run wrote, whose holds are published over on purpose (the
  // operator overwrites what a failed restore kept with what the run wrote):
  // those named in `written_zones` (the run's own axes), and each zone of
  // `contents_before_run` whose content now differs from the one given (what
  // it held before the run, see held_zone_contents). Held zones the run did
  // not write stay held.
  std::vector<std::string> written_zones{};
  std::map<std::string, std::string> contents_before_run{};
};

// What a backup did with the zones held here (see restore).
struct BackupResult {
  bool ok = false;                         // what backup() returns
  std::vector<std::string> overwritten{};  // held zones published over on purpose
  std::vector<std::string> still_held{};   // held zones left as they are
  // The zones blob storage now holds as they are here (published, or
  // unchanged there), and those it does not, in the order visited; a zone
  // with nothing to copy is in neither.
  std::vector<std::string> published{};
  std::vector<std::string> not_published{};
  // What this home owed blob storage before and could not publish now, as
  // "zone <zone> of <project>/<environment>" (see owed.h).
  std::vector<std::string> still_owed{};
};

// Publishes a new current version of each zone whose content changed since
// its current snapshot (the old version becomes previous, the manifest is
// written last); an unchanged zone keeps its versions. One writer at a time
// publishes a zone: it holds the zone's lease across copy, upload and switch,
// and a zone another writer holds for longer than this one waits fails. A
// held zone (see restore) is not published: that is no failure while nothing
// was written to it since its restore failed, and a failure once something was
// (what was written is then in no snapshot), unless the zone now holds what
// its snapshot holds (it then counts as restored). The registry ("meta") goes
// first, and when it does not go out (refused, held, failed) no other zone of
// the pair is published. It is published as each copy in blob storage with
// what this home changed in its registry since it last restored or published
// it, so nothing another home registered is lost; every copy is read first,
// and a change one copy cannot take (an id or slug it gives to another
// project) is written to none; a copy that cannot be read takes nothing (the
// backup fails, unless the copy is held here and overwritten on purpose), and
// no copy loses a project or an environment this home did not drop or rename.
// When every pair has a prefix of its own, it goes to every copy in the
// container and to every pair the local registry lists, or listed then, and
// each copy also takes the pair each other copy lists for itself, so copies
// written apart come to list every project (config::with_listed_pairs); a
// drop or a rename another replica made, which a copy shows, is taken here
// rather than published back (taken_elsewhere.h). A manifest is written only
// over the version read (a zone whose versions another writer replaced
// meanwhile is read again, a few times at most), and only over the version
// this home last restored or published (base_versions.h): a zone whose
// manifest names another fails and stays owed, unless this backup publishes it
// on purpose (`emptied`, `overwrite_held`, `written_zones`). Each zone is
// recorded as owed to blob storage before its publish is tried and settled
// once published (see owed.h); whatever this home still owes from earlier
// backups, of any pair, is published after the zones asked for, each as the
// backup that came to owe it would have (its failure does not fail this
// backup), but only over the version this home last restored or published:
// one another replica published since supersedes it (holds_owed.h). False when snapshots are
// off, when the holds file cannot be read (nothing is published then), or when
// any zone asked for failed (logged; the other zones still run, but for the
// registry's). Never throws.
bool backup(const SnapshotOptions& options = {});
// backup(), with what it did with the held zones.
BackupResult backup_zones(const SnapshotOptions& options = {});
// Records the zones of `options` (whole mode: the archive) as owed to blob
// storage before a command changes them here, so that the command stopped
// after its change leaves them owed: `emptied` and `overwrite_held` say how
// they are then published. Nothing when
// snapshots are off. Throws util::fs::FsError when it cannot be recorded.
void owe(const SnapshotOptions& options);
// Publishes what this home owes blob storage (as backup() does after its own
// zones) and nothing else; `options` gives the configuration and the store.
// ok is false when snapshots are off, or when anything owed failed (logged).
// Never throws.
BackupResult publish_owed(const SnapshotOptions& options = {});
// What each held zone of `options.zones` (every zone when empty; "whole" in
// whole mode) holds now, for SnapshotOptions::contents_before_run of the
// backup after a run. Empty when snapshots are off, nothing is held, or the
// holds file cannot be read.
std::map<std::string, std::string> held_zone_contents(const SnapshotOptions& options = {});

// Applies the version each zone's manifest names as current (found under the
// current name, or under previous after a rollback or an interrupted backup);
// a zone a stopped rollback made newer here is kept. Each zone is read under
// its lease (zone_place.h, hold_for_reading), so no publish replaces the
// version while it is read; a zone other writers keep for longer than the
// lease patience fails, saying so. True when at
// least one zone was applied; false when snapshots are off or nothing was
// restored. A zone that fails (a download error, a version that matches no
// manifest entry or that is missing, a payload that cannot be applied) is
// logged and held: no backup replaces its remote snapshots until it is
// restored here or overwritten on purpose. A download that fails is an error
// of that zone, never "no snapshot". A zone this home owes blob storage (see
// owed.h; the registry when it is owed to any place) is kept: it is newer here,
// unless another replica published it since (superseded, holds_owed.h).
// A restored registry keeps every local project whose tables hold rows
// (zones.h, load_meta), but for one another replica dropped, which is taken
// here. Each zone restored is recorded as the version this home holds
// (base_versions.h). Never throws.
bool restore(const SnapshotOptions& options = {});

// Makes the previous version of one zone live, locally and in blob storage,
// swapping it with the current one: the local zone first, then the manifest,
// which names the two versions where they already lie (under either name), so
// no step overwrites a version the manifest names. Stopped after the local zone
// changed, a restore in this home keeps it, and running the rollback again
// finishes it rather than undoing it. Throws SnapshotError when snapshots are
// off or in whole mode (check_rollback), the zone is unknown, it has no
// previous version, that version does not
// match its manifest entry, or holds no rows (rolling back would only empty the
// zone), when a registry version would drop a project or an environment
// registered here, when another writer holds the zone for longer than it waits
// (in all these, nothing changed), when a writer that takes no lease published
// the zone while it ran (its manifest is then left as that writer wrote it, and
// the local zone holds the version rolled back to), and when the local zone
// changed but its snapshots could not be switched (saying so, and that running
// it again finishes it); other errors pass through.
//
// A run stopped anywhere leaves its mark (rollback_marks.h) until the run
// again sees it, whatever starts, writes of other replicas and restores came
// between: the run again rolls the zone back when the stopped one had not
// switched it; when the stopped one had (the version rolled back to is
// current, or lies under a version published over it since), it rolls nothing
// back, brings the live version in here, and says so (RollbackOutcome); when
// the zone was published over the version the stopped run started from
// before its switch, it rolls nothing back either, brings the live version in
// and throws SnapshotError saying so.
bool rollback(std::string_view zone, const SnapshotOptions& options = {});

// Throws SnapshotError when no rollback of `zone` can run with `options`:
// snapshots off, a zone that is not one, or whole mode, whose one archive
// holds every zone and is what a start restores (a zone rolled back here would
// not last). Touches nothing; rollback() checks it first.
void check_rollback(std::string_view zone, const SnapshotOptions& options = {});

// What a rollback run did.
struct RollbackOutcome {
  // Empty when this run made the previous version live. Otherwise why it
  // rolled nothing back: a rollback of the zone stopped here earlier had done
  // that already (and what another replica published over it since stays).
  std::string already{};
};

// rollback() as one write of its project: `write`, begun by the caller before
// it (project_write.h), ends with the run, before the run's mark goes, so that
// a run stopped while it still held the project is seen by its run again.
RollbackOutcome rollback_in(std::string_view zone, const SnapshotOptions& options, ProjectWrite write);

// Gives a renamed project's snapshots its new pair's place: each zone's
// versions and manifest are copied from the place `from` addresses to the one
// `to` addresses (the manifest of each zone last), and this home's holds and
// stopped rollbacks of the old place hold for the new one too, each zone under
// the lease of both places. `renamed` is the new pair. Throws SnapshotError,
// before anything is copied, when the new place holds snapshots of a project
// that its registry copy still lists (or whose copy cannot be read); other
// errors pass through.
void copy_pair_snapshots(const SnapshotConfig& from, const SnapshotConfig& to, const config::Settings& renamed);

// What a restore found for one zone.
struct ZoneRestore {
  // Kept: the local zone stays, as it is newer than its snapshots: a rollback
  // here made another version live and stopped before its snapshots named it,
  // or this home owes blob storage its publish.
  enum class Outcome { Restored, Absent, Failed, Kept };
  std::string zone;
  Outcome outcome = Outcome::Absent;
  std::string detail{};  // the error of a failed zone; why a kept one was kept
  // Failed because the version itself cannot be read (damaged, or missing),
  // not the way to it.
  bool unreadable = false;
  // Taken in place of a version this home owed, which another replica's
  // publish superseded (what writes here that did not succeed left).
  bool superseded = false;
};

// The zones of one place in blob storage.
struct PlaceRestore {
  std::string project;      // empty in whole mode
  std::string environment;
  std::string location;     // "<container>/<prefix>/zones/" or "<container>/<env>/whole/"
  std::vector<ZoneRestore> zones{};
};

struct HomeRestore {
  bool enabled = false;
  std::vector<PlaceRestore> places{};
  // When the configured pair's registry could not be restored: the location
  // whose copy of it was restored instead; empty when none was.
  std::string registry_from{};
  // Places with snapshots that no restored registry names: not restored, held.
  std::vector<PlaceRestore> kept{};
  // Places whose own registry copy no longer lists their pair (dropped, or its
  // project renamed): not restored, and not held; the configured pair's own
  // place too (its registry alone is restored).
  std::vector<PlaceRestore> retired{};
  // Why the container could not be listed; every snapshot there outside
  // `places` is then held. Empty when it was listed.
  std::string unlisted{};
  bool restored_any() const;
};

// The restore of a container start: every zone of the configured pair
// ("meta" first; whole mode: the whole archive), then, when every pair has a
// prefix of its own, the vector and graph zones of every other pair that the
// restored registry lists, each from its own prefix. When the configured
// pair's registry cannot be restored, the newest other copy of it in the
// container is. Snapshots of any other place in the container are held, so
// that nothing is published over a prefix this home did not restore, except
// at a place whose own registry copy no longer lists its pair (retired). Logs
// as restore does; never throws. Its calls to blob storage end as `calls` says (a start being
// stopped, or past its deadline): the zones not restored then fail, and are held, as for any
// other failure.
HomeRestore restore_home(const azure::ClientOptions& calls = {});

}  // namespace tovik::snapshot
