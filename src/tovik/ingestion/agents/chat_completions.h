#pragma once
// The exchange both HTTP runners make with a chat-completions endpoint: one
// POST, its failures as runner errors in the service's own words, and the
// reading of the first choice. Used by gh_models and azure_openai only.

#include "tovik/core/models.h"
#include "tovik/util/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovik::ingestion::agents::chat_completions {

// The accepted reasoning efforts, compared exactly.
inline constexpr std::string_view VALID_EFFORTS[] = {"minimal", "low", "medium", "high"};

// `effort` when it is one of VALID_EFFORTS, else "medium".
std::string effort_or_medium(std::string_view effort);

// The start of an error reply for a message: decoded with U+FFFD for bad
// bytes, cut to `limit` code points, then trimmed; "<empty body>" when nothing
// is left and "<no body>" when there is no body to read.
std::string safe_read_body(const std::optional<std::string>& body, std::size_t limit = 500);

// The "messages" array of a prompt: a system message when the prompt's
// system part (core::split_prompt) is not empty, then always the user message.
core::Value messages_for(const std::string& prompt);

struct Exchange {
  core::Value payload;    // the parsed reply body
  int status = 0;         // its HTTP status
  double elapsed = 0.0;   // seconds spent sending and reading
};

// POSTs `body` as JSON to `url` with `headers`, waiting at most
// `timeout_seconds` to connect and for each piece of the reply, and parses
// the reply. Every failure raises core::CopilotRunnerError whose message starts with
// `service` ("GitHub Models", "Azure OpenAI"): an HTTP status outside 2xx, an
// endpoint that cannot be reached (also a refused plain-http credential), a
// time-out while waiting for the reply, a reply that is not JSON.
Exchange post_json(std::string_view service, const std::string& url, util::http::Headers headers,
                   const std::string& body, long long timeout_seconds);

// What the runners read from a reply's first choice and its usage.
struct FirstChoice {
  std::string content;           // "" when absent or not text
  core::Value finish_reason;     // "unknown" when absent
  core::Value prompt_tokens;     // 0 when absent
  core::Value completion_tokens;
  core::Value reasoning_tokens;
};

// Raises core::CopilotRunnerError "<service> response had no choices." unless the
// payload is an object whose "choices" is a non-empty array. A first choice,
// "message", "usage" or "completion_tokens_details" of another kind reads as
// an empty object.
FirstChoice read_first_choice(std::string_view service, const core::Value& payload);

}  // namespace tovik::ingestion::agents::chat_completions
