#pragma once
// One writer per project, and every write starting from what blob storage
// holds. A write of a project (an ingest, an administration command that
// changes a project, a write tool of the server) begins here before its first
// change of the store and holds what it gets until after its publish:
//
// - the project's lease in blob storage (project_lease.h), so that no other
//   writer of the project, in this process, another process or another
//   replica, runs meanwhile; one that finds it held says so and waits a
//   bounded time (SnapshotConfig::lease_patience), then is refused;
// - then what other replicas did: a drop or a rename of the project that the
//   registry copy shows (taken_elsewhere.h), or a rename that its id's
//   reservation shows before any copy does (one stopped before its registry
//   went out), is taken here too, and the write refused, as the project is
//   not to be written under its old name;
// - then, for each zone the write changes, blob storage's current version:
//   a zone whose manifest names a version other than the one this home last
//   restored or published (base_versions.h) is brought in first (restored
//   from that version), unless the write replaces the zone on purpose. So is
//   a zone this home owes (owed.h): the version owed holds only what writes
//   here that did not succeed left unpublished, and another replica's
//   published version is never replaced by it; the write that left it is
//   finished by running it again. A zone that cannot be brought in is held
//   (see snapshot.h, restore): nothing is published over it, but by a write
//   that overwrites held zones on purpose, and then only over a version that
//   cannot be read. In whole mode no archive is brought in while a command
//   runs: an archive another replica published is held, and a write that
//   owes the archive, or would overwrite it on purpose, is refused while it
//   can be read (a new start restores it).
//
// Snapshots off: nothing is held, nothing checked. The registry ("meta") is
// merged into its copies, never brought in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/under_way_command.h"

namespace tovik::azure {
class HeldLease;
}

namespace tovik::snapshot {

class Blob;

// What a write of a project changes.
struct ProjectWritePlan {
  // The pair written: its project, environment and store.
  config::Settings pair;
  // Addresses the pair's place (SnapshotConfig::from_env for a command's own
  // pair, config_for_pair otherwise).
  SnapshotConfig cfg;
  // The zones of the pair the write changes, which start from blob storage's
  // current version.
  std::vector<std::string> zones{};
  // Zones the write replaces whole on purpose (emptied, or made again from
  // this home's sources): neither brought in nor refused.
  std::vector<std::string> on_purpose{};
  // The write's backup publishes over held zones (--overwrite-held-snapshots):
  // each zone is still brought in where it can be, and one whose version
  // cannot be read stays held for the backup to publish over; the write is
  // refused when a zone could not be brought in for another reason.
  bool overwrites_held = false;
  // The write registers the project when this home does not list it: a
  // project the registry copy lists (another home registered it) is then
  // taken over (registered here, its id claimed as every registration's is)
  // and its zones are brought in before the write.
  bool registers = false;
  // Further projects the write changes (a rename's new slug), leased too.
  std::vector<std::string> more_projects{};
  // How a refusal says to run the write again for a project renamed
  // elsewhere: "<option> <new slug>" (e.g. "--project p4"); empty: "for
  // project 'p4'".
  std::string project_option{};
  // A drop, reset or flush of the pair's project: recorded as under way once
  // the write begins, so that until a run of it calls finished() every other
  // writer of the project is refused and told how to finish it; a write of
  // another command is refused while one is.
  std::optional<UnderWay> under_way{};
};

// The line that refuses a stopped run of `run` in a home that does not hold
// `what` ("project 'p2', which blob storage still lists"; "environment 'dev'
// of project 'p2'"): nothing there tells what is left to do, so it names the
// homes that can finish it. `kept_here`: the project this home holds under
// the id or the name blob storage lists for the run's project, which a start
// keeps for its rows, so that a start does not restore the run's project here.
std::string not_finished_here(const UnderWay& run, const std::string& what,
                              const std::optional<std::string>& kept_here = std::nullopt);

// not_finished_here() of `run` when blob storage keeps a stopped run of it
// (`cfg` addresses its project); none when it keeps none, or cannot say
// (snapshots off, whole mode, storage that does not answer: the caller's own
// refusal stands then). `what` as above.
std::optional<std::string> unfinishable_here(const UnderWay& run, const SnapshotConfig& cfg, const std::string& what);

class ProjectWrite {
 public:
  // A write that holds nothing (snapshots off).
  ProjectWrite();
  ProjectWrite(ProjectWrite&&) noexcept;
  ProjectWrite& operator=(ProjectWrite&&) noexcept;
  ProjectWrite(const ProjectWrite&) = delete;
  ProjectWrite& operator=(const ProjectWrite&) = delete;
  // Releases the leases.
  ~ProjectWrite();

  // Begins the write the plan describes (see above). Throws WriteRefused with
  // one line when the lease is not to be had, the project was dropped or
  // renamed elsewhere (taken here first), a zone a write over held zones
  // needs could not be brought in, (whole mode) the archive cannot be
  // brought in, or blob storage fails a request the write needs first;
  // nothing of the write is done then. Other errors (reading the registry, a
  // state file that cannot be written) pass through.
  static ProjectWrite begin(const ProjectWritePlan& plan);

  // Whether the write holds its project's lease (snapshots on).
  bool leased() const { return !leases_.empty(); }
  // The zones brought in from blob storage before the write, in the order
  // visited, and those among them that held what a write here that did not
  // succeed had left unpublished.
  const std::vector<std::string>& brought_in() const { return brought_in_; }
  const std::vector<std::string>& superseded() const { return superseded_; }
  // Whether a run of the plan's command stopped before it finished, which this run finishes.
  bool finishes_stopped_run() const { return finishes_stopped_; }
  // The written project as the registry copy lists it when the write began
  // (zone mode); none when it lists no such project.
  const std::optional<config::ProjectRecord>& listed() const { return listed_; }
  // The record the registry copy gives `slug` when the write began (zone mode); none when it lists
  // no such project, or no copy was read.
  std::optional<config::ProjectRecord> listed_under(const std::string& slug) const;
  // The drop, reset or flush the project is recorded as under way for by this write (its own, or the
  // stopped run it finishes): until finished() every other writer of the project is refused.
  const std::optional<UnderWay>& holds_under() const { return under_way_; }
  // The command under way is done: other writers may write the project again.
  // Throws WriteRefused when blob storage did not take that (the command is
  // then still under way, and its run again finishes it).
  void finished();

 private:
  // Zone mode, once the leases are held: what other replicas did taken here, and the zones started.
  void start_zones(const Blob& blob, const ProjectWritePlan& plan);

  std::vector<std::unique_ptr<azure::HeldLease>> leases_;
  std::vector<std::string> brought_in_;
  std::vector<std::string> superseded_;
  // The command under way, and where it is recorded (none: none).
  std::optional<UnderWay> under_way_;
  std::string under_way_slug_;
  std::filesystem::path under_way_persist_dir_;
  std::size_t under_way_lease_ = 0;
  SnapshotConfig under_way_cfg_{};
  bool finishes_stopped_ = false;
  std::optional<config::ProjectRecord> listed_;
  std::optional<std::vector<config::ProjectRecord>> copy_;
};

}  // namespace tovik::snapshot
