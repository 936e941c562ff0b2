/*
 * Answers one question from one axis. The axis name, the caller's zone grant and the question are
 * checked in that order, then the loaded project's pipeline for the axis finds the hits and a
 * language model writes the answer from them. Retrieval comes before the runner is built, so a
 * provider problem shows up only after the query has run. Provider trouble becomes a reply with
 * "error" and "axis"; whatever the checks or the query throw passes on to the caller.
 */
#include "tovik/server/answer_tool.h"

#include "tovik/pipelines/answer.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/server/axes.h"
#include "tovik/server/grant_checks.h"
#include "tovik/server/retrieval_tools.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

using mcp::Json;

Json provider_error(std::string message, const std::string& axis) {
  return Json{{"error", std::move(message)}, {"axis", axis}};
}

}  // namespace

Json answer(ServerState& state, const mcp::RequestContext& context, const std::string& question,
            const std::string& axis, const std::optional<std::int64_t>& k) {
  if (!is_tool_axis(axis)) {
    return Json{{"error", unknown_axis_message(axis)}};
  }
  require_zone_grant(state, context, axis);
  check_question(question);
  const Scope scope = state.require_loaded(context);
  const config::Settings& settings = *scope.settings;
  const auto result = scope.system->pipeline(axis)
                          ->query(question, core::SearchOptions{.k = bounded_k(k, settings.top_k)});

  std::unique_ptr<core::LlmRunner> runner;
  // Only a RunnerBuildError becomes a reply here; another exception type would leave the tool.
  try {
    runner = ingestion::agents::build_runner(settings.answer_model, settings);
  } catch (const ingestion::agents::RunnerBuildError& refused) {
    return provider_error(std::string("answer requires an LLM provider (") + refused.what() + ")", axis);
  }
  if (!runner->is_available()) {
    return provider_error(
        "answer requires an LLM provider \u2014 set TOVIK_GHMODELS_TOKEN, or TOVIK_LLM_PROVIDER=azure with "
        "TOVIK_AZURE_OPENAI_ENDPOINT/KEY.",
        axis);
  }
  core::Value synthesis;
  // A failed model call ends as an error reply, and the hits already found are dropped.
  try {
    synthesis = tovik::answer::synthesize(question, result.hits, *runner);
  } catch (const std::exception& failure) {
    return provider_error(std::string("answer synthesis failed: ") + failure.what(), axis);
  }
  Json out{{"axis", axis},
           {"project", settings.project},
           {"environment", settings.environment},
           {"question", result.question},
           {"model", settings.answer_model}};
  // Copied outside the try block above, so synthesize must supply all three entries itself.
  for (const char* key : {"answer", "sources", "grounded"}) out[key] = synthesis.at(key);
  return out;
}

}  // namespace tovik::server
