#pragma once
// The runner for a model deployed in the customer's own Azure OpenAI resource.

#include "tovik/core/llm_runner.h"
#include "tovik/core/llm_runner.h"

#include <optional>
#include <string>

namespace tovik::ingestion::agents::azure_openai {

using RunnerError = core::CopilotRunnerError;

struct AzureOpenAIRunnerOptions {
  std::string deployment{};
  std::optional<std::string> endpoint{};  // trailing "/" removed; unset reads as ""
  std::string api_version = "2025-04-01-preview";
  std::string reasoning_effort = "medium";  // anything outside VALID_EFFORTS becomes "medium"
  long long max_completion_tokens = 6000;
  long long timeout = 180;  // seconds, for connecting and for each wait on the reply
  std::optional<std::string> key{};  // unset or "": TOVIK_AZURE_OPENAI_KEY, AZURE_OPENAI_API_KEY
};

// One HTTPS POST per call to one deployment, no retry. The key goes only in
// the "api-key" header, never to a plain-http host other than loopback, never
// to a redirect target, and never into a message or log line.
class AzureOpenAIRunner final : public core::LlmRunner {
 public:
  explicit AzureOpenAIRunner(AzureOpenAIRunnerOptions options);

  // Endpoint, deployment and key are present (the environment is read anew).
  bool is_available() const override;
  // AzureOpenAIRunner(deployment='…', endpoint='…', api_version='…',
  // reasoning_effort='…', max_completion_tokens=N, timeout=Ns, key_present=True|False)
  std::string describe() const override;
  std::string name() const override { return "Azure OpenAI"; }
  // The first choice's content, untrimmed. Logs one INFO line per call and a
  // warning for a reply cut by the token cap.
  std::string run(const std::string& prompt) override;

  // <endpoint>/openai/deployments/<deployment>/chat/completions?api-version=<version>,
  // deployment and version percent-encoded (plain names come out unchanged).
  std::string url() const;
  // The request body: "messages", "max_completion_tokens", "reasoning_effort".
  core::Value build_body(const std::string& prompt) const;
  // The reply text of a parsed reply, after its log lines.
  std::string extract_and_log(const core::Value& payload, int status, double elapsed) const;

  const std::string& deployment() const { return deployment_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& reasoning_effort() const { return reasoning_effort_; }

 private:
  std::optional<std::string> resolved_key() const;

  std::string deployment_;
  std::string endpoint_;
  std::string api_version_;
  std::string reasoning_effort_;
  long long max_completion_tokens_;
  long long timeout_;
  std::optional<std::string> key_;
};

}  // namespace tovik::ingestion::agents::azure_openai
