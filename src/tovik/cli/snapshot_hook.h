#pragma once
// The post-ingest snapshot. This installation has no snapshot layer yet: with
// TOVIK_SNAPSHOT_ENABLED off the hook does nothing (the "snapshots disabled"
// path); switched on, it fails with a message that the caller reports.

namespace tovik::cli {

// Backs up every zone; false when snapshots are disabled. Throws
// std::runtime_error when they are enabled but cannot be taken.
bool post_ingest_backup();

}  // namespace tovik::cli
