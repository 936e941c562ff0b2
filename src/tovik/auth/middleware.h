#pragma once

// Authentication of HTTP requests before they reach the MCP endpoint: the bearer token of the
// request is checked by the configured verifier; a missing token is answered 401 and a rejected one
// 403, each with a small JSON body and no other header; an accepted one becomes the request's
// caller, which the MCP dispatch carries to the tools, with its grant when a grant map is in use.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/auth/effective.h"
#include "tovik/auth/verifiers.h"
#include "tovik/mcp/context.h"
#include "tovik/util/log.h"

namespace tovik::auth {

// The token of the first Authorization header when its value starts with "bearer " in any case,
// white space around the token removed (it may then be empty); none when the first such header
// has another scheme, or there is none.
std::optional<std::string> bearer_from_headers(const mcp::HeaderList& headers);

// The value of the first header named `name` (compared without case), untrimmed; none without one.
std::optional<std::string> header_value(const mcp::HeaderList& headers, std::string_view name);

// {"error": "<code>"}, with a blank after the colon.
std::string json_error_body(std::string_view code);

// The grant map has not loaded yet (the table is slow or unreachable): no caller can be looked up.
class GrantsNotLoaded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds a caller refused while the grant map has not loaded is told to wait (Retry-After).
inline constexpr int GRANTS_RETRY_AFTER_SECONDS = 5;

// Looks a caller up in the grant map. Safe to call from several threads at once.
class GrantResolver {
 public:
  virtual ~GrantResolver() = default;
  // The caller's permissions by the SHA-256 of its token, its subject and its groups (ascending,
  // distinct); the empty value denies everything. Throws GrantsNotLoaded while no map has loaded;
  // may throw anything else.
  virtual Effective resolve(const std::string& api_key_hash, const std::optional<std::string>& subject,
                            const std::vector<std::string>& groups) const = 0;
};

struct MiddlewareOptions {
  // None: callers are not looked up in the grant map, and their scopes alone decide.
  std::shared_ptr<const GrantResolver> resolver{};
  // Claims of signed tokens that name the caller's groups: texts split at white space, or lists.
  std::vector<std::string> group_claims{"roles", "groups"};
};

class AuthMiddleware : public mcp::Authenticator {
 public:
  // `verifier` is required.
  explicit AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier, MiddlewareOptions options = {});
  mcp::Admission authenticate(const mcp::HeaderList& headers) const override;
  // The caller's grant from the resolver; the deny-all grant, with an ERROR line, when that fails.
  Effective resolve_grant(const std::string& token, const AccessToken& access) const;

 private:
  std::shared_ptr<const TokenVerifier> verifier_;
  MiddlewareOptions options_;
  // While the grant map is unavailable every request fails alike.
  std::unique_ptr<util::log::RepeatLimiter> resolution_failures_;
};

}  // namespace tovik::auth
