#include "tovik/mcp/http_transport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tovik/mcp/host_guard.h"
#include "tovik/mcp/session_store.h"
#include "tovik/mcp/worker_pool.h"

namespace tovik::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kEndpoint = "/mcp";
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

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// A header's value; none when the request lacks it.
template <class Fields>
std::optional<std::string_view> header(const http::header<true, Fields>& request, std::string_view name) {
  const auto found = request.find(beast::string_view(name.data(), name.size()));
  if (found == request.end()) return std::nullopt;
  return view(found->value());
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
ReplyForm reply_form(const Request& request) {
  const auto accept = header(request, "Accept");
  if (!accept) return ReplyForm::Json;
  const auto types = media_types(*accept);
  if (lists(types, kEventStream)) return ReplyForm::EventStream;
  if (types.empty() || lists(types, kJson) || lists(types, "application/*") || lists(types, "*/*")) {
    return ReplyForm::Json;
  }
  return ReplyForm::Unacceptable;
}

Response make_response(int status, std::string body = {}, const char* content_type = nullptr) {
  Response response;
  response.result(static_cast<unsigned>(status));
  if (content_type != nullptr) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

Response json_response(int status, const Json& body) { return make_response(status, to_wire(body), kJson); }

Response refusal(int status, std::string_view message) {
  return json_response(status, make_error(nullptr, kTransportError, message));
}

Response reply_response(ReplyForm form, const Json& reply) {
  if (form == ReplyForm::Json) return json_response(200, reply);
  std::string events;
  const auto add_event = [&events](const Json& message) { events += "event: message\ndata: " + to_wire(message) + "\n\n"; };
  if (reply.is_array()) {
    for (const Json& message : reply) add_event(message);
  } else {
    add_event(reply);
  }
  Response response = make_response(200, std::move(events), kEventStream);
  response.set(http::field::cache_control, "no-cache");
  return response;
}

// Bytes of request bodies held at once, across connections. A reservation is given back when
// the last copy of its lease goes.
class BodyBudget {
 public:
  class Lease {
   public:
    Lease(BodyBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Lease() { budget_.used_ -= bytes_; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    BodyBudget& budget_;
    const std::size_t bytes_;
  };

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Null when `bytes` more would go over the limit.
  std::shared_ptr<Lease> reserve(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return nullptr;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return std::make_shared<Lease>(*this, bytes);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What the screening of a request head decided: a refusal, or the caller and the body's lease.
struct Screening {
  std::optional<Response> refusal{};
  std::shared_ptr<const Principal> caller{};
  std::shared_ptr<BodyBudget::Lease> body_lease{};
};

}  // namespace

class HttpTransport::Impl {
 public:
  Impl(const Server& server, HttpOptions options)
      : server_(server),
        options_(std::move(options)),
        workers_(options_.workers, options_.workers * 4),
        sessions_(options_.session_idle_timeout,
                  options_.session_clock ? options_.session_clock : SessionStore::Clock(std::chrono::steady_clock::now),
                  options_.on_session_end),
        body_budget_(options_.max_body_bytes_in_flight),
        protect_(options_.dns_rebinding_protection.value_or(options_.authenticator == nullptr)),
        acceptor_(asio::make_strand(io_)),
        retry_accept_(acceptor_.get_executor()) {}

  ~Impl() {
    // Jobs still on the workers hold references into this object; let them finish first.
    workers_.wait_idle();
  }

  int bind() {
    if (port_ != 0) return port_;
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(options_.host), static_cast<unsigned short>(options_.port));
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& error) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      throw BindError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                      error.code().message());
    } catch (const std::exception& error) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      throw BindError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + error.what());
    }
    const std::string port_text = std::to_string(port_);
    if (options_.allowed_hosts.empty()) {
      options_.allowed_hosts = {"127.0.0.1:" + port_text, "localhost:" + port_text, "[::1]:" + port_text};
    }
    if (options_.allowed_origins.empty()) {
      for (const std::string& host : options_.allowed_hosts) options_.allowed_origins.push_back("http://" + host);
    }
    return port_;
  }

  void serve() {
    bind();
    if (stop_requested_) return;
    accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < std::max<std::size_t>(1, options_.http_threads); ++i) {
      threads.emplace_back([this] { io_.run(); });
    }
    io_.run();
    for (std::thread& thread : threads) thread.join();
  }

  void stop() {
    stop_requested_ = true;
    asio::post(acceptor_.get_executor(), [this] { shut_down(); });
  }

 private:
  class Connection;

  // What one connection is doing, as far as a shutdown or an eviction is concerned.
  enum class Phase { Idle, Reading, Answering };

  struct Registration {
    std::string client;
    std::weak_ptr<Connection> connection;
  };

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) {
        // Out of descriptors, say: try again shortly rather than spin.
        retry_accept_.expires_after(std::chrono::milliseconds(50));
        retry_accept_.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      admit_connection(std::move(socket));
      accept();
    });
  }

  void admit_connection(tcp::socket socket);
  void forget(std::uint64_t id) {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(id);
  }
  // Closes the listening socket and every connection not answering a request; those that are
  // close once their reply is sent. io_.run() returns when the last one is gone.
  void shut_down();

  // Decides on a request whose head is in, before any of its body is read: requests that take no
  // body must not bring one, /mcp callers are checked, and a body must fit the budget.
  Screening screen(const http::request_parser<http::string_body>& parser) {
    const http::request_header<>& head = parser.get().base();
    const bool to_endpoint = view(head.target()) == kEndpoint;
    const bool takes_body = to_endpoint && (head.method() == http::verb::post || head.method() == http::verb::delete_);
    const auto length = parser.content_length();
    const bool has_body = parser.chunked() || (length && *length > 0);
    if (!takes_body && parser.chunked()) return {.refusal = refusal(411, "Length Required")};
    if (!takes_body && has_body) return {.refusal = refusal(413, "Payload Too Large: this request takes no body")};
    Screening screened;
    if (to_endpoint) {
      Response refused;
      if (!admit(head, refused, &screened.caller)) return {.refusal = std::move(refused)};
    }
    if (has_body) {
      screened.body_lease = body_budget_.reserve(length ? static_cast<std::size_t>(*length) : options_.max_body_bytes);
      if (!screened.body_lease) {
        return {.refusal = refusal(503, "Service Unavailable: too many request bodies in flight, try again later")};
      }
    }
    return screened;
  }

  // Answers a complete request that passed screen(); `done` is called exactly once, here or from a
  // worker.
  void answer(Request request, std::shared_ptr<const Principal> caller, std::function<void(Response)> done) {
    const std::string_view target = view(request.target());
    if (target == "/health") {
      if (request.method() != http::verb::get) return done(refusal(405, "Method Not Allowed"));
      return done(make_response(200, options_.health_body, kJson));
    }
    if (target != kEndpoint) return done(refusal(404, "Not Found"));
    if (request.method() == http::verb::post) return post(std::move(request), std::move(caller), std::move(done));
    if (request.method() == http::verb::delete_) return done(end_session(request, caller));
    Response response = refusal(405, "Method Not Allowed: this server sends no messages unasked");
    response.set(http::field::allow, "POST, DELETE");
    done(std::move(response));
  }

  // The checks every /mcp request passes first: Host and Origin, then the caller.
  // Fills `caller`; false when the request was refused, with the refusal in `response`.
  bool admit(const http::request_header<>& request, Response& response, std::shared_ptr<const Principal>* caller) const {
    if (protect_) {
      const auto host = header(request, "Host");
      if (!host || !matches_allowed(*host, options_.allowed_hosts)) {
        response = refusal(421, "Misdirected Request: Host not allowed");
        return false;
      }
      const auto origin = header(request, "Origin");
      if (origin && !matches_allowed(*origin, options_.allowed_origins)) {
        response = refusal(403, "Forbidden: Origin not allowed");
        return false;
      }
    }
    if (!options_.authenticator) return true;
    HeaderList headers;
    for (const auto& field : request) headers.emplace_back(view(field.name_string()), view(field.value()));
    Admission admission;
    try {
      admission = options_.authenticator->authenticate(headers);
    } catch (const std::exception&) {
      response = refusal(500, "Internal Server Error: the caller could not be checked");
      return false;
    }
    if (!admission.caller) {
      response = make_response(admission.refusal.status, std::move(admission.refusal.body),
                               admission.refusal.content_type.c_str());
      return false;
    }
    if (caller != nullptr) *caller = std::move(admission.caller);
    return true;
  }

  void post(Request request, std::shared_ptr<const Principal> caller, std::function<void(Response)> done) {
    const auto version = header(request, "MCP-Protocol-Version");
    if (version && !is_supported_version(*version)) {
      return done(refusal(400, "Bad Request: unsupported MCP-Protocol-Version"));
    }
    if (!lists(media_types(header(request, "Content-Type").value_or("")), kJson)) {
      return done(refusal(415, "Unsupported Media Type: the body must be application/json"));
    }
    const ReplyForm form = reply_form(request);
    if (form == ReplyForm::Unacceptable) {
      return done(refusal(406, "Not Acceptable: the client must accept application/json or text/event-stream"));
    }
    ParsedMessage parsed = parse_message(request.body());
    // The body may be large; it is not needed past this point.
    std::string().swap(request.body());
    if (!parsed.message) return done(json_response(400, parsed.error_reply));
    Json message = std::move(*parsed.message);

    std::shared_ptr<Session> session;
    std::optional<std::string> session_id;
    const auto session_header = header(request, "Mcp-Session-Id");
    const bool opens_session = is_initialize_request(message) && !session_header;
    if (opens_session) {
      session = std::make_shared<Session>();
    } else {
      if (!session_header) return done(refusal(400, "Bad Request: Mcp-Session-Id header is required"));
      session_id = std::string(*session_header);
      session = sessions_.find(*session_id, caller.get());
      if (!session) return done(refusal(404, "Not Found: unknown session"));
    }
    const RequestContext context{.transport = TransportKind::Http,
                                 .session_id = session_id,
                                 .session_serial = session->serial(),
                                 .principal = caller};

    if (!contains_request(message)) {
      // Notifications and responses: nothing to wait for. An error means the input was invalid.
      if (auto reply = server_.handle(message, *session, context)) return done(json_response(400, *reply));
      return done(make_response(202));
    }
    const auto finish = [this, form, opens_session, session, caller](std::optional<Json> reply) {
      if (!reply) return make_response(202);
      if (!opens_session) return reply_response(form, *reply);
      if (!reply->contains("result")) return json_response(400, *reply);
      Response response = reply_response(form, *reply);
      response.set("Mcp-Session-Id", sessions_.add(session, caller.get()));
      return response;
    };
    if (!is_tool_call(message) && !message.is_array()) return done(finish(server_.handle(message, *session, context)));
    // Tool calls and batches may take long: they run on the workers, so at most `workers` run at
    // once whatever the number of connections, and this thread goes on serving others.
    // The work guard keeps io_.run() going until the reply is handed back.
    auto job = [this, message = std::move(message), session, context, finish, done,
                keep_running = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
                    io_.get_executor())]() mutable {
      done(finish(server_.handle(message, *session, context)));
    };
    if (!workers_.try_submit(std::move(job))) {
      done(refusal(503, "Service Unavailable: too many calls in progress, try again later"));
    }
  }

  Response end_session(const Request& request, const std::shared_ptr<const Principal>& caller) {
    const auto id = header(request, "Mcp-Session-Id");
    if (!id) return refusal(400, "Bad Request: Mcp-Session-Id header is required");
    if (!sessions_.remove(*id, caller.get())) return refusal(404, "Not Found: unknown session");
    return make_response(200);
  }

  const Server& server_;
  HttpOptions options_;
  WorkerPool workers_;
  SessionStore sessions_;
  BodyBudget body_budget_;
  const bool protect_;
  int port_ = 0;
  std::atomic<bool> stop_requested_{false};
  // Before io_, so that connections destroyed with its pending handlers can still unregister.
  std::mutex connections_mutex_;
  std::map<std::uint64_t, Registration> connections_;
  std::uint64_t next_connection_ = 0;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_accept_;
};

