#pragma once

// The source-binding tools: link a DevOps board, any connector kind or a local code folder to a
// project, list and remove bindings, and sync one now. They act on the installation's bindings
// file, not on the session; every tool but list_sources needs the admin right, and a caller under
// a grant reaches only the projects of that grant.

#include <optional>
#include <string>

#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

mcp::Json link_devops(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                      long long root_id, const std::optional<std::string>& org,
                      const std::optional<std::string>& project_name, long long interval, const std::string& location);
mcp::Json link_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                      const std::string& kind, const mcp::Json& config, long long interval,
                      const std::string& location);
mcp::Json link_code(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                    const std::string& path, long long interval);
mcp::Json list_sources(ServerState& state, const mcp::RequestContext& context);
mcp::Json unlink_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                        const std::string& kind);
// Runs the export and the ingest in this call's worker thread; other sessions go on meanwhile,
// and a second sync of the same binding while one runs answers at once with exit code 75.
mcp::Json sync_source(ServerState& state, const mcp::RequestContext& context, const std::string& project,
                      const std::string& kind);

}  // namespace tovik::server
