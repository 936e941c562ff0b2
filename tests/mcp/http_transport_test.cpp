#include "tovik/mcp/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/time_bounds.h"

namespace tovik::mcp {
namespace {

using tovik::testing::raw_http;
using tovik::testing::RawConnection;
using tovik::testing::RawHttpReply;

class Caller : public Principal {
 public:
  explicit Caller(std::string name) : name_(std::move(name)) {}
  std::string identity() const override { return name_; }

 private:
  std::string name_;
};

// Admits "Authorization: Bearer token-<name>" as the caller <name>; refuses with 401 without the
// header and 403 otherwise.
class PrefixAuthenticator : public Authenticator {
 public:
  Admission authenticate(const HeaderList& headers) const override {
    ++calls;
    for (const auto& [name, value] : headers) {
      if (name != "Authorization") continue;
      const std::size_t start = value.find("token-");
      if (start == std::string_view::npos) return {.refusal = {.status = 403, .body = "forged"}};
      std::string_view token = value.substr(start + 6);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      return {.caller = std::make_shared<Caller>(std::string(token))};
    }
    return {.refusal = {.status = 401, .body = "missing", .content_type = "text/plain"}};
  }
  mutable std::atomic<int> calls{0};
};

std::string header(const RawHttpReply& reply, const std::string& name) {
  const auto found = reply.headers.find(name);
  return found == reply.headers.end() ? "" : found->second;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

class HttpTransportTest : public ::testing::Test {
 protected:
  HttpTransportTest() : server_({.name = "s", .version = "1"}) {
    server_.add_tool({.name = "whoami", .handler = [](const Json&, const RequestContext& context) {
                        return Json{{"caller", context.principal ? context.principal->identity() : "anonymous"},
                                    {"session_id", context.session_id.value_or("")}};
                      }});
    server_.add_tool({.name = "count", .handler = [this](const Json&, const RequestContext&) {
                        return Json{{"count", ++counted_}};
                      }});
    // A reply of about `bytes` bytes, twice over (as text and as structured content).
    server_.add_tool({.name = "big",
                      .params = {{.name = "bytes", .type = ParamType::Integer}},
                      .handler = [](const Json& args, const RequestContext&) {
                        return Json{{"text", std::string(args["bytes"].get<std::size_t>(), 'x')}};
                      }});
    // A write held until the test lets it go.
    server_.add_tool({.name = "hold",
                      .handler = [this](const Json&, const RequestContext&) {
                        note("hold started");
                        return Json{{"released", wait_for("release")}};
                      },
                      .effect = CallEffect::Write});
    // Switches the scope, giving a write that starts meanwhile time to see the one it leaves.
    server_.add_tool({.name = "choose",
                      .params = {{.name = "scope", .type = ParamType::String}},
                      .handler = [this](const Json& args, const RequestContext&) {
                        wait_for("write started", std::chrono::milliseconds(200));
                        std::lock_guard lock(events_mutex_);
                        scope_ = args["scope"].get<std::string>();
                        return Json{{"scope", scope_}};
                      },
                      .effect = CallEffect::ScopeChange});
    server_.add_tool({.name = "write",
                      .handler = [this](const Json&, const RequestContext&) {
                        note("write started");
                        std::lock_guard lock(events_mutex_);
                        return Json{{"scope", scope_}};
                      },
                      .effect = CallEffect::Write});
  }
  ~HttpTransportTest() override {
    note("release");
    if (transport_) transport_->stop();
    if (serving_.joinable()) serving_.join();
  }

  void start(HttpOptions options = {}) {
    options.port = 0;
    if (options.max_body_bytes == HttpOptions{}.max_body_bytes) options.max_body_bytes = 1024;
    // Bodies held by a test wait for its events, however busy the machine.
    if (options.body_rate_grace == HttpOptions{}.body_rate_grace) options.body_rate_grace = std::chrono::hours(1);
    transport_ = std::make_unique<HttpTransport>(server_, options);
    port_ = transport_->bind();
    serving_ = std::thread([this] { transport_->serve(); });
  }

  // A request with the headers a well-behaved client sends, plus `extra` header lines.
  RawHttpReply post(const std::string& body, const std::string& extra = "",
                    const std::string& accept = "application/json, text/event-stream") {
    return raw_http(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                               "\r\nConnection: close\r\nContent-Type: application/json\r\nAccept: " + accept +
                               "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string open_session(const std::string& extra = "") {
    const RawHttpReply reply = post(kInitialize, extra, "application/json");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return header(reply, "mcp-session-id");
  }

  // A request head announcing a body of `length` bytes, with `extra` header lines.
  std::string head(const std::string& session, std::size_t length, const std::string& extra = "") const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  }

  void stop() {
    transport_->stop();
    serving_.join();
    transport_.reset();
  }

  void note(const std::string& event) {
    {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event);
    }
    events_changed_.notify_all();
  }
  // Whether `event` came within `bound` (a hang by default, not a slow machine).
  bool wait_for(const std::string& event, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(events_mutex_);
    return events_changed_.wait_for(lock, bound, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  // A tool call of `session` that tells when it is over (its reply, then the close).
  std::string call(const std::string& session, const std::string& tool, const Json& arguments = Json::object(),
                   const std::string& extra = "") const {
    const std::string body =
        Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
            .dump();
    return head(session, body.size(), "Connection: close\r\n" + extra) + body;
  }

  // Sends a tool call's head asking for "100 Continue", and its body once that came: the call then
  // has its place in the session's order. False when it did not come.
  bool send_once_placed(RawConnection& connection, const std::string& session, const std::string& tool,
                        const Json& arguments = Json::object()) const {
    const std::string request = call(session, tool, arguments, "Expect: 100-continue\r\n");
    const std::size_t body = request.find("\r\n\r\n") + 4;
    return connection.send(request.substr(0, body)) && connection.wait_for("100 Continue") &&
           connection.send(request.substr(body));
  }

  std::atomic<int> counted_{0};
  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<std::string> events_;
  std::string scope_ = "dev";
  Server server_;
  std::unique_ptr<HttpTransport> transport_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(HttpTransportTest, SessionLifecycleWithJsonAndEventStreamReplies) {
  start();
  const std::string id = open_session();
  ASSERT_EQ(id.size(), 32u);
  const std::string session = "Mcp-Session-Id: " + id + "\r\n";

  const RawHttpReply notified = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");

  const RawHttpReply streamed = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})", session);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(header(streamed, "content-type"), "text/event-stream");
  EXPECT_EQ(streamed.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":"
                           "\"text\",\"text\":\"{\\\"caller\\\":\\\"anonymous\\\",\\\"session_id\\\":\\\"" + id +
                           "\\\"}\"}],\"structuredContent\":{\"caller\":\"anonymous\",\"session_id\":\"" + id +
                           "\"}}}\n\n");

  const std::string end = "DELETE /mcp HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n" + session + "\r\n";
  EXPECT_EQ(raw_http(port_, end).status, 200);
  EXPECT_EQ(raw_http(port_, end).status, 404);
  EXPECT_EQ(post(kPing, session).status, 404);
}

TEST_F(HttpTransportTest, RefusalsHaveTheirStatusAndTheServerKeepsServing) {
  start();
  const std::string session = "Mcp-Session-Id: " + open_session() + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
  const std::string chunked_head = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n" + session;
  const std::string big_chunks = "400\r\n" + std::string(1024, ' ') + "\r\n400\r\n" + std::string(1024, ' ') + "\r\n0\r\n\r\n";
  const std::pair<std::string, int> cases[] = {
      {"POST /mcp HTTP/1.1\r\n" + host + session + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"POST /mcp HTTP/1.1\r\n" + host + session + "Accept: text/html\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing, 406},
      {"POST /mcp HTTP/1.1\r\n" + host + session + "MCP-Protocol-Version: 1999-01-01\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(kPing.size()) + "\r\n\r\n" + kPing, 400},
      {"POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
       std::to_string(kPing.size()) + "\r\n\r\n" + kPing, 400},
      {"POST /mcp HTTP/1.1\r\n" + host + session + "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n", 413},
      {"POST /mcp HTTP/1.1\r\n" + host + chunked_head + "\r\n" + big_chunks, 413},
      {"GET /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + big_chunks, 411},
      {"PUT /mcp HTTP/1.1\r\n" + host + session + "Content-Length: 0\r\n\r\n", 405},
      {"DELETE /mcp HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /elsewhere HTTP/1.1\r\n" + host + "\r\n", 404},
  };
  for (const auto& [request, status] : cases) EXPECT_EQ(raw_http(port_, request).status, status) << request;
  EXPECT_EQ(post(kPing, session).status, 200);
  const RawHttpReply health = raw_http(port_, "GET /health HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

TEST_F(HttpTransportTest, AuthenticatorAdmitsCallersAndBindsEachSessionToItsOpener) {
  start({.authenticator = std::make_shared<PrefixAuthenticator>()});
  const RawHttpReply missing = post(kInitialize);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "missing");
  EXPECT_EQ(header(missing, "content-type"), "text/plain");
  const RawHttpReply forged = post(kInitialize, "Authorization: Bearer forged\r\n");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "forged");
  EXPECT_EQ(header(forged, "content-type"), "application/json");

  const std::string id = open_session("Authorization: Bearer token-alice\r\n");
  const std::string call = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})";
  const RawHttpReply as_alice = post(call, "Authorization: bearer  token-alice \r\nMcp-Session-Id: " + id + "\r\n",
                                     "application/json");
  EXPECT_EQ(Json::parse(as_alice.body)["result"]["structuredContent"]["caller"], "alice");
  EXPECT_EQ(post(call, "Authorization: Bearer token-bob\r\nMcp-Session-Id: " + id + "\r\n").status, 404);
  const std::string end = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nMcp-Session-Id: " + id + "\r\n";
  EXPECT_EQ(raw_http(port_, end + "Authorization: Bearer token-bob\r\n\r\n").status, 404);
  EXPECT_EQ(raw_http(port_, end + "Authorization: Bearer token-alice\r\n\r\n").status, 200);
}

TEST_F(HttpTransportTest, RebindingProtectionDefaultsOffWithAnAuthenticatorAndFollowsConfiguredHosts) {
  start({.authenticator = std::make_shared<PrefixAuthenticator>()});
  EXPECT_EQ(post(kInitialize, "Authorization: Bearer token-a\r\nOrigin: http://evil.example\r\n").status, 200);
  transport_->stop();
  serving_.join();

  start({.dns_rebinding_protection = true, .allowed_hosts = {"tovik.example.com"}});
  const auto with_host = [&](const std::string& host) {
    return raw_http(port_, "POST /mcp HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(kInitialize.size()) + "\r\n\r\n" + kInitialize)
        .status;
  };
  EXPECT_EQ(with_host("tovik.example.com"), 200);
  EXPECT_EQ(with_host("127.0.0.1:" + std::to_string(port_)), 421);
  EXPECT_EQ(post(kInitialize, "Origin: http://tovik.example.com\r\n").status, 421) << "Host is checked first";
}

// Each request below is refused, and a tool call hidden after the refused part must never run:
// the connection closes after a refusal and nothing more is read from it.
TEST_F(HttpTransportTest, RefusedRequestsCloseTheirConnectionUnread) {
  start();
  const std::string id = open_session();
  const std::string hidden_call = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"count"}})";
  const std::string hidden = head(id, hidden_call.size()) + hidden_call;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string chunked = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nMcp-Session-Id: " + id +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  const std::string nul_body = ping + std::string(1, '\0') + hidden_call;
  const std::string deep = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"count","arguments":{"x":)" +
                           std::string(300, '[') + std::string(300, ']') + "}}}";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a body announced far over the cap", head(id, 1ull << 30) + std::string(100, ' ') + hidden, 413},
      {"chunks over the cap, a request in the last one",
       chunked + chunk(std::string(1000, ' ')) + chunk(hidden) + chunk(std::string(1000, ' ')) + "0\r\n\r\n" + hidden,
       413},
      {"a refusal before the body, a request pipelined after it",
       head("0123", ping.size()) + ping + hidden, 404},
      {"a message cut short by a NUL byte", head(id, nul_body.size()) + nul_body + hidden, 400},
      {"arguments nested too deep", head(id, deep.size()) + deep + hidden, 400},
      {"a head over its limit", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(20000, 'x') + "\r\n\r\n" + hidden,
       431},
  };
  for (const Case& c : cases) {
    const RawHttpReply reply = raw_http(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(header(reply, "connection"), "close") << c.what;
    EXPECT_EQ(reply.body.find("HTTP/1.1"), std::string::npos) << c.what << ": a second reply";
  }
  EXPECT_EQ(counted_, 0);
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + id + "\r\n").status, 200);
}

