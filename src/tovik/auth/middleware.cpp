/*
 * Turns the headers of a request into either a refusal or an authenticated Caller. authenticate()
 * takes the bearer token, has the verifier check it and, when a resolver is configured, asks
 * resolve_grant() what the token's claims allow. No token gives 401, a rejected one 403 and a
 * grant table not yet loaded 503. Other resolver errors are logged and let the caller through with
 * an empty grant, which denies everything.
 */
#include "tovik/auth/middleware.h"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tovik/auth/principal.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::auth {
namespace {

util::log::Logger& middleware_logger() { return util::log::get_logger("tovik.auth.middleware"); }

// Named so that resolve_grant() can bind a reference to it when a token's claims are not an
// object.
const nlohmann::json kNoClaims = nlohmann::json::object();

}  // namespace

std::optional<std::string> header_value(const mcp::HeaderList& headers, std::string_view name) {
  const std::string wanted = util::text::ascii_lower(name);
  for (const auto& [header, value] : headers) {
    // The first match wins; later values of a repeated header are ignored.
    if (util::text::ascii_lower(header) == wanted) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> bearer_from_headers(const mcp::HeaderList& headers) {
  const auto value = header_value(headers, "authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme matches in any letter case: "BEARER  abc " gives "abc". A bare "Bearer" lacks the
  // space and counts as no token.
  if (!value || value->size() < kScheme.size() || util::text::ascii_lower(value->substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  return std::string(util::text::strip(std::string_view(*value).substr(kScheme.size())));
}

std::string json_error_body(std::string_view code) {
  return util::json::dumps(nlohmann::json{{"error", std::string(code)}});
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier, MiddlewareOptions options)
    : verifier_(std::move(verifier)),
      options_(std::move(options)),
      resolution_failures_(std::make_unique<util::log::RepeatLimiter>()) {
  if (!verifier_) throw std::invalid_argument("AuthMiddleware needs a token verifier");
}

mcp::Admission AuthMiddleware::authenticate(const mcp::HeaderList& headers) const {
  const auto token = bearer_from_headers(headers);
  if (!token) return {.refusal = {.status = 401, .body = json_error_body("missing_bearer_token")}};
  auto access = verifier_->verify_token(*token);
  if (!access) return {.refusal = {.status = 403, .body = json_error_body("invalid_token")}};
  // Stays unset without a resolver, which is different from a grant that is present and denies
  // everything.
  std::optional<Effective> grant;
  if (options_.resolver) {
    try {
      grant = resolve_grant(*token, *access);
    } catch (const GrantsNotLoaded&) {
      // No grant can be told yet: the caller is told to come back, not that it has none (why the
      // table did not load is the server log's, not the caller's).
      return {.refusal = {.status = 503,
                          .body = util::json::dumps(nlohmann::json{
                              {"error", "grants_not_loaded"},
                              {"error_description", "the grant table has not loaded yet; try again shortly"}}),
                          .retry_after_seconds = GRANTS_RETRY_AFTER_SECONDS}};
    }
  }
  return {.caller = std::make_shared<const Caller>(std::move(*access), std::move(grant))};
}

Effective AuthMiddleware::resolve_grant(const std::string& token, const AccessToken& access) const {
  const nlohmann::json& claims = access.claims.is_object() ? access.claims : kNoClaims;
  std::optional<std::string> subject;
  if (const auto sub = claims.find("sub"); sub != claims.end()) subject = util::json::py_str(*sub);
  // A set, so repeats collapse and the order is fixed: "ops dev ops" reaches the resolver as dev,
  // ops. Claims that are neither text nor a list add nothing.
  std::set<std::string> groups;
  for (const std::string& name : options_.group_claims) {
    const auto claim = claims.find(name);
    if (claim == claims.end()) continue;
    if (claim->is_string()) {
      for (const auto part : util::text::split_whitespace(claim->get_ref<const std::string&>())) groups.emplace(part);
    } else if (claim->is_array()) {
      for (const nlohmann::json& entry : *claim) groups.insert(util::json::py_str(entry));
    }
  }
  try {
    // The resolver is given the token's SHA-256 digest in hex, not the token itself.
    return options_.resolver->resolve(util::hash::sha256_hex(token), subject,
                                      std::vector<std::string>(groups.begin(), groups.end()));
  } catch (const GrantsNotLoaded&) {
    // Passed on so that authenticate() can answer 503, since an empty grant would look like a
    // denial.
    throw;
  } catch (const std::exception& error) {
    resolution_failures_->log(middleware_logger(), util::log::Level::Error, "authz: grant resolution failed (%s) — no access granted.",
                              error.what());
    return Effective{};
  }
}

}  // namespace tovik::auth
