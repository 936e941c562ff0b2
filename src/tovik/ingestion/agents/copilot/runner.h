#pragma once
// The single runner error type, the tolerant JSON extraction every runner
// uses, and the runner that calls the Copilot command-line tool.

#include "tovik/core/models.h"
#include "tovik/ingestion/agents/base.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::ingestion::agents::copilot {

// Raised when the Copilot CLI invocation fails or returns no usable output.
// Every runner raises it for every failure it detects, carrying the
// lower-level error that caused it, when there was one.
class CopilotRunnerError : public std::runtime_error {
 public:
  explicit CopilotRunnerError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The first JSON value found in a model reply, trying in order: the whole
// trimmed text, the first ```json fenced block, the span from the first "{" to
// the last "}", then from the first "[" to the last "]". JSON null and text
// without JSON give nothing; never throws.
std::optional<core::Value> extract_json(std::string_view text);

// What a CopilotRunner is built with; each field left unset is read from its
// TOVIK_COPILOT_ variable once, at construction.
struct CopilotRunnerOptions {
  std::optional<std::string> binary{};                   // unset or "": TOVIK_COPILOT_BIN, else "copilot"
  std::optional<std::vector<std::string>> extra_args{};  // unset: TOVIK_COPILOT_ARGS split, else {"--no-stream"}
  std::optional<bool> use_stdin{};                       // unset: TOVIK_COPILOT_STDIN == "1" (default "1")
  std::optional<long long> timeout{};                    // seconds; unset: TOVIK_COPILOT_TIMEOUT, else 180
};

// Runs the Copilot command-line tool once per call, from an argument vector
// (never a shell), with the prompt on standard input or as the last argument.
// The tool's standard output is the reply. Holds no credential.
class CopilotRunner final : public LlmRunner {
 public:
  // Throws std::invalid_argument for a TOVIK_COPILOT_TIMEOUT that is not a
  // whole number or unbalanced quoting in TOVIK_COPILOT_ARGS.
  explicit CopilotRunner(CopilotRunnerOptions options = {});

  // The executable is found on the search path, or names an existing regular file.
  bool is_available() const override;
  // CopilotRunner(binary='copilot', extra_args=['--no-stream'], use_stdin=True, timeout=180s)
  std::string describe() const override;
  std::string name() const override { return "Copilot CLI"; }
  // The tool's standard output, line ends made "\n", untrimmed. At the
  // time-out the tool's whole process group is killed.
  std::string run(const std::string& prompt) override;

  const std::string& binary() const { return binary_; }
  const std::vector<std::string>& extra_args() const { return extra_args_; }
  bool use_stdin() const { return use_stdin_; }
  long long timeout() const { return timeout_; }

 private:
  std::string binary_;
  std::vector<std::string> extra_args_;
  bool use_stdin_;
  long long timeout_;
};

}  // namespace tovik::ingestion::agents::copilot
