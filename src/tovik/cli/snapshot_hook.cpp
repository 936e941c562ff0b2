#include "tovik/cli/snapshot_hook.h"

#include "tovik/snapshot/snapshot.h"

namespace tovik::cli {

bool post_ingest_backup(const Args& args) {
  if (!args.has("persist_dir")) return snapshot::backup();
  const detail::ScopeValues values = detail::_scope_values(args);
  return snapshot::backup({.cfg = snapshot::SnapshotConfig::from_env(snapshot::ScopeNames::of(values)),
                           .settings = config::load_settings(values)});
}

}  // namespace tovik::cli
