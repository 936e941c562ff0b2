#pragma once

// What a caller's grant lets a tool touch, checked where the tool names or acts on a project or
// an axis. A grant reaches its projects and its zones: the zone of an axis is the axis' name
// ("specs", "bugs", "devops", "code"), and the graph, which links items of every axis, needs
// every zone. A caller without a grant (stdio, or a server without a grant map) passes every
// check. A refusal reaches the agent as the tool's error reply.

#include <string>
#include <string_view>

#include "tovik/mcp/context.h"
#include "tovik/server/state.h"

namespace tovik::server {

// What a caller hears from every check when its grant reaches no project (no enabled row grants
// it one: an admin key of the server without a row, say), rather than which zone it lacks.
inline constexpr std::string_view NO_PROJECT_REFUSAL =
    "your key or token reaches no project: no enabled row of the grant table grants it one (an operator adds "
    "one with tovik-authz).";

// Whether the caller's grant, if any, covers `zone`; every zone of the four axes for the graph.
bool grant_covers_zone(const ServerState& state, const mcp::RequestContext& context, std::string_view zone);
bool grant_covers_graph(const ServerState& state, const mcp::RequestContext& context);

// Throw mcp::ToolRefusal with {"error": "project 'x' is not in your grant."},
// {"error": "zone 'bugs' is not in your grant."} or the graph's message; with
// NO_PROJECT_REFUSAL when the grant reaches no project at all.
void require_project_grant(const ServerState& state, const mcp::RequestContext& context, const std::string& project);
void require_zone_grant(const ServerState& state, const mcp::RequestContext& context, std::string_view zone);
void require_graph_grant(const ServerState& state, const mcp::RequestContext& context);

// The graph's refusal text for the caller's grant.
std::string graph_refusal(const ServerState& state, const mcp::RequestContext& context);

}  // namespace tovik::server