// Whichever deadline a loaded machine lets fire first, each connection ends closed and unanswered.
TEST_F(HttpTransportTest, SlowRequestsMissTheirDeadlinesAndAreClosed) {
  start({.idle_timeout = std::chrono::milliseconds(100),
         .head_timeout = std::chrono::milliseconds(100),
         .body_timeout = std::chrono::milliseconds(100)});
  const std::string cases[] = {
      "",                                                            // never says anything
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n",                    // stops within its head
      head("0123", 100) + R"({"jsonrpc":)",                          // stops within its body
  };
  for (const std::string& sent : cases) {
    RawConnection slow(port_);
    slow.send(sent);
    EXPECT_TRUE(slow.wait_closed()) << sent;
    EXPECT_EQ(slow.received(), "") << sent;
  }
  EXPECT_EQ(counted_, 0);
}

TEST_F(HttpTransportTest, AClientAtItsConnectionCapGivesWayAndShutdownClosesSlowConnections) {
  start({.max_connections_per_client = 3});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::make_unique<RawConnection>(port_));
  // The middle one is sending a body (the server said so); the other two have said nothing yet.
  slow[1]->send(head("0123", 10, "Expect: 100-continue\r\n"));
  ASSERT_TRUE(slow[1]->wait_for("100 Continue"));
  // The oldest connection still sending its request makes way for the new one, before idle ones.
  const RawHttpReply health = raw_http(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(slow[1]->wait_closed());
  // The others are still open; a shutdown closes them rather than waiting for them.
  stop();
  EXPECT_TRUE(slow[0]->wait_closed());
  EXPECT_TRUE(slow[2]->wait_closed());
}

