#pragma once

// The caller of an authenticated HTTP request, as the MCP layer carries it in RequestContext.

#include <optional>
#include <string>

#include "tovik/auth/effective.h"
#include "tovik/auth/scopes.h"
#include "tovik/auth/verifiers.h"
#include "tovik/mcp/context.h"

namespace tovik::auth {

class Caller : public mcp::Principal {
 public:
  explicit Caller(AccessToken access, std::optional<Effective> grant = std::nullopt);

  // A digest naming the credential: the key for API keys, issuer and subject for signed tokens
  // (so a refreshed token keeps its sessions), the token itself when it names no subject.
  std::string identity() const override { return identity_; }
  const ScopeSet& scopes() const { return scopes_; }
  const std::string& client_id() const { return access_.client_id; }
  const std::optional<std::string>& subject() const { return access_.subject; }
  const AccessToken& access() const { return access_; }
  // The grant the grant map gave the caller; none when no grant map is in use.
  const std::optional<Effective>& grant() const { return grant_; }

 private:
  AccessToken access_;
  ScopeSet scopes_;
  std::optional<Effective> grant_;
  std::string identity_;
};

// The verified caller of a request; null over stdio and for anonymous callers.
const Caller* caller_of(const mcp::RequestContext& context);

// The grant of the request's verified caller; none without a caller or without a grant map.
std::optional<Effective> grant_of(const mcp::RequestContext& context);

// Whether the request's verified caller holds SCOPE_ADMIN; none when no caller was verified.
std::optional<bool> admin_scope_of(const mcp::RequestContext& context);

}  // namespace tovik::auth
