/*
 * Reads the switch from the environment on each call, and starts no backup while it is off.
 */
#include "tovik/cli/snapshot_hook.h"

#include "tovik/snapshot/snapshot.h"

namespace tovik::cli {

SnapshotOutcome post_ingest_backup() {
  if (!snapshot::SnapshotConfig::from_env().enabled) return SnapshotOutcome::Off;
  return snapshot::backup() ? SnapshotOutcome::BackedUp : SnapshotOutcome::Failed;
}

}  // namespace tovik::cli
