#pragma once

// The tools through which an agent sees and steers its session's (project, environment): which
// projects it may use, choosing a project or an environment, and the workspace default project.

#include <optional>
#include <string>

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

using mcp::Json;

Json list_projects(ServerState& state, const mcp::RequestContext& context);
Json use_project(ServerState& state, const mcp::RequestContext& context, const std::string& project);
Json use_environment(ServerState& state, const mcp::RequestContext& context, const std::string& environment);
// Without a project: reads the server's default. With one (administrators only): writes
// TOVIK_PROJECT into ./.env and the process environment and reloads the server's settings.
Json default_project(ServerState& state, const mcp::RequestContext& context,
                     const std::optional<std::string>& project = std::nullopt);

}  // namespace tovik::server