// Session idleness is read from the injected clock, so no load on the machine can age a session.
TEST_F(HttpTransportTest, IdleSessionsExpireAndTheirIdGets404) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + std::chrono::hours(1));
  auto ended = std::make_shared<std::vector<std::string>>();
  auto ended_mutex = std::make_shared<std::mutex>();
  const auto ended_ids = [=] {
    std::lock_guard lock(*ended_mutex);
    return *ended;
  };
  start({.session_idle_timeout = std::chrono::milliseconds(20),
         .session_clock = [now] { return now->load(); },
         .on_session_end = [=](const std::string& id) {
           std::lock_guard lock(*ended_mutex);
           ended->push_back(id);
         }});
  const std::string id = open_session();
  const std::string session = "Mcp-Session-Id: " + id + "\r\n";
  EXPECT_EQ(post(kPing, session).status, 200);
  *now = now->load() + std::chrono::milliseconds(19);
  EXPECT_EQ(post(kPing, session).status, 200) << "each use starts the idle time afresh";
  *now = now->load() + std::chrono::milliseconds(19);
  EXPECT_EQ(post(kPing, session).status, 200);
  EXPECT_EQ(ended_ids(), std::vector<std::string>{});
  *now = now->load() + std::chrono::milliseconds(20);
  EXPECT_EQ(post(kPing, session).status, 404);
  EXPECT_EQ(ended_ids(), std::vector<std::string>{id}) << "what is kept for the session can go";

  // A session its client ends is reported too, once.
  const std::string deleted = open_session();
  const std::string end = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nMcp-Session-Id: " + deleted + "\r\n\r\n";
  EXPECT_EQ(raw_http(port_, end).status, 200);
  EXPECT_EQ(raw_http(port_, end).status, 404);
  EXPECT_EQ(ended_ids(), (std::vector<std::string>{id, deleted}));
}

