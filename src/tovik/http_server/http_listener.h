#pragma once
// The one HTTP/1.1 server core behind every listener the product opens: it accepts connections,
// reads each request under bounds and deadlines, lets the listener's handler refuse it on its head
// before any body byte is read, and writes the handler's reply. What a request means is the
// handler's business; how it is read and written is the same for every listener.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tovik/http_server/bind_error.h"
#include "tovik/http_server/http_limits.h"

namespace tovik::http_server {

using HttpRequestHead = boost::beast::http::request_header<>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// A request being read: its head (get().base()), and what the head says of the body to come
// (content_length(), chunked()).
using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// How a listener reads its requests. A request over a bound, or a client too slow for a deadline,
// is refused or dropped before the handler sees it. Members default-initialised so designated
// initialisers may leave any of them out.
struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, which bind() tells
  std::size_t max_body_bytes = 4 * 1024 * 1024;  // more: 413, and the body is never read
  std::size_t max_head_bytes = 16 * 1024;        // more: 431
  std::size_t threads = 1;                       // run connections and the handler's calls
  // Waits: for the first byte of a connection's next request; for the rest of a head once its
  // first byte is in; for a body once its head is in; for the client to take a reply. A connection
  // that misses one is closed.
  std::chrono::milliseconds idle_timeout{30'000}, head_timeout{10'000}, body_timeout{30'000}, write_timeout{30'000};
  // A body slower than this on average since its grace ran out is dropped before its deadline.
  // Zero: only the deadline counts.
  std::size_t min_body_bytes_per_second = MIN_BODY_BYTES_PER_SECOND;
  std::chrono::milliseconds body_rate_grace = BODY_RATE_GRACE;
  // Open connections of one client, never more than half of max_connections. A client is the
  // caller the handler's screening names (Screening::holder) from its first request's head on,
  // and until then the address the connection comes from. One more makes that client's oldest
  // connection still sending a request make way, else its oldest idle one, else (all are being
  // answered) is refused itself. A request that has begun is never cut off to make way: it, or the
  // refused newcomer, is answered 503 with Retry-After, and the connection closes after a bounded
  // drain; an idle connection with nothing sent closes.
  std::size_t max_connections_per_client = 32;
  // Open connections in all. One more makes a connection of another client make way by the one
  // rule (make_way.h: the client holding the most, its newest connection not being answered),
  // else, when its client holds none, the oldest connection still sending its head, else the
  // oldest idle one; else (all are reading bodies or being answered) it is refused itself, as above. Running out of descriptors
  // counts as reaching it, and then a connection closes at once, whatever it was doing.
  std::size_t max_connections = 1024;
  // Bytes of replies waiting to be written, in all and per client. A connection reads no further
  // request until its reply is written; a reply that would go over is answered 503 with
  // Retry-After in its place (over the client's share, or when no other client makes way by the
  // one rule: then the connection of that client's newest reply closes, its reply unsent).
  std::size_t max_reply_bytes_waiting = REPLY_BYTES_WAITING;
  std::size_t max_reply_bytes_waiting_per_client = REPLY_BYTES_WAITING_PER_CLIENT;
  // What the system may hold of a connection's replies on their way (its send buffer): bounded, so
  // that a reply its client does not read waits in the budget above rather than in system memory
  // that grows with every connection. Zero: the system's own.
  std::size_t socket_send_buffer_bytes = SOCKET_SEND_BUFFER_BYTES;
};

// A decision on a request's head that comes later: a refusal, or none to go on with the request.
using Decided = std::function<void(std::optional<HttpResponse>)>;

// What a handler decided on a request's head.
struct Screening {
  // Set: the request is refused with it; it is sent, the body is never read and the connection
  // closes.
  std::optional<HttpResponse> refusal{};
  // What the handler learnt from the head and needs again in answer() (who called, what the body
  // may hold); the listener keeps it until the reply is written.
  std::shared_ptr<void> ticket{};
  // Set when the decision waits on something slow (a remote lookup) that must not hold a listener
  // thread: the listener calls it once and serves other connections meanwhile. It hands its
  // decision, exactly once and from any thread, to the function it is given; no body byte is read
  // before, and a refusal is sent as `refusal` is.
  std::function<void(Decided)> decide_later{};
  // Whom the connection counts against from this request on, once its caller is known and
  // checked; empty: it counts as it did (its address, for a first request).
  std::string holder{};
  // Set when what the request holds may have to go to another request while its body is still on
  // its way: the listener calls it once, with a function that, from any thread, refuses the request
  // with the response it is given (nothing more of the body read, the connection closed after),
  // unless its body has been read whole by then.
  std::function<void(std::function<void(HttpResponse)>)> on_refusable{};
};

// What a listener does with its requests. Calls may come from several listener threads at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Called once a request's head is in, before any of its body is read; `client_address` is the
  // address the connection comes from.
  virtual Screening screen(const HttpRequestParser& request, const std::string& client_address) = 0;
  // Called with each request screen() let through, body read whole, and the ticket screen() gave;
  // never for a connection closed meanwhile (shed at a cap, or stopped), whose ticket is gone.
  // `done` takes the reply exactly once, here or later from any thread; the listener keeps serving
  // until it has. The ticket is lent until `done` is called: the listener lets it go as the reply is
  // sent (when the client had sent more on the connection by then, once the heads of what it had
  // sent are read), and a copy kept here would hold what it stands for past that.
  virtual void answer(HttpRequest request, const std::shared_ptr<void>& ticket,
                      std::function<void(HttpResponse)> done) = 0;
  // The reply to a request the listener itself refuses (head or body too large, unreadable).
  virtual HttpResponse refusal(int status, std::string_view message) const = 0;
};

// A response with `status`, `body` and, when given, a Content-Type.
HttpResponse make_http_response(int status, std::string body = {}, const char* content_type = nullptr);

// The value of a request header (names compared without regard to case); none when absent.
std::optional<std::string_view> header_value(const HttpRequestHead& head, std::string_view name);

class HttpListener {
 public:
  // `handler` must outlive the listener.
  HttpListener(ListenerOptions options, RequestHandler& handler);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds the listening socket; returns the port. Throws BindError when it cannot, also when
  // another server already listens on the address.
  int bind();
  // Serves on the calling thread (and `threads` - 1 more) until stop(); binds first when bind()
  // was not called.
  void serve();
  // Makes serve() return once the requests in progress are answered; connections waiting for a
  // request or still sending one are closed at once, and an answered one does not wait for its
  // client to hang up. Safe from any thread, before or during serve().
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::http_server
