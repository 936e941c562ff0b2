#pragma once

// A cited answer instead of raw chunks: the top chunks of one axis go to a language model, which
// answers from them alone and cites them as [n]. The only retrieval tool that costs model tokens.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovik/config/settings.h"
#include "tovik/ingestion/agents/base.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

// Builds the runner of one call from the `answer_model` value; throws RunnerBuildError to refuse.
using AnswerRunnerFactory = std::function<std::unique_ptr<ingestion::agents::LlmRunner>(
    const std::string& model, const config::Settings& settings)>;

// The runner factory of the installation (build_runner, no reasoning-effort override).
std::unique_ptr<ingestion::agents::LlmRunner> build_answer_runner(const std::string& model,
                                                                   const config::Settings& settings);

// `axis` is "specs", "bugs", "devops" or "code"; any other value is refused before anything
// else runs. A runner is built afresh for every call and never kept.
mcp::Json answer(ServerState& state, const mcp::RequestContext& context, const std::string& question,
                 const std::string& axis = "specs", const std::optional<std::int64_t>& k = std::nullopt,
                 const AnswerRunnerFactory& runner_factory = build_answer_runner);

}  // namespace tovik::server
