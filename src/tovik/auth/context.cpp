/*
 * Keeps the current caller's scopes, grant, session id and network flag in one thread-local
 * record. Binding objects move the old values into themselves and put them back when destroyed, so
 * they must end in reverse order on the thread that created them. The readers return copies, and
 * the admin check decides from the record alone.
 */
#include "tovik/auth/context.h"

#include "tovik/auth/principal.h"
#include "tovik/auth/verifiers.h"
#include "tovik/mcp/context.h"

namespace tovik::auth {
namespace {

// What is bound on this thread; all empty (the local owner) where nothing was bound.
struct Bound {
  std::optional<ScopeSet> scopes;
  std::optional<Effective> grant;
  std::optional<std::string> session_id;
  bool network = false;
};

thread_local Bound bound;

}  // namespace

PrincipalScope::PrincipalScope(std::optional<ScopeSet> scopes) : previous_(std::move(bound.scopes)) {
  bound.scopes = std::move(scopes);
}

PrincipalScope::~PrincipalScope() { bound.scopes = std::move(previous_); }

PrincipalContext::PrincipalContext(std::optional<ScopeSet> scopes, std::optional<Effective> grant,
                                   std::optional<std::string> session_id)
    : previous_scopes_(std::move(bound.scopes)),
      previous_grant_(std::move(bound.grant)),
      previous_session_id_(std::move(bound.session_id)),
      previous_network_(bound.network) {
  bound.scopes = std::move(scopes);
  bound.grant = std::move(grant);
  bound.session_id = std::move(session_id);
}

// The network flag is restored here although the constructor only saves it, because RequestBinding
// changes it after building this object.
PrincipalContext::~PrincipalContext() {
  bound.network = previous_network_;
  bound.session_id = std::move(previous_session_id_);
  bound.grant = std::move(previous_grant_);
  bound.scopes = std::move(previous_scopes_);
}

namespace {

std::optional<ScopeSet> scopes_of(const mcp::RequestContext& context) {
  if (const Caller* caller = caller_of(context)) return caller->scopes();
  return std::nullopt;
}

// The session id is bound together with a grant only, as the grant map keys its choices by it.
std::optional<std::string> granted_session_id(const mcp::RequestContext& context) {
  if (!grant_of(context)) return std::nullopt;
  return context.session_id;
}

}  // namespace

RequestBinding::RequestBinding(const mcp::RequestContext& context, bool anonymous_owner)
    : bound_(scopes_of(context), grant_of(context), granted_session_id(context)) {
  const bool anonymous = context.principal == nullptr;
  // An HTTP request without a principal counts as network unless anonymous_owner is set. With the
  // option on, the flag stays false and, with no scopes or grant bound, require_admin returns
  // true.
  bound.network = context.transport == mcp::TransportKind::Http && !(anonymous && anonymous_owner);
}

std::optional<ScopeSet> current_principal() { return bound.scopes; }

std::optional<Effective> current_grant() { return bound.grant; }

std::optional<std::string> current_session_id() { return bound.session_id; }

// The first bound source decides alone: a grant without the admin flag refuses even when the
// scopes include SCOPE_ADMIN, and an empty but bound scope set refuses too.
bool require_admin() {
  if (bound.grant) return bound.grant->admin;
  if (bound.scopes) return bound.scopes->count(std::string(SCOPE_ADMIN)) > 0;
  return !bound.network;
}

ScopeSet scopes_from_access_token(const AccessToken& access) { return ScopeSet(access.scopes.begin(), access.scopes.end()); }

}  // namespace tovik::auth
