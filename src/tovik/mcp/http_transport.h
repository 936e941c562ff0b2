#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/http_server/bind_error.h"
#include "tovik/http_server/http_limits.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/server.h"

namespace tovik::mcp {

// Sessions one caller may hold; its least recently used one makes way for a new one.
inline constexpr std::size_t SESSIONS_PER_CALLER = 256;
// Sessions in all; at it, a session makes way by the one rule (http_server/make_way.h).
inline constexpr std::size_t MAX_SESSIONS = 4096;

// Members default-initialised so designated initialisers may leave any of them out.
struct HttpOptions {
  std::string host = "127.0.0.1";
  // 0 picks a free port; bind() tells which.
  int port = 8080;
  // Host and Origin checks against DNS rebinding. Unset: on unless an authenticator is set.
  std::optional<bool> dns_rebinding_protection{};
  // Accepted Host values ("name:port", or "name:*" for any port). Empty: "127.0.0.1",
  // "localhost" and "[::1]" with the bound port.
  std::vector<std::string> allowed_hosts{};
  // Accepted Origin values, same forms. Empty: "http://" and the default hosts. A request
  // without an Origin header passes.
  std::vector<std::string> allowed_origins{};
  // Called with the head of every /mcp request, before any of its body is read; none lets every
  // caller in anonymously. A refused caller's body is never read.
  std::shared_ptr<const Authenticator> authenticator{};
  // Larger request bodies get 413 and are never read.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Bytes of request bodies being read or answered, across all connections (a chunked body counts
  // as max_body_bytes). A request whose body would go over gets 503 before its body is read.
  std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;
  // The share of it one caller may hold; over it, that caller's request gets 503 before its body
  // is read.
  std::size_t max_body_bytes_in_flight_per_caller = http_server::BODY_BYTES_IN_FLIGHT_PER_CALLER;
  // Larger request heads get 431.
  std::size_t max_head_bytes = 16 * 1024;
  // Threads reading and writing connections; tool calls run on the workers instead.
  std::size_t http_threads = 4;
  // Tool calls run at once, across all sessions.
  std::size_t workers = 16;
  // An open connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{30'000};
  // Deadlines for the rest of a request's head once its first byte is in, and for its body once
  // the head is in. A connection that misses one is closed.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  // A body slower than this on average once the grace has run out is dropped before its deadline.
  std::size_t min_body_bytes_per_second = http_server::MIN_BODY_BYTES_PER_SECOND;
  std::chrono::milliseconds body_rate_grace = http_server::BODY_RATE_GRACE;
  // Deadline for the client to take a reply.
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections per client (at most half of max_connections): per verified caller from its
  // first request's head on, per address until then (and for anonymous callers). One more makes
  // way: that client's oldest connection still sending a request, else its oldest idle one; when
  // all are being answered, the new one. A request that has begun is answered 503 with
  // Retry-After, never cut off (http_server::ListenerOptions).
  std::size_t max_connections_per_client = 32;
  // Open connections in all. One more makes way: a connection of the client holding the most by
  // the one rule (http_server/make_way.h), else, for a client holding none, the oldest connection
  // still sending its head, else the oldest idle one; when none may go, the new one, as above.
  std::size_t max_connections = 1024;
  // Bytes of replies waiting to be written, in all and per client (as for connections). A reply
  // that would go over is answered 503 with Retry-After in its place, unless another client's
  // newest reply makes way by the one rule (its connection closes, the reply unsent).
  std::size_t max_reply_bytes_waiting = http_server::REPLY_BYTES_WAITING;
  std::size_t max_reply_bytes_waiting_per_caller = http_server::REPLY_BYTES_WAITING_PER_CLIENT;
  // Sessions one caller may hold (its least recently used one makes way for a new one), and
  // sessions in all (at it, a session makes way by the one rule, http_server/make_way.h, so that a
  // few callers together cannot keep the others out).
  std::size_t max_sessions_per_caller = SESSIONS_PER_CALLER;
  std::size_t max_sessions = MAX_SESSIONS;
  // Sessions unused this long are ended; later requests with their id get 404. Zero: never.
  std::chrono::milliseconds session_idle_timeout = std::chrono::hours(4);
  // What session idleness is measured with; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> session_clock{};
  // Told the id of every session that ends (deleted, expired, or made way for another), once none
  // of its calls runs any more, so what is kept per session can go. A session that made way for
  // another, or expired unused, is told on a thread of its own: no request waits for it.
  std::function<void(const std::string& session_id)> on_session_end{};
  // Body of GET /health, answered from memory without checks.
  std::string health_body = R"({"status":"ok"})";
};

// Streamable HTTP at /mcp plus GET /health. POST carries JSON-RPC and is answered as SSE or JSON
// by the client's Accept header; `initialize` opens a session whose id comes back in the
// "Mcp-Session-Id" header and must accompany every later request; DELETE ends it; GET /mcp is 405
// (the server sends nothing unasked). Every /mcp request passes the Host/Origin checks and the
// authenticator on its head; only POST and DELETE to /mcp may carry a body. Every refusal closes
// its connection, and a refused request's body is never read.
class HttpTransport {
 public:
  HttpTransport(const Server& server, HttpOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // As HttpListener's (http_server::BindError when the address cannot be bound; stop() from any thread).
  int bind();
  void serve();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::mcp