// A caller is checked on the head of its request: a refused one gets its answer without sending
// any of the body it announced, and never gets a "100 Continue" inviting it.
TEST_F(HttpTransportTest, CallersAreCheckedBeforeTheirBodyIsRead) {
  auto authenticator = std::make_shared<PrefixAuthenticator>();
  start({.authenticator = authenticator});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string announced = "POST /mcp HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n";
  const struct {
    const char* what;
    std::string head;
    int status;
  } refused[] = {
      {"no credential", announced + "\r\n", 401},
      {"a wrong credential", announced + "Authorization: Bearer forged\r\n\r\n", 403},
      {"a body on a request that takes none", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n", 413},
      {"a body on GET /mcp", "GET /mcp HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n", 413},
  };
  for (const auto& c : refused) {
    RawConnection connection(port_);
    connection.send(c.head);
    EXPECT_TRUE(connection.wait_closed()) << c.what;
    EXPECT_EQ(connection.received().substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what;
    EXPECT_EQ(connection.received().find("100 Continue"), std::string::npos) << c.what;
  }
  EXPECT_EQ(authenticator->calls, 2) << "only /mcp requests are checked";

  // An admitted caller is invited to send its body, and served.
  const std::string init = kInitialize + std::string(1000 - kInitialize.size(), ' ');
  RawConnection admitted(port_);
  admitted.send(announced + "Authorization: Bearer token-alice\r\n\r\n");
  ASSERT_TRUE(admitted.wait_for("100 Continue"));
  admitted.send(init);
  ASSERT_TRUE(admitted.wait_for("\"result\""));
  EXPECT_NE(admitted.received().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(authenticator->calls, 3) << "the caller is checked once per request";
  EXPECT_EQ(raw_http(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200) << "no credential needed";
}

// Bodies held at once share one budget: a request whose body would go over it is refused before
// its body is read, and the room comes back once a held body is answered.
TEST_F(HttpTransportTest, BodiesInFlightShareOneBudget) {
  start({.max_body_bytes = 1024, .max_body_bytes_in_flight = 2000});
  const std::string id = open_session();
  const std::string ping = kPing + std::string(1000 - kPing.size(), ' ');
  const std::string expect = "Expect: 100-continue\r\n";
  // Two bodies of 1000 bytes fill the budget; the server invites each once it holds room for it.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send(head(id, ping.size(), expect));
    ASSERT_TRUE(held.back()->wait_for("100 Continue")) << i;
  }
  const std::string chunked = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nMcp-Session-Id: " + id +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& over : {head(id, kPing.size()) + kPing, chunked}) {
    const RawHttpReply refused = raw_http(port_, over);
    EXPECT_EQ(refused.status, 503) << over;
    EXPECT_EQ(header(refused, "connection"), "close");
  }
  // Once a held body is answered, its room is free again.
  held[0]->send(ping);
  ASSERT_TRUE(held[0]->wait_for("\"result\""));
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + id + "\r\n").status, 200);
  held[1]->send(ping);
  ASSERT_TRUE(held[1]->wait_for("\"result\""));
}

// One caller (a credential, or without one the machine it calls from) holds at most its share of
// the body budget: past it, its next body is refused unread (503 with Retry-After), while every
// other caller is still invited. Anonymous callers from any loopback address are one caller: this
// machine, whose processes may send from any of them.
TEST_F(HttpTransportTest, ACallerHoldsNoMoreThanItsShareOfTheBodyBudget) {
  struct Case {
    const char* what;
    bool authenticated;
    std::string greedy_from, greedy_auth, other_from, other_auth;
    bool other_is_the_same_caller;
  };
  const Case cases[] = {
      {"callers told apart by their credential", true, "127.0.0.1", "Authorization: Bearer token-alice\r\n",
       "127.0.0.1", "Authorization: Bearer token-bob\r\n", false},
      {"anonymous callers of this machine", false, "127.0.0.2", "", "127.0.0.3", "", true},
  };
  const std::string ping = kPing + std::string(1000 - kPing.size(), ' ');
  const std::string expect = "Expect: 100-continue\r\n";
  for (const Case& c : cases) {
    start({.authenticator = c.authenticated ? std::make_shared<PrefixAuthenticator>() : nullptr,
           .max_body_bytes = 1024,
           .max_body_bytes_in_flight = 4000,
           .max_body_bytes_in_flight_per_caller = 2000});
    const std::string greedy_session = open_session(c.greedy_auth);
    const std::string other_session = open_session(c.other_auth);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawConnection>(port_, c.greedy_from));
      held.back()->send(head(greedy_session, ping.size(), expect + c.greedy_auth));
      ASSERT_TRUE(held.back()->wait_for("100 Continue")) << c.what << " " << i;
    }
    RawConnection over_share(port_, c.greedy_from);
    over_share.send(head(greedy_session, ping.size(), expect + c.greedy_auth));
    EXPECT_TRUE(over_share.wait_closed()) << c.what;
    EXPECT_EQ(over_share.received().substr(0, 12), "HTTP/1.1 503") << c.what;
    EXPECT_NE(over_share.received().find("too many request bodies in flight from this caller"), std::string::npos)
        << c.what << ": " << over_share.received();
    EXPECT_NE(over_share.received().find("Retry-After: 1\r\n"), std::string::npos) << c.what;

    RawConnection other(port_, c.other_from);
    other.send(head(other_session, ping.size(), expect + c.other_auth));
    if (c.other_is_the_same_caller) {
      EXPECT_TRUE(other.wait_closed()) << c.what;
      EXPECT_NE(other.received().find("too many request bodies in flight from this caller"), std::string::npos)
          << c.what << ": " << other.received();
    } else {
      ASSERT_TRUE(other.wait_for("100 Continue")) << c.what;
      other.send(ping);
      EXPECT_TRUE(other.wait_for("\"result\"")) << c.what;
    }
    // Answered bodies give their share back.
    for (const auto& connection : held) {
      connection->send(ping);
      EXPECT_TRUE(connection->wait_for("\"result\"")) << c.what;
    }
    const RawHttpReply again =
        raw_http(port_, head(greedy_session, ping.size(), "Connection: close\r\n" + c.greedy_auth) + ping, c.greedy_from);
    EXPECT_EQ(again.status, 200) << c.what;
    stop();
  }
}

