#pragma once

// The DevOps write-back tools: comment on, move and split work items through the gated board
// writer. Admin only; the writer answers with a preview unless the server's devops_write mode is
// "direct" and the call confirms.

#include <string>

#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

mcp::Json devops_add_comment(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id,
                             const std::string& text, const std::string& source, bool confirm);
mcp::Json devops_update_state(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id,
                              const std::string& new_state, const std::string& source, bool confirm);
mcp::Json devops_create_task(ServerState& state, const mcp::RequestContext& context, const std::string& parent_id,
                             const std::string& title, const std::string& description, const std::string& source,
                             bool confirm);

}  // namespace tovik::server
