/*
 * Sends a prompt to a chat-completions endpoint as a single POST and returns the content of the
 * first choice. run finds the token, serialises what build_body makes, and passes the parsed
 * payload with its status and duration to extract_and_log, which logs the call and picks out the
 * reply. Message layout, transport and reply parsing come from chat_completions, while the model
 * settings, token lookup and log lines are kept here. The members aren't changed after
 * construction, but a token taken from the environment can differ from call to call.
 */
#include "tovik/ingestion/agents/gh_models/runner.h"

#include "tovik/config/models_catalog.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::agents::gh_models {

namespace {

util::log::Logger& runner_logger() { return util::log::get_logger("tovik.ingestion.agents.gh_models.runner"); }

// Counted in code points after stripping, so 99 characters draw the warning and 100 do not.
constexpr std::size_t kNearEmptyChars = 100;

}  // namespace

// The effort is normalised here, so describe shows the same value that build_body sends.
GitHubModelsRunner::GitHubModelsRunner(GitHubModelsRunnerOptions options)
    : model_(std::move(options.model)),
      endpoint_(std::move(options.endpoint)),
      reasoning_effort_(chat_completions::effort_or_medium(options.reasoning_effort)),
      max_completion_tokens_(options.max_completion_tokens),
      timeout_(options.timeout),
      token_(std::move(options.token)) {}

// A token given as "" counts as not given. Nothing is cached, so a variable set after construction
// is picked up by the next call.
std::optional<std::string> GitHubModelsRunner::resolved_token() const {
  if (token_ && !token_->empty()) return token_;
  return config::resolve_token_from_env();
}

// Tests presence without sending a request, so a token the service would refuse still counts as
// available.
bool GitHubModelsRunner::is_available() const { return !endpoint_.empty() && resolved_token().has_value(); }

std::string GitHubModelsRunner::describe() const {
  using util::text::py_repr;
  return "GitHubModelsRunner(model=" + py_repr(model_) + ", endpoint=" + py_repr(endpoint_) +
         ", reasoning_effort=" + py_repr(reasoning_effort_) +
         ", max_completion_tokens=" + std::to_string(max_completion_tokens_) +
         ", timeout=" + std::to_string(timeout_) + "s, token_present=" + (resolved_token() ? "True" : "False") + ")";
}

core::Value GitHubModelsRunner::build_body(const std::string& prompt) const {
  core::Value body = core::Value::object();
  body["model"] = model_;
  body["messages"] = chat_completions::messages_for(prompt);
  body["max_completion_tokens"] = max_completion_tokens_;
  body["reasoning_effort"] = reasoning_effort_;
  return body;
}

std::string GitHubModelsRunner::run(const std::string& prompt) {
  // Looked up once and held for the whole call, so the check and the header below use the same
  // token even if the environment changes in between.
  const auto token = resolved_token();
  if (!token) {
    throw RunnerError(
        "GitHub Models token not found. Set TOVIK_GHMODELS_TOKEN, GH_TOKEN, or GITHUB_TOKEN in your shell "
        "environment (scope `models:read` required).");
  }
  const std::string body = util::json::dumps(build_body(prompt));
  const auto exchange = chat_completions::post_json("GitHub Models", endpoint_,
                                                    {{"Authorization", "Bearer " + *token},
                                                     {"Content-Type", "application/json"},
                                                     {"Accept", "application/json"},
                                                     {"User-Agent", "tovik-gh-models/1.0"}},
                                                    body, timeout_);
  return extract_and_log(exchange.payload, exchange.status, exchange.elapsed);
}

std::string GitHubModelsRunner::extract_and_log(const core::Value& payload, int status, double elapsed) const {
  using util::json::py_str;
  const auto choice = chat_completions::read_first_choice("GitHub Models", payload);
  runner_logger().info("GH Models call: model=%s elapsed=%.2fs status=%s finish=%s tokens(prompt=%s, completion=%s, "
                "reasoning=%s)",
                model_, elapsed, status, py_str(choice.finish_reason), py_str(choice.prompt_tokens),
                py_str(choice.completion_tokens), py_str(choice.reasoning_tokens));
  // The partial text is still returned, so a caller learns of the cut from the log alone.
  if (choice.finish_reason == "length") {
    runner_logger().warning(
        "Response truncated by token cap. Increase max_completion_tokens (currently %s) or lower reasoning_effort.",
        max_completion_tokens_);
  }
  // The test uses the stripped length but the message gives the full one: a reply of 250 newlines
  // strips to 0, is warned about, and is reported as 250 chars. A short reply that also hit the
  // cap draws both warnings.
  if (util::text::cp_length(util::text::strip(choice.content)) < kNearEmptyChars) {
    runner_logger().warning(
        "Near-empty response (%d chars). Likely cause: reasoning tokens (%s) consumed the budget. Bump "
        "max_completion_tokens or lower reasoning_effort.",
        util::text::cp_length(choice.content), py_str(choice.reasoning_tokens));
  }
  return choice.content;
}

}  // namespace tovik::ingestion::agents::gh_models
