#pragma once

// Authentication of HTTP requests before they reach the MCP endpoint: the bearer token of the
// request is checked by the configured verifier; a missing token is answered 401 and a rejected one
// 403, each with a small JSON body and no other header; an accepted one becomes the request's
// caller, which the MCP dispatch carries to the tools.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/auth/verifiers.h"
#include "tovik/mcp/context.h"

namespace tovik::auth {

// The token of the first Authorization header when its value starts with "bearer " in any case,
// white space around the token removed (it may then be empty); none when the first such header
// has another scheme, or there is none.
std::optional<std::string> bearer_from_headers(const mcp::HeaderList& headers);

// The value of the first header named `name` (compared without case), untrimmed; none without one.
std::optional<std::string> header_value(const mcp::HeaderList& headers, std::string_view name);

// {"error": "<code>"}, with a blank after the colon.
std::string json_error_body(std::string_view code);

class AuthMiddleware : public mcp::Authenticator {
 public:
  // `verifier` is required.
  explicit AuthMiddleware(std::shared_ptr<const TokenVerifier> verifier);
  mcp::Admission authenticate(const mcp::HeaderList& headers) const override;

 private:
  std::shared_ptr<const TokenVerifier> verifier_;
};

}  // namespace tovik::auth
