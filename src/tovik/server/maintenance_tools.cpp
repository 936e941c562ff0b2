#include "tovik/server/maintenance_tools.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "tovik/config/registry.h"
#include "tovik/server/axes.h"
#include "tovik/server/grant_checks.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/pair.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"
#include "tovik/writeback/store.h"

namespace tovik::server {
namespace {

bool is_live_zone(const std::string& zone) { return config::find_axis(zone) != nullptr; }

std::string repr_of(const std::string& text) { return util::text::py_repr(text); }

// The pipeline of a vector zone ("bugs", ...).
std::shared_ptr<core::RagPipeline> pipeline_for(const factory::TovikSystem& system, std::string_view name) {
  if (auto pipeline = system.pipeline(name)) return pipeline;
  throw std::invalid_argument("no pipeline for " + repr_of(std::string(name)));
}

std::shared_ptr<core::VectorStore> store_of(const core::RagPipeline& pipeline, const std::string& name) {
  if (const auto* holder = dynamic_cast<const core::SupportsStoreAccess*>(&pipeline)) return holder->store();
  throw std::runtime_error("the " + name + " pipeline has no vector store of its own");
}

// The pair an explicit snapshot prefix belongs to: the server's own.
config::Settings configured_pair(const ServerState& state, const Scope& scope) {
  const auto server = state.settings();
  return server ? *server : *scope.settings;
}

// The tools' blob calls end once the server stops, so a stalled service holds no stop.
azure::ClientOptions storage_calls(const ServerState& state) { return {.stop = state.stopping()}; }

}  // namespace

bool backup_session_zone(const ServerState& state, const Scope& scope, const std::string& zone) {
  return snapshot::backup_pair({zone}, *scope.settings, configured_pair(state, scope), storage_calls(state));
}

namespace {

// Refuses a write whose project went since the call decided it: dropped (here or by another replica)
// or dropped and made anew, its id perhaps another project's now, so the tables the call opened are
// not the project's. The store's own check under the project's lock (config/project_holds.h) holds
// while it writes; this one refuses before anything is begun.
void require_still_registered(const ServerState& state, const Scope& scope) {
  // The callers refused a project that was not registered when the call began.
  if (state.write_refusal(scope)) {
    throw mcp::ToolRefusal(Json{{"error", session_project_gone(scope.settings->project, false, "written")}});
  }
  const auto listed = config::open_registry(scope.settings->persist_dir).get(scope.settings->project);
  if (listed && scope.system && listed->id != scope.system->project_id) {
    throw mcp::ToolRefusal(Json{{"error", "project " + repr_of(scope.settings->project) +
                                              " was dropped and made anew (id " + listed->id +
                                              ") while this call began; nothing was written here \u2014 call it again"}});
  }
}

}  // namespace

snapshot::ProjectWrite begin_session_write(const ServerState& state, const Scope& scope,
                                           std::vector<std::string> zones, std::vector<std::string> on_purpose,
                                           std::optional<snapshot::UnderWay> under_way) {
  // The test seam of a write decided and not yet begun (util/test_pause.h).
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "session write of " + scope.settings->project);
  std::optional<snapshot::SnapshotConfig> cfg;
  try {
    cfg = snapshot::config_for_pair(*scope.settings, configured_pair(state, scope), storage_calls(state));
  } catch (const snapshot::SnapshotError&) {
    // Nothing of the pair is published from here: no lease to wait for either.
  }
  snapshot::ProjectWrite write;
  if (cfg) {
    try {
      write = snapshot::ProjectWrite::begin({.pair = *scope.settings,
                                             .cfg = *cfg,
                                             .zones = std::move(zones),
                                             .on_purpose = std::move(on_purpose),
                                             .under_way = std::move(under_way)});
    } catch (const snapshot::WriteRefused& e) {
      throw mcp::ToolRefusal(Json{{"error", e.what()}});
    }
  }
  // Checked once the write holds its project (a drop waited for meanwhile has ended).
  require_still_registered(state, scope);
  return write;
}

