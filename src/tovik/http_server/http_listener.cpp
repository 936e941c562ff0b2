#include "tovik/http_server/http_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tovik/http_server/byte_budget.h"
#include "tovik/http_server/make_way.h"
#include "tovik/util/parallel.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace tovik::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool is_disconnect(const beast::error_code& error) {
  return error == beast::error::timeout || error == http::error::end_of_stream ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset || error == asio::error::eof;
}

}  // namespace

HttpResponse make_http_response(int status, std::string body, const char* content_type) {
  HttpResponse response;
  response.result(static_cast<unsigned>(status));
  if (content_type != nullptr) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

std::optional<std::string_view> header_value(const HttpRequestHead& head, std::string_view name) {
  const auto found = head.find(beast::string_view(name.data(), name.size()));
  if (found == head.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

class HttpListener::Impl {
 public:
  Impl(ListenerOptions options, RequestHandler& handler)
      : options_(std::move(options)), handler_(handler),
        replies_(options_.max_reply_bytes_waiting, options_.max_reply_bytes_waiting_per_client),
        first_bytes_pause_(util::Pause::armed("TOVIK_TEST_READ_PAUSE", "first bytes of a request")),
        acceptor_(asio::make_strand(io_)), retry_accept_(acceptor_.get_executor()) {}

  int bind() {
    if (port_ != 0) return port_;
    const auto fail = [this](const std::string& reason) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return BindError("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + reason);
    };
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(options_.host), static_cast<unsigned short>(options_.port));
      protocol_ = endpoint.protocol();
      // Close-on-exec from the start: no child of this process (an exporter, a converter, anything
      // they leave running) holds the listening socket, takes its connections or keeps the port.
      const int fd = ::socket(protocol_.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol_.protocol());
      if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
      beast::error_code assigned;
      acceptor_.assign(protocol_, fd, assigned);
      if (assigned) {
        ::close(fd);
        throw boost::system::system_error(assigned);
      }
      // accept4 below never waits: a connection gone between the wake-up and the call is skipped.
      acceptor_.native_non_blocking(true);
      // Address reuse only: SO_REUSEPORT would let a second process bind the same port and take a
      // share of the requests.
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& error) {
      throw fail(error.code().message());
    } catch (const std::exception& error) {
      throw fail(error.what());
    }
    return port_;
  }

  void serve() {
    bind();
    if (stop_requested_) return;
    accept();
    util::parallel::on_threads(static_cast<unsigned>(std::max<std::size_t>(1, options_.threads)),
                               [this](unsigned) { io_.run(); });
  }

  void stop() {
    stop_requested_ = true;
    asio::post(acceptor_.get_executor(), [this] { shut_down(); });
  }

 private:
  class Connection;

  // What one connection is doing, as far as a shutdown or an eviction is concerned.
  enum class Phase { Idle, Head, Body, Answering, Draining };
  // Whom a new connection displaces: a connection of its own client, or any.
  enum class Shedding { SameClient, AnyClient };

  struct Registration {
    std::string client;  // the address it comes from
    std::weak_ptr<Connection> connection;
    bool evicted = false;  // told to close to make room: counted no more
    std::string holder{};  // its caller, once a screening named one: counted against it, not `client`
    const std::string& counted_as() const { return holder.empty() ? client : holder; }
  };
  class Pieces;  // the connections that may make way, as the rule sees them
  // Connections taken at one turn of the acceptor's.
  static constexpr std::size_t kAcceptsPerTurn = 64;

  // Waits for a connection, then takes every one waiting (take_waiting).
  void accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (error) return retry_accept();
      take_waiting();
    });
  }

  // Takes the connections waiting, each with accept4 so that it is close-on-exec from its first
  // moment (a child started meanwhile by another thread never inherits it), until none is left:
  // the listening socket tells once of all that arrived since it last told, so one taken per
  // telling would leave the rest waiting for connections still to come. Past kAcceptsPerTurn the
  // rest are taken on a later turn, after the work of those already open.
  void take_waiting() {
    for (std::size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
      if (!acceptor_.is_open()) return;
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const beast::error_code error(errno, boost::system::system_category());
        if (error == asio::error::would_block || error == asio::error::try_again) return accept();
        if (error == asio::error::interrupted || error == asio::error::connection_aborted) continue;
        if (error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system) {
          shed_for_descriptors();
        }
        return retry_accept();
      }
      // Its client gave up while it waited, before sending anything: it would only take the place
      // of a live connection, and after a flood thousands of those wait ahead of the live ones.
      if (char first = 0; ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        ::close(fd);
        continue;
      }
      beast::error_code error;
      tcp::socket socket(asio::make_strand(io_));
      socket.assign(protocol_, fd, error);
      if (error) {
        ::close(fd);
        continue;
      }
      if (options_.socket_send_buffer_bytes > 0) {
        beast::error_code ignored;  // the system's own size is a sound fallback
        socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(options_.socket_send_buffer_bytes)),
                          ignored);
      }
      admit_connection(std::move(socket));
    }
    asio::post(acceptor_.get_executor(), [this] {
      if (acceptor_.is_open()) take_waiting();
    });
  }

  // Tries again shortly rather than spin: what failed may pass once connections have closed.
  void retry_accept() {
    retry_accept_.expires_after(std::chrono::milliseconds(50));
    retry_accept_.async_wait([this](beast::error_code waited) {
      if (!waited && acceptor_.is_open()) take_waiting();
    });
  }

  void admit_connection(tcp::socket socket);
  // Counts `connection` against `holder` from now on; at the holder's share, another of its
  // connections makes way as for a client at its cap; false, and nothing changed, when none may.
  bool count_against(const Connection& connection, const std::string& holder);
  // The connections not yet told to close, counted against `client` (all when null), in opening
  // order; counts in `counted` those being set up too. What it looks at grows with the connections
  // of `client`, not with all. Called with connections_mutex_ held; the caller releases what it
  // returns only after the lock, since the last reference to a connection unregisters it.
  std::vector<std::shared_ptr<Connection>> open_connections(const std::string* client, std::size_t* counted);
  // Counts `victim`, told to close to make room, no more. Called with connections_mutex_ held.
  void evict(const Connection& victim);
  // Keeps counted_ in step as a registration not evicted starts or stops counting against
  // `counted_as`. Called with connections_mutex_ held.
  void start_counting(std::uint64_t id, const std::string& counted_as);
  void stop_counting(std::uint64_t id, const std::string& counted_as);
  // Lower goes first; none: never closed to make room. A client at its own cap gives up a
  // connection still sending anything before an idle one; at the cap in all, one still sending its
  // head (or finishing a refusal) goes before an idle one, while bodies, which passed their
  // screening and must keep a minimum rate, are let finish.
  static std::optional<int> shedding_rank(Phase phase, Shedding shedding);
  // The oldest connection of the best rank (`connections` in opening order); null when none may go.
  static std::shared_ptr<Connection> next_to_shed(const std::vector<std::shared_ptr<Connection>>& connections,
                                                  Shedding shedding);
  // Out of descriptors: closes the connection a new one would displace at the cap, so that the
  // next accept finds one free.
  void shed_for_descriptors();
  void forget(std::uint64_t id) {
    std::lock_guard lock(connections_mutex_);
    const auto registration = connections_.find(id);
    if (registration == connections_.end()) return;
    if (!registration->second.evicted) stop_counting(id, registration->second.counted_as());
    connections_.erase(registration);
  }
  // Closes the listening socket and every connection not answering a request; those that are
  // close once their reply is sent. io_.run() returns when the last one is gone.
  void shut_down();

  ListenerOptions options_;
  RequestHandler& handler_;
  int port_ = 0;
  std::atomic<bool> stop_requested_{false};
  // Connections per client: never more than half of all.
  std::size_t per_client() const {
    return std::min(options_.max_connections_per_client, std::max<std::size_t>(1, options_.max_connections / 2));
  }

  // Before io_, so that connections destroyed with its pending handlers can still unregister.
  ByteBudget replies_;
  // The test seam of a request's first bytes read and not yet taken (util/test_pause.h).
  const std::optional<util::Pause> first_bytes_pause_;
  std::mutex connections_mutex_;
  std::map<std::uint64_t, Registration> connections_;
  // The registrations not evicted, by whom they count against, each holder's in opening order: a
  // new connection looks at its own client's, and at the holders, never at every connection.
  std::map<std::string, std::set<std::uint64_t>> counted_;
  std::size_t counted_total_ = 0;
  std::uint64_t next_connection_ = 0;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();
  asio::steady_timer retry_accept_;
};

