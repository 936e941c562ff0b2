#pragma once

// The first-contact tool: what the server is, how to route between vector and graph tools, and
// the session's active bindings with the state of the graph layer.

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

mcp::Json tovik_info(ServerState& state, const mcp::RequestContext& context);

// {"enabled": false} without a graph store; {"enabled": true, "error": ...} when its statistics
// fail (the text cut to 200 characters); otherwise the store's counts.
mcp::Json graph_info(const factory::TovikSystem& system);

}  // namespace tovik::server