void require_backed_up(bool backed_up, const std::string& done, const std::string& undone, const Json& result,
                       const std::optional<snapshot::UnderWay>& held) {
  if (backed_up || !snapshot::SnapshotConfig::from_env().enabled) return;
  // A run still recorded as under way is finished by its run again alone, not by a later backup.
  const std::string until = held ? "; " + held->stays_held() : " until the next backup of this home publishes it";
  Json failed{{"error", done + " only locally: its snapshot backup failed (see the server log), so a new replica would " +
                            undone + until}};
  failed.update(result);
  throw mcp::ToolRefusal(std::move(failed));
}

Json propose_memory(ServerState& state, const mcp::RequestContext& context, const std::string& axis,
                    const std::string& doc_id, const std::string& title, const std::string& body,
                    const std::optional<Json>& metadata) {
  const Scope scope = state.require_loaded(context);
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "propose_memory requires an admin credential (tovik.admin)."}, {"doc_id", doc_id}});
  }
  const config::Settings& settings = *scope.settings;
  if (settings.write_back == "off") {
    return Json{{"error", "Write-back is disabled (TOVIK_WRITE_BACK=off)."}, {"doc_id", doc_id}};
  }
  const config::Axis* target = config::find_writeback_axis(axis);
  if (target == nullptr) {
    const std::string known = util::text::py_list_repr(config::tool_names_of(config::WRITEBACK_AXES));
    return Json{{"error", "axis must be one of " + known + "."}, {"axis", axis}};
  }
  require_zone_grant(state, context, target->name);
  writeback::Record record;
  try {
    record = writeback::build_record({.doc_id = doc_id,
                                      .title = title,
                                      .body = body,
                                      .author = "agent",
                                      .metadata = metadata,
                                      .scope = std::make_pair(settings.project, settings.environment)});
  } catch (const std::invalid_argument& e) {
    return Json{{"error", e.what()}, {"doc_id", doc_id}};
  }

  if (settings.write_back != "direct") {
    // A pending record of another project is never overwritten from this one.
    const auto existing = writeback::pending_dir(settings.persist_dir, axis) / (doc_id + ".json");
    if (std::filesystem::exists(existing)) {
      const Json pending = util::json::loads_ordered(util::state_file::read_bytes(existing));
      const auto owner = writeback::record_owner(pending).project;
      // Ids are one namespace for every project; another project's name stays out of the reply.
      if (owner && *owner != settings.project) {
        return Json{{"error", "doc_id " + repr_of(doc_id) + " is taken by a pending record; choose another doc_id."},
                    {"doc_id", doc_id}};
      }
    }
    const auto path = writeback::write_pending(settings.persist_dir, axis, record);
    return Json{{"status", "staged"},
                {"axis", axis},
                {"doc_id", doc_id},
                {"pending_path", path.string()},
                {"note", "Pending human review; not yet searchable. Promote with `tovik-admin promote-memory`."}};
  }

  if (const auto refusal = state.removal_refusal(scope)) return Json{{"error", *refusal}, {"doc_id", doc_id}};
  const auto write = begin_session_write(state, scope, {std::string(target->name)});
  // The ingest replaces a re-proposed id's earlier chunks in the same write, so readers never
  // find it missing and a failed embed leaves the earlier version answering.
  pipeline_for(*scope.system, target->name)
      ->ingest(std::vector<core::Document>{writeback::to_document(record)});
  const Json result{{"status", "ingested"}, {"axis", axis}, {"doc_id", doc_id}};
  require_backed_up(backup_session_zone(state, scope, std::string(target->name)),
                    "memory item " + repr_of(doc_id) + " was ingested",
                    "remove it", result);
  return result;
}

