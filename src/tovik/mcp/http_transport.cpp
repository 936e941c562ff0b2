#include "tovik/mcp/http_transport.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <boost/beast/http.hpp>

#include "tovik/http_server/byte_budget.h"
#include "tovik/http_server/client_address.h"
#include "tovik/http_server/host_guard.h"
#include "tovik/http_server/http_listener.h"
#include "tovik/mcp/call_turn.h"
#include "tovik/mcp/ordered_calls.h"
#include "tovik/mcp/session_store.h"
#include "tovik/util/worker_pool.h"

namespace tovik::mcp {

using http_server::ByteBudget;
using http_server::check_host;
using http_server::header_value;
using http_server::HostCheck;
using http_server::HostPolicy;
using http_server::HttpListener;
using http_server::HttpRequest;
using http_server::HttpRequestHead;
using http_server::HttpRequestParser;
using http_server::HttpResponse;
using http_server::ListenerOptions;
using http_server::make_http_response;
using http_server::RequestHandler;
using http_server::Screening;
using http_server::with_loopback_defaults;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = HttpRequest;
using Response = HttpResponse;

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

std::optional<std::string_view> header(const HttpRequestHead& request, std::string_view name) {
  return header_value(request, name);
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
  return make_http_response(status, std::move(body), content_type);
}

Response json_response(int status, const Json& body) { return make_response(status, to_wire(body), kJson); }

Response refusal(int status, std::string_view message) {
  return json_response(status, make_error(nullptr, kTransportError, message));
}

// A call turned away because its caller has more waiting than it may, or than another caller
// who needs room.
constexpr std::string_view kTooManyFromCaller =
    "Service Unavailable: too many calls in progress from this caller, try again later";

// A body refused because its caller holds its share of the bodies in flight, or more of them than
// another caller who needs room.
constexpr std::string_view kBodiesFromCaller =
    "Service Unavailable: too many request bodies in flight from this caller, try again later";

// A 503 for want of room, which passes.
Response busy(std::string_view message) {
  Response response = refusal(503, message);
  response.set(http::field::retry_after, std::to_string(http_server::RETRY_AFTER.count()));
  return response;
}

Response reply_response(ReplyForm form, const Json& reply) {
  if (form == ReplyForm::Json) return json_response(200, reply);
  // Each message written once, then the events put together in room made for all of them: a
  // large text grown step by step is copied, and its new pages touched, each time it grows.
  std::vector<std::string> messages;
  if (reply.is_array()) {
    for (const Json& message : reply) messages.push_back(to_wire(message));
  } else {
    messages.push_back(to_wire(reply));
  }
  constexpr std::string_view kEvent = "event: message\ndata: ";
  std::size_t size = 0;
  for (const std::string& message : messages) size += kEvent.size() + message.size() + 2;
  std::string events;
  events.reserve(size);
  for (const std::string& message : messages) {
    events += kEvent;
    events += message;
    events += "\n\n";
  }
  Response response = make_response(200, std::move(events), kEventStream);
  response.set(http::field::cache_control, "no-cache");
  return response;
}

// Whom a request's body, calls and sessions are counted against: its verified caller, or, without
// one, the machine it comes from (http_server::anonymous_caller).
std::string holder_of(const Principal* caller, const std::string& client_address) {
  return caller != nullptr ? "principal:" + caller->identity()
                            : "address:" + http_server::anonymous_caller(client_address);
}

// What screen() lets a request through with: its caller, whom it counts against, the share of
// the body budget its body holds until the reply is written, and, for a request of a session, its
// place in that session's order, which its arrival fixed.
struct Admitted {
  std::shared_ptr<const Principal> caller{};
  std::string holder{};
  std::shared_ptr<ByteBudget::Lease> body_lease{};
  std::unique_ptr<OrderedCalls::Place> place{};
  // Kept, when the answer holds back calls, until the listener lets the ticket go as it writes it.
  std::shared_ptr<void> until_written{};
};

ListenerOptions listener_options(const HttpOptions& options) {
  return ListenerOptions{.host = options.host,
                         .port = options.port,
                         .max_body_bytes = options.max_body_bytes,
                         .max_head_bytes = options.max_head_bytes,
                         .threads = options.http_threads,
                         .idle_timeout = options.idle_timeout,
                         .head_timeout = options.head_timeout,
                         .body_timeout = options.body_timeout,
                         .write_timeout = options.write_timeout,
                         .min_body_bytes_per_second = options.min_body_bytes_per_second,
                         .body_rate_grace = options.body_rate_grace,
                         .max_connections_per_client = options.max_connections_per_client,
                         .max_connections = options.max_connections,
                         .max_reply_bytes_waiting = options.max_reply_bytes_waiting,
                         .max_reply_bytes_waiting_per_client = options.max_reply_bytes_waiting_per_caller};
}

}  // namespace

