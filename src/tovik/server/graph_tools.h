#pragma once

// The graph tools: exact, read-only traversal of the session's property graph by id. Each returns
// the tool's JSON object or throws for a failed call (no graph, a bad direction, a store error).
// Depths are passed to the store as asked; the store bounds them and the result echoes the ask.
// A reply holds at most MAX_REPLY_NODES nodes and MAX_REPLY_EDGES edges, the first ones the store
// gives; a reply cut short says "truncated": true, and its counts are those of what it holds.

#include <cstdint>
#include <optional>
#include <string>

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

// The failed call of every graph tool when the session's system has no graph store.
inline constexpr std::string_view GRAPH_DISABLED_MESSAGE =
    "Graph layer not enabled. Set TOVIK_GRAPH_ENABLED=true on the server's environment and ensure the [graph] "
    "extra is installed, then restart the MCP server.";

// Around a hub a traversal reaches most of the graph; replies stay bounded whatever the depth.
inline constexpr std::size_t MAX_REPLY_NODES = 500;
inline constexpr std::size_t MAX_REPLY_EDGES = 1000;

mcp::Json graph_neighbors(ServerState& state, const mcp::RequestContext& context, const std::string& node_id,
                          const std::optional<std::string>& edge_type = std::nullopt,
                          const std::string& direction = "both", std::int64_t depth = 1);
mcp::Json graph_path(ServerState& state, const mcp::RequestContext& context, const std::string& from_id,
                     const std::string& to_id, std::int64_t max_depth = 3);
mcp::Json graph_subgraph(ServerState& state, const mcp::RequestContext& context, const std::string& node_id,
                         std::int64_t depth = 2);
mcp::Json get_graph_node(ServerState& state, const mcp::RequestContext& context, const std::string& node_id);
mcp::Json graph_stats(ServerState& state, const mcp::RequestContext& context);

}  // namespace tovik::server