// One client connection: reads a request under deadlines, hands it to the handler, writes the
// reply, and waits for the next one. Everything but `id`, `phase`, `close_soon`, `shed` and the
// starts runs on the connection's strand, and every completion handler is wrapped by
// unless_closed().
class HttpListener::Impl::Connection : public std::enable_shared_from_this<Connection> {
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

 public:
  Connection(Impl& owner, tcp::socket socket, std::uint64_t id, std::string client)
      : owner_(owner), stream_(std::move(socket)), id_(id), client_(std::move(client)), counted_as_(client_) {}

  ~Connection() { owner_.forget(id_); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->await_request(); });
  }

  // Starts a connection that found no room: it is answered 503 with Retry-After before anything is
  // read, then closes after a bounded drain, so a request its client already sent is not reset.
  void start_refused() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->refuse(self->busy()); });
  }

  // Told to make room: a request begun (its head or body on the way, or bytes of it waiting) is
  // answered 503 with Retry-After rather than cut off, an idle connection with nothing sent closes,
  // and one being answered closes after its reply (a request sent before it was read gets the 503).
  void shed() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->make_room(); });
  }

  // Refuses request `request` of this connection with `response` while its body is on its way;
  // nothing once that body is read whole, or for an earlier request.
  void refuse_while_reading(std::uint64_t request, HttpResponse response) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), request, response = std::move(response)]() mutable {
      if (self->closed_ || self->shed_ || self->request_number_ != request || self->phase_ != Phase::Body) return;
      self->shed_ = true;
      self->shed_reply_ = std::move(response);
      // A "100 Continue" being written finishes first; its handler sends the refusal.
      if (self->continuing_) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
      self->refuse(self->shed_answer());
    });
  }

  std::uint64_t id() const { return id_; }
  Phase phase() const { return phase_; }

  // Closes the connection unless it is answering a request; then it closes after the reply.
  void close_soon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->told_to_make_room_ = false;  // it closes, whatever it was doing
      if (self->phase_ != Phase::Answering) self->close();
    });
  }

 private:
  const ListenerOptions& options() const { return owner_.options_; }

  // `handler`, kept from acting once the connection is closed: an operation that completed just
  // before a close (a shed connection's body read whole, say) still has its handler queued behind
  // it, and that handler must not go on to the request whose ticket the close let go.
  template <class Handler>
  auto unless_closed(Handler handler) {
    return [self = shared_from_this(), handler = std::move(handler)](auto&&... results) mutable {
      if (!self->closed_) handler(std::forward<decltype(results)>(results)...);
    };
  }

  // unless_closed for a step of reading a request, which a shed connection also abandons: its read
  // was cancelled, and the 503 sent in its place ends the exchange.
  template <class Handler>
  auto while_reading(Handler handler) {
    return unless_closed([this, handler = std::move(handler)](auto&&... results) mutable {
      if (!shed_) handler(std::forward<decltype(results)>(results)...);
    });
  }

  // The answer of a request there was no room for.
  HttpResponse busy() const {
    HttpResponse response =
        owner_.handler_.refusal(503, "Service Unavailable: too many connections, try again later");
    response.set(http::field::retry_after, std::to_string(RETRY_AFTER.count()));
    return response;
  }

  // Sets the reply's bytes aside until it is written; false when they do not fit the budget of
  // replies waiting. A reply larger than a client's share counts as its share.
  bool reply_fits(const HttpResponse& response) {
    constexpr std::size_t kHead = 512;
    const std::size_t bytes =
        std::min(response.body().size() + kHead, options().max_reply_bytes_waiting_per_client);
    ByteBudget::Outcome outcome{};
    reply_lease_ = owner_.replies_.reserve(counted_as_, bytes, outcome);
    if (!reply_lease_) return false;
    // Made way for another client's reply: this one is abandoned, its connection closed.
    reply_lease_->on_make_way([weak = weak_from_this(), request = request_number_] {
      if (const auto self = weak.lock()) self->abandon_reply(request);
    });
    return true;
  }

  void abandon_reply(std::uint64_t request) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), request] {
      if (!self->closed_ && self->request_number_ == request && self->reply_) self->close();
    });
  }

  // The answer of a request whose reply found no room among the replies waiting.
  HttpResponse replies_waiting() const {
    HttpResponse response = owner_.handler_.refusal(
        503, "Service Unavailable: too many replies waiting to be read, try again later");
    response.set(http::field::retry_after, std::to_string(RETRY_AFTER.count()));
    return response;
  }

  // What a request cut off while it was read is answered: what it made way for said, else busy().
  HttpResponse shed_answer() {
    if (!shed_reply_) return busy();
    HttpResponse response = std::move(*shed_reply_);
    shed_reply_.reset();
    return response;
  }

  // Whether the client has sent anything of a next request.
  bool request_begun() {
    beast::error_code error;
    return buffer_.size() > 0 || stream_.socket().available(error) > 0;
  }

  void make_room() {
    if (closed_ || shed_) return;
    switch (phase_.load()) {
      case Phase::Answering:
        // A reply not yet on its way says it closes; a request the client sent before reading one
        // that was, or one whose screening is still being decided, is answered 503
        // (await_request, await_decision).
        closing_ = true;
        told_to_make_room_ = true;
        return;
      case Phase::Draining:
        return close();
      case Phase::Idle:
        if (request_begun()) break;
        // The read under way may already hold a request's first bytes, not yet handed over: it is
        // cancelled, and what it read decides.
        if (idle_read_pending_) {
          told_to_make_room_ = true;
          beast::error_code ignored;
          stream_.socket().cancel(ignored);
          return;
        }
        return close();
      case Phase::Head:
      case Phase::Body:
        break;
    }
    refuse_to_make_room();
  }

  // A request begun on a connection told to make room is answered 503 with Retry-After.
  void refuse_to_make_room() {
    shed_ = true;
    // A "100 Continue" being written finishes first; its handler sends the 503.
    if (continuing_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    refuse(busy());
  }

  void await_request() {
    if (closing_ || owner_.stop_requested_) {
      if (told_to_make_room_ && !owner_.stop_requested_ && request_begun()) return refuse_to_make_room();
      return close();
    }
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(options().idle_timeout);
    idle_read_pending_ = true;
    stream_.async_read_some(buffer_.prepare(4096), while_reading([this](beast::error_code error, std::size_t n) {
      if (error || !owner_.first_bytes_pause_) return on_idle_read(error, n);
      owner_.first_bytes_pause_->reach();
      hold_first_bytes(n, std::chrono::steady_clock::now());
    }));
  }

  void on_idle_read(beast::error_code error, std::size_t n) {
    idle_read_pending_ = false;
    if (!error) buffer_.commit(n);
    if (told_to_make_room_) return request_begun() ? refuse_to_make_room() : close();
    if (error) return close();
    read_head();
  }

  // The test seam: the end of a read that took a request's first bytes waits, as though queued
  // behind whatever the connection is told meanwhile, without holding the listener's thread.
  void hold_first_bytes(std::size_t n, std::chrono::steady_clock::time_point since) {
    if (owner_.first_bytes_pause_->may_go(std::chrono::steady_clock::now() - since)) return on_idle_read({}, n);
    auto look_again = std::make_shared<asio::steady_timer>(stream_.get_executor(), util::Pause::kLookEvery);
    look_again->async_wait(while_reading([this, look_again, n, since](beast::error_code) { hold_first_bytes(n, since); }));
  }

  void read_head() {
    if (closing_) return close();
    phase_ = Phase::Head;
    ++request_number_;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_head_bytes));
    parser_->body_limit(options().max_body_bytes);
    stream_.expires_after(options().head_timeout);
    head_start_ = consumed_;
    http::async_read_header(stream_, buffer_, *parser_,
                            while_reading([this](beast::error_code error, std::size_t n) { on_head(error, n); }));
  }

  void on_head(beast::error_code error, std::size_t n) {
    consumed_ += n;
    // This head was sent after the replies whose tickets cover no more than what came before it.
    while (!kept_tickets_.empty() && kept_tickets_.front().first <= head_start_) kept_tickets_.pop_front();
    const RequestHandler& handler = owner_.handler_;
    if (error == http::error::body_limit) return refuse(handler.refusal(413, "Payload Too Large"));
    if (error == http::error::header_limit) return refuse(handler.refusal(431, "Request Header Fields Too Large"));
    if (is_disconnect(error)) return close();
    if (error) return refuse(handler.refusal(400, "Bad Request"));
    Screening screened = owner_.handler_.screen(*parser_, client_);
    if (screened.refusal) return refuse(std::move(*screened.refusal));
    if (!screened.holder.empty() && screened.holder != counted_as_) {
      if (!owner_.count_against(*this, screened.holder)) return refuse(busy());
      counted_as_ = std::move(screened.holder);
    }
    ticket_ = std::move(screened.ticket);
    if (screened.on_refusable) {
      screened.on_refusable([weak = weak_from_this(), request = request_number_](HttpResponse response) {
        if (const auto self = weak.lock()) self->refuse_while_reading(request, std::move(response));
      });
    }
    if (screened.decide_later) return await_decision(std::move(screened.decide_later));
    read_rest();
  }

  // The handler decides elsewhere; meanwhile the connection counts as being answered.
  void await_decision(std::function<void(Decided)> decide_later) {
    phase_ = Phase::Answering;
    stream_.expires_never();
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(owner_.io_.get_executor());
    // `self` holds the connection until the decision comes.
    decide_later([this, self = shared_from_this(), guard](std::optional<HttpResponse> refusal) {
      asio::dispatch(stream_.get_executor(), unless_closed([this, refusal = std::move(refusal)]() mutable {
        if (refusal) return refuse(std::move(*refusal));
        if (told_to_make_room_ && !owner_.stop_requested_) return refuse_to_make_room();
        // Stopping: a request whose body is still to come is not read.
        if (closing_ || owner_.stop_requested_) return close();
        read_rest();
      }));
      guard->reset();
    });
  }

  // The rest of a request let through on its head: its body, if any, then the answer.
  void read_rest() {
    if (parser_->is_done()) return answer();
    phase_ = Phase::Body;
    stream_.expires_after(options().body_timeout);
    const auto expect = header_value(parser_->get().base(), "Expect");
    if (expect && util::text::ascii_lower(*expect) == "100-continue") {
      continue_.emplace(http::status::continue_, parser_->get().version());
      continuing_ = true;
      http::async_write(stream_, *continue_, unless_closed([this](beast::error_code written, std::size_t) {
        continuing_ = false;
        if (written) return close();
        if (shed_) return refuse(shed_answer());
        read_body();
      }));
      return;
    }
    read_body();
  }

  void read_body() {
    body_started_ = std::chrono::steady_clock::now();
    body_received_ = 0;
    read_body_piece();
  }

  // The body's own deadline, or sooner while it arrives slower than the minimum rate.
  std::chrono::steady_clock::time_point body_deadline() const {
    auto deadline = body_started_ + options().body_timeout;
    if (const std::size_t rate = options().min_body_bytes_per_second; rate > 0) {
      const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(body_received_ * 1000 / rate));
      deadline = std::min(deadline, body_started_ + options().body_rate_grace + earned);
    }
    return deadline;
  }

  void read_body_piece() {
    stream_.expires_at(body_deadline());
    http::async_read_some(stream_, buffer_, *parser_, while_reading([this](beast::error_code error, std::size_t n) {
      const RequestHandler& handler = owner_.handler_;
      if (error == http::error::body_limit) return refuse(handler.refusal(413, "Payload Too Large"));
      if (is_disconnect(error)) return close();
      if (error) return refuse(handler.refusal(400, "Bad Request: unreadable body"));
      consumed_ += n;
      body_received_ += n;
      if (parser_->is_done()) return answer();
      read_body_piece();
    }));
  }

  void answer() {
    phase_ = Phase::Answering;
    stream_.expires_never();
    keep_alive_ = parser_->get().keep_alive();
    // The guard keeps io_.run() going until the reply is handed back, also from another thread;
    // `self` holds the connection until then.
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(owner_.io_.get_executor());
    owner_.handler_.answer(parser_->release(), ticket_, [this, self = shared_from_this(), guard](HttpResponse response) {
      asio::dispatch(stream_.get_executor(),
                     unless_closed([this, response = std::move(response)]() mutable { write(std::move(response)); }));
      guard->reset();
    });
  }

  // Sends a refusal of a request that was not read to its end; the rest is never read.
  void refuse(HttpResponse response) {
    phase_ = Phase::Answering;
    keep_alive_ = false;
    write(std::move(response));
  }

  void write(HttpResponse response) {
    if (response.result_int() < 400 && !reply_fits(response)) response = replies_waiting();
    // After a refusal the client may have sent more than was read: nothing more is read from it.
    const bool close_after = !keep_alive_ || closing_ || owner_.stop_requested_ || response.result_int() >= 400;
    // The request is answered: what its screening held (its body's budget above all) goes, but for
    // a client that sent its next requests before it could read this reply: the ticket is kept until
    // their heads are read, so that the handler tells them from requests sent after the reply.
    beast::error_code error;
    const std::uint64_t arrived = consumed_ + buffer_.size() + stream_.socket().available(error);
    // A kept ticket goes once all that came before its reply is read, or once nothing more will be:
    // it must not hold back what the client sends later, on this connection or another.
    while (!kept_tickets_.empty() && (close_after || kept_tickets_.front().first <= consumed_)) kept_tickets_.pop_front();
    if (ticket_ && !close_after && !error && arrived > consumed_) kept_tickets_.emplace_back(arrived, std::move(ticket_));
    ticket_.reset();
    response.keep_alive(!close_after);
    response.prepare_payload();
    reply_.emplace(std::move(response));
    stream_.expires_after(options().write_timeout);
    http::async_write(stream_, *reply_, unless_closed([this, close_after](beast::error_code error, std::size_t) {
      reply_.reset();
      reply_lease_.reset();
      if (error) return close();
      if (close_after) return linger();
      await_request();
    }));
  }

  // Ends the sending side and discards what the client still sends, for a bounded time and amount,
  // before closing: closing with unread bytes would reset the connection, and the client could
  // lose the reply it has not read yet. Nothing discarded is kept or parsed.
  void linger() {
    phase_ = Phase::Draining;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // A stopping server waits for no client: what has arrived is dropped, nothing more awaited.
    if (closing_ || owner_.stop_requested_) return drop_arrived_and_close();
    stream_.expires_after(kLingerTime);
    discard();
  }

  void drop_arrived_and_close() {
    beast::error_code error;
    for (std::size_t dropped = 0; dropped <= kLingerBytes;) {
      if (stream_.socket().available(error) == 0 || error) break;
      dropped += stream_.socket().read_some(asio::buffer(scratch_), error);
      if (error) break;
    }
    close();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(scratch_), unless_closed([this](beast::error_code error, std::size_t n) {
      discarded_ += n;
      if (error || closing_ || discarded_ > kLingerBytes) return close();
      discard();
    }));
  }

  void close() {
    closing_ = true;
    closed_ = true;
    // What a dropped request's screening held goes with it, before the client can see the close.
    ticket_.reset();
    kept_tickets_.clear();
    reply_lease_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Impl& owner_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  const std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<HttpResponse> reply_;
  std::shared_ptr<ByteBudget::Lease> reply_lease_;  // its bytes among the replies waiting
  std::string counted_as_;                          // whom it counts against: its address, then its caller
  std::shared_ptr<void> ticket_;
  // Bytes of the connection taken by the parser, and where the head being read began.
  std::uint64_t consumed_ = 0;
  std::uint64_t head_start_ = 0;
  // Tickets of requests answered while more had arrived, each with how far the connection had
  // arrived then, oldest first.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<void>>> kept_tickets_;
  std::array<char, 4096> scratch_{};
  std::size_t discarded_ = 0;
  std::chrono::steady_clock::time_point body_started_{};
  std::size_t body_received_ = 0;
  bool keep_alive_ = true;
  bool closing_ = false;  // close once the request being answered is
  bool closed_ = false;   // closed: no completion handler acts any more
  bool shed_ = false;     // made room: its request is answered 503, nothing more of it is read
  bool idle_read_pending_ = false;  // waiting for the first bytes of a request
  // Told to make room when it could not at once (its idle read under way, a request being
  // answered): what comes next decides (make_room).
  bool told_to_make_room_ = false;
  std::optional<HttpResponse> shed_reply_;  // that answer, when it made way for another request
  std::uint64_t request_number_ = 0;        // of the request being read or answered
  bool continuing_ = false;  // a "100 Continue" is being written
  std::atomic<Phase> phase_{Phase::Idle};
};

