#pragma once

// The administrators' memory maintenance tools: proposing a memory item (staged for review or
// ingested at once), emptying one vector zone, and rolling one zone back to its previous
// snapshot. Each acts on the calling session's (project, environment) and never on another.

#include <optional>
#include <string>
#include <vector>

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"
#include "tovik/snapshot/project_write.h"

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

// Begins a write of the session's pair (snapshot::ProjectWrite) before the tool's first change:
// its project's lease, what other replicas did to it taken here, and `zones` started from blob
// storage's current version, but for those the tool replaces whole on purpose (`on_purpose`).
// Holds nothing with snapshots off, or for a pair whose snapshots cannot be addressed. A refusal
// is a failed call (mcp::ToolRefusal) carrying its line. `under_way`: as snapshot::ProjectWritePlan's.
snapshot::ProjectWrite begin_session_write(const ServerState& state, const Scope& scope,
                                           std::vector<std::string> zones, std::vector<std::string> on_purpose = {},
                                           std::optional<snapshot::UnderWay> under_way = std::nullopt);

// After a write to a zone of the session's pair: with snapshots on, a backup that failed leaves the
// write in this home only (owed to blob storage until a later backup publishes it), so the call fails
// (mcp::ToolRefusal) with "<done> only locally: its snapshot backup failed (see the server log), so a
// new replica would <undone> until the next backup of this home publishes it" followed by `result`;
// for a write that `held` its project under way, "…would <undone>; project 'p' stays held by this
// run: …" (snapshot::UnderWay::stays_held) instead. Returns when backed up or snapshots are off.
void require_backed_up(bool backed_up, const std::string& done, const std::string& undone, const Json& result,
                       const std::optional<snapshot::UnderWay>& held = std::nullopt);

}  // namespace tovik::server
