#pragma once
// The post-ingest snapshot: the zones of the process's (project, environment)
// that the run changed, backed up to blob storage when TOVIK_SNAPSHOT_ENABLED is on.

namespace tovik::cli {

enum class SnapshotOutcome { Off, BackedUp, Failed };

// Backs up every changed zone. Failed when a zone could not be backed up
// (each failure is logged by the snapshot layer). Never throws.
SnapshotOutcome post_ingest_backup();

}  // namespace tovik::cli
