#pragma once
// The language-model runner contract: what the graph extractor, answer synthesis, the
// audits and the ingestion agents call, whichever backend is behind it.

#include "tovik/core/models.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::core {

// Raised when a model call fails or returns no usable output. Every runner raises it
// for every failure it detects, carrying the lower-level error that caused it, when
// there was one. The name is kept from the first backend (the Copilot CLI).
class CopilotRunnerError : public std::runtime_error {
 public:
  explicit CopilotRunnerError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The most of a model's reply a runner reads: far beyond any model's output limit, yet a
// backend that answers without end cannot fill the memory. A longer reply fails the call.
inline constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// One language-model backend. A runner holds only its configuration: every
// `run` is exactly one model call, no retry, no cache; every failure it detects
// raises CopilotRunnerError.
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
  virtual std::optional<Value> run_json(const std::string& prompt);
};

// The first JSON value found in a model reply, trying in order: the whole
// trimmed text, the first ```json fenced block, the span from the first "{" to
// the last "}", then from the first "[" to the last "]". JSON null and text
// without JSON give nothing; never throws.
std::optional<Value> extract_json(std::string_view text);

// A prompt's system and user parts, split at its first "\n---\n".
struct PromptParts {
  std::string system;  // trimmed; empty when the prompt has no separator
  std::string user;    // trimmed after a separator; the whole prompt, untrimmed, without one
};
PromptParts split_prompt(const std::string& prompt);

}  // namespace tovik::core
