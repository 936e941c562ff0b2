#pragma once
// The single runner error type and the tolerant JSON extraction every runner uses.

#include "tovik/core/models.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::ingestion::agents::copilot {

// Raised when a model call fails or returns no usable output. Carries the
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

}  // namespace tovik::ingestion::agents::copilot
