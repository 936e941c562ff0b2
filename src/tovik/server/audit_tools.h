#pragma once

// The audit tools: the cheap drift checks of one spec (optionally with the model-assisted
// behaviour check), the behaviour check alone, and the cheap checks over every implemented spec,
// all for the calling session's project and environment. They read; they never write.

#include <memory>
#include <optional>
#include <string>

#include "tovik/audit/deep.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

mcp::Json audit_spec(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id,
                     bool deep = false, const std::optional<std::string>& model = std::nullopt);
mcp::Json audit_spec_behavior(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id,
                              const std::optional<std::string>& model = std::nullopt);
mcp::Json audit_implemented_specs(ServerState& state, const mcp::RequestContext& context);

}  // namespace tovik::server
