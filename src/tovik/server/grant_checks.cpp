/*
 * Decides from the caller's current grant whether a tool may go on, and throws a refusal with an
 * error object when it may not. The grant_covers functions answer yes or no; the require functions
 * throw, and test first for a grant that reaches no project. No grant at all passes, unlike an
 * empty grant. Nothing is cached here: each check asks the state again.
 */
#include "tovik/server/grant_checks.h"

#include <vector>

#include "tovik/config/axes.h"
#include "tovik/mcp/tool.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

[[noreturn]] void refuse(std::string message) { throw mcp::ToolRefusal(mcp::Json{{"error", std::move(message)}}); }

// A caller whose grant reaches no project is told that, whatever it asked for: naming a zone or
// a project would send it looking for the wrong row.
void refuse_if_no_project(const std::optional<Grant>& grant) {
  if (grant && grant->is_empty()) refuse(std::string(NO_PROJECT_REFUSAL));
}

}  // namespace

bool grant_covers_zone(const ServerState& state, const mcp::RequestContext& context, std::string_view zone) {
  const auto grant = state.current_grant(context);
  return !grant || grant->allows_zone(zone);
}

bool grant_covers_graph(const ServerState& state, const mcp::RequestContext& context) {
  const auto grant = state.current_grant(context);
  if (!grant) return true;
  // The zones come from the axis table, so an axis added there is needed for the graph as well.
  for (const auto& axis : config::AXES) {
    if (!grant->allows_zone(axis.name)) return false;
  }
  return true;
}

void require_project_grant(const ServerState& state, const mcp::RequestContext& context, const std::string& project) {
  const auto grant = state.current_grant(context);
  refuse_if_no_project(grant);
  if (grant && !grant_reaches(*grant, project)) refuse("project " + util::text::py_repr(project) + " is not in your grant.");
}

void require_zone_grant(const ServerState& state, const mcp::RequestContext& context, std::string_view zone) {
  refuse_if_no_project(state.current_grant(context));
  if (!grant_covers_zone(state, context, zone)) refuse("zone " + util::text::py_repr(zone) + " is not in your grant.");
}

std::string graph_refusal(const ServerState& state, const mcp::RequestContext& context) {
  // Stays empty for a caller without a grant; require_graph_grant asks for this text only after
  // the coverage check has failed.
  std::vector<std::string> zones;
  if (const auto grant = state.current_grant(context)) {
    // Tested here too, since this function can be called without going through
    // require_graph_grant.
    if (grant->is_empty()) return std::string(NO_PROJECT_REFUSAL);
    zones.assign(grant->zones.begin(), grant->zones.end());
  }
  return "the graph links items of every axis and needs every zone; your grant covers " +
         util::text::py_list_repr(zones) + ".";
}

void require_graph_grant(const ServerState& state, const mcp::RequestContext& context) {
  refuse_if_no_project(state.current_grant(context));
  if (!grant_covers_graph(state, context)) refuse(graph_refusal(state, context));
}

}  // namespace tovik::server