// One client connection: reads a request under deadlines, hands it to the transport, writes the
// reply, and waits for the next one. Everything but `phase`, `evicted` and `close_soon` runs on
// the connection's strand.
class HttpTransport::Impl::Connection : public std::enable_shared_from_this<Connection> {
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

 public:
  Connection(Impl& owner, tcp::socket socket, std::uint64_t id)
      : owner_(owner), stream_(std::move(socket)), id_(id) {}

  ~Connection() { owner_.forget(id_); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->await_request(); });
  }

  Phase phase() const { return phase_; }
  bool evicted() const { return evicted_; }
  void mark_evicted() { evicted_ = true; }

  // Closes the connection unless it is answering a request; then it closes after the reply.
  void close_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->phase_ != Phase::Answering) self->close();
    });
  }

 private:
  void await_request() {
    if (closing_ || owner_.stop_requested_) return close();
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(owner_.options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code error, std::size_t n) {
      if (error) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    if (closing_) return close();
    phase_ = Phase::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(owner_.options_.max_head_bytes));
    parser_->body_limit(owner_.options_.max_body_bytes);
    stream_.expires_after(owner_.options_.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_head(error);
    });
  }

  void on_head(beast::error_code error) {
    if (error == http::error::body_limit) return refuse(refusal(413, "Payload Too Large"));
    if (error == http::error::header_limit) return refuse(refusal(431, "Request Header Fields Too Large"));
    if (error == beast::error::timeout || error == http::error::end_of_stream || error == asio::error::operation_aborted ||
        error == asio::error::connection_reset || error == asio::error::eof) {
      return close();
    }
    if (error) return refuse(refusal(400, "Bad Request"));
    Screening screened = owner_.screen(*parser_);
    if (screened.refusal) return refuse(std::move(*screened.refusal));
    caller_ = std::move(screened.caller);
    body_lease_ = std::move(screened.body_lease);
    if (parser_->is_done()) return answer();
    stream_.expires_after(owner_.options_.body_timeout);
    const auto expect = header(parser_->get().base(), "Expect");
    if (expect && lower_ascii(*expect) == "100-continue") {
      continue_.emplace(http::status::continue_, parser_->get().version());
      http::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code written, std::size_t) {
        if (written) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error == http::error::body_limit) return self->refuse(refusal(413, "Payload Too Large"));
      if (error == beast::error::timeout || error == http::error::end_of_stream ||
          error == asio::error::operation_aborted || error == asio::error::connection_reset || error == asio::error::eof) {
        return self->close();
      }
      if (error) return self->refuse(refusal(400, "Bad Request: unreadable body"));
      self->answer();
    });
  }

  void answer() {
    phase_ = Phase::Answering;
    stream_.expires_never();
    keep_alive_ = parser_->get().keep_alive();
    owner_.answer(parser_->release(), std::move(caller_), [self = shared_from_this()](Response response) {
      asio::dispatch(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    });
  }

  // Sends a refusal of a request that was not read to its end; the rest is never read.
  void refuse(Response response) {
    phase_ = Phase::Answering;
    keep_alive_ = false;
    write(std::move(response));
  }

  void write(Response response) {
    // The request is answered: its body, if it had one, is no longer held.
    body_lease_.reset();
    // After a refusal the client may have sent more than was read: nothing more is read from it.
    const bool close_after = !keep_alive_ || closing_ || owner_.stop_requested_ || response.result_int() >= 400;
    response.keep_alive(!close_after);
    response.prepare_payload();
    reply_.emplace(std::move(response));
    stream_.expires_after(owner_.options_.write_timeout);
    http::async_write(stream_, *reply_, [self = shared_from_this(), close_after](beast::error_code error, std::size_t) {
      self->reply_.reset();
      if (error) return self->close();
      if (close_after) return self->linger();
      self->await_request();
    });
  }

  // Ends the sending side and discards what the client still sends, for a bounded time and amount,
  // before closing: closing with unread bytes would reset the connection, and the client could
  // lose the reply it has not read yet. Nothing discarded is kept or parsed.
  void linger() {
    phase_ = Phase::Reading;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, std::size_t n) {
      self->discarded_ += n;
      if (error || self->closing_ || self->discarded_ > kLingerBytes) return self->close();
      self->discard();
    });
  }

  void close() {
    closing_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Impl& owner_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<Response> reply_;
  std::shared_ptr<const Principal> caller_;
  std::shared_ptr<BodyBudget::Lease> body_lease_;
  std::array<char, 4096> scratch_{};
  std::size_t discarded_ = 0;
  bool keep_alive_ = true;
  bool closing_ = false;
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<bool> evicted_{false};
};