// When the room for waiting calls is full, the caller with the most waiting makes room for one
// with none: one of its waiting calls is answered 503 with Retry-After, and the newcomer is served.
TEST_F(HttpTransportTest, AFullWaitingRoomMakesRoomForACallerWithNothingWaiting) {
  // Two workers: room for eight waiting calls, two of them one caller's.
  start({.authenticator = std::make_shared<PrefixAuthenticator>(), .workers = 2});
  const auto as = [](const std::string& name) { return "Authorization: Bearer token-" + name + "\r\n"; };
  const auto refused = [](const RawConnection& connection) {
    return connection.received().find("HTTP/1.1 503") != std::string::npos;
  };
  std::vector<std::unique_ptr<RawConnection>> held, calls;
  for (const std::string name : {"alice", "bob", "carol", "dave"}) {
    const std::string session = open_session(as(name));
    // The session's next place, held: its body never comes.
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send(head(session, kPing.size(), "Expect: 100-continue\r\n" + as(name)));
    ASSERT_TRUE(held.back()->wait_for("100 Continue")) << name;
    // Three calls behind it: two wait, the third is past the caller's share.
    for (int i = 0; i < 3; ++i) {
      const std::string request = call(session, "count", Json::object(), "Expect: 100-continue\r\n" + as(name));
      const std::size_t body = request.find("\r\n\r\n") + 4;
      calls.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(calls.back()->send(request.substr(0, body)) && calls.back()->wait_for("100 Continue") &&
                  calls.back()->send(request.substr(body)))
          << name << " " << i;
    }
  }
  // Once each caller's third call is refused, the room is full.
  const auto refusals = [&] {
    std::size_t count = 0;
    for (const auto& connection : calls) {
      connection->read_arrived();
      count += refused(*connection) ? 1 : 0;
    }
    return count;
  };
  tovik::testing::wait_until([&] { return refusals() >= 4; }, std::chrono::minutes(1));
  ASSERT_EQ(refusals(), 4u);
  const std::string erin = open_session(as("erin"));
  const RawHttpReply served = raw_http(port_, call(erin, "count", Json::object(), as("erin")));
  EXPECT_EQ(served.status, 200) << served.body;
  // The places given back, every call that kept its place runs; one more was turned away for erin's.
  held.clear();
  std::vector<std::size_t> refused_of(4, 0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i]->wait_closed()) << i;
    const std::string& received = calls[i]->received();
    if (!refused(*calls[i])) {
      EXPECT_NE(received.find("\"count\""), std::string::npos) << received;
      continue;
    }
    ++refused_of[i / 3];
    EXPECT_NE(received.find("too many calls in progress from this caller"), std::string::npos) << received;
    EXPECT_NE(received.find("Retry-After: 1\r\n"), std::string::npos) << received;
  }
  std::sort(refused_of.begin(), refused_of.end());
  EXPECT_EQ(refused_of, (std::vector<std::size_t>{1, 1, 1, 2}));
}

// When bodies in flight would go over the budget, the newest body of the caller holding the most
// makes way for one of a caller who would hold less even with it: refused on its way (503, with
// Retry-After), while the newcomer is invited and served. A caller who would hold as much finds no
// room.
TEST_F(HttpTransportTest, BodiesInFlightMakeWayForACallerHoldingLess) {
  start({.authenticator = std::make_shared<PrefixAuthenticator>(),
         .max_body_bytes = 1024,
         .max_body_bytes_in_flight = 4000,
         .max_body_bytes_in_flight_per_caller = 2000});
  const auto as = [](const std::string& name) { return "Authorization: Bearer token-" + name + "\r\n"; };
  const std::string ping = kPing + std::string(1000 - kPing.size(), ' ');
  std::map<std::string, std::string> sessions;
  for (const std::string name : {"alice", "bob", "carol", "dave"}) sessions[name] = open_session(as(name));
  const auto announce = [&](const std::string& name) {
    auto connection = std::make_unique<RawConnection>(port_);
    connection->send(head(sessions[name], ping.size(), "Expect: 100-continue\r\n" + as(name)));
    return connection;
  };
  std::vector<std::pair<std::string, std::unique_ptr<RawConnection>>> held;
  for (const std::string name : {"alice", "alice", "bob", "carol"}) {
    held.emplace_back(name, announce(name));
    ASSERT_TRUE(held.back().second->wait_for("100 Continue")) << name;
  }
  // The budget is full: dave's body goes in place of alice's newest.
  held.emplace_back("dave", announce("dave"));
  ASSERT_TRUE(held.back().second->wait_for("100 Continue"));
  RawConnection& made_way = *held[1].second;
  EXPECT_TRUE(made_way.wait_closed());
  EXPECT_NE(made_way.received().find("HTTP/1.1 503"), std::string::npos) << made_way.received();
  EXPECT_NE(made_way.received().find("too many request bodies in flight from this caller"), std::string::npos);
  EXPECT_NE(made_way.received().find("Retry-After: 1\r\n"), std::string::npos);
  // Bob would hold as much as anyone then: no one makes way for him.
  const auto refused = announce("bob");
  EXPECT_TRUE(refused->wait_closed());
  EXPECT_NE(refused->received().find("too many request bodies in flight, try again later"), std::string::npos)
      << refused->received();
  EXPECT_NE(refused->received().find("Retry-After: 1\r\n"), std::string::npos);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i == 1) continue;
    held[i].second->send(ping);
    EXPECT_TRUE(held[i].second->wait_for("\"result\"")) << held[i].first;
  }
}

// A body that trickles is dropped once it falls behind the minimum rate, long before its own
// deadline; bodies that keep up are served.
TEST_F(HttpTransportTest, ABodyBelowTheMinimumRateIsDroppedBeforeItsDeadline) {
  start({.body_timeout = std::chrono::hours(1),
         .min_body_bytes_per_second = 1024 * 1024,
         .body_rate_grace = std::chrono::milliseconds(200)});
  const std::string id = open_session();
  RawConnection slow(port_);
  slow.send(head(id, 1000) + R"({"jsonrpc":)");
  EXPECT_TRUE(slow.wait_closed());
  EXPECT_EQ(slow.received(), "");
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + id + "\r\n").status, 200);
  EXPECT_EQ(counted_, 0);
}

