#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::mcp {

enum class TransportKind { Stdio, Http };

// The caller behind a request, as established by a TokenVerifier. The layer treats it as opaque;
// the authentication layer derives from it to carry scopes and grants (tools probe with
// dynamic_cast).
class Principal {
 public:
  virtual ~Principal() = default;
  // Stable text naming the credential (never the credential itself). HTTP sessions are bound to
  // a digest of it: a session opened by one identity is invisible to every other identity.
  virtual std::string identity() const = 0;
};

// Called by the HTTP transport with the bearer token of every /mcp request before dispatch.
// Returns the caller, or null when the token is not accepted. Must be safe to call from
// several threads at once.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual std::shared_ptr<const Principal> verify(std::string_view bearer_token) const = 0;
};

// What a tool handler may know about the request it serves.
struct RequestContext {
  TransportKind transport = TransportKind::Stdio;
  // The "mcp-session-id" of the HTTP request; none over stdio.
  std::optional<std::string> session_id{};
  // Identity of the live MCP session: unique for the life of the process, never reused.
  std::uint64_t session_serial = 0;
  // Filled by the TokenVerifier; null over stdio and when no verifier is configured.
  std::shared_ptr<const Principal> principal{};
};

}  // namespace tovik::mcp
