#include "tovik/mcp/http_transport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "tovik/mcp/host_guard.h"
#include "tovik/mcp/session_store.h"
#include "tovik/mcp/worker_pool.h"

namespace tovik::mcp {
namespace {

constexpr const char* kEndpoint = "/mcp";
constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream";
// JSON-RPC leaves -32000..-32099 to the server; used for refusals at the HTTP level.
constexpr int kTransportError = -32000;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media types of an Accept or Content-Type header, lower-cased, parameters dropped.
std::vector<std::string> media_types(std::string_view header) {
  std::vector<std::string> types;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    item = trim(item.substr(0, item.find(';')));
    if (!item.empty()) types.push_back(lower_ascii(item));
  }
  return types;
}

bool lists(const std::vector<std::string>& types, std::string_view wanted) {
  for (const std::string& type : types) {
    if (type == wanted) return true;
  }
  return false;
}

enum class ReplyForm { Json, EventStream, Unacceptable };

// SSE when the client lists it; else JSON when it accepts JSON in any way.
ReplyForm reply_form(const httplib::Request& request) {
  if (!request.has_header("Accept")) return ReplyForm::Json;
  const auto types = media_types(request.get_header_value("Accept"));
  if (lists(types, kEventStream)) return ReplyForm::EventStream;
  if (types.empty() || lists(types, kJson) || lists(types, "application/*") || lists(types, "*/*")) {
    return ReplyForm::Json;
  }
  return ReplyForm::Unacceptable;
}

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(to_wire(body), kJson);
}

void refuse(httplib::Response& response, int status, std::string_view message) {
  send_json(response, status, make_error(nullptr, kTransportError, message));
}

void send_reply(httplib::Response& response, ReplyForm form, const Json& reply) {
  if (form == ReplyForm::Json) {
    send_json(response, 200, reply);
    return;
  }
  std::string events;
  const auto add_event = [&events](const Json& message) { events += "event: message\ndata: " + to_wire(message) + "\n\n"; };
  if (reply.is_array()) {
    for (const Json& message : reply) add_event(message);
  } else {
    add_event(reply);
  }
  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  response.set_content(events, kEventStream);
}

