/*
 * Follows a bearer token from the raw headers to the caller a tool sees. The first tests call
 * bearer_from_headers() and AuthMiddleware directly, with a recording verifier and resolver that
 * show what they were asked. The fixture then puts the middleware in front of a real HttpTransport
 * on a local port and checks status codes, bodies and session ownership on the wire. The path is
 * the same in both: take the token, verify it, resolve a grant if a resolver is set, and return an
 * Admission holding either a caller or a refusal.
 */
#include "tovik/auth/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "tovik/auth/principal.h"
#include "tovik/mcp/http_transport.h"
#include "tovik/mcp/server.h"
#include "tovik/util/hash.h"
#include "tovik/util/log.h"

namespace tovik::auth {
namespace {

using mcp::HeaderList;
using tovik::testing::raw_http;
using tovik::testing::RawHttpReply;

// Accepts every token and remembers the last one it saw.
class RecordingVerifier : public TokenVerifier {
 public:
  // Stores the token before judging it, so refused tokens are visible to the test as well. "good"
  // and the empty token yield read access; anything else yields std::nullopt.
  std::optional<AccessToken> verify_token(std::string_view token) const override {
    seen = std::string(token);
    if (token != "good" && token != "") return std::nullopt;
    return AccessToken{.token = std::string(token), .client_id = "t", .scopes = {"tovik.read"}};
  }
  // Mutable because verify_token() is const. Unset means the verifier was not called, which
  // differs from having been called with an empty token.
  mutable std::optional<std::string> seen;
};

TEST(BearerFromHeaders, FirstAuthorizationHeaderDecides) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> token;
  };
  // An empty token and no token are different results: "Bearer " with its blank gives "", the bare
  // word "Bearer" gives std::nullopt. The first Authorization header decides even when it is of
  // another scheme, so a Bearer header behind a Basic one is not looked at.
  const std::vector<Case> cases = {
      {"plain", {{"Authorization", "Bearer abc"}}, "abc"},
      {"scheme in capitals, header name in capitals", {{"AUTHORIZATION", "BEARER abc"}}, "abc"},
      {"lower-case scheme", {{"authorization", "bearer abc"}}, "abc"},
      {"blanks around the token", {{"authorization", "Bearer    abc  "}}, "abc"},
      {"scheme and one blank", {{"authorization", "Bearer "}}, ""},
      {"bare scheme", {{"authorization", "Bearer"}}, std::nullopt},
      {"no blank after the scheme", {{"authorization", "Bearerabc"}}, std::nullopt},
      {"other scheme", {{"authorization", "Basic YTpi"}}, std::nullopt},
      {"none", {{"x-api-key", "abc"}}, std::nullopt},
      {"other scheme first, bearer second", {{"authorization", "Basic x"}, {"authorization", "Bearer abc"}}, std::nullopt},
      {"bearer first", {{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "one"},
      {"non-ASCII bytes kept", {{"authorization", "Bearer \xe9t\xc3\xa9"}}, "\xe9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_from_headers(c.headers), c.token) << c.name;
  // The name matches in any case, but the value comes back with its blanks; trimming belongs to
  // the token parsing.
  EXPECT_EQ(header_value({{"Mcp-Session-Id", " s1 "}}, "mcp-session-id"), " s1 ");
}

TEST(AuthMiddleware, RefusesMissingAndRejectedTokensWithExactBodies) {
  EXPECT_EQ(json_error_body("missing_bearer_token"), R"({"error": "missing_bearer_token"})");
  // The blank after the colon is part of the body: 11 characters up to the opening quote of the
  // value, 20 for the code and 2 to close make 33. A compact JSON dump would be one shorter.
  EXPECT_EQ(json_error_body("missing_bearer_token").size(), 33u);
  EXPECT_EQ(json_error_body("invalid_token").size(), 26u);

  const auto verifier = std::make_shared<RecordingVerifier>();
  const AuthMiddleware middleware(verifier);
  const mcp::Admission missing = middleware.authenticate({{"authorization", "Basic x"}});
  EXPECT_FALSE(missing.caller);
  EXPECT_EQ(missing.refusal.status, 401);
  EXPECT_EQ(missing.refusal.body, R"({"error": "missing_bearer_token"})");
  EXPECT_EQ(missing.refusal.content_type, "application/json");
  EXPECT_FALSE(verifier->seen) << "no verifier call without a token";

  // A token that was presented and refused gives 403, while a missing one gives 401.
  const mcp::Admission rejected = middleware.authenticate({{"authorization", "Bearer bad"}});
  EXPECT_EQ(rejected.refusal.status, 403);
  EXPECT_EQ(rejected.refusal.body, R"({"error": "invalid_token"})");

  // The scheme word and a blank hand the empty token to the verifier: its verdict decides.
  EXPECT_TRUE(middleware.authenticate({{"authorization", "Bearer "}}).caller);
  // The previous call left "bad" here, so an empty string proves that the verifier was asked
  // again.
  EXPECT_EQ(verifier->seen, "");

  const mcp::Admission admitted = middleware.authenticate({{"Authorization", "Bearer good"}});
  // The admission holds the caller through a base type of the mcp layer, so the scopes are reached
  // by a cast. The ASSERT stops the test before a null pointer is dereferenced.
  const auto* caller = dynamic_cast<const Caller*>(admitted.caller.get());
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(caller->scopes(), ScopeSet{"tovik.read"});
}

// Answers with a fixed grant, or throws, and remembers what it was asked.
class RecordingResolver : public GrantResolver {
 public:
  // Records its arguments before it may throw, so a failing lookup can be inspected like a
  // successful one.
  Effective resolve(const std::string& api_key_hash, const std::optional<std::string>& subject,
                    const std::vector<std::string>& groups) const override {
    asked_hash = api_key_hash;
    asked_subject = subject;
    asked_groups = groups;
    if (fails) throw std::runtime_error("table unreachable");
    return Effective{.projects = {"alpha"}, .zones = {"*"}};
  }
  bool fails = false;
  mutable std::string asked_hash;
  mutable std::optional<std::string> asked_subject;
  mutable std::vector<std::string> asked_groups;
};

TEST(AuthMiddleware, GrantResolutionFromKeysAndClaims) {
  const auto resolver = std::make_shared<RecordingResolver>();
  const AuthMiddleware middleware(std::make_shared<RecordingVerifier>(), {.resolver = resolver});
  struct Case {
    const char* name;
    nlohmann::json claims;
    std::optional<std::string> subject;
    std::vector<std::string> groups;
  };
  // The groups come from the "roles" and "groups" claims together, without repeats and in sorted
  // order: the list b, a, b and the text "c  d" give a, b, c, d. Text is split at blanks, and a
  // run of blanks yields no empty group. An object or a number contributes nothing.
  const std::vector<Case> cases = {
      {"API key: hash alone", nullptr, std::nullopt, {}},
      {"roles list with a repeat, groups text", nlohmann::json::parse(R"({"sub": "u1", "roles": ["b", "a", "b"], "groups": "c  d"})"),
       "u1", {"a", "b", "c", "d"}},
      {"comma does not separate", nlohmann::json::parse(R"({"groups": "x,y"})"), std::nullopt, {"x,y"}},
      {"other kinds add nothing", nlohmann::json::parse(R"({"roles": {"a": 1}, "groups": 7})"), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const AccessToken access{.token = "tok", .scopes = {"tovik.read"}, .claims = c.claims};
    EXPECT_EQ(middleware.resolve_grant("tok", access), (Effective{.projects = {"alpha"}, .zones = {"*"}})) << c.name;
    // The resolver is handed the SHA-256 of the token and not the token itself.
    EXPECT_EQ(resolver->asked_hash, util::hash::sha256_hex("tok")) << c.name;
    EXPECT_EQ(resolver->asked_subject, c.subject) << c.name;
    EXPECT_EQ(resolver->asked_groups, c.groups) << c.name;
  }

  // The middleware shares this resolver, so the change takes effect on its next call. The verifier
  // still accepts "good", which leaves the grant lookup as the one step that fails.
  resolver->fails = true;
  util::log::LogCapture capture;
  const mcp::Admission admitted = middleware.authenticate({{"authorization", "Bearer good"}});
  const auto* caller = dynamic_cast<const Caller*>(admitted.caller.get());
  ASSERT_NE(caller, nullptr) << "a failed lookup denies inside, it does not refuse the request";
  // An empty grant is stored rather than none. With none, the decision would fall back to the
  // token's scopes and an outage would widen access.
  EXPECT_EQ(caller->grant(), Effective{});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR tovik.auth.middleware: authz: grant resolution failed "
                                                      "(table unreachable) — no access granted."});
  // An outage fails every request alike: three lines a minute, the rest counted later.
  for (int i = 0; i < 10; ++i) middleware.authenticate({{"authorization", "Bearer good"}});
  // The capture has been open since the first failure, so 11 failed lookups left these 3 lines,
  // the one checked above included.
  EXPECT_EQ(capture.lines().size(), 3U);

  // The tools find the grant with the caller in the request; without a grant map there is none.
  const mcp::RequestContext context{.transport = mcp::TransportKind::Http, .session_id = " s1", .principal = admitted.caller};
  // Set but empty, in contrast to the unset grant of the middleware without a resolver below.
  EXPECT_EQ(grant_of(context), Effective{});
  EXPECT_EQ(admin_scope_of(context), false);
  const AuthMiddleware without_map(std::make_shared<RecordingVerifier>());
  const mcp::RequestContext plain{.transport = mcp::TransportKind::Http, .session_id = "s1",
                                  .principal = without_map.authenticate({{"authorization", "Bearer good"}}).caller};
  EXPECT_FALSE(grant_of(plain));
  ASSERT_NE(caller_of(plain), nullptr);
  EXPECT_EQ(caller_of(plain)->scopes(), ScopeSet{"tovik.read"});
}

// The middleware in front of the real transport, with API keys.
class AuthenticatedTransportTest : public ::testing::Test {
 protected:
  // The order matters: the tool is registered before serving begins, bind() yields the real port,
  // and the serving thread starts last, once transport_ and port_ are set.
  AuthenticatedTransportTest() : server_({.name = "s", .version = "1"}) {
    server_.add_tool({.name = "whoami", .handler = [](const mcp::Json&, const mcp::RequestContext& context) {
                        const Caller* caller = caller_of(context);
                        // Reports whether the caller reached the tool with the admin scope; a
                        // request without a caller reads as false.
                        return mcp::Json{{"admin", caller != nullptr && caller->scopes().count("tovik.admin") > 0}};
                      }});
    mcp::HttpOptions options;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    options.port = 0;
    options.authenticator = std::make_shared<AuthMiddleware>(
        std::make_shared<ApiKeyVerifier>(std::vector<std::string>{"read-key"}, std::vector<std::string>{"admin-key"}));
    transport_ = std::make_unique<mcp::HttpTransport>(server_, options);
    port_ = transport_->bind();
    serving_ = std::thread([this] { transport_->serve(); });
  }
  // stop() has to come before join(), since the thread stays inside serve() until then. Without
  // the join, destroying a running std::thread would end the process.
  ~AuthenticatedTransportTest() override {
    transport_->stop();
    serving_.join();
  }

  // The extra headers are pasted in before Content-Length, so each one passed must end with its
  // own CRLF. "Connection: close" makes the server end the connection after the reply.
  RawHttpReply post(const std::string& body, const std::string& headers) {
    return raw_http(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nAccept: application/json\r\n" + headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Declared before transport_, which is built on it, so that it is destroyed after it.
  mcp::Server server_;
  std::unique_ptr<mcp::HttpTransport> transport_;
  std::thread serving_;
  int port_ = 0;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const std::string kWhoami = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})";

TEST_F(AuthenticatedTransportTest, WireRepliesAndSessionsBoundToTheirKey) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  };
  // On the wire "Bearer " gives 401, although the same text in a header list yields an empty
  // token: HTTP drops blanks at the end of a field value, which leaves the bare scheme.
  const std::vector<Case> cases = {
      {"no header", "", 401, R"({"error": "missing_bearer_token"})"},
      {"empty value", "Authorization: \r\n", 401, R"({"error": "missing_bearer_token"})"},
      {"scheme alone", "Authorization: Bearer \r\n", 401, R"({"error": "missing_bearer_token"})"},
      {"other scheme first", "Authorization: Basic x\r\nAuthorization: Bearer read-key\r\n", 401,
       R"({"error": "missing_bearer_token"})"},
      {"wrong key", "Authorization: Bearer nope\r\n", 403, R"({"error": "invalid_token"})"},
      {"non-ASCII bytes", "Authorization: Bearer read-key\xc3\xa9\r\n", 403, R"({"error": "invalid_token"})"},
      {"key with one more character", "Authorization: Bearer read-keyy\r\n", 403, R"({"error": "invalid_token"})"},
  };
  for (const Case& c : cases) {
    const RawHttpReply reply = post(kInitialize, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Looks for the header first, because at() would throw on a reply without it and end the test
    // early.
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "application/json") << c.name;
    EXPECT_EQ(reply.headers.count("www-authenticate"), 0u) << c.name;
  }
  // Ten MiB in one header is answered with 431, the status for oversized header fields, and not
  // with a verdict on the token.
  const RawHttpReply huge = post(kInitialize, "Authorization: Bearer " + std::string(10 * 1024 * 1024, 'k') + "\r\n");
  EXPECT_EQ(huge.status, 431);

  // Sent without any Authorization header: the health check answers regardless of the
  // authenticator.
  const RawHttpReply health = raw_http(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(health.status, 200);

  const RawHttpReply opened = post(kInitialize, "authorization: bearer read-key\r\n");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The session opened by read-key answers to that key alone. The admin key naming the same
  // session gets 404, as if it did not exist, and a request with no key gets 401 because
  // authentication comes before the session lookup.
  const std::string session = "Mcp-Session-Id: " + opened.headers.at("mcp-session-id") + "\r\n";
  const RawHttpReply mine = post(kWhoami, "Authorization: Bearer read-key\r\n" + session);
  EXPECT_EQ(mcp::Json::parse(mine.body)["result"]["structuredContent"]["admin"], false);
  EXPECT_EQ(post(kWhoami, "Authorization: Bearer admin-key\r\n" + session).status, 404);
  EXPECT_EQ(post(kWhoami, session).status, 401);
}

}  // namespace
}  // namespace tovik::auth
