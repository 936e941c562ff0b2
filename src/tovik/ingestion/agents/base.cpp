/*
 * Gives runners a shared way to turn a plain text reply into JSON, and cuts a prompt at its first
 * separator line into trimmed system and user parts.
 */
#include "tovik/ingestion/agents/base.h"

#include "tovik/ingestion/agents/copilot/runner.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::agents {

std::optional<core::Value> LlmRunner::run_json(const std::string& prompt) {
  return copilot::extract_json(run(prompt));
}

PromptParts split_prompt(const std::string& prompt) {
  static constexpr std::string_view kSeparator = "\n---\n";
  const std::size_t at = prompt.find(kSeparator);
  // Without a separator the whole prompt becomes the user part, untrimmed.
  if (at == std::string::npos) return {"", prompt};
  return {std::string(util::text::strip(std::string_view(prompt).substr(0, at))),
          std::string(util::text::strip(std::string_view(prompt).substr(at + kSeparator.size())))};
}

}  // namespace tovik::ingestion::agents
