#include "tovik/mcp/http_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/raw_http.h"

namespace tovik::mcp {
namespace {

using tovik::testing::raw_http;
using tovik::testing::RawHttpReply;

class Caller : public Principal {
 public:
  explicit Caller(std::string name) : name_(std::move(name)) {}
  std::string identity() const override { return name_; }

 private:
  std::string name_;
};

// Accepts "token-<name>" as the caller <name>.
class PrefixVerifier : public TokenVerifier {
 public:
  std::shared_ptr<const Principal> verify(std::string_view token) const override {
    if (token.substr(0, 6) != "token-") return nullptr;
    return std::make_shared<Caller>(std::string(token.substr(6)));
  }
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
  }
  ~HttpTransportTest() override {
    if (transport_) transport_->stop();
    if (serving_.joinable()) serving_.join();
  }

  void start(HttpOptions options = {}) {
    options.port = 0;
    options.max_body_bytes = 1024;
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

TEST_F(HttpTransportTest, VerifierAdmitsCallersAndBindsEachSessionToItsOpener) {
  start({.verifier = std::make_shared<PrefixVerifier>()});
  EXPECT_EQ(post(kInitialize).status, 401);
  EXPECT_EQ(post(kInitialize).body, R"({"error":"missing_bearer_token"})");
  const RawHttpReply forged = post(kInitialize, "Authorization: Bearer forged\r\n");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, R"({"error":"invalid_token"})");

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

TEST_F(HttpTransportTest, RebindingProtectionDefaultsOffWithAVerifierAndFollowsConfiguredHosts) {
  start({.verifier = std::make_shared<PrefixVerifier>()});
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
  } catch (const BindError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                             ": Address already in use");
  }
  first.stop();
}

}  // namespace
}  // namespace tovik::mcp
