#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Request headers in arrival order, names and values as received.
using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// The reply to a request that is refused before it reaches the MCP layer.
struct Refusal {
  int status = 403;
  std::string body{};
  std::string content_type = "application/json";
  // Sent as Retry-After when set: the refusal is for now only (503).
  std::optional<int> retry_after_seconds{};
};

// The caller of a request, or, when there is none, the refusal to send.
struct Admission {
  std::shared_ptr<const Principal> caller{};
  Refusal refusal{};
};

// Called by the HTTP transport with the headers of every /mcp request before anything else is done
// with it. Must be safe to call from several threads at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Admission authenticate(const HeaderList& headers) const = 0;
};

// What a tool handler may know about the request it serves.
struct RequestContext {
  TransportKind transport = TransportKind::Stdio;
  // The "mcp-session-id" of the HTTP request; none over stdio.
  std::optional<std::string> session_id{};
  // Identity of the live MCP session: unique for the life of the process, never reused.
  std::uint64_t session_serial = 0;
  // Filled by the Authenticator; null over stdio and when none is configured.
  std::shared_ptr<const Principal> principal{};
};

}  // namespace tovik::mcp
