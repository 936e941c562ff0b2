/*
 * Turns a verified token into the caller a request carries, with its scopes and digest identity
 * worked out once at construction, and finds that caller again in a request context.
 */
#include "tovik/auth/principal.h"

#include "tovik/util/hash.h"

namespace tovik::auth {
namespace {

std::string identity_of(const AccessToken& access) {
  if (access.claims.is_object() && access.subject) return "oidc-subject:" + util::hash::sha256_hex(*access.subject);
  return "token:" + util::hash::sha256_hex(access.token);
}

}  // namespace

// Members are initialised in declaration order, access_ first, so scopes_ and identity_ read the
// stored member and not the moved-from parameter.
Caller::Caller(AccessToken access, std::optional<Effective> grant)
    : access_(std::move(access)),
      scopes_(scopes_from_access_token(access_)),
      grant_(std::move(grant)),
      identity_(identity_of(access_)) {}

const Caller* caller_of(const mcp::RequestContext& context) {
  return dynamic_cast<const Caller*>(context.principal.get());
}

std::optional<Effective> grant_of(const mcp::RequestContext& context) {
  const Caller* caller = caller_of(context);
  if (caller == nullptr) return std::nullopt;
  return caller->grant();
}

std::optional<bool> admin_scope_of(const mcp::RequestContext& context) {
  const Caller* caller = caller_of(context);
  if (caller == nullptr) return std::nullopt;
  return caller->scopes().count(std::string(SCOPE_ADMIN)) > 0;
}

}  // namespace tovik::auth
