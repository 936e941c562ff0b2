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

namespace detail {

// Build the deep-audit engine with optional per-call model override. Nothing (after a warning)
// when the model cannot be turned into a runner or the runner is not ready.
std::unique_ptr<audit::DeepAuditEngine> _build_deep_engine(const config::Settings& settings,
                                                           const factory::TovikSystem& system,
                                                           const std::optional<std::string>& model);

// The note a report gets when the behaviour check was asked for but cannot run.
audit::DriftIssue _runner_unavailable_issue(const std::optional<std::string>& model);

}  // namespace detail

}  // namespace tovik::server