// The bearer token of the Authorization header, if there is one.
std::optional<std::string> bearer_token(const httplib::Request& request) {
  if (!request.has_header("Authorization")) return std::nullopt;
  const std::string value = request.get_header_value("Authorization");
  const std::string_view text = trim(value);
  constexpr std::string_view kScheme = "bearer ";
  if (text.size() <= kScheme.size() || lower_ascii(text.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  const std::string_view token = trim(text.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace

class HttpTransport::Impl {
 public:
  Impl(const Server& server, HttpOptions options)
      : server_(server),
        options_(std::move(options)),
        workers_(options_.workers, options_.workers * 4),
        protect_(options_.dns_rebinding_protection.value_or(options_.verifier == nullptr)) {
    const std::size_t threads = options_.http_threads;
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_.set_payload_max_length(options_.max_body_bytes);
    // Headers and body go out in separate writes; without this, delayed ACKs add ~40 ms a reply.
    http_.set_tcp_nodelay(true);
    // The default closes a connection after 5 requests, so a busy client keeps reconnecting.
    http_.set_keep_alive_max_count(1000);
    // The library's own answer would put the exception text in a response header.
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      refuse(response, 500, "Internal Server Error");
    });
    http_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      return screen_body(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                            : httplib::Server::HandlerResponse::Handled;
    });
    http_.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(options_.health_body, kJson);
    });
    http_.Post(kEndpoint, [this](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) { post(request, response, reader); });
    http_.Delete(kEndpoint, [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) { end_session(request, response, reader); });
    const auto not_allowed = [this](const httplib::Request& request, httplib::Response& response) {
      if (admit(request, response)) {
        response.set_header("Allow", "POST, DELETE");
        refuse(response, 405, "Method Not Allowed: this server sends no messages unasked");
      }
    };
    http_.Get(kEndpoint, not_allowed);
    http_.Put(kEndpoint, not_allowed);
    http_.Patch(kEndpoint, not_allowed);
    http_.Options(kEndpoint, not_allowed);
  }

  int bind() {
    if (port_ != 0) return port_;
    // The library's default socket option lets a second server listen on the same port and
    // take a share of the connections; only the quick rebind of a just-closed port is kept.
    http_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    errno = 0;
    const int port = options_.port == 0 ? http_.bind_to_any_port(options_.host)
                                        : (http_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port <= 0) {
      const int error = errno;
      throw BindError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
                      (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
    }
    port_ = port;
    const std::string port_text = std::to_string(port);
    if (options_.allowed_hosts.empty()) {
      options_.allowed_hosts = {"127.0.0.1:" + port_text, "localhost:" + port_text, "[::1]:" + port_text};
    }
    if (options_.allowed_origins.empty()) {
      for (const std::string& host : options_.allowed_hosts) options_.allowed_origins.push_back("http://" + host);
    }
    return port;
  }

  void serve() {
    bind();
    serving_ = true;
    if (!stop_requested_) http_.listen_after_bind();
    serving_ = false;
  }

  void stop() {
    stop_requested_ = true;
    // serve() may be between its check and the start of listening; wait for one or the other.
    while (serving_ && !http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_.stop();
  }

 private:
  // Bodies are read only by the /mcp handlers, which count what they read; any other request
  // that announces a body it could stream without limit is refused before it is read.
  bool screen_body(const httplib::Request& request, httplib::Response& response) const {
    if (request.has_header("Content-Length") &&
        request.get_header_value<std::uint64_t>("Content-Length") > options_.max_body_bytes) {
      refuse(response, 413, "Payload Too Large");
      response.set_header("Connection", "close");
      return false;
    }
    const bool streams_body = request.path == kEndpoint && (request.method == "POST" || request.method == "DELETE");
    if (!streams_body && lower_ascii(request.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
      refuse(response, 411, "Length Required");
      response.set_header("Connection", "close");
      return false;
    }
    return true;
  }

  // Reads the body up to the cap; false (with the refusal sent) when it is larger or unreadable.
  bool read_body(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader,
                 std::string& body) const {
    bool too_large = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
      if (body.size() + length > options_.max_body_bytes) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large || (!complete && request.get_header_value<std::uint64_t>("Content-Length") > options_.max_body_bytes)) {
      refuse(response, 413, "Payload Too Large");
      return false;
    }
    if (!complete) {
      refuse(response, 400, "Bad Request: incomplete body");
      return false;
    }
    return true;
  }

  // The checks every /mcp request passes first: Host and Origin, then the caller's token.
  // Fills `caller`; false when the request was refused.
  bool admit(const httplib::Request& request, httplib::Response& response,
             std::shared_ptr<const Principal>* caller = nullptr) const {
    if (protect_) {
      if (!request.has_header("Host") || !matches_allowed(request.get_header_value("Host"), options_.allowed_hosts)) {
        refuse(response, 421, "Misdirected Request: Host not allowed");
        return false;
      }
      if (request.has_header("Origin") && !matches_allowed(request.get_header_value("Origin"), options_.allowed_origins)) {
        refuse(response, 403, "Forbidden: Origin not allowed");
        return false;
      }
    }
    if (!options_.verifier) return true;
    const auto token = bearer_token(request);
    if (!token) {
      response.set_header("WWW-Authenticate", "Bearer");
      send_json(response, 401, Json{{"error", "missing_bearer_token"}});
      return false;
    }
    std::shared_ptr<const Principal> principal;
    try {
      principal = options_.verifier->verify(*token);
    } catch (const std::exception&) {
      refuse(response, 500, "Internal Server Error: the token could not be checked");
      return false;
    }
    if (!principal) {
      response.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      send_json(response, 403, Json{{"error", "invalid_token"}});
      return false;
    }
    if (caller != nullptr) *caller = std::move(principal);
    return true;
  }

  // Runs a message on the worker pool and waits for its reply, so that at most `workers` tool
  // calls run at once whatever the number of connections.
  std::optional<Json> run_on_workers(const Json& message, Session& session, const RequestContext& context) {
    std::promise<std::optional<Json>> done;
    auto reply = done.get_future();
    workers_.submit([&] { done.set_value(server_.handle(message, session, context)); });
    return reply.get();
  }

  void post(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
    std::shared_ptr<const Principal> caller;
    if (!admit(request, response, &caller)) return;
    std::string body;
    if (!read_body(request, response, reader, body)) return;
    if (request.has_header("MCP-Protocol-Version") && !is_supported_version(request.get_header_value("MCP-Protocol-Version"))) {
      refuse(response, 400, "Bad Request: unsupported MCP-Protocol-Version");
      return;
    }
    if (!lists(media_types(request.get_header_value("Content-Type")), kJson)) {
      refuse(response, 415, "Unsupported Media Type: the body must be application/json");
      return;
    }
    const ReplyForm form = reply_form(request);
    if (form == ReplyForm::Unacceptable) {
      refuse(response, 406, "Not Acceptable: the client must accept application/json or text/event-stream");
      return;
    }
    const std::optional<Json> message = parse_message(body);
    if (!message) {
      send_json(response, 400, parse_error_reply());
      return;
    }

    std::shared_ptr<Session> session;
    std::optional<std::string> session_id;
    const bool opens_session = is_initialize_request(*message) && !request.has_header("Mcp-Session-Id");
    if (opens_session) {
      session = std::make_shared<Session>();
    } else {
      if (!request.has_header("Mcp-Session-Id")) {
        refuse(response, 400, "Bad Request: Mcp-Session-Id header is required");
        return;
      }
      session_id = request.get_header_value("Mcp-Session-Id");
      session = sessions_.find(*session_id, caller.get());
      if (!session) {
        refuse(response, 404, "Not Found: unknown session");
        return;
      }
    }
    const RequestContext context{.transport = TransportKind::Http,
                                 .session_id = session_id,
                                 .session_serial = session->serial(),
                                 .principal = caller};

    if (!contains_request(*message)) {
      // Notifications and responses: nothing to wait for. An error means the input was invalid.
      if (auto reply = server_.handle(*message, *session, context)) {
        send_json(response, 400, *reply);
      } else {
        response.status = 202;
      }
      return;
    }
    const bool long_running = is_tool_call(*message) || message->is_array();
    std::optional<Json> reply =
        long_running ? run_on_workers(*message, *session, context) : server_.handle(*message, *session, context);
    if (!reply) {
      response.status = 202;
      return;
    }
    if (opens_session) {
      if (!reply->contains("result")) {
        send_json(response, 400, *reply);
        return;
      }
      response.set_header("Mcp-Session-Id", sessions_.add(session, caller.get()));
    }
    send_reply(response, form, *reply);
  }

  void end_session(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
    std::shared_ptr<const Principal> caller;
    if (!admit(request, response, &caller)) return;
    std::string ignored;
    if (!read_body(request, response, reader, ignored)) return;
    if (!request.has_header("Mcp-Session-Id")) {
      refuse(response, 400, "Bad Request: Mcp-Session-Id header is required");
      return;
    }
    if (!sessions_.remove(request.get_header_value("Mcp-Session-Id"), caller.get())) {
      refuse(response, 404, "Not Found: unknown session");
      return;
    }
    response.status = 200;
  }

  const Server& server_;
  HttpOptions options_;
  // Destroyed after http_ (declared before it), so no handler outlives the pool or the sessions.
  WorkerPool workers_;
  SessionStore sessions_;
  const bool protect_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
  httplib::Server http_;
};

HttpTransport::HttpTransport(const Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpTransport::~HttpTransport() = default;

int HttpTransport::bind() { return impl_->bind(); }

void HttpTransport::serve() { impl_->serve(); }

void HttpTransport::stop() { impl_->stop(); }

}  // namespace tovik::mcp
