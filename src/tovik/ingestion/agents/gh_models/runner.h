#pragma once
// The runner for a GitHub Models model, over its chat-completions endpoint.

#include "tovik/core/llm_runner.h"
#include "tovik/ingestion/agents/chat_completions.h"
#include "tovik/core/llm_runner.h"

#include <optional>
#include <string>

namespace tovik::ingestion::agents::gh_models {

using RunnerError = core::CopilotRunnerError;
using chat_completions::safe_read_body;
using chat_completions::VALID_EFFORTS;

struct GitHubModelsRunnerOptions {
  std::string model{};     // full id, such as "openai/gpt-5"
  std::string endpoint{};  // the full chat-completions URL, used unchanged
  std::string reasoning_effort = "medium";  // anything outside VALID_EFFORTS becomes "medium"
  long long max_completion_tokens = 6000;
  long long timeout = 180;  // seconds, for connecting and for each wait on the reply
  std::optional<std::string> token{};  // unset or "": TOVIK_GHMODELS_TOKEN, GH_TOKEN, GITHUB_TOKEN
};

// One HTTPS POST per call, no retry. The token goes only in the Authorization
// header, never to a plain-http host other than loopback, never to a redirect
// target, and never into a message or log line.
class GitHubModelsRunner final : public core::LlmRunner {
 public:
  explicit GitHubModelsRunner(GitHubModelsRunnerOptions options);

  // An endpoint and a token are present (the environment is read anew).
  bool is_available() const override;
  // GitHubModelsRunner(model='…', endpoint='…', reasoning_effort='…',
  // max_completion_tokens=N, timeout=Ns, token_present=True|False)
  std::string describe() const override;
  std::string name() const override { return "GitHub Models"; }
  // The first choice's content, untrimmed. Logs one INFO line per call and
  // warnings for a reply cut by the token cap or nearly empty.
  std::string run(const std::string& prompt) override;

  // The request body: "model", "messages", "max_completion_tokens",
  // "reasoning_effort", in this order.
  core::Value build_body(const std::string& prompt) const;
  // The reply text of a parsed reply, after its log lines.
  std::string extract_and_log(const core::Value& payload, int status, double elapsed) const;

  const std::string& reasoning_effort() const { return reasoning_effort_; }

 private:
  std::optional<std::string> resolved_token() const;

  std::string model_;
  std::string endpoint_;
  std::string reasoning_effort_;
  long long max_completion_tokens_;
  long long timeout_;
  std::optional<std::string> token_;
};

}  // namespace tovik::ingestion::agents::gh_models
