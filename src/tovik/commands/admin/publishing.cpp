/*
 * Ties commands that change the store to the snapshots kept in blob storage. A command calls
 * begin_write() before its first change and keeps the returned write while it works; a drop then
 * runs its body through run_under_way(), which decides from the exit status whether its record
 * ends. Both addressability checks rest on one helper that turns a SnapshotError into text.
 */
#include "tovik/commands/admin/publishing.h"

#include <optional>

#include "tovik/commands/admin/frame.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/pair.h"

namespace tovik::admin {

bool snapshots_enabled() { return snapshot::SnapshotConfig::from_env().enabled; }

namespace {

// Why the snapshots of `pair` cannot be published from an installation configured for
// `configured`; none when they can.
std::optional<std::string> unaddressable(const config::Settings& pair, const config::Settings& configured) {
  try {
    // The returned config is discarded: only whether the call throws matters here, and anything
    // but a SnapshotError passes through to the caller.
    snapshot::config_for_pair(pair, configured);
    return std::nullopt;
  } catch (const snapshot::SnapshotError& e) {
    return e.what();
  }
}

}  // namespace

bool snapshots_addressable(const config::Settings& pair, const config::Settings& configured,
                           const std::string& nothing_done) {
  const auto why = unaddressable(pair, configured);
  if (why) logger().error("%s; %s.", *why, nothing_done);
  return !why;
}

bool pair_has_snapshots(const config::Settings& pair, const config::Settings& configured) {
  return !unaddressable(pair, configured);
}

void report_local_only(const std::string& done, const std::string& undone) {
  // Both arguments are sentence fragments: "project 'x' was dropped" and "register it again
  // (empty)" give "project 'x' was dropped only locally: ... a new replica would register it again
  // (empty)".
  logger().error(
      "%s only locally: its snapshot backup failed (see above), so a new replica would %s; this home owes it to blob "
      "storage and publishes it with its next backup, or when this command is run again.",
      done, undone);
}

snapshot::ProjectWrite begin_write(const config::Settings& pair, const config::Settings& configured,
                                   std::vector<std::string> zones, std::vector<std::string> on_purpose,
                                   std::vector<std::string> more_projects,
                                   std::optional<snapshot::UnderWay> under_way) {
  snapshot::SnapshotConfig cfg;
  try {
    cfg = snapshot::config_for_pair(pair, configured);
  } catch (const snapshot::SnapshotError&) {
    return {};  // nothing of the pair is published from here: the command says so where it would be
  }
  // Outside the try, so what begin() throws reaches the command; rename and drop catch
  // ProjectChangedElsewhere from here and begin again.
  return snapshot::ProjectWrite::begin({.pair = pair,
                                        .cfg = cfg,
                                        .zones = std::move(zones),
                                        .on_purpose = std::move(on_purpose),
                                        .more_projects = std::move(more_projects),
                                        .under_way = std::move(under_way)});
}

int run_under_way(snapshot::ProjectWrite& write, const std::function<int()>& command) {
  const int status = command();
  // Statuses 0 and 2 both end the record; an exception from the command skips this branch, so the
  // record stays.
  if (status != 1) {
    write.finished();
  } else if (const auto& held = write.holds_under()) {
    logger().error("%s.", held->stays_held());
  }
  return status;
}

bool publish_what_is_owed(const config::Settings& settings) {
  // With snapshots off the short circuit returns true without attempting a publish.
  if (!snapshots_enabled() || snapshot::publish_owed_of(settings)) return true;
  logger().error(
      "what an earlier run left owed to blob storage is still not published (see above); this home publishes it with "
      "its next backup, or when this command is run again.");
  return false;
}

}  // namespace tovik::admin
