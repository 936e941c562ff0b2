/*
 * Answers the zone commands from one environment switch, looked up on each call; with no store
 * behind it, backups return false and rollbacks throw whichever way it is set.
 */
#include "tovik/admin/snapshot_gateway.h"

#include <stdexcept>

#include "tovik/admin/frame.h"
#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

constexpr const char* kNoSnapshotLayer = "this installation has no snapshot store";

}  // namespace

bool snapshots_enabled() { return util::text::is_truthy(util::env::get("TOVIK_SNAPSHOT_ENABLED").value_or("")); }

bool backup_zones(const std::vector<std::string>& zones) {
  if (!snapshots_enabled()) return false;
  for (const auto& zone : zones) logger().error("snapshot: backup of zone %s failed: %s", zone, kNoSnapshotLayer);
  return false;
}

void rollback_zone(const std::string&) {
  // Tested first so the message tells a disabled switch from a missing store.
  if (!snapshots_enabled()) throw std::runtime_error("snapshots disabled (TOVIK_SNAPSHOT_ENABLED not set)");
  throw std::runtime_error(kNoSnapshotLayer);
}

}  // namespace tovik::admin
