#pragma once

// The retrieval tools: a semantic query per knowledge axis, an exact fetch by id per axis that
// falls back to the query, and the search of the built-in user guide. Plain functions, so one
// tool can call another; each returns the tool's JSON object or throws for a failed call.

#include <cstdint>
#include <optional>
#include <string>

#include "tovik/config/registry.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

using mcp::Json;

// The most hits any caller may ask for.
inline constexpr int MAX_K = 100;
using config::HELP_PROJECT;

// `k` when it is a positive integer (at most MAX_K), else `fallback`.
int bounded_k(const std::optional<std::int64_t>& k, int fallback);

// Longer questions are refused: embedding, expansion and reranking cost grows with the text, and
// the models read only its first few hundred tokens anyway.
inline constexpr std::size_t MAX_QUESTION_BYTES = 16 * 1024;
// Throws std::invalid_argument for a question over MAX_QUESTION_BYTES.
void check_question(const std::string& question);

Json query_specs(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                 const std::optional<std::int64_t>& k = std::nullopt,
                 const std::optional<std::string>& lifecycle = std::nullopt, bool expand_graph = false);
Json query_code(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                const std::optional<std::int64_t>& k = std::nullopt,
                const std::optional<std::string>& language = std::nullopt);
Json query_bugs(ServerState& state, const mcp::RequestContext& context, const std::string& symptom,
                const std::optional<std::int64_t>& k = std::nullopt, bool expand_graph = false);
Json query_devops(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                  const std::optional<std::int64_t>& k = std::nullopt,
                  const std::optional<std::string>& state_filter = std::nullopt,
                  const std::optional<std::string>& work_item_type = std::nullopt, bool expand_graph = false);

Json get_spec(ServerState& state, const mcp::RequestContext& context, const std::string& spec_id);
Json get_code(ServerState& state, const mcp::RequestContext& context, const std::string& path);
Json get_bug(ServerState& state, const mcp::RequestContext& context, const std::string& bug_id);
Json get_devops_item(ServerState& state, const mcp::RequestContext& context, const std::string& work_item_id);

// Needs no project choice: searches the reserved guide corpus in the server's environment.
// Failures come back as {"error": ...}, never as a failed call.
Json tovik_docs(ServerState& state, const std::string& question, std::int64_t k = 5);

}  // namespace tovik::server
