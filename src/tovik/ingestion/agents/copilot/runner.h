#pragma once
// The runner that calls the Copilot command-line tool.

#include "tovik/core/models.h"
#include "tovik/core/llm_runner.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::ingestion::agents::copilot {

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
// The tool's standard output is the reply. Holds no credential; the tool gets only its own GitHub
// sign-in (GH_TOKEN, GITHUB_TOKEN) of this process's credentials, and whatever it says comes back
// with every credential this process knows masked.
class CopilotRunner final : public core::LlmRunner {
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