class HttpTransport::Impl final : public RequestHandler {
 public:
  Impl(const Server& server, HttpOptions options)
      : server_(server),
        options_(std::move(options)),
        calls_(options_.workers, options_.workers * 4, options_.workers),
        turns_(server_, calls_),
        session_ends_(1, std::max<std::size_t>(1, options_.max_sessions)),
        sessions_(options_.session_idle_timeout,
                  options_.session_clock ? options_.session_clock : SessionStore::Clock(std::chrono::steady_clock::now),
                  options_.on_session_end,
                  SessionLimits{.per_holder = options_.max_sessions_per_caller, .total = options_.max_sessions},
                  [this](std::function<void()> end) { session_ends_.submit(std::move(end)); }),
        body_budget_(options_.max_body_bytes_in_flight, options_.max_body_bytes_in_flight_per_caller),
        protect_(options_.dns_rebinding_protection.value_or(options_.authenticator == nullptr)),
        listener_(listener_options(options_), *this) {}

  ~Impl() {
    // Calls still queued or running, and sessions still ending, hold references into this object;
    // let them finish first.
    session_ends_.wait_idle();
    calls_.wait_idle();
  }

  int bind() {
    if (port_ != 0) return port_;
    port_ = listener_.bind();
    const HostPolicy policy =
        with_loopback_defaults({.hosts = options_.allowed_hosts, .origins = options_.allowed_origins}, port_);
    options_.allowed_hosts = policy.hosts;
    options_.allowed_origins = policy.origins;
    return port_;
  }

  void serve() {
    bind();
    listener_.serve();
  }

  void stop() { listener_.stop(); }

  Response refusal(int status, std::string_view message) const override { return mcp::refusal(status, message); }

 private:
  // Decides on a request whose head is in, before any of its body is read: requests that take no
  // body must not bring one, /mcp callers are checked, and a body must fit the budget.
  Screening screen(const HttpRequestParser& parser, const std::string& client_address) override {
    const HttpRequestHead& head = parser.get().base();
    const bool to_endpoint = view(head.target()) == kEndpoint;
    const bool takes_body = to_endpoint && (head.method() == http::verb::post || head.method() == http::verb::delete_);
    const auto length = parser.content_length();
    const bool has_body = parser.chunked() || (length && *length > 0);
    if (!takes_body && parser.chunked()) return {.refusal = refusal(411, "Length Required")};
    if (!takes_body && has_body) return {.refusal = refusal(413, "Payload Too Large: this request takes no body")};
    auto admitted = std::make_shared<Admitted>();
    if (to_endpoint) {
      Response refused;
      if (!admit(head, refused, &admitted->caller)) return {.refusal = std::move(refused)};
    }
    admitted->holder = holder_of(admitted->caller.get(), client_address);
    if (has_body) {
      ByteBudget::Outcome outcome{};
      admitted->body_lease = body_budget_.reserve(
          admitted->holder, length ? static_cast<std::size_t>(*length) : options_.max_body_bytes, outcome);
      if (outcome == ByteBudget::Outcome::OverShare) return {.refusal = busy(kBodiesFromCaller)};
      if (!admitted->body_lease) {
        return {.refusal = busy("Service Unavailable: too many request bodies in flight, try again later")};
      }
    }
    // A session's calls take effect in the order their heads arrive: a client that must know its
    // call has its place before it sends the next one asks for "100 Continue", sent after this.
    if (to_endpoint && head.method() == http::verb::post) {
      if (const auto id = header(head, "Mcp-Session-Id")) {
        if (const auto session = sessions_.find(*id, admitted->caller.get())) {
          admitted->place = turns_.arrive(*session, admitted->holder);
        }
      }
    }
    // A verified caller's connections count against it, whatever addresses they come from.
    Screening screening{.ticket = admitted, .holder = admitted->caller ? admitted->holder : std::string()};
    // While its body is on its way, its share of the budget may go to a caller who holds less.
    if (auto lease = admitted->body_lease) {
      screening.on_refusable = [lease = std::move(lease)](std::function<void(Response)> refuse) {
        lease->on_make_way([refuse = std::move(refuse)] { refuse(busy(kBodiesFromCaller)); });
      };
    }
    return screening;
  }