Json flush_axis(ServerState& state, const mcp::RequestContext& context, const std::string& axis) {
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "flush_axis requires an admin credential (tovik.admin)."}});
  }
  if (!is_live_zone(axis)) return Json{{"error", unknown_axis_message(axis)}};
  require_zone_grant(state, context, axis);
  const Scope scope = state.require_loaded(context);
  const config::Settings& pair = *scope.settings;
  const auto run = snapshot::UnderWay::flush(pair.project, pair.environment, axis);
  // An unregistered project's id is temporary, and an environment nobody wrote to holds nothing:
  // nothing is cleared or published under either. A stopped flush of it cannot be finished here.
  if (const auto refusal = state.removal_refusal(scope)) {
    try {
      const auto what = "environment " + repr_of(pair.environment) + " of project " + repr_of(pair.project);
      if (const auto line = snapshot::unfinishable_here(
              run, snapshot::config_for_pair(pair, configured_pair(state, scope), storage_calls(state)), what)) {
        throw mcp::ToolRefusal(Json{{"error", *line}});
      }
    } catch (const snapshot::SnapshotError&) {
      // The pair's snapshots cannot be addressed from here: no record of it either.
    }
    return Json{{"error", *refusal}};
  }
  auto store = store_of(*pipeline_for(*scope.system, axis), axis);
  auto* zone = dynamic_cast<core::SupportsZoneSnapshot*>(store.get());
  if (zone == nullptr) throw std::runtime_error("the " + axis + " store cannot be cleared");
  try {
    // Refused before anything is cleared: a flush its snapshots cannot record would come back.
    snapshot::config_for_pair(*scope.settings, configured_pair(state, scope));
  } catch (const snapshot::SnapshotError& e) {
    throw mcp::ToolRefusal(Json{{"error", std::string(e.what()) + "; nothing was cleared"}});
  }
  // Emptied on purpose: what another replica published there goes too.
  auto write = begin_session_write(state, scope, {}, {axis}, run);
  zone->clear_zone();
  const bool snapshot =
      snapshot::backup_emptied_pair({axis}, *scope.settings, configured_pair(state, scope), storage_calls(state));
  Json result{{"flushed", axis},
              {"snapshot", snapshot},
              {"project", scope.settings->project},
              {"environment", scope.settings->environment}};
  require_backed_up(snapshot, "zone " + repr_of(axis) + " was cleared", "bring the flushed rows back", result,
                    write.holds_under());
  try {
    write.finished();
  } catch (const snapshot::WriteRefused& e) {
    throw mcp::ToolRefusal(Json{{"error", e.what()}});
  }
  return result;
}

Json rollback_zone(ServerState& state, const mcp::RequestContext& context, const std::string& zone) {
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "rollback_zone requires an admin credential (tovik.admin)."}});
  }
  if (!is_live_zone(zone)) {
    const std::string live = util::text::join(config::names_of(config::AXES), "|");
    throw mcp::ToolRefusal(Json{{"error", "rollback_zone supports " + live + " live; got " + repr_of(zone)}});
  }
  require_zone_grant(state, context, zone);
  const Scope scope = state.require_loaded(context);
  // A failed call, with the reason. A rollback that stopped after changing the
  // local zone says so, and that calling it again finishes it.
  const auto refused = [&zone](const std::exception& e) {
    return mcp::ToolRefusal(Json{{"error", e.what()}, {"zone", zone}});
  };
  try {
    // Refused before its write begins, so that it waits for no other writer.
    snapshot::check_rollback_pair(zone, *scope.settings, configured_pair(state, scope), storage_calls(state));
  } catch (const std::exception& e) {
    throw refused(e);
  }
  auto write = begin_session_write(state, scope, {});
  snapshot::RollbackOutcome outcome;
  try {
    outcome = snapshot::rollback_pair(zone, *scope.settings, configured_pair(state, scope), std::move(write),
                                      storage_calls(state));
  } catch (const std::exception& e) {
    throw refused(e);
  }
  Json result{{"rolled_back", zone}};
  // A call again of one stopped earlier, which had done it: it says so, having rolled nothing back.
  if (!outcome.already.empty()) result["already"] = outcome.already;
  return result;
}

}  // namespace tovik::server
