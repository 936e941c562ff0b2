#pragma once

// A small HTTP(S) client over libcurl with the project's safety rules built
// in: redirects are never followed (a 3xx comes back as it is), TLS peer and
// host verification are always on, and credentials go only over https, or
// plain http to a loopback host.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::util::http {

enum class ErrorKind {
  Timeout,          // the request was sent but the reply did not come in time
  Unreachable,      // name resolution, connection (or its time-out) or TLS failed
  RefusedInsecure,  // credentials over plain http to a non-loopback host; nothing was sent
  TooLarge,         // a success answer's body passed Request::max_body_bytes; the rest was not read
  Cancelled,        // Request::cancelled answered true: the owner is stopping
  Cut,              // the connection ended, or failed, before the answer did (or before one came)
  Other
};

// A request that produced no HTTP response. The message is one line and never
// holds a header value or the URL's query.
class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message, bool answer_began = false)
      : std::runtime_error(message), kind_(kind), answer_began_(answer_began) {}
  ErrorKind kind() const { return kind_; }
  // Whether the head of an answer had come (a time-out then is one of a body that came too slowly).
  bool answer_began() const { return answer_began_; }

 private:
  ErrorKind kind_;
  bool answer_began_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};  // http:// or https:// only
  Headers headers{};  // sent in this order
  std::string body{};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{0};       // the whole exchange; 0: no limit
  // With `timeout`: one more second for every this many bytes sent or received (a request counts
  // its whole body, an answer the bytes that came), so a large transfer gets time in proportion
  // while a peer that never answers, or trickles, is still cut off. 0: `timeout` is fixed.
  std::size_t timeout_bytes_per_second = 0;
  // When set, the head of the answer must come within this of the request going out, and `timeout`
  // (with the time the answer's body buys at `timeout_bytes_per_second`) counts from its arrival:
  // a peer may be slow to start an answer, but must then keep pace. 0: `timeout` counts from the
  // start.
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds read_timeout{0};  // longest stall while receiving (whole seconds); 0: no limit
  // The request carries a secret other than an Authorization, Proxy-
  // Authorization, api-key or x-api-key header (for example a signed URL).
  bool sends_credentials = false;
  // Extra trust anchors in PEM (tests); verification itself stays on.
  std::string ca_file{};
  // When set, the body of a 2xx response is handed to it piece by piece instead
  // of being kept in Response::body (large downloads); any other response keeps
  // the first 64 KiB of its body there. An exception it throws ends the
  // transfer and passes out of send().
  std::function<void(std::string_view)> body_sink{};
  // The most of a 2xx body kept, or with a sink handed on; a longer one, or one whose head announces
  // more, ends the transfer with ErrorKind::TooLarge (an announced excess before a byte is handed
  // on). Any other answer keeps at most its first 64 KiB. 0: no bound.
  std::size_t max_body_bytes = 0;
  // Asked about once a second while the request runs, connecting or waiting included; true ends
  // it with ErrorKind::Cancelled, so an owner that is stopping need not wait for a slow peer.
  std::function<bool()> cancelled{};
  // When set, the request ends there (ErrorKind::Timeout) whatever its other bounds allow: the
  // deadline of the work it is part of.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

struct Response {
  int status = 0;
  std::string reason{};  // the reason phrase of the status line ("Not Found")
  Headers headers{};     // in arrival order
  std::string body{};

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` and returns whatever HTTP response arrives, whatever its
// status. Throws HttpError when no response arrives or when the request would
// send credentials insecurely. Thread-safe; each call uses its own connection.
Response send(const Request& request);

// Every byte outside the unreserved set (letters, digits, - . _ ~, and '/' when
// `keep_slash`) as %XX, so a value can neither leave its path segment nor add
// query parameters.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Whether `host` (a bind address) is this machine's loopback: exactly "127.0.0.1", "localhost",
// "::1" or "::ffff:127.0.0.1". Case and brackets count, and no other address of 127.0.0.0/8
// does: what passes here may go without credentials' protection.
bool is_loopback_host(std::string_view host);

// The same answer for the host part of a URL, where an IPv6 address stands in brackets
// ("[::1]") and a bare one cannot: the HTTP client and every URL check ask this.
bool is_loopback_url_host(std::string_view host);

// Where a URL sends what it carries: scheme and host in lower case, the port filled in from the
// scheme when the URL names none.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an http:// or https:// URL; none for any other text.
std::optional<Origin> origin_of(std::string_view url);

}  // namespace tovik::util::http