  // Answers a complete request that passed screen(); `done` is called exactly once, here or from a
  // worker.
  void answer(Request request, const std::shared_ptr<void>& ticket, std::function<void(Response)> done) override {
    // Who called and what the body holds are known only from screen(): without them, nothing runs.
    if (!ticket) return done(refusal(500, "Internal Server Error: the request was not screened"));
    auto& admitted = *std::static_pointer_cast<Admitted>(ticket);
    std::shared_ptr<const Principal> caller = admitted.caller;
    const std::string_view target = view(request.target());
    if (target == "/health") {
      if (request.method() != http::verb::get) return done(refusal(405, "Method Not Allowed"));
      return done(make_response(200, options_.health_body, kJson));
    }
    if (target != kEndpoint) return done(refusal(404, "Not Found"));
    if (request.method() == http::verb::post) {
      return post(std::move(request), std::move(caller), admitted.holder, std::move(admitted.place),
                  std::static_pointer_cast<Admitted>(ticket), std::move(done));
    }
    if (request.method() == http::verb::delete_) return done(end_session(request, caller));
    Response response = refusal(405, "Method Not Allowed: this server sends no messages unasked");
    response.set(http::field::allow, "POST, DELETE");
    done(std::move(response));
  }

  // The checks every /mcp request passes first: Host and Origin, then the caller.
  // Fills `caller`; false when the request was refused, with the refusal in `response`.
  bool admit(const http::request_header<>& request, Response& response, std::shared_ptr<const Principal>* caller) const {
    if (protect_) {
      const HostPolicy policy{.hosts = options_.allowed_hosts, .origins = options_.allowed_origins};
      switch (check_host(policy, header(request, "Host"), header(request, "Origin"))) {
        case HostCheck::HostRefused:
          response = refusal(421, "Misdirected Request: Host not allowed");
          return false;
        case HostCheck::OriginRefused:
          response = refusal(403, "Forbidden: Origin not allowed");
          return false;
        case HostCheck::Accepted:
          break;
      }
    }
    return authenticated(request, response, caller);
  }

