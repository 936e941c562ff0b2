#pragma once
// The post-ingest snapshot: the zones of the run's (project, environment)
// that the run changed, backed up to blob storage when TOVIK_SNAPSHOT_ENABLED is on.

#include "tovik/commands/ingest/scope.h"

namespace tovik::cli {

enum class SnapshotOutcome { Off, BackedUp, Failed };

// Backs up every changed zone of the pair and store that the scope options of
// `args` name, where the command has them, else of the environment's. Failed
// when a zone could not be backed up (each failure is logged by the snapshot
// layer). Throws only when the run's settings cannot be loaded.
SnapshotOutcome post_ingest_backup(const Args& args);

}  // namespace tovik::cli