// Each caller holds its share of sessions, its least recently used one making way for its next;
// at the limit in all, the least recently used session of the caller holding the most makes way
// for any caller's next, so that callers together keep no one out.
TEST_F(HttpTransportTest, SessionsAreCappedPerCallerAndInAll) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + std::chrono::hours(1));
  auto ended = std::make_shared<std::vector<std::string>>();
  auto ended_mutex = std::make_shared<std::mutex>();
  start({.authenticator = std::make_shared<PrefixAuthenticator>(),
         .max_sessions_per_caller = 2,
         .max_sessions = 3,
         .session_idle_timeout = std::chrono::hours(4),
         .session_clock = [now] { return now->load(); },
         .on_session_end = [=, this](const std::string& id) {
           {
             std::lock_guard lock(*ended_mutex);
             ended->push_back(id);
           }
           note("ended " + id);
         }});
  const auto tick = [&] { *now = now->load() + std::chrono::seconds(1); };
  const auto as = [](const std::string& name) { return "Authorization: Bearer token-" + name + "\r\n"; };
  const auto open = [&](const std::string& name) {
    tick();
    return post(kInitialize, as(name), "application/json");
  };
  const auto ping = [&](const std::string& name, const std::string& id) {
    tick();
    return post(kPing, as(name) + "Mcp-Session-Id: " + id + "\r\n").status;
  };
  const auto ended_ids = [=] {
    std::lock_guard lock(*ended_mutex);
    return *ended;
  };

  const std::string a1 = header(open("alice"), "mcp-session-id");
  const std::string a2 = header(open("alice"), "mcp-session-id");
  EXPECT_EQ(ping("alice", a1), 200);
  const std::string a3 = header(open("alice"), "mcp-session-id");
  EXPECT_EQ(ping("alice", a2), 404) << "the least recently used session made way";
  EXPECT_EQ(ping("alice", a1), 200);
  EXPECT_EQ(ping("alice", a3), 200);
  EXPECT_TRUE(wait_for("ended " + a2));
  EXPECT_EQ(ended_ids(), std::vector<std::string>{a2});

  const std::string b1 = header(open("bob"), "mcp-session-id");
  // The store is full: carol still gets a session, for which alice's least recently used makes way.
  const std::string c1 = header(open("carol"), "mcp-session-id");
  EXPECT_FALSE(c1.empty());
  EXPECT_EQ(ping("alice", a1), 404);
  EXPECT_TRUE(wait_for("ended " + a1));
  EXPECT_EQ(ended_ids(), (std::vector<std::string>{a2, a1}));
  const std::vector<std::pair<std::string, std::string>> kept = {{"alice", a3}, {"bob", b1}, {"carol", c1}};
  for (const auto& [name, id] : kept) {
    EXPECT_EQ(ping(name, id), 200) << name;
  }
  // Once a session ends, there is room again: no one's makes way.
  const std::string end = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n" + as("bob") + "Mcp-Session-Id: " + b1 + "\r\n\r\n";
  EXPECT_EQ(raw_http(port_, end).status, 200);
  EXPECT_EQ(open("dave").status, 200);
  EXPECT_EQ(ended_ids(), (std::vector<std::string>{a2, a1, b1}));
}

// A session that makes way ends away from the threads that answer requests: however long its end
// takes, /health and the newcomer's session are answered, on the one thread that reads them.
TEST_F(HttpTransportTest, HealthAndTheNewcomerAreAnsweredWhileASessionThatMadeWayEnds) {
  start({.http_threads = 1,
         .max_sessions_per_caller = 1,
         .on_session_end = [this](const std::string& id) {
           note("ending " + id);
           wait_for("release");
         }});
  const std::string first = open_session();
  const std::string second = open_session();
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_for("ending " + first));
  EXPECT_EQ(raw_http(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200);
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + second + "\r\n").status, 200);
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + first + "\r\n").status, 404);
  note("release");
}

// What the body of the final reply read off a connection holds (after any "100 Continue").
Json reply_body(const RawConnection& connection) {
  const std::string& received = connection.received();
  const std::size_t body = received.find("\r\n\r\n", received.rfind("HTTP/1.1 "));
  return body == std::string::npos ? Json() : Json::parse(received.substr(body + 4), nullptr, false);
}

// A call's place in its session's order is fixed when its head arrives, which a client that asks
// for "100 Continue" learns before it sends the body: a write sent after a scope change acts on
// the new scope, even queued behind a long write and with the scope change still to run.
TEST_F(HttpTransportTest, ASessionsCallsTakeEffectInTheOrderTheirHeadsArrived) {
  start();
  const std::string id = open_session();
  RawConnection held(port_);
  held.send(call(id, "hold"));
  ASSERT_TRUE(wait_for("hold started"));
  RawConnection choose(port_);
  ASSERT_TRUE(send_once_placed(choose, id, "choose", {{"scope", "qa"}}));
  RawConnection write(port_);
  write.send(call(id, "write"));
  note("release");
  ASSERT_TRUE(write.wait_closed());
  EXPECT_EQ(reply_body(write)["result"]["structuredContent"]["scope"], "qa") << write.received();
  ASSERT_TRUE(held.wait_closed());
  EXPECT_EQ(reply_body(held)["result"]["structuredContent"]["released"], true);
}

// A session that ends (here by DELETE) answers its calls still waiting 404 at once; the call
// running finishes and is answered, and only then is what is kept for the session let go: the
// running call may still choose a scope and act on it.
TEST_F(HttpTransportTest, ASessionThatEndsAnswersItsWaitingCalls404AndGoesAfterItsRunningCall) {
  start({.on_session_end = [this](const std::string& id) { note("ended " + id); }});
  const std::string id = open_session();
  RawConnection held(port_);
  held.send(call(id, "hold"));
  ASSERT_TRUE(wait_for("hold started"));
  RawConnection waiting(port_);
  ASSERT_TRUE(send_once_placed(waiting, id, "write"));
  const std::string end = "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nMcp-Session-Id: " + id + "\r\n\r\n";
  EXPECT_EQ(raw_http(port_, end).status, 200);
  ASSERT_TRUE(waiting.wait_closed()) << waiting.received();
  EXPECT_NE(waiting.received().find("HTTP/1.1 404"), std::string::npos) << waiting.received();
  EXPECT_EQ(reply_body(waiting)["error"]["message"], "Not Found: the session ended before the call ran");
  EXPECT_FALSE(wait_for("write started", std::chrono::milliseconds(0)));
  EXPECT_FALSE(wait_for("ended " + id, std::chrono::milliseconds(0))) << "told while its call still runs";
  note("release");
  ASSERT_TRUE(held.wait_closed());
  EXPECT_EQ(reply_body(held)["result"]["structuredContent"]["released"], true);
  EXPECT_TRUE(wait_for("ended " + id));
}

