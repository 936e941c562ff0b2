#pragma once
// The post-ingest snapshot: every zone of the run's (project, environment)
// backed up to blob storage when TOVIK_SNAPSHOT_ENABLED is on.

#include "tovik/cli/scope.h"

namespace tovik::cli {

// Backs up every zone of the pair and store that the scope options of `args`
// name, where the command has them, else of the environment's; false when
// snapshots are disabled or a zone failed (each failure is logged by the
// snapshot layer). Throws only when the run's settings cannot be loaded.
bool post_ingest_backup(const Args& args);

}  // namespace tovik::cli