void HttpTransport::Impl::admit_connection(tcp::socket socket) {
  beast::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;
  std::string client = peer.address().to_string();
  // Locked connections are released only after the lock: the last reference unregisters.
  std::vector<std::shared_ptr<Connection>> same_client;
  std::shared_ptr<Connection> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(connections_mutex_);
    if (connections_.size() >= options_.max_connections) return;
    for (const auto& [serial, registration] : connections_) {
      if (registration.client != client) continue;
      auto connection = registration.connection.lock();
      if (connection && !connection->evicted()) same_client.push_back(std::move(connection));
    }
    if (same_client.size() >= options_.max_connections_per_client) {
      // The oldest one still sending a request makes way, else the oldest idle one (map order is
      // opening order): a slow sender is likelier the one holding connections open.
      for (const Phase phase : {Phase::Reading, Phase::Idle}) {
        for (const auto& connection : same_client) {
          if (!evicted && connection->phase() == phase) evicted = connection;
        }
      }
      if (!evicted) return;
      evicted->mark_evicted();
    }
    id = ++next_connection_;
    connections_.emplace(id, Registration{client, {}});
  }
  if (evicted) evicted->close_soon();
  auto connection = std::make_shared<Connection>(*this, std::move(socket), id);
  {
    std::lock_guard lock(connections_mutex_);
    connections_.at(id).connection = connection;
  }
  connection->start();
}

void HttpTransport::Impl::shut_down() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_accept_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connections_mutex_);
    for (const auto& [id, registration] : connections_) {
      if (auto connection = registration.connection.lock()) open.push_back(std::move(connection));
    }
  }
  for (const auto& connection : open) connection->close_soon();
}

HttpTransport::HttpTransport(const Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpTransport::~HttpTransport() = default;

int HttpTransport::bind() { return impl_->bind(); }

void HttpTransport::serve() { impl_->serve(); }

void HttpTransport::stop() { impl_->stop(); }

}  // namespace tovik::mcp
