#include "tovik/server/writeback_tools.h"

#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "tovik/writeback/devops_writer.h"

namespace tovik::server {
namespace {

using mcp::Json;

// The writer of one call, or the refusal.
std::variant<writeback::DevopsWriter, Json> devops_writer(ServerState& state, const mcp::RequestContext& context,
                                                         const std::string& source) {
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "DevOps write-back requires an admin credential."}});
  }
  const auto settings = state.settings();
  if (!settings) return Json{{"error", "server not initialized"}};
  return writeback::DevopsWriter{.mode = settings->devops_write,
                                 .source = source,
                                 .pending_dir = settings->persist_dir / "devops_write" / "pending"};
}

Json run(ServerState& state, const mcp::RequestContext& context, const std::string& source, const char* tool,
         const std::function<Json(const writeback::DevopsWriter&)>& operation) {
  auto writer = devops_writer(state, context, source);
  if (const Json* refusal = std::get_if<Json>(&writer)) return *refusal;
  try {
    return operation(std::get<writeback::DevopsWriter>(writer));
  } catch (const std::exception& error) {
    return Json{{"error", std::string(tool) + " failed: " + error.what()}};
  }
}

}  // namespace

Json devops_add_comment(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id,
                        const std::string& text, const std::string& source, bool confirm) {
  return run(state, context, source, "devops_add_comment", [&](const writeback::DevopsWriter& writer) {
    return writer.add_comment(work_item_id, text, confirm);
  });
}

Json devops_update_state(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id,
                         const std::string& new_state, const std::string& source, bool confirm) {
  return run(state, context, source, "devops_update_state", [&](const writeback::DevopsWriter& writer) {
    return writer.update_state(work_item_id, new_state, confirm);
  });
}

Json devops_create_task(ServerState& state, const mcp::RequestContext& context, const std::string& parent_id,
                        const std::string& title, const std::string& description, const std::string& source,
                        bool confirm) {
  return run(state, context, source, "devops_create_task", [&](const writeback::DevopsWriter& writer) {
    return writer.create_task(parent_id, title, description, confirm);
  });
}

}  // namespace tovik::server
