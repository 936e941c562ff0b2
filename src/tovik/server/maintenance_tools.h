#pragma once

// The administrators' memory maintenance tools: proposing a memory item (staged for review or
// ingested at once), emptying one vector zone, and rolling one zone back to its previous
// snapshot. Each acts on the calling session's (project, environment) and never on another.

#include <optional>
#include <string>

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

using mcp::Json;

Json propose_memory(ServerState& state, const mcp::RequestContext& context, const std::string& axis,
                    const std::string& doc_id, const std::string& title, const std::string& body,
                    const std::optional<Json>& metadata);
Json flush_axis(ServerState& state, const mcp::RequestContext& context, const std::string& axis);
Json rollback_zone(ServerState& state, const mcp::RequestContext& context, const std::string& zone);

// Backs up one zone of the scope's pair; false when snapshots are off, the pair cannot be
// addressed or the upload failed (each logged). Never throws.
bool backup_session_zone(const ServerState& state, const Scope& scope, const std::string& zone);

}  // namespace tovik::server