  // The caller a request's credentials name now, with the grants now in force: fills `caller`; false
  // when the request is refused, with the refusal in `response`. True with none configured.
  bool authenticated(const http::request_header<>& request, Response& response,
                     std::shared_ptr<const Principal>* caller) const {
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
      if (const auto after = admission.refusal.retry_after_seconds) response.set(http::field::retry_after, std::to_string(*after));
      return false;
    }
    if (caller != nullptr) *caller = std::move(admission.caller);
    return true;
  }

  // `place` is the request's place in its session's order, when it named a live session; given
  // back on return unless a call fills it.
  void post(Request request, std::shared_ptr<const Principal> caller, const std::string& holder,
            std::unique_ptr<OrderedCalls::Place> place, std::weak_ptr<Admitted> ticket,
            std::function<void(Response)> done) {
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
      // A request with a place came while its session lived: the session ended since.
      if (!session) return done(place ? session_ended() : refusal(404, "Not Found: unknown session"));
    }
    const RequestContext context{.transport = TransportKind::Http,
                                 .session_id = session_id,
                                 .session_serial = session->serial(),
                                 .principal = caller};
    // Tool calls and batches may take long: they run on the workers, so at most `workers` run at
    // once whatever the number of connections, and this thread goes on serving others.
    // A call runs on the grants in force when its turn comes, not on those of when its head came:
    // however long it waited (behind its session's earlier calls, for a worker), a disabled row
    // stops counting for it as it does for a new call.
    auto refused = std::make_shared<Response>();
    Admit admit_in_turn;
    if (caller) {
      admit_in_turn = [this, refused, head = http::request_header<>(request.base())](
                          RequestContext& now) -> std::optional<std::string> {
        if (authenticated(head, *refused, &now.principal)) return std::nullopt;
        return "HTTP " + std::to_string(refused->result_int());
      };
    }
    auto deliver = [this, form, opens_session, session, caller, holder, session_id, ticket, refused,
                    done = std::move(done)](Delivery delivery) {
      if (session_id) sessions_.call_ended(*session_id);
      if (const auto admitted = ticket.lock()) {
        admitted->until_written = std::move(delivery.until_written);
        // The body was read and let go: its share of the budget goes now, not with whatever still
        // holds the ticket when the client, having read its answer, sends its next request.
        admitted->body_lease.reset();
      }
      switch (delivery.kind) {
        case Delivery::Kind::Refused: return done(std::move(*refused));
        case Delivery::Kind::Busy:
          return done(busy(delivery.callers_share ? kTooManyFromCaller
                                                  : "Service Unavailable: too many calls in progress, try again later"));
        case Delivery::Kind::SessionEnded: return done(session_ended());
        case Delivery::Kind::Answered: break;
      }
      if (!delivery.reply) return done(make_response(202));
      // An error that answers no request says the input was invalid.
      if (!delivery.to_request) return done(json_response(400, *delivery.reply));
      if (!opens_session) return done(reply_response(form, *delivery.reply));
      if (!delivery.reply->contains("result")) return done(json_response(400, *delivery.reply));
      const std::string id = sessions_.add(session, caller.get(), holder);
      Response response = reply_response(form, *delivery.reply);
      response.set("Mcp-Session-Id", id);
      done(std::move(response));
    };
    turns_.take(std::move(message), session, context, std::move(place), holder, CallTurns::Room::Refuse,
                std::move(deliver), std::move(admit_in_turn));
  }

  // A call of a session that ended before the call could run: as for any request after the end.
  static Response session_ended() { return mcp::refusal(404, "Not Found: the session ended before the call ran"); }

  Response end_session(const Request& request, const std::shared_ptr<const Principal>& caller) {
    const auto id = header(request, "Mcp-Session-Id");
    if (!id) return refusal(400, "Bad Request: Mcp-Session-Id header is required");
    if (!sessions_.remove(*id, caller.get())) return refusal(404, "Not Found: unknown session");
    return make_response(200);
  }

  const Server& server_;
  HttpOptions options_;
  OrderedCalls calls_;
  CallTurns turns_;
  // Ends the sessions that make way for others or expired unused, away from the threads that read
  // and answer requests (/health among them).
  util::WorkerPool session_ends_;
  SessionStore sessions_;
  ByteBudget body_budget_;
  const bool protect_;
  int port_ = 0;
  // Last: it calls into the members above until it is gone.
  HttpListener listener_;
};

HttpTransport::HttpTransport(const Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpTransport::~HttpTransport() = default;

int HttpTransport::bind() { return impl_->bind(); }

void HttpTransport::serve() { impl_->serve(); }

void HttpTransport::stop() { impl_->stop(); }

}  // namespace tovik::mcp
