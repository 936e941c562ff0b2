#include "tovik/auth/middleware.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tovik/auth/principal.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::auth {

std::optional<std::string> header_value(const mcp::HeaderList& headers, std::string_view name) {
  const std::string wanted = util::text::ascii_lower(name);
  for (const auto& [header, value] : headers) {
    if (util::text::ascii_lower(header) == wanted) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> bearer_from_headers(const mcp::HeaderList& headers) {
  const auto value = header_value(headers, "authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (!value || value->size() < kScheme.size() || util::text::ascii_lower(value->substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  return std::string(util::text::strip(std::string_view(*value).substr(kScheme.size())));
}

std::string json_error_body(std::string_view code) {
  return util::json::dumps(nlohmann::json{{"error", std::string(code)}});
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier) : verifier_(std::move(verifier)) {
  if (!verifier_) throw std::invalid_argument("AuthMiddleware needs a token verifier");
}

mcp::Admission AuthMiddleware::authenticate(const mcp::HeaderList& headers) const {
  const auto token = bearer_from_headers(headers);
  if (!token) return {.refusal = {.status = 401, .body = json_error_body("missing_bearer_token")}};
  auto access = verifier_->verify_token(*token);
  if (!access) return {.refusal = {.status = 403, .body = json_error_body("invalid_token")}};
  return {.caller = std::make_shared<const Caller>(std::move(*access))};
}

}  // namespace tovik::auth
