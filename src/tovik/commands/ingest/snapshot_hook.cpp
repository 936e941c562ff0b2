#include "tovik/commands/ingest/snapshot_hook.h"

#include "tovik/snapshot/snapshot.h"

namespace tovik::cli {

SnapshotOutcome post_ingest_backup(const Args& args) {
  const detail::ScopeValues values = args.has("persist_dir") ? detail::_scope_values(args) : detail::ScopeValues{};
  const snapshot::SnapshotConfig cfg = snapshot::SnapshotConfig::from_env(snapshot::ScopeNames::of(values));
  if (!cfg.enabled) return SnapshotOutcome::Off;
  snapshot::SnapshotOptions options{.cfg = cfg, .overwrite_held = args.flag("overwrite_held_snapshots")};
  if (args.has("persist_dir")) options.settings = config::load_settings(values);
  const bool stored = snapshot::backup(options);
  return stored ? SnapshotOutcome::BackedUp : SnapshotOutcome::Failed;
}

}  // namespace tovik::cli
