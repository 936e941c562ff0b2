#pragma once

// A cited answer instead of raw chunks: the top chunks of one axis go to a language model, which
// answers from them alone and cites them as [n]. The only retrieval tool that costs model tokens.

#include <cstdint>
#include <optional>
#include <string>

#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

// `axis` is "specs", "bugs", "devops" or "code"; any other value is refused before anything
// else runs. A runner is built afresh for every call and never kept.
mcp::Json answer(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                 const std::string& axis = "specs", const std::optional<std::int64_t>& k = std::nullopt);

}  // namespace tovik::server
