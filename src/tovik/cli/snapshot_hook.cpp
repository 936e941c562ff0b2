#include "tovik/cli/snapshot_hook.h"

#include "tovik/snapshot/snapshot.h"

namespace tovik::cli {

bool post_ingest_backup() { return snapshot::backup(); }

}  // namespace tovik::cli
