/*
 * Carries one chat-completions call from prompt text to the values read out of the reply. A caller
 * builds the message array with messages_for, hands the finished body to post_json, and passes the
 * parsed payload on to read_first_choice. Transport, status and parse failures become
 * CopilotRunnerError, with the original error kept as its cause. The credential mask is built once
 * per request and applied to error texts before they leave post_json. Nothing is kept between
 * calls.
 */
#include "tovik/ingestion/agents/chat_completions.h"

#include "tovik/core/llm_runner.h"
#include "tovik/util/credentials.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tovik::ingestion::agents::chat_completions {

using core::CopilotRunnerError;

namespace {

// Redirects count as failures here: 299 passes, 301 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }

// The member `key` of `object` when it is an object, else an empty object
// (absent, null, empty and any other kind read alike).
core::Value object_member(const core::Value& object, const char* key) {
  // Returning an empty object instead of failing lets lookups be chained: a payload without
  // "usage" still gives an empty "completion_tokens_details".
  if (!object.is_object()) return core::Value::object();
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return core::Value::object();
  return *it;
}

// Masks what must never appear in a message: every configured credential, and the credentials this
// request carries in its headers (whole, and without a scheme such as "Bearer ").
util::credentials::Mask mask_for(const util::http::Headers& headers) {
  std::vector<std::string> secrets = util::credentials::configured_credentials();
  for (const auto& [name, value] : headers) {
    // Header names are case-insensitive in HTTP, so "API-Key" must match as well.
    const std::string lowered = util::text::ascii_lower(name);
    if (lowered != "authorization" && lowered != "api-key") continue;
    secrets.push_back(value);
    // A value such as "Bearer abc" adds both "Bearer abc" and "abc", since a message may quote the
    // token without its scheme. A value with no space is added once.
    if (const auto space = value.find(' '); space != std::string::npos) {
      secrets.emplace_back(util::text::strip(std::string_view(value).substr(space + 1)));
    }
  }
  return util::credentials::Mask(secrets);
}

// The fallback stands in for an absent key only; a member that is present but null is returned as
// null.
core::Value member_or(const core::Value& object, const char* key, core::Value fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace

std::string effort_or_medium(std::string_view effort) {
  const bool valid = std::find(std::begin(VALID_EFFORTS), std::end(VALID_EFFORTS), effort) != std::end(VALID_EFFORTS);
  return std::string(valid ? effort : "medium");
}

std::string safe_read_body(const std::optional<std::string>& body, std::size_t limit) {
  if (!body) return "<no body>";
  const std::string text = util::text::decode_replace(*body);
  // The cut comes before the trim, so the excerpt can be shorter than the limit, and a body whose
  // first 500 code points are all white space reads as "<empty body>" even if text follows.
  const std::string_view excerpt = util::text::strip(util::text::truncate_cp(text, limit));
  return excerpt.empty() ? "<empty body>" : std::string(excerpt);
}

core::Value messages_for(const std::string& prompt) {
  const core::PromptParts parts = core::split_prompt(prompt);
  core::Value messages = core::Value::array();
  // A prompt without a system part sends one message instead of an empty system message.
  if (!parts.system.empty()) messages.push_back({{"role", "system"}, {"content", parts.system}});
  messages.push_back({{"role", "user"}, {"content", parts.user}});
  return messages;
}

Exchange post_json(std::string_view service, const std::string& url, util::http::Headers headers,
                   const std::string& body, long long timeout_seconds) {
  const std::string name(service);
  // Must be built before the headers are moved into the request below; afterwards there would be
  // no credentials left to read.
  const util::credentials::Mask mask = mask_for(headers);
  // Keeps the multiplication by 1000 within the range of long. Where long has 32 bits the cap is
  // 2147483 seconds. A negative timeout becomes 0, while the time-out message still names the
  // value as it was given.
  constexpr long long kMaxSeconds = std::numeric_limits<long>::max() / 1000;
  const std::chrono::milliseconds wait(std::clamp(timeout_seconds, 0LL, kMaxSeconds) * 1000);
  const util::http::Request request{.method = "POST",
                                    .url = url,
                                    .headers = std::move(headers),
                                    .body = body,
                                    .connect_timeout = wait,
                                    .read_timeout = wait,
                                    .max_body_bytes = core::MAX_REPLY_BYTES};
  const auto started = std::chrono::steady_clock::now();
  util::http::Response response;
  try {
    response = util::http::send(request);
  } catch (const util::http::HttpError& e) {
    if (e.kind() == util::http::ErrorKind::Timeout) {
      throw core::CopilotRunnerError(name + " request timed out after " + std::to_string(timeout_seconds) + "s",
                               std::current_exception());
    }
    if (e.kind() == util::http::ErrorKind::TooLarge) {
      throw core::CopilotRunnerError(name + " reply is larger than " + std::to_string(core::MAX_REPLY_BYTES >> 20) +
                                         " MiB; it was not read",
                                     std::current_exception());
    }
    throw core::CopilotRunnerError(name + " endpoint unreachable: " + mask.text(e.what()),
                             std::current_exception());
  }
  // Taken before the status check and the parsing, so it covers the exchange alone.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!is_success(response.status)) {
    const std::string status = std::to_string(response.status);
    // No exception is in flight on this path, so the cause is made by hand instead of taken from
    // std::current_exception.
    auto cause = std::make_exception_ptr(std::runtime_error("HTTP Error " + status + ": " + response.reason));
    // Gateways may echo the request's headers: the credentials go before the body is cut, so that
    // no part of one survives at the cut.
    throw core::CopilotRunnerError(
        name + " API returned HTTP " + status + ": " + safe_read_body(mask.text(response.body)), cause);
  }
  // The parser's message may quote part of the reply, so it is masked too.
  try {
    return {util::json::loads_ordered(response.body), response.status, elapsed};
  } catch (const util::json::JsonError& e) {
    throw core::CopilotRunnerError(name + " returned non-JSON response: " + mask.text(e.what()),
                             std::current_exception());
  }
}

FirstChoice read_first_choice(std::string_view service, const core::Value& payload) {
  // Points into the payload, so the choices are checked without copying them.
  const core::Value* choices = nullptr;
  if (payload.is_object()) {
    const auto it = payload.find("choices");
    if (it != payload.end()) choices = &*it;
  }
  // The order matters: the pointer is tested first, then the kind, and front() below is reached
  // only with at least one element.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    throw core::CopilotRunnerError(std::string(service) + " response had no choices.");
  }
  const core::Value& first = choices->front();
  const core::Value choice = first.is_object() ? first : core::Value::object();
  const core::Value message = object_member(choice, "message");
  const core::Value usage = object_member(payload, "usage");
  const core::Value details = object_member(usage, "completion_tokens_details");

  FirstChoice out;
  const auto content = message.find("content");
  // Content that is null or a list of parts leaves the text empty and raises nothing; the caller
  // can still look at the finish reason.
  if (content != message.end() && content->is_string()) out.content = content->get<std::string>();
  // These are kept as JSON values, not converted, so a count of an unexpected kind passes through
  // unchanged.
  out.finish_reason = member_or(choice, "finish_reason", "unknown");
  out.prompt_tokens = member_or(usage, "prompt_tokens", 0);
  out.completion_tokens = member_or(usage, "completion_tokens", 0);
  out.reasoning_tokens = member_or(details, "reasoning_tokens", 0);
  return out;
}

}  // namespace tovik::ingestion::agents::chat_completions