std::optional<int> HttpListener::Impl::shedding_rank(Phase phase, Shedding shedding) {
  switch (phase) {
    case Phase::Draining:
    case Phase::Head:
      return 0;
    case Phase::Body:
      return shedding == Shedding::SameClient ? std::optional<int>(0) : std::nullopt;
    case Phase::Idle:
      return 1;
    case Phase::Answering:
      return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<HttpListener::Impl::Connection> HttpListener::Impl::next_to_shed(
    const std::vector<std::shared_ptr<Connection>>& connections, Shedding shedding) {
  std::shared_ptr<Connection> chosen;
  std::optional<int> chosen_rank;
  for (const auto& connection : connections) {
    const auto rank = shedding_rank(connection->phase(), shedding);
    if (rank && (!chosen_rank || *rank < *chosen_rank)) {
      chosen = connection;
      chosen_rank = rank;
    }
  }
  return chosen;
}

std::vector<std::shared_ptr<HttpListener::Impl::Connection>> HttpListener::Impl::open_connections(
    const std::string* client, std::size_t* counted) {
  std::vector<std::shared_ptr<Connection>> open;
  // Skipped before its pointer is locked: that reference, dropped here, could be the last.
  const auto lock_counted = [&](std::uint64_t id) {
    if (auto connection = connections_.at(id).connection.lock()) open.push_back(std::move(connection));
  };
  if (client == nullptr) {
    for (const auto& [id, registration] : connections_) {
      if (!registration.evicted) lock_counted(id);
    }
  } else if (const auto of = counted_.find(*client); of != counted_.end()) {
    for (const std::uint64_t id : of->second) lock_counted(id);
  }
  // One still being set up counts, but cannot be chosen.
  if (counted != nullptr) {
    const auto of = client == nullptr ? counted_.end() : counted_.find(*client);
    *counted = client == nullptr ? counted_total_ : of == counted_.end() ? 0 : of->second.size();
  }
  return open;
}

void HttpListener::Impl::start_counting(std::uint64_t id, const std::string& counted_as) {
  counted_[counted_as].insert(id);
  ++counted_total_;
}

void HttpListener::Impl::stop_counting(std::uint64_t id, const std::string& counted_as) {
  const auto of = counted_.find(counted_as);
  if (of == counted_.end() || of->second.erase(id) == 0) return;
  --counted_total_;
  if (of->second.empty()) counted_.erase(of);
}

void HttpListener::Impl::evict(const Connection& victim) {
  Registration& registration = connections_.at(victim.id());
  if (registration.evicted) return;
  registration.evicted = true;
  stop_counting(victim.id(), registration.counted_as());
}

// The open connections by whom they count against, each client's in opening order; those not
// being answered may make way, the newest first. Looks only at the holders and at the connections
// of those the rule asks about; what it locks it keeps, released by whoever holds it after the lock.
class HttpListener::Impl::Pieces final : public Holdings {
 public:
  explicit Pieces(const Impl& owner) : owner_(owner) {}
  void each(const std::function<void(const std::string&, std::size_t)>& visit) const override {
    for (const auto& [client, ids] : owner_.counted_) visit(client, ids.size());
  }
  std::optional<std::size_t> piece(const std::string& client, std::size_t nth) const override {
    if (!nth_piece(client, nth)) return std::nullopt;
    return 1;
  }
  std::shared_ptr<Connection> nth_piece(const std::string& client, std::size_t nth) const {
    const auto of = owner_.counted_.find(client);
    if (of == owner_.counted_.end()) return nullptr;
    for (auto id = of->second.rbegin(); id != of->second.rend(); ++id) {
      auto connection = owner_.connections_.at(*id).connection.lock();
      if (!connection) continue;
      kept_.push_back(connection);
      if (connection->phase() == Phase::Answering) continue;
      if (nth-- == 0) return connection;
    }
    return nullptr;
  }
  std::size_t holds(const std::string& client) const {
    const auto of = owner_.counted_.find(client);
    return of == owner_.counted_.end() ? 0 : of->second.size();
  }

 private:
  const Impl& owner_;
  mutable std::vector<std::shared_ptr<Connection>> kept_;
};

bool HttpListener::Impl::count_against(const Connection& connection, const std::string& holder) {
  // Locked connections are released only after the lock: the last reference unregisters.
  std::vector<std::shared_ptr<Connection>> same_holder;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(connections_mutex_);
    std::size_t count = 0;
    same_holder = open_connections(&holder, &count);
    if (count >= per_client()) {
      victim = next_to_shed(same_holder, Shedding::SameClient);
      if (!victim) return false;
      evict(*victim);
    }
    Registration& registration = connections_.at(connection.id());
    if (!registration.evicted) {
      stop_counting(connection.id(), registration.counted_as());
      start_counting(connection.id(), holder);
    }
    registration.holder = holder;
  }
  if (victim) victim->shed();
  return true;
}

void HttpListener::Impl::admit_connection(tcp::socket socket) {
  beast::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;
  std::string client = peer.address().to_string();
  // Locked connections are released only after the lock: the last reference unregisters.
  std::vector<std::shared_ptr<Connection>> same_client, all, evicted;
  std::optional<Pieces> pieces;  // holds connections too
  std::uint64_t id = 0;
  bool refused = false;  // no room made: the newcomer is answered 503 and closes
  {
    std::lock_guard lock(connections_mutex_);
    std::size_t same_client_count = 0;
    same_client = open_connections(&client, &same_client_count);
    if (same_client_count >= per_client()) {
      if (auto victim = next_to_shed(same_client, Shedding::SameClient)) {
        evict(*victim);
        evicted.push_back(std::move(victim));
      } else {
        refused = true;
      }
    }
    if (!refused && counted_total_ >= options_.max_connections) {
      // The client holding the most gives up its newest connection, so that whoever holds less
      // finds room; when no client holds more than the newcomer would, a newcomer holding none
      // still gets one: the oldest slow head (else idle connection) goes.
      pieces.emplace(*this);
      const std::size_t holds = pieces->holds(client);
      std::shared_ptr<Connection> victim;
      if (const auto chosen = choose_who_makes_way(*pieces, client, holds + 1, 1)) {
        victim = pieces->nth_piece(chosen->front().holder, chosen->front().nth);
      }
      if (!victim && holds == 0) {
        all = open_connections(nullptr, nullptr);
        victim = next_to_shed(all, Shedding::AnyClient);
      }
      if (victim) {
        evict(*victim);
        evicted.push_back(std::move(victim));
      } else {
        refused = true;
      }
    }
    // A refused newcomer counts too, so that the next one sheds it once it drains.
    id = ++next_connection_;
    connections_.emplace(id, Registration{.client = client, .connection = {}});
    start_counting(id, client);
  }
  for (const auto& victim : evicted) victim->shed();
  auto connection = std::make_shared<Connection>(*this, std::move(socket), id, std::move(client));
  {
    std::lock_guard lock(connections_mutex_);
    connections_.at(id).connection = connection;
  }
  if (refused) {
    connection->start_refused();
  } else {
    connection->start();
  }
}

void HttpListener::Impl::shed_for_descriptors() {
  // Locked connections are released only after the lock: the last reference unregisters.
  std::vector<std::shared_ptr<Connection>> open;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(connections_mutex_);
    open = open_connections(nullptr, nullptr);
    victim = next_to_shed(open, Shedding::AnyClient);
    if (victim) evict(*victim);
  }
  // Out of descriptors, one is freed at once, even one whose request has begun.
  if (victim) victim->close_soon();
}

void HttpListener::Impl::shut_down() {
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

HttpListener::HttpListener(ListenerOptions options, RequestHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

HttpListener::~HttpListener() = default;

int HttpListener::bind() { return impl_->bind(); }

void HttpListener::serve() { impl_->serve(); }

void HttpListener::stop() { impl_->stop(); }

}  // namespace tovik::http_server
