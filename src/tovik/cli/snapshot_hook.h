#pragma once
// The post-ingest snapshot: every zone of the process's (project, environment)
// backed up to blob storage when TOVIK_SNAPSHOT_ENABLED is on.

namespace tovik::cli {

// Backs up every zone; false when snapshots are disabled or a zone failed
// (each failure is logged by the snapshot layer). Never throws.
bool post_ingest_backup();

}  // namespace tovik::cli
