#pragma once
// The language-model runner contract and the ingestion-agent interface.

#include "tovik/core/models.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::ingestion::agents {

// One language-model backend. A runner holds only its configuration: every
// `run` is exactly one model call, no retry, no cache; every failure it detects
// raises CopilotRunnerError (tovik/ingestion/agents/copilot/runner.h).
class LlmRunner {
 public:
  virtual ~LlmRunner() = default;
  // Whether a call can be attempted; local checks only, never raises.
  virtual bool is_available() const = 0;
  // One line for logs: the class name and its effective settings, never a credential.
  virtual std::string describe() const = 0;
  // The backend as failure messages name it ("Copilot CLI", "GitHub Models", "Azure OpenAI").
  virtual std::string name() const = 0;
  // The raw reply text (empty output is not an error).
  virtual std::string run(const std::string& prompt) = 0;
  // The first JSON value found in the reply (`extract_json`), or nothing.
  virtual std::optional<core::Value> run_json(const std::string& prompt);
};

// Turns the files below a source folder into documents with a model's help.
class IngestionAgent {
 public:
  virtual ~IngestionAgent() = default;
  virtual std::vector<core::Document> ingest(const std::filesystem::path& source_dir) = 0;
};

// A prompt's system and user parts, split at its first "\n---\n".
struct PromptParts {
  std::string system;  // trimmed; empty when the prompt has no separator
  std::string user;    // trimmed after a separator; the whole prompt, untrimmed, without one
};
PromptParts split_prompt(const std::string& prompt);

}  // namespace tovik::ingestion::agents
