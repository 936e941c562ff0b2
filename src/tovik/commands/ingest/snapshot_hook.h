#pragma once
// The post-ingest snapshot: the zones of the run's (project, environment)
// that the run changed, backed up to blob storage when TOVIK_SNAPSHOT_ENABLED is on.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovik/commands/ingest/scope.h"
#include "tovik/snapshot/project_write.h"

namespace tovik::cli {

enum class SnapshotOutcome { Off, BackedUp, Failed };

// What the post-ingest snapshot did.
struct RunBackup {
  SnapshotOutcome outcome = SnapshotOutcome::Off;
  // The zones blob storage holds as the run left them, and those it does not
  // (snapshot::BackupResult).
  std::vector<std::string> published{};
  std::vector<std::string> not_published{};

  // With --overwrite-held-snapshots: which held zones the backup published
  // over and which stay held; empty otherwise.
  std::string held{};

  // The end of the run's last line after a failed backup: which zones went
  // out and which did not ("; published: meta; not published: specs, graph.").
  std::string what_went_out() const;
  // The run's last line after a backup that succeeded, when `write` brought
  // zones in or held zones were to be overwritten: what was brought in, what
  // blob storage holds as the run left it, and what became of the held zones
  // (without the command's name); none otherwise.
  std::optional<std::string> last_line(const snapshot::ProjectWrite& write) const;
};

// "brought in from blob storage: specs (...)": the zones `write` brought in,
// each that replaced what a write here left unpublished said so.
std::string brought_in_text(const snapshot::ProjectWrite& write);

// The write of the run's project (snapshot::ProjectWrite) for an axis
// sub-command, which begins before the run changes the store and ends after
// its backup: one writer of the project at a time, starting from the zones as
// blob storage holds them (with --overwrite-held-snapshots too: only a held
// zone that cannot be brought in because its version cannot be read is
// published over, on purpose). Holds nothing for the other sub-commands, or
// with snapshots off. Throws snapshot::WriteRefused with the line that ends
// the run.
snapshot::ProjectWrite begin_run_write(const Args& args);

// What the registry holds before the run when a failed restore holds it back
// (see snapshot::restore), for the pair and store that the scope options of
// `args` name, when --overwrite-held-snapshots is given; empty otherwise.
// Throws only when the run's settings cannot be loaded.
std::map<std::string, std::string> held_before_run(const Args& args);

// Backs up every changed zone of the pair and store that the scope options of
// `args` name, where the command has them, else of the environment's. With
// --overwrite-held-snapshots, a held zone is published over only when the run
// wrote it whole (its axes, and the registry when it differs from
// `held_before`; never the graph, to which a run only adds), and the last line
// says which held zones were overwritten and which stay held. Failed when a zone
// could not be backed up (each failure is logged by the snapshot layer).
// Throws only when the run's settings cannot be loaded.
RunBackup post_ingest_backup(const Args& args, const std::map<std::string, std::string>& held_before = {});

}  // namespace tovik::cli