// A call its client cancels while it waits in its session's order never runs: its request is
// ended with 202 and no answer, whether its body came before the cancellation or after it.
TEST_F(HttpTransportTest, ACallCancelledWhileItWaitsNeverRuns) {
  start();
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})";
  for (const bool body_first : {true, false}) {
    const std::string id = open_session();
    RawConnection held(port_);
    held.send(call(id, "hold"));
    ASSERT_TRUE(wait_for("hold started"));
    RawConnection waiting(port_);
    const std::string request = call(id, "write", Json::object(), "Expect: 100-continue\r\n");
    const std::size_t body = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(waiting.send(request.substr(0, body)) && waiting.wait_for("100 Continue"));
    if (body_first) waiting.send(request.substr(body));
    EXPECT_EQ(post(cancel, "Mcp-Session-Id: " + id + "\r\n").status, 202);
    if (!body_first) waiting.send(request.substr(body));
    ASSERT_TRUE(waiting.wait_closed()) << "body first " << body_first;
    EXPECT_NE(waiting.received().find("HTTP/1.1 202"), std::string::npos) << waiting.received();
    note("release");
    ASSERT_TRUE(held.wait_closed());
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"count"}})",
                   "Mcp-Session-Id: " + id + "\r\n").status,
              200)
        << "the session goes on";
    EXPECT_FALSE(wait_for("write started", std::chrono::milliseconds(0))) << "body first " << body_first;
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
}

// A session is idle only while none of its calls runs or waits: however long they take, the idle
// time-out does not end it under them, and its idle time starts when its last call ends.
TEST_F(HttpTransportTest, ASessionWithCallsRunningOrWaitingIsNotIdle) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + std::chrono::hours(1));
  start({.session_idle_timeout = std::chrono::milliseconds(20),
         .session_clock = [now] { return now->load(); },
         .on_session_end = [this](const std::string& id) { note("ended " + id); }});
  const std::string id = open_session();
  RawConnection held(port_);
  held.send(call(id, "hold"));
  ASSERT_TRUE(wait_for("hold started"));
  RawConnection waiting(port_);
  ASSERT_TRUE(send_once_placed(waiting, id, "write"));
  *now = now->load() + std::chrono::hours(1);
  // Another session opening sweeps the idle ones.
  open_session();
  EXPECT_FALSE(wait_for("ended " + id, std::chrono::milliseconds(0)));
  note("release");
  ASSERT_TRUE(held.wait_closed());
  ASSERT_TRUE(waiting.wait_closed());
  EXPECT_EQ(reply_body(waiting)["result"]["structuredContent"]["scope"], "dev") << waiting.received();
  EXPECT_EQ(post(kPing, "Mcp-Session-Id: " + id + "\r\n").status, 200);
  EXPECT_FALSE(wait_for("ended " + id, std::chrono::milliseconds(0)));
}

// At the cap in all, a new connection closes the oldest one still sending its head (else an idle
// one), and one address holds at most half of all connections: slow heads from a few addresses
// keep no well-behaved client out.
TEST_F(HttpTransportTest, AtTheConnectionCapSlowHeadsMakeWay) {
  start({.max_connections = 4});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    slow.push_back(std::make_unique<RawConnection>(port_, from));
    slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    const std::string from = "127.0.0." + std::to_string(4 + i);
    EXPECT_EQ(raw_http(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", from).status, 200) << from;
  }
}

TEST(HttpTransport, StopBeforeServeMakesServeReturnAtOnce) {
  const Server server({.name = "s", .version = "1"});
  HttpTransport transport(server, {.port = 0});
  transport.bind();
  transport.stop();
  transport.serve();
  SUCCEED();
}

TEST(HttpTransport, ASecondServerOnAPortInUseCannotBind) {
  const Server server({.name = "s", .version = "1"});
  HttpTransport first(server, {.port = 0});
  const int port = first.bind();
  HttpTransport second(server, {.port = port});
  try {
    second.bind();
    FAIL() << "a second transport bound port " << port;
  } catch (const http_server::BindError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                             ": Address already in use");
  }
  first.stop();
}

}  // namespace
}  // namespace tovik::mcp

