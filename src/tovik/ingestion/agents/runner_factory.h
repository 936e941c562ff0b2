#pragma once
// The one place that turns a model selection (an --agentic value or a
// model-name setting) and the settings into a runner.

#include "tovik/config/settings.h"
#include "tovik/core/llm_runner.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovik::ingestion::agents {

// Raised when the requested runner can't be constructed. Carries the model
// catalogue's error when that is what refused the selection.
class RunnerBuildError : public std::runtime_error {
 public:
  explicit RunnerBuildError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

struct BuildRunnerOptions {
  // Overrides settings.ghmodels_reasoning_effort when given and not empty.
  std::optional<std::string> reasoning_effort{};
};

// "copilot" (exactly) gives the Copilot command-line runner under either
// provider; otherwise llm_provider "azure" gives the Azure OpenAI runner for
// the selection's bare deployment name, and "ghmodels" the GitHub Models
// runner for the id the model catalogue resolves. Builds only: nothing is
// checked, sent or logged, and no credential is passed (runners find theirs).
// Throws RunnerBuildError for an absent selection or one the catalogue refuses.
std::unique_ptr<core::LlmRunner> build_runner(const std::optional<std::string>& agentic_value,
                                        const config::Settings& settings, const BuildRunnerOptions& options = {});

}  // namespace tovik::ingestion::agents
