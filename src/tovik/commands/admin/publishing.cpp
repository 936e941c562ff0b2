#include "tovik/commands/admin/publishing.h"

#include "tovik/commands/admin/frame.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/pair.h"

namespace tovik::admin {

bool snapshots_enabled() { return snapshot::SnapshotConfig::from_env().enabled; }

bool snapshots_addressable(const config::Settings& pair, const config::Settings& configured,
                           const std::string& nothing_done) {
  try {
    snapshot::config_for_pair(pair, configured);
    return true;
  } catch (const snapshot::SnapshotError& e) {
    logger().error("%s; %s.", e.what(), nothing_done);
    return false;
  }
}

bool pair_has_snapshots(const config::Settings& pair, const config::Settings& configured) {
  try {
    snapshot::config_for_pair(pair, configured);
    return true;
  } catch (const snapshot::SnapshotError&) {
    return false;
  }
}

void report_local_only(const std::string& done, const std::string& undone) {
  logger().error("%s only locally: its snapshot backup failed (see above), so a restore would %s.", done, undone);
}

}  // namespace tovik::admin
