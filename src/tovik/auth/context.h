#pragma once

// The request principal: the scopes, grant and MCP session of the caller being served, bound to
// the serving thread for the length of a block. Tool code that has the request's
// mcp::RequestContext uses it; these bindings serve code that reads the caller without one.
// A binding restores the value it replaced on every exit, exceptions included, so nested bindings
// unwind in order and nothing leaks from one request to the next on a pooled thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tovik/auth/effective.h"

namespace tovik::mcp {
struct RequestContext;
}

namespace tovik::auth {

// Held by every authenticated caller: query, get and graph tools.
inline constexpr std::string_view SCOPE_READ = "tovik.read";
// Mutating tools; admin credentials carry both scopes.
inline constexpr std::string_view SCOPE_ADMIN = "tovik.admin";

using ScopeSet = std::set<std::string>;

struct AccessToken;

// Binds the scope set alone; grant and session id keep their values.
class PrincipalScope {
 public:
  explicit PrincipalScope(std::optional<ScopeSet> scopes);
  ~PrincipalScope();
  PrincipalScope(const PrincipalScope&) = delete;
  PrincipalScope& operator=(const PrincipalScope&) = delete;

 private:
  std::optional<ScopeSet> previous_;
};

// Binds scopes, grant and session id together.
class PrincipalContext {
 public:
  explicit PrincipalContext(std::optional<ScopeSet> scopes, std::optional<Effective> grant = std::nullopt,
                            std::optional<std::string> session_id = std::nullopt);
  ~PrincipalContext();
  PrincipalContext(const PrincipalContext&) = delete;
  PrincipalContext& operator=(const PrincipalContext&) = delete;

 private:
  std::optional<ScopeSet> previous_scopes_;
  std::optional<Effective> previous_grant_;
  std::optional<std::string> previous_session_id_;
  bool previous_network_;
  friend class RequestBinding;
};

// Binds what a request context says about its caller: the verified caller's scopes (with its grant
// and the request's session id when a grant map is in use), and whether the
// request came over the network. A network request whose caller was not established reads as
// no administrator, never as the local owner; `anonymous_owner` is the operator's explicit opt-in
// for anonymous callers on a loopback bind.
class RequestBinding {
 public:
  RequestBinding(const mcp::RequestContext& context, bool anonymous_owner);

 private:
  PrincipalContext bound_;
};

std::optional<ScopeSet> current_principal();
std::optional<Effective> current_grant();
std::optional<std::string> current_session_id();

// Whether the caller may use mutating tools: a bound grant decides by its admin flag; else bound
// scopes decide by SCOPE_ADMIN; else the caller is the local owner (true), unless the binding is of
// a network request (false).
bool require_admin();

// The token's scopes as a set; empty when it has none.
ScopeSet scopes_from_access_token(const AccessToken& access);

}  // namespace tovik::auth
