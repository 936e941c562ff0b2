#include "tovik/server/maintenance_tools.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "tovik/server/axes.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/writeback/store.h"

namespace tovik::server {
namespace {

bool is_live_zone(const std::string& zone) { return config::find_axis(zone) != nullptr; }

std::string repr_of(const std::string& text) { return util::text::py_repr(text); }

util::log::Logger& logger() { return util::log::get_logger("tovik.mcp_server"); }

// The pipeline of a vector zone ("bugs") or a write-back axis ("bug_memory").
std::shared_ptr<core::RagPipeline> pipeline_for(const factory::TovikSystem& system, const std::string& name) {
  if (name == "bug_memory") return system.bugs;
  if (auto pipeline = system.pipeline(name)) return pipeline;
  throw std::invalid_argument("no pipeline for " + repr_of(name));
}

std::shared_ptr<core::VectorStore> store_of(const core::RagPipeline& pipeline, const std::string& name) {
  if (const auto* holder = dynamic_cast<const core::SupportsStoreAccess*>(&pipeline)) return holder->store();
  throw std::runtime_error("the " + name + " pipeline has no vector store of its own");
}

}  // namespace

snapshot::SnapshotConfig snapshot_config_for(const ServerState& state, const Scope& scope) {
  snapshot::SnapshotConfig cfg = snapshot::SnapshotConfig::from_env();
  const auto server = state.settings();
  const config::Settings& session = *scope.settings;
  if (server && server->project == session.project && server->environment == session.environment) return cfg;
  if (auto pair = snapshot::config_for_pair(cfg, session.project, session.environment)) return *pair;
  throw std::runtime_error("snapshots of this server are kept under one TOVIK_SNAPSHOT_PREFIX for project " +
                           repr_of(server ? server->project : "") + " (env " +
                           repr_of(server ? server->environment : "") + ") and cannot address project " +
                           repr_of(session.project) + " (env " + repr_of(session.environment) + ")");
}

bool backup_session_zone(const ServerState& state, const Scope& scope, const std::string& zone) {
  try {
    return snapshot::backup({.zones = {zone}, .cfg = snapshot_config_for(state, scope), .settings = *scope.settings});
  } catch (const std::exception& e) {
    logger().error("snapshot of zone %s skipped: %s", zone, e.what());
    return false;
  }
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
  if (std::find(writeback::WRITEBACK_AXES.begin(), writeback::WRITEBACK_AXES.end(), axis) ==
      writeback::WRITEBACK_AXES.end()) {
    return Json{{"error", "axis must be one of ['specs', 'bug_memory', 'devops']."}, {"axis", axis}};
  }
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
      const Json pending = util::json::loads_ordered(util::fs::read_file(existing));
      const Json provenance = pending.is_object() ? pending.value("provenance", Json::object()) : Json::object();
      const std::string owner = provenance.is_object() ? provenance.value("project", settings.project) : settings.project;
      if (owner != settings.project) {
        return Json{{"error", "a pending record " + repr_of(doc_id) + " of project " + repr_of(owner) +
                                  " is waiting for review; choose another doc_id."},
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

  Json document_metadata = record["metadata"];
  document_metadata["title"] = record["title"];
  document_metadata["provenance_source"] = "agent";
  document_metadata["provenance_recorded_at"] = record["provenance"]["recorded_at"];
  const auto& pipeline = pipeline_for(*scope.system, axis);
  // A re-proposed id replaces its earlier chunks instead of leaving surplus ones behind.
  if (auto* deleting = dynamic_cast<core::SupportsDocumentDelete*>(store_of(*pipeline, axis).get())) {
    deleting->delete_stored_docs({doc_id});
  }
  pipeline->ingest(std::vector<core::Document>{core::Document{doc_id, body, document_metadata}});
  return Json{{"status", "ingested"}, {"axis", axis}, {"doc_id", doc_id}};
}

Json flush_axis(ServerState& state, const mcp::RequestContext& context, const std::string& axis) {
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "flush_axis requires an admin credential (tovik.admin)."}});
  }
  if (!is_live_zone(axis)) return Json{{"error", unknown_axis_message(axis)}};
  const Scope scope = state.require_loaded(context);
  auto store = store_of(*pipeline_for(*scope.system, axis), axis);
  auto* zone = dynamic_cast<core::SupportsZoneSnapshot*>(store.get());
  if (zone == nullptr) throw std::runtime_error("the " + axis + " store cannot be cleared");
  zone->clear_zone();
  const bool snapshot = backup_session_zone(state, scope, axis);
  return Json{{"flushed", axis},
              {"snapshot", snapshot},
              {"project", scope.settings->project},
              {"environment", scope.settings->environment}};
}

Json rollback_zone(ServerState& state, const mcp::RequestContext& context, const std::string& zone) {
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "rollback_zone requires an admin credential (tovik.admin)."}});
  }
  if (!is_live_zone(zone)) {
    throw mcp::ToolRefusal(Json{{"error", "rollback_zone supports specs|bugs|devops|code live; got " + repr_of(zone)}});
  }
  const Scope scope = state.require_loaded(context);
  try {
    snapshot::rollback(zone, {.cfg = snapshot_config_for(state, scope), .settings = *scope.settings});
  } catch (const std::exception& e) {
    // Nothing was rolled back: a failed call, with the reason.
    throw mcp::ToolRefusal(Json{{"error", e.what()}, {"zone", zone}});
  }
  return Json{{"rolled_back", zone}};
}

}  // namespace tovik::server
