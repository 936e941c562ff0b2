/*
 * Turns three DevOps tool calls into writes on the board of the session's own project. Each tool
 * passes its action to a shared runner, which first builds a writer from the caller's rights, the
 * loaded scope and the project's board binding, then performs the action with it. A call that
 * cannot get a writer ends in a refusal, returned as an error object or thrown, before the action
 * is tried.
 */
#include "tovik/server/writeback_tools.h"

#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "tovik/layout/store_files.h"
#include "tovik/server/grant_checks.h"
#include "tovik/sources/confinement.h"
#include "tovik/sources/sync.h"
#include "tovik/sources/token_sharing.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"
#include "tovik/writeback/devops_writer.h"

namespace tovik::server {
namespace {

using mcp::Json;

// The board of the session's project: the organisation and DevOps project of its own board
// binding, and its own token variable, which no other project may share. A project without a
// board binding has no board to write.
std::variant<writeback::BoardTarget, Json> board_of(const config::Settings& server, const std::string& project) {
  const auto binding = sources::get_binding(server.persist_dir, project, "devops");
  if (!binding) {
    return Json{{"error", "project " + util::text::py_repr(project) +
                              " has no DevOps board binding; link its board with link_devops first."}};
  }
  // The default project name stands until the binding's own "project" value, read further down,
  // replaces it.
  writeback::BoardTarget board{.org = sources::binding_org(*binding),
                               .project = writeback::DEFAULT_DEVOPS_PROJECT,
                               .pat_env = sources::get_connector("devops")->pat_env(project)};
  // Only a refused binding becomes an error result here; another exception leaves this function
  // and also passes through run, which builds the writer outside its try block.
  try {
    sources::check_devops_org(board.org);
    sources::refuse_shared_token(server.persist_dir, *binding);
  } catch (const sources::BindingRefused& refused) {
    return Json{{"error", refused.what()}};
  }
  // A missing or null "project" keeps the default; another value is taken in its text form, so it
  // need not be a string.
  if (const auto found = binding->config.find("project"); found != binding->config.end() && !found->is_null()) {
    board.project = util::json::py_str(*found);
  }
  return board;
}

// The writer of one call, or the refusal. It writes for the session's project only, which the
// caller's grant reaches.
std::variant<writeback::DevopsWriter, Json> devops_writer(ServerState& state, const mcp::RequestContext& context,
                                                         const std::string& source) {
  // Checked before the settings, so a caller without admin rights gets this refusal whether or not
  // the server is initialized.
  if (!state.require_admin(context)) {
    throw mcp::ToolRefusal(Json{{"error", "DevOps write-back requires an admin credential."}});
  }
  const auto settings = state.settings();
  if (!settings) return Json{{"error", "server not initialized"}};
  require_zone_grant(state, context, "devops");
  const Scope scope = state.require_loaded(context);
  // The project comes from the loaded scope, while the store directory and the write mode come
  // from the server's settings.
  auto board = board_of(*settings, scope.settings->project);
  if (const Json* refusal = std::get_if<Json>(&board)) return *refusal;
  return writeback::DevopsWriter{.mode = settings->devops_write,
                                 .source = source,
                                 .pending_dir = layout::devops_write_pending_dir(settings->persist_dir),
                                 .board = std::get<writeback::BoardTarget>(std::move(board))};
}

// Shared path of the tools: `tool` serves only to name the failing call in the error text,
// `operation` is the single step that uses the writer.
Json run(ServerState& state, const mcp::RequestContext& context, const std::string& source, const char* tool,
         const std::function<Json(const writeback::DevopsWriter&)>& operation) {
  // Kept outside the try block so that a thrown refusal reaches the caller as it is, not reworded
  // as a failure of the tool.
  auto writer = devops_writer(state, context, source);
  if (const Json* refusal = std::get_if<Json>(&writer)) return *refusal;
  try {
    return operation(std::get<writeback::DevopsWriter>(writer));
  } catch (const std::exception& error) {
    // For example, an exception saying "timeout" in devops_create_task gives "devops_create_task
    // failed: timeout".
    return Json{{"error", std::string(tool) + " failed: " + error.what()}};
  }
}

}  // namespace

Json devops_add_comment(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id,
                        const std::string& text, const std::string& source, bool confirm) {
  // The lambda captures the arguments by reference, which holds because run calls it before
  // returning and does not store it.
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

// The parent id and the texts go to the writer as received; nothing here checks them for being
// empty.
Json devops_create_task(ServerState& state, const mcp::RequestContext& context, const std::string& parent_id,
                        const std::string& title, const std::string& description, const std::string& source,
                        bool confirm) {
  return run(state, context, source, "devops_create_task", [&](const writeback::DevopsWriter& writer) {
    return writer.create_task(parent_id, title, description, confirm);
  });
}

}  // namespace tovik::server