namespace tovik::mcp {
namespace {

// A client may send its next requests on a connection before it reads the reply to the one before
// (pipelining): they reached the server before that reply was written, so a scope change that
// failed holds them back, though the server reads them only once it has written it. A request sent
// once the reply is read runs as usual.
TEST_F(HttpTransportTest, RequestsPipelinedBehindAFailedScopeChangeAreHeldBack) {
  start();
  const std::string id = open_session();
  const auto tool_call = [](int request, const std::string& tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", request}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
  };
  const std::string failing = tool_call(1, "choose", {{"scope", 7}});
  const std::string write = tool_call(2, "write", Json::object());
  const std::string then = tool_call(3, "write", Json::object());
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send(head(id, failing.size(), "Accept: application/json\r\n") + failing +
                              head(id, write.size(), "Accept: application/json\r\n") + write));
  EXPECT_TRUE(connection.wait_for(R"("id":2,"result":{"content":[{"type":"text","text":"not run: choose failed)"))
      << connection.received();
  ASSERT_TRUE(connection.send(head(id, then.size(), "Accept: application/json\r\nConnection: close\r\n") + then));
  ASSERT_TRUE(connection.wait_closed());
  EXPECT_EQ(reply_body(connection)["result"]["structuredContent"]["scope"], "dev") << connection.received();
}

// A batch holding a scope change, refused whole (this session's revision takes no batches), then a
// write pipelined behind it on a keep-alive connection, the last request saying "Connection: close":
// the write is held back. Once the client has read both replies, what it sends next on another
// connection was sent after them, though the server still drains the first connection for a while:
// a scope change sent then runs, as does the write behind it.
TEST_F(HttpTransportTest, ARefusedBatchHoldsBackNothingSentAfterItsConnectionsLastReply) {
  start();
  const std::string id = open_session();
  const auto tool_call = [](int request, const std::string& tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", request}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  };
  const std::string batch = Json::array({tool_call(1, "choose", {{"scope", "qa"}})}).dump();
  const std::string write = tool_call(2, "write", Json::object()).dump();
  RawConnection pipelined(port_);
  ASSERT_TRUE(pipelined.send(head(id, batch.size(), "Accept: application/json\r\n") + batch +
                             head(id, write.size(), "Accept: application/json\r\nConnection: close\r\n") + write));
  // Both replies read; the client keeps its side of the connection open.
  ASSERT_TRUE(pipelined.wait_closed());
  EXPECT_NE(pipelined.received().find("batches are not supported"), std::string::npos) << pipelined.received();
  EXPECT_NE(pipelined.received().find(R"("id":2,"result":{"content":[{"type":"text","text":"not run: choose failed)"),
            std::string::npos)
      << pipelined.received();
  RawConnection chosen(port_);
  ASSERT_TRUE(chosen.send(call(id, "choose", {{"scope", "prod"}})));
  ASSERT_TRUE(chosen.wait_closed());
  EXPECT_EQ(reply_body(chosen)["result"]["structuredContent"]["scope"], "prod") << chosen.received();
  RawConnection after(port_);
  ASSERT_TRUE(after.send(call(id, "write")));
  ASSERT_TRUE(after.wait_closed());
  EXPECT_EQ(reply_body(after)["result"]["structuredContent"]["scope"], "prod") << after.received();
}

// The head of a call by `caller` whose 100-byte body never comes; the server says when it has
// screened it (100 Continue).
std::string held_call(int port, const std::string& caller) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer token-" + caller +
         "\r\nContent-Type: application/json\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
}

// A key's connections count against it once their heads are screened, from whatever addresses they
// come: past its share its oldest connection still sending a request makes way, so one key on many
// addresses cannot take every connection, and another key and /health are still served.
TEST_F(HttpTransportTest, AKeysConnectionsCountAgainstItWhateverAddressesTheyComeFrom) {
  start({.authenticator = std::make_shared<PrefixAuthenticator>(), .max_connections_per_client = 2, .max_connections = 6});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
    held.push_back(std::make_unique<RawConnection>(port_, from));
    held.back()->send(held_call(port_, "mallory"));
    ASSERT_TRUE(held.back()->wait_for("100 Continue")) << held.size();
  }
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(held[i]->wait_closed()) << i;
    EXPECT_NE(held[i]->received().find("HTTP/1.1 503"), std::string::npos) << i << ": " << held[i]->received();
  }
  EXPECT_EQ(raw_http(port_, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", "127.0.0.5").status, 200);
  EXPECT_EQ(post(kInitialize, "Authorization: Bearer token-bob\r\n", "application/json").status, 200);
}

// At the cap in all the caller holding the most makes way by the one rule: a caller holding none
// gets a connection, though every open one is reading a body.
TEST_F(HttpTransportTest, AtTheConnectionCapTheCallerHoldingTheMostMakesWay) {
  start({.authenticator = std::make_shared<PrefixAuthenticator>(), .max_connections = 6});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* caller : {"a", "a", "a", "c", "c", "c"}) {
    held.push_back(std::make_unique<RawConnection>(port_, "127.0.0." + std::to_string(2 + held.size())));
    held.back()->send(held_call(port_, caller));
    ASSERT_TRUE(held.back()->wait_for("100 Continue")) << held.size();
  }
  EXPECT_EQ(post(kInitialize, "Authorization: Bearer token-bob\r\n", "application/json").status, 200);
  // Of those holding as many, the first in order; its newest connection goes.
  ASSERT_TRUE(held[2]->wait_closed());
  EXPECT_NE(held[2]->received().find("HTTP/1.1 503"), std::string::npos) << held[2]->received();
}

// Replies waiting to be written share a budget, in all and per caller: a caller whose reply is
// unread gets 503 with Retry-After for the next one past its share, and a caller holding none is
// answered, the newest reply of the caller holding the most making way (its connection closes).
TEST_F(HttpTransportTest, RepliesWaitingToBeReadShareABudget) {
  constexpr std::size_t kBudget = 4 * 1024 * 1024;
  start({.authenticator = std::make_shared<PrefixAuthenticator>(),
         .max_reply_bytes_waiting = kBudget,
         .max_reply_bytes_waiting_per_caller = kBudget});
  const std::string alice = "Authorization: Bearer token-alice\r\n";
  const std::string session = open_session(alice);
  // More than the sockets between them hold: most of it waits in the server.
  const Json arguments{{"bytes", 8 * 1024 * 1024}};
  RawConnection unread(port_);
  unread.send(call(session, "big", arguments, alice));
  ASSERT_TRUE(unread.wait_for("HTTP/1.1 200"));
  const RawHttpReply over = raw_http(port_, call(session, "big", arguments, alice));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(header(over, "retry-after"), "1");
  EXPECT_NE(over.body.find("replies waiting"), std::string::npos) << over.body;
  EXPECT_EQ(post(kInitialize, "Authorization: Bearer token-bob\r\n", "application/json").status, 200);
  ASSERT_TRUE(unread.wait_closed());
  EXPECT_LT(unread.received().size(), 16u * 1024 * 1024) << "the whole reply";
}

}  // namespace
}  // namespace tovik::mcp
