/*
 * Sends a prompt to one Azure OpenAI deployment and returns the text of the reply. The constructor
 * tidies the options, and each run then looks up the key, checks the endpoint, serialises the
 * body, posts it and passes the parsed reply on for logging and extraction. A missing key or
 * endpoint raises RunnerError before anything is sent. A key from the environment is not stored,
 * so a change there takes effect on the next call.
 */
#include "tovik/ingestion/agents/azure_openai/runner.h"

#include "tovik/ingestion/agents/chat_completions.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"


namespace tovik::ingestion::agents::azure_openai {

namespace {

util::log::Logger& runner_logger() { return util::log::get_logger("tovik.ingestion.agents.azure_openai.runner"); }

std::string without_trailing_slashes(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace

// An unset endpoint is stored as "", which is_available() and run() both treat as missing.
AzureOpenAIRunner::AzureOpenAIRunner(AzureOpenAIRunnerOptions options)
    : deployment_(std::move(options.deployment)),
      endpoint_(without_trailing_slashes(options.endpoint.value_or(""))),
      api_version_(std::move(options.api_version)),
      reasoning_effort_(chat_completions::effort_or_medium(options.reasoning_effort)),
      max_completion_tokens_(options.max_completion_tokens),
      timeout_(options.timeout),
      key_(std::move(options.key)) {}

// A key from the options wins, then the variables in the order listed. An empty value counts as
// unset, so an empty first variable does not hide the second.
std::optional<std::string> AzureOpenAIRunner::resolved_key() const {
  if (key_ && !key_->empty()) return key_;
  for (const char* name : {"TOVIK_AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"}) {
    if (auto value = util::env::get(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Checks settings only and makes no request, so true does not mean that the service will accept
// the key.
bool AzureOpenAIRunner::is_available() const {
  return !endpoint_.empty() && !deployment_.empty() && resolved_key().has_value();
}

// Shows only whether a key was found, not its value, so the text can be logged.
std::string AzureOpenAIRunner::describe() const {
  using util::text::py_repr;
  return "AzureOpenAIRunner(deployment=" + py_repr(deployment_) + ", endpoint=" + py_repr(endpoint_) +
         ", api_version=" + py_repr(api_version_) + ", reasoning_effort=" + py_repr(reasoning_effort_) +
         ", max_completion_tokens=" + std::to_string(max_completion_tokens_) +
         ", timeout=" + std::to_string(timeout_) + "s, key_present=" + (resolved_key() ? "True" : "False") + ")";
}

// The deployment is chosen here in the path, which is why the body names no model. Without the
// encoding, a '?' or '&' in a value would change the structure of the URL.
std::string AzureOpenAIRunner::url() const {
  return endpoint_ + "/openai/deployments/" + util::http::percent_encode(deployment_) +
         "/chat/completions?api-version=" + util::http::percent_encode(api_version_);
}

core::Value AzureOpenAIRunner::build_body(const std::string& prompt) const {
  core::Value body = core::Value::object();
  body["messages"] = chat_completions::messages_for(prompt);
  body["max_completion_tokens"] = max_completion_tokens_;
  body["reasoning_effort"] = reasoning_effort_;
  return body;
}

std::string AzureOpenAIRunner::run(const std::string& prompt) {
  // Looked up once, so the value checked is the one sent in the header. With both key and endpoint
  // missing, the key error is the one reported.
  const auto key = resolved_key();
  if (!key) {
    throw RunnerError(
        "Azure OpenAI key not found. Set TOVIK_AZURE_OPENAI_KEY (or AZURE_OPENAI_API_KEY) in your environment.");
  }
  if (endpoint_.empty()) {
    throw RunnerError("Azure OpenAI endpoint not set. Set TOVIK_AZURE_OPENAI_ENDPOINT (and TOVIK_LLM_PROVIDER=azure).");
  }
  const std::string body = util::json::dumps(build_body(prompt));
  const auto exchange = chat_completions::post_json("Azure OpenAI", url(),
                                                    {{"api-key", *key},
                                                     {"Content-Type", "application/json"},
                                                     {"Accept", "application/json"},
                                                     {"User-Agent", "tovik-azure-openai/1.0"}},
                                                    body, timeout_);
  return extract_and_log(exchange.payload, exchange.status, exchange.elapsed);
}

std::string AzureOpenAIRunner::extract_and_log(const core::Value& payload, int status, double elapsed) const {
  using util::json::py_str;
  // Read before logging, so if this throws, neither log line below is written.
  const auto choice = chat_completions::read_first_choice("Azure OpenAI", payload);
  runner_logger().info("Azure OpenAI call: deployment=%s elapsed=%.2fs status=%s finish=%s tokens(prompt=%s, "
                "completion=%s, reasoning=%s)",
                deployment_, elapsed, status, py_str(choice.finish_reason), py_str(choice.prompt_tokens),
                py_str(choice.completion_tokens), py_str(choice.reasoning_tokens));
  // Hitting the token cap is only a warning: the cut-off content is still returned, and the caller
  // gets no other sign of it.
  if (choice.finish_reason == "length") {
    runner_logger().warning(
        "Response truncated by token cap (max_completion_tokens=%s) — reasoning tokens (%s) may have consumed the "
        "budget; raise it or lower reasoning_effort.",
        max_completion_tokens_, py_str(choice.reasoning_tokens));
  }
  return choice.content;
}

}  // namespace tovik::ingestion::agents::azure_openai
