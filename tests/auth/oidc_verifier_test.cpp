/*
 * Exercises the token verifiers against real signatures and a provider served on the loopback
 * interface. The OIDC cases sign tokens with test keys, publish the matching public keys through
 * OidcIssuer or a LoopbackServer, and check the verdict, the logged reason and the number of
 * requests the provider saw. Key fetches after the first run on a background thread, so tests call
 * wait_idle() before they count fetches or expect a new key to work. The rest covers API keys:
 * parsing the lists, matching, limits on logging, and the choice of verifier by build_verifier()
 * from settings and environment.
 */
#include "tovik/auth/verifiers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/oidc_issuer.h"
#include "support/time_bounds.h"
#include "tovik/auth/scopes.h"
#include "tovik/config/settings.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/peer_calls.h"

namespace tovik::auth {
namespace {

using nlohmann::json;
using testing::OidcIssuer;
using testing::TestKey;

constexpr const char* kAudience = "api://tovik";

// Whole seconds since the Unix epoch, the unit that the exp, iat and nbf claims use.
long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One verifier, and the keys its issuer serves, for every case of a suite.
class OidcVerifierTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite because generating an RSA key is slow. The issuer is an
  // ordinary member instead, so every test starts with fresh request counters.
  static void SetUpTestSuite() {
    rsa_ = new TestKey("RSA", "rsa-1");
    p256_ = new TestKey("P-256", "ec-256");
    p384_ = new TestKey("P-384", "ec-384");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete p256_;
    delete p384_;
  }

  OidcVerifierTest() { issuer_.publish({rsa_, p256_, p384_}); }

  // Fills in the loopback issuer only when the caller left it empty, and overwrites the audience
  // in any case. A test for a missing issuer therefore has to build the verifier itself.
  // Construction already performs discovery and the first key fetch, so this call can throw.
  OidcVerifier make(OidcOptions options = {}) {
    options.issuer = options.issuer.empty() ? issuer_.issuer() : options.issuer;
    options.audience = kAudience;
    return OidcVerifier(options);
  }

  // A set of claims that verifies as it stands; the cases change one claim at a time. The times
  // are taken at the call, with expiry ten minutes ahead.
  json claims() const {
    return {{"iss", issuer_.issuer()}, {"aud", kAudience}, {"exp", now() + 600}, {"iat", now() - 5}, {"sub", "user-7"}};
  }
  // The kid names the key that the verifier will look up, which need not be the key that signs.
  // The mismatch cases depend on this.
  static json header(const TestKey& key, const std::string& alg) { return {{"alg", alg}, {"kid", key.kid()}, {"typ", "JWT"}}; }
  static std::string rs256(const json& body) { return testing::sign_token(header(*rsa_, "RS256"), body, *rsa_, "SHA256"); }

  OidcIssuer issuer_;
  static TestKey* rsa_;
  static TestKey* p256_;
  static TestKey* p384_;
};

TestKey* OidcVerifierTest::rsa_ = nullptr;
TestKey* OidcVerifierTest::p256_ = nullptr;
TestKey* OidcVerifierTest::p384_ = nullptr;

// Takes the body by value, so the shared claims of a test stay untouched and cases cannot affect
// one another.
json with(json body, const std::string& name, json value) {
  body[name] = std::move(value);
  return body;
}

json without(json body, const std::string& name) {
  body.erase(name);
  return body;
}

TEST_F(OidcVerifierTest, TokenTable) {
  struct Case {
    std::string name;
    // A function rather than a string, so that claims such as now() + 3 are computed just before
    // the token is verified and not when the table is built. The lambdas capture by reference and
    // must not outlive the locals below.
    std::function<std::string()> token;
    bool accepted;
    std::string reason;  // part of the logged reason for a rejection
  };
  const json good = claims();
  const std::string valid = rs256(good);
  // Cuts the valid token at its two dots into header, payload and signature, so that cases can
  // swap one part and keep the others intact.
  const auto parts = [&valid] {
    const auto first = valid.find('.');
    const auto second = valid.find('.', first + 1);
    return std::vector<std::string>{valid.substr(0, first), valid.substr(first + 1, second - first - 1),
                                    valid.substr(second + 1)};
  }();
  // Each rejected case breaks one thing, and its reason shows which check caught it. The leeway is
  // visible in the numbers: nbf 30 seconds ahead passes and 600 does not, while exp one second in
  // the past is refused. In the mismatch cases the kid leads to a key of the wrong type for the
  // algorithm, which is reported before the signature is judged. The HS256 case uses the public
  // key text as the shared secret and has to fail on the algorithm.
  const std::vector<Case> cases = {
      {"valid RS256", [&] { return valid; }, true, ""},
      {"valid RS384", [&] { return testing::sign_token(header(*rsa_, "RS384"), good, *rsa_, "SHA384"); }, true, ""},
      {"valid RS512", [&] { return testing::sign_token(header(*rsa_, "RS512"), good, *rsa_, "SHA512"); }, true, ""},
      {"valid ES256", [&] { return testing::sign_token(header(*p256_, "ES256"), good, *p256_, "SHA256"); }, true, ""},
      {"valid ES384", [&] { return testing::sign_token(header(*p384_, "ES384"), good, *p384_, "SHA384"); }, true, ""},
      {"audience list holding ours", [&] { return rs256(with(good, "aud", json::array({"other", kAudience}))); }, true, ""},
      {"expired", [&] { return rs256(with(good, "exp", now() - 1)); }, false, "expired"},
      {"no exp", [&] { return rs256(without(good, "exp")); }, false, "\"exp\""},
      {"no iss", [&] { return rs256(without(good, "iss")); }, false, "\"iss\""},
      {"no aud", [&] { return rs256(without(good, "aud")); }, false, "\"aud\""},
      {"exp as text", [&] { return rs256(with(good, "exp", std::to_string(now() + 600))); }, false, "not a number"},
      {"not yet valid", [&] { return rs256(with(good, "nbf", now() + 600)); }, false, "nbf"},
      {"issued in the future", [&] { return rs256(with(good, "iat", now() + 600)); }, false, "iat"},
      // The issuer's clock may run a little ahead: a fixed leeway for iat and nbf, none for exp.
      {"issued 3 s ahead", [&] { return rs256(with(good, "iat", now() + 3)); }, true, ""},
      {"valid from 30 s ahead", [&] { return rs256(with(good, "nbf", now() + 30)); }, true, ""},
      {"wrong issuer", [&] { return rs256(with(good, "iss", "https://evil.example")); }, false, "issuer"},
      {"issuer with a trailing slash", [&] { return rs256(with(good, "iss", issuer_.issuer() + "/")); }, false, "issuer"},
      {"wrong audience", [&] { return rs256(with(good, "aud", "api://other")); }, false, "audience"},
      {"audience list without ours", [&] { return rs256(with(good, "aud", json::array({"a", "b"}))); }, false, "audience"},
      {"alg none", [&] { return util::base64::encode_url(json{{"alg", "none"}, {"kid", "rsa-1"}}.dump()) + "." + parts[1] + "."; },
       false, "algorithm"},
      {"HS256 signed with the public key",
       [&] { return testing::hmac_token({{"alg", "HS256"}, {"kid", "rsa-1"}}, good, rsa_->public_pem()); }, false, "algorithm"},
      {"RSA key named for an ES256 token",
       [&] { return testing::sign_token(header(*rsa_, "ES256"), good, *p256_, "SHA256"); }, false, "does not match"},
      {"P-256 key named for an ES384 token",
       [&] { return testing::sign_token(header(*p256_, "ES384"), good, *p384_, "SHA384"); }, false, "does not match"},
      {"truncated signature", [&] { return valid.substr(0, valid.size() - 4); }, false, "signature"},
      {"tampered payload",
       [&] { return parts[0] + "." + util::base64::encode_url(with(good, "sub", "admin").dump()) + "." + parts[2]; },
       false, "signature"},
      {"signed by a key of another issuer",
       [&] { return testing::sign_token(header(*rsa_, "RS256"), good, TestKey("RSA", "rsa-1"), "SHA256"); }, false,
       "signature"},
      {"padded base64", [&] { return parts[0] + "=." + parts[1] + "." + parts[2]; }, false, "base64url"},
      {"standard base64 alphabet", [&] { return parts[0] + "." + parts[1] + "." + parts[2] + "+/"; }, false, "base64url"},
      {"ES256 signature of the wrong length",
       [&] {
         const std::string token = testing::sign_token(header(*p256_, "ES256"), good, *p256_, "SHA256");
         // An ES256 signature is 64 bytes, or 86 base64url characters. Dropping 3 leaves 83, the
         // length of 62 bytes: still a possible base64url length, so the signature size is what
         // must be caught.
         return token.substr(0, token.size() - 3);
       },
       false, "signature"},
      {"ES256 signature bit flipped",
       [&] {
         std::string token = testing::sign_token(header(*p256_, "ES256"), good, *p256_, "SHA256");
         // Picks 'B' if the character is already 'A', so the token changes in every run. The last
         // character would be a poor choice, because some of its bits are unused and a change
         // there might not alter the signature bytes.
         token[token.size() - 10] = token[token.size() - 10] == 'A' ? 'B' : 'A';
         return token;
       },
       false, "signature"},
      {"huge header", [&] { return testing::sign_token(with(header(*rsa_, "RS256"), "x", std::string(20000, 'a')), good, *rsa_, "SHA256"); },
       false, "longer than"},
      {"non-ASCII bytes", [&] { return parts[0] + "." + parts[1] + "\xc3\xa9." + parts[2]; }, false, "base64url"},
      {"two parts", [&] { return parts[0] + "." + parts[1]; }, false, "three"},
      {"empty", [] { return std::string(); }, false, "empty"},
      {"no kid", [&] { return testing::sign_token({{"alg", "RS256"}}, good, *rsa_, "SHA256"); }, false, "kid"},
      {"critical extension", [&] { return testing::sign_token(with(header(*rsa_, "RS256"), "crit", json::array({"b64"})), good, *rsa_, "SHA256"); },
       false, "extensions"},
      // Verification contexts are reused: failures leave them fit for the next token.
      {"valid RS256 after failures", [&] { return valid; }, true, ""},
      {"valid ES256 after failures", [&] { return testing::sign_token(header(*p256_, "ES256"), good, *p256_, "SHA256"); }, true, ""},
  };
  // One verifier serves the whole table, so state left by a failure would show in a later case.
  // The log limit is raised to the table size, since every rejection below must produce its own
  // line.
  const OidcVerifier verifier = make({.rejections_logged_per_minute = cases.size()});
  for (const Case& c : cases) {
    // A new capture per case, so the line count covers this token alone.
    util::log::LogCapture capture;
    const std::string token = c.token();
    const auto access = verifier.verify_token(token);
    EXPECT_EQ(access.has_value(), c.accepted) << c.name;
    if (c.accepted) continue;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind("INFO tovik.auth.verifiers: OIDC token rejected: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.name << ": " << lines[0];
    // The log must not repeat the token, tested with its second half. The empty token has to be
    // skipped: searching for an empty string succeeds at position 0 and would look like a leak.
    if (token.size() > 8) {
      EXPECT_EQ(lines[0].find(token.substr(token.size() / 2)), std::string::npos) << c.name;
    }
  }
}

TEST_F(OidcVerifierTest, AcceptedTokenCarriesScopesClientAndClaims) {
  struct Case {
    std::string name;
    json extra;
    std::string admin_role;
    std::vector<std::string> scopes;
    std::string client_id;
    std::optional<std::string> subject;
  };
  const std::vector<std::string> read = {"tovik.read"};
  const std::vector<std::string> admin = {"tovik.read", "tovik.admin"};
  // The client id is the first usable value of azp, appid and sub, and "oidc" when there is none;
  // an empty azp counts as missing. Roles match exactly, case included, and must be text: the
  // number 7 does not match the admin role "7". An empty admin role grants nothing, even to a
  // token whose role list holds an empty string.
  const std::vector<Case> cases = {
      {"role list with the admin role", json::parse(R"({"roles": ["reader", "tovik-admin"]})"), "tovik-admin", admin,
       "user-7", "user-7"},
      {"role text with runs of blanks", json::parse(R"({"roles": "reader   tovik-admin"})"), "tovik-admin", admin,
       "user-7", "user-7"},
      {"role differing in case", json::parse(R"({"roles": ["Tovik-Admin"]})"), "tovik-admin", read, "user-7", "user-7"},
      {"role claim a number", json::parse(R"({"roles": 7})"), "7", read, "user-7", "user-7"},
      {"no admin role configured", json::parse(R"({"roles": [""]})"), "", read, "user-7", "user-7"},
      {"azp empty, appid set", json::parse(R"({"azp": "", "appid": "app-1"})"), "", read, "app-1", "user-7"},
      {"azp first", json::parse(R"({"azp": "client-9", "appid": "app-1"})"), "", read, "client-9", "user-7"},
      {"no azp, appid or sub", json::parse(R"({"sub": null})"), "", read, "oidc", std::nullopt},
  };
  for (const Case& c : cases) {
    const OidcVerifier verifier = make({.admin_role = c.admin_role});
    json body = claims();
    // Extra claims replace the defaults. A null "sub" stays in the body as null, so that case
    // tests a claim without a value and not an absent one.
    for (const auto& [name, value] : c.extra.items()) body[name] = value;
    const auto access = verifier.verify_token(rs256(body));
    ASSERT_TRUE(access) << c.name;
    EXPECT_EQ(access->scopes, c.scopes) << c.name;
    EXPECT_EQ(access->client_id, c.client_id) << c.name;
    EXPECT_EQ(access->subject, c.subject) << c.name;
    // The claims are handed on complete and unchanged, which later steps such as grant lookup can
    // build on.
    EXPECT_EQ(access->claims, body) << c.name;
  }
}

TEST_F(OidcVerifierTest, DiscoveryRunsOnceAndStripsTrailingSlashes) {
  issuer_.set_discovery({{"jwks_uri", issuer_.jwks_url()}});
  // Discovery has to strip the two slashes to build its address, yet the issuer compared with the
  // token keeps them. That is why the plain issuer is refused below.
  const OidcVerifier verifier = make({.issuer = issuer_.issuer() + "//"});
  EXPECT_EQ(verifier.jwks_url(), issuer_.jwks_url());
  EXPECT_EQ(issuer_.discovery_requests(), 1);
  EXPECT_EQ(issuer_.jwks_requests(), 1) << "keys are fetched once at start-up, so that no request waits for them";
  // Accepted tokens carry the issuer as configured, slashes included.
  EXPECT_FALSE(verifier.verify_token(rs256(claims())));
  EXPECT_TRUE(verifier.verify_token(rs256(with(claims(), "iss", issuer_.issuer() + "//"))));
  EXPECT_TRUE(verifier.verify_token(rs256(with(claims(), "iss", issuer_.issuer() + "//"))));
  EXPECT_EQ(issuer_.jwks_requests(), 1);
  EXPECT_EQ(issuer_.discovery_requests(), 1);

  const OidcVerifier configured = make({.jwks_url = issuer_.jwks_url()});
  EXPECT_EQ(issuer_.discovery_requests(), 1) << "a configured key set URL needs no discovery";
}

TEST_F(OidcVerifierTest, DiscoveryFailuresStopConstruction) {
  const std::string discovery = issuer_.issuer() + "/.well-known/openid-configuration";
  struct Case {
    std::string name;
    json document;
    std::string message;
  };
  // The messages are compared in full, address included. A missing, empty and null jwks_uri share
  // one message, while a document that is no object gets its own.
  const std::vector<Case> cases = {
      {"no jwks_uri", {{"issuer", issuer_.issuer()}}, "OIDC discovery at " + discovery + " has no jwks_uri."},
      {"empty jwks_uri", {{"jwks_uri", ""}}, "OIDC discovery at " + discovery + " has no jwks_uri."},
      {"jwks_uri null", {{"jwks_uri", nullptr}}, "OIDC discovery at " + discovery + " has no jwks_uri."},
      {"not an object", json::array({1}), "OIDC discovery failed: " + discovery + " did not answer with a JSON object"},
  };
  for (const Case& c : cases) {
    issuer_.set_discovery(c.document);
    try {
      // The verifier is built and dropped at once; reaching the next line means that construction
      // did not throw.
      make();
      ADD_FAILURE() << c.name;
    } catch (const AuthConfigError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
  // Built directly because make() would fill in the issuer.
  EXPECT_THROW(OidcVerifier(OidcOptions{.audience = kAudience}), AuthConfigError);
  // A port with no listener, so the connection is refused at once instead of running into a
  // time-out.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  EXPECT_THROW(OidcVerifier(OidcOptions{.issuer = closed, .audience = kAudience}), AuthConfigError);
  // Signing keys over plain http only from loopback hosts, whoever names the key set.
  issuer_.set_discovery({{"jwks_uri", "http://keys.example.com/jwks"}});
  // The issuer itself is plain http here and passes because it is on the loopback interface; the
  // key set address it names is not.
  EXPECT_THROW(make(), AuthConfigError);
  // A loopback host does not make up for a scheme other than http or https.
  EXPECT_THROW(make({.jwks_url = "ftp://127.0.0.1/keys"}), AuthConfigError);
  try {
    OidcVerifier(OidcOptions{.issuer = "http://login.example.com", .audience = kAudience});
    ADD_FAILURE();
  } catch (const AuthConfigError& error) {
    EXPECT_NE(std::string(error.what()).find("only https"), std::string::npos) << error.what();
  }
}

TEST_F(OidcVerifierTest, UnknownKeyIdRefetchesInTheBackgroundOnceThenWaits) {
  // Two verifiers with the same issuer and opposite intervals: one hour stands for "not yet due",
  // zero for "due at every look-up". Each fetches the keys once while it is built, hence the count
  // of 2 below.
  const OidcVerifier verifier = make({.refetch_interval = std::chrono::hours(1)});
  const OidcVerifier eager = make({.refetch_interval = std::chrono::milliseconds(0)});
  ASSERT_TRUE(verifier.verify_token(rs256(claims())));
  ASSERT_TRUE(eager.verify_token(rs256(claims())));
  EXPECT_EQ(issuer_.jwks_requests(), 2);

  // The provider rotates. Within the refetch interval the new key id does not reach the provider,
  // nor do made-up ones: the cached key keeps verifying.
  const TestKey rotated("RSA", "rsa-2");
  // Replaces the published set, so the suite's keys, rsa-1 among them, are withdrawn at the
  // provider. The verifiers still hold their own copies.
  issuer_.publish({&rotated});
  const std::string fresh = testing::sign_token(header(rotated, "RS256"), claims(), rotated, "SHA256");
  EXPECT_FALSE(verifier.verify_token(fresh));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(verifier.verify_token(testing::sign_token({{"alg", "RS256"}, {"kid", "made-up-" + std::to_string(i)}},
                                                           claims(), *rsa_, "SHA256")));
  }
  // Six unknown key ids, the rotated one and five made-up ones, caused no request. Otherwise
  // anyone sending random ids could make the server call its provider at will.
  EXPECT_EQ(issuer_.jwks_requests(), 2);
  EXPECT_TRUE(verifier.verify_token(rs256(claims())));

  // Once the interval has passed, the new key id is refused at once and fetches the set in the
  // background; then it verifies, and the withdrawn key stops verifying.
  EXPECT_FALSE(eager.verify_token(fresh));
  // The refused token only started the fetch. Without this wait the count and the next
  // verification would race with the background thread.
  eager.keys().wait_idle();
  EXPECT_EQ(issuer_.jwks_requests(), 3);
  EXPECT_TRUE(eager.verify_token(fresh));
  EXPECT_EQ(issuer_.jwks_requests(), 3);
  EXPECT_FALSE(eager.verify_token(rs256(claims())));
  // With an interval of zero the refused look-up may have started another fetch, so it is given
  // time to end before the test's objects go.
  eager.keys().wait_idle();
}

TEST(OidcKeySetFailures, EveryBrokenKeySetRejectsTheToken) {
  const TestKey key("RSA", "k");
  // Signature, issuer, audience and expiry are all in order, so a refusal can only come from the
  // key set.
  const auto token = [&](const std::string& issuer) {
    return testing::sign_token({{"alg", "RS256"}, {"kid", "k"}},
                               {{"iss", issuer}, {"aud", kAudience}, {"exp", now() + 600}}, key, "SHA256");
  };
  testing::LoopbackServer provider;
  provider.server().Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not keys</html>", "text/html");
  });
  // The expected reason is "HTTP 302", which shows that the redirect is reported and not followed.
  provider.server().Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(provider.url("/keys"));
  });
  // Answers only once the case is over, so the client's time-out is what ends the fetch.
  std::mutex slow_mutex;
  std::condition_variable slow_released;
  // Guarded by slow_mutex; the handler runs on a thread of the server.
  bool release_slow = false;
  provider.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(slow_mutex);
    // Waits far longer than the client's 500 ms, but not without end, so a release that fails to
    // come cannot block the server for good.
    slow_released.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [&] { return release_slow; });
    res.set_content(R"({"keys":[]})", "application/json");
  });
  provider.server().Get("/error", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // Both entries carry the kid that the token names, so a search by kid alone would find them.
  // They have to be dropped when the set is read: an RSA modulus of four base64 characters holds
  // at most 24 bits, and an "oct" key is a shared secret, not a public key.
  provider.server().Get("/bad-keys", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"keys":[{"kty":"RSA","kid":"k","n":"AQAB","e":"AQAB"},{"kty":"oct","kid":"k","k":"c2VjcmV0"}]})",
                    "application/json");
  });
  provider.start();
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/keys";
  struct Case {
    std::string name;
    std::string url;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"down", down, "cannot fetch"},
      {"garbage", provider.url("/garbage"), "did not answer with JSON"},
      {"redirect", provider.url("/redirect"), "HTTP 302"},
      {"slow", provider.url("/slow"), "cannot fetch"},
      {"server error", provider.url("/error"), "HTTP 500"},
      {"weak RSA and a shared-secret key", provider.url("/bad-keys"), "no signing key"},
  };
  for (const Case& c : cases) {
    // Opened before the verifier is built and at Info level, because rejections are logged at that
    // level.
    util::log::LogCapture capture(util::log::Level::Info);
    // Only the hanging provider is left to the time-out; the others answer, however slowly.
    const auto timeout = c.name == "slow" ? std::chrono::milliseconds(500) : std::chrono::milliseconds(60'000);
    // Construction succeeds although the key set cannot be used, in contrast to a failed
    // discovery, which throws. The failure shows when a token is verified.
    const OidcVerifier verifier(
        OidcOptions{.issuer = "https://issuer.example", .audience = kAudience, .jwks_url = c.url, .timeout = timeout});
    EXPECT_FALSE(verifier.verify_token(token("https://issuer.example"))) << c.name;
    const auto messages = capture.messages();
    ASSERT_FALSE(messages.empty()) << c.name;
    // The last message is the rejection of the token, which has to carry the cause of the failed
    // fetch.
    EXPECT_NE(messages.back().find(c.reason), std::string::npos) << c.name << ": " << messages.back();
  }
  {
    // The flag changes under the mutex, so the handler cannot miss it between testing the
    // condition and going to sleep. Once woken, it returns and the server can shut down without
    // sitting out the wait.
    std::lock_guard lock(slow_mutex);
    release_slow = true;
  }
  slow_released.notify_all();
}

// Without any key every token is refused, so a failed fetch is tried again after the short retry
// interval; once keys are held, unknown key ids wait for the long refetch interval. Fetches after
// the first run in the background: the look-up that starts one is refused at once.
TEST(OidcKeySetFetch, AFailedFetchIsRetriedSoonerThanTheRefetchInterval) {
  const TestKey key("RSA", "k");
  // Atomic because the handler runs on a server thread while the test reads and changes these
  // values.
  std::atomic<int> requests{0};
  std::atomic<bool> failing{true};
  testing::LoopbackServer provider;
  provider.server().Get("/keys", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    if (failing) {
      res.status = 503;
      return;
    }
    res.set_content(json{{"keys", {key.jwk()}}}.dump(), "application/json");
  });
  provider.start();
  using Clock = std::chrono::steady_clock;
  // A clock that moves only through advance(), so minutes pass without sleeping. It is shared and
  // atomic because the client keeps the clock function and may call it from its fetch thread. In
  // this test the name hides the now() used for claims.
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point{} + std::chrono::hours(1));
  const auto advance = [now](std::chrono::seconds by) { *now = now->load() + by; };
  JwksClient keys(JwksOptions{.url = provider.url("/keys"), .refetch_interval = std::chrono::seconds(60),
                              .retry_interval = std::chrono::seconds(5), .clock = [now] { return now->load(); }});
  util::log::LogCapture capture(util::log::Level::Warning);
  EXPECT_FALSE(keys.fetch_now());
  // Counts whole fetches, not HTTP requests: the retries inside one fetch, checked next, do not
  // add to it.
  EXPECT_EQ(keys.fetches(), 1u);
  // Within a fetch, a busy provider is asked again as every read from a peer is.
  EXPECT_EQ(requests, util::peer::ATTEMPTS);
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_NE(capture.messages().back().find("tokens are refused until it is."), std::string::npos)
      << capture.messages().back();
  try {
    // With no key held, the look-up throws the error of the last fetch, so the log can say why
    // tokens are refused and not merely that a key is missing.
    keys.key_for("k");
    ADD_FAILURE() << "a key while none is held";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("HTTP 503"), std::string::npos) << error.what();
  }
  failing = false;
  // Four seconds is short of the 5-second retry interval, so the look-up fails without starting a
  // fetch although the provider is healthy again.
  advance(std::chrono::seconds(4));
  EXPECT_THROW(keys.key_for("k"), std::runtime_error);
  keys.wait_idle();
  EXPECT_EQ(keys.fetches(), 1u) << "fetched again before the retry interval";
  // 4 + 1 = 5 seconds: reaching the interval exactly is enough. The look-up that notices this is
  // still refused, and the key is there after wait_idle().
  advance(std::chrono::seconds(1));
  EXPECT_THROW(keys.key_for("k"), std::runtime_error) << "refused at once while the fetch runs";
  keys.wait_idle();
  EXPECT_EQ(keys.fetches(), 2u);
  EXPECT_NE(keys.key_for("k"), nullptr);
  advance(std::chrono::seconds(30));
  // Now that keys are held, an unknown id is a fault of the token and comes as a JoseError, no
  // longer as the error of a fetch.
  EXPECT_THROW(keys.key_for("unknown"), jose::JoseError);
  keys.wait_idle();
  EXPECT_EQ(keys.fetches(), 2u) << "an unknown key id waits for the refetch interval";
  // 30 + 30 = 60 seconds since the last fetch reaches the refetch interval, so this look-up starts
  // the third one.
  advance(std::chrono::seconds(30));
  EXPECT_THROW(keys.key_for("unknown"), jose::JoseError);
  keys.wait_idle();
  EXPECT_EQ(keys.fetches(), 3u);
  // A failing fetch keeps the keys held.
  failing = true;
  advance(std::chrono::seconds(60));
  EXPECT_THROW(keys.key_for("unknown"), jose::JoseError);
  keys.wait_idle();
  // The fourth fetch ran and failed; the key from the earlier set is still served afterwards.
  EXPECT_EQ(keys.fetches(), 4u);
  EXPECT_NE(keys.key_for("k"), nullptr);
}

// A key set down at start-up is fetched again on the retry timer while no token comes at all, so
// the first token after the provider is back verifies.
TEST(OidcKeySetFetch, AKeySetDownAtStartIsRetriedOnItsTimerWithoutAnyToken) {
  const TestKey key("RSA", "k");
  const std::string issuer = "https://issuer.example";
  // Guards the two counters and the failing flag, which the handler and the test both use.
  std::mutex mutex;
  std::condition_variable asked;
  int refused = 0;
  int served = 0;
  bool failing = true;
  testing::LoopbackServer provider;
  provider.server().Get("/keys", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (failing) {
      ++refused;
      res.status = 503;
    } else {
      ++served;
      res.set_content(json{{"keys", {key.jwk()}}}.dump(), "application/json");
    }
    asked.notify_all();
  });
  provider.start();
  util::log::LogCapture capture(util::log::Level::Warning);
  const OidcVerifier verifier(OidcOptions{.issuer = issuer, .audience = kAudience, .jwks_url = provider.url("/keys"),
                                          .retry_interval = std::chrono::milliseconds(50)});
  {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so the handler can go on counting. On return the lock is held
    // again, and failing changes with no request half-way through the handler.
    ASSERT_TRUE(asked.wait_for(lock, tovik::testing::scaled(std::chrono::minutes(1)), [&] { return refused >= 2; }))
        << "no fetch after the one at start-up";
    failing = false;
    ASSERT_TRUE(asked.wait_for(lock, tovik::testing::scaled(std::chrono::minutes(1)), [&] { return served >= 1; }))
        << "no fetch once the key set answers";
  }
  // The handler counts a request as served before the client has received and read the reply, so
  // the keys may not be in place yet.
  verifier.keys().wait_idle();
  const std::string token = testing::sign_token({{"alg", "RS256"}, {"kid", "k"}},
                                                {{"iss", issuer}, {"aud", kAudience}, {"exp", now() + 600}}, key, "SHA256");
  EXPECT_TRUE(verifier.verify_token(token)) << "the first token after the outage";
}

// A fetch that hangs holds up no token: known keys verify and unknown key ids are refused at once
// while it still hangs.
TEST(OidcKeySetFetch, TokensAreAnsweredAtOnceWhileAFetchHangs) {
  const TestKey key("RSA", "k");
  const std::string issuer = "https://issuer.example";
  // Signs with the same key whatever kid is named, so "other" and "another" fail on the look-up of
  // the key id alone.
  const auto token = [&](const std::string& kid) {
    return testing::sign_token({{"alg", "RS256"}, {"kid", kid}}, {{"iss", issuer}, {"aud", kAudience}, {"exp", now() + 600}},
                               key, "SHA256");
  };
  std::mutex mutex;
  std::condition_variable changed;
  // The test sets hang to make the handler block, and the handler sets hanging to report that it
  // does. Both are guarded by mutex.
  bool hang = false;
  bool hanging = false;
  testing::LoopbackServer provider;
  provider.server().Get("/keys", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (hang) {
      hanging = true;
      changed.notify_all();
      // Bounded, so a regression fails the test instead of hanging it.
      changed.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [&] { return !hang; });
      hanging = false;
    }
    res.set_content(json{{"keys", {key.jwk()}}}.dump(), "application/json");
  });
  provider.start();
  // The client would wait longer than the provider hangs: only a fetch off the caller's thread
  // lets the calls below return while it hangs.
  const OidcVerifier verifier(OidcOptions{.issuer = issuer, .audience = kAudience, .jwks_url = provider.url("/keys"),
                                          .timeout = std::chrono::seconds(60),
                                          .refetch_interval = std::chrono::milliseconds(0)});
  // The first fetch has to finish before hang is set, as it runs inside the constructor, which
  // would otherwise block as well.
  ASSERT_TRUE(verifier.verify_token(token("k")));
  {
    std::lock_guard lock(mutex);
    hang = true;
  }
  // With a refetch interval of zero this unknown id starts a fetch, which then blocks in the
  // handler.
  EXPECT_FALSE(verifier.verify_token(token("other")));
  {
    std::unique_lock lock(mutex);
    // Makes sure that the fetch has reached the provider; otherwise the next two tokens might be
    // answered before anything hangs.
    EXPECT_TRUE(changed.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [&] { return hanging; }));
  }
  EXPECT_FALSE(verifier.verify_token(token("another")));
  EXPECT_TRUE(verifier.verify_token(token("k")));
  {
    std::lock_guard lock(mutex);
    // The handler clears this flag as soon as its wait ends, so finding it still set proves that
    // both tokens were answered during the hang.
    EXPECT_TRUE(hanging) << "the tokens were answered while the fetch still hung";
    hang = false;
  }
  changed.notify_all();
  // Lets the released fetch finish while the provider is still up.
  verifier.keys().wait_idle();
}

TEST(ApiKeyVerifier, KeyListsAndMatching) {
  // Blanks around a key are trimmed and empty entries dropped, but blanks inside a key stay, and a
  // repeated key is kept twice.
  EXPECT_EQ(parse_keys(" k1 , ,k2,, "), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(parse_keys("a b"), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(parse_keys("a,a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(parse_keys("  ,  ").empty());

  // "both-key" is in both lists and gets the admin scopes, so the higher right wins.
  const ApiKeyVerifier verifier({"read-key", "both-key"}, {"admin-key", "both-key"});
  struct Case {
    std::string token;
    std::optional<std::vector<std::string>> scopes;
  };
  // The near misses are one character short, one too long and in another case: a key has to match
  // as a whole. The wanted scopes are unset where the token must be refused.
  const std::vector<Case> cases = {
      {"read-key", std::vector<std::string>{"tovik.read"}},
      {"admin-key", std::vector<std::string>{"tovik.read", "tovik.admin"}},
      {"both-key", std::vector<std::string>{"tovik.read", "tovik.admin"}},
      {"", std::nullopt},
      {"read-ke", std::nullopt},
      {"read-keyy", std::nullopt},
      {"READ-KEY", std::nullopt},
      {"read-key\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto access = verifier.verify_token(c.token);
    // An ASSERT, because the lines below read both optionals and would be undefined if just one of
    // them were set.
    ASSERT_EQ(access.has_value(), c.scopes.has_value()) << c.token;
    if (!access) continue;
    EXPECT_EQ(access->scopes, *c.scopes);
    EXPECT_EQ(access->client_id, "api-key");
    EXPECT_EQ(access->token, c.token);
    EXPECT_FALSE(access->subject);
    EXPECT_TRUE(access->claims.is_null());
  }
}

TEST(BuildVerifier, ModesAndKeyVariables) {
  config::Settings settings;
  // The keys come from the environment and not from settings, so the test sets both variables
  // itself.
  util::env::ScopedVar read("TOVIK_API_KEYS", "r1, r2");
  util::env::ScopedVar admin("TOVIK_ADMIN_API_KEYS", std::nullopt);
  settings.auth_mode = "none";
  // Mode "none" gives no verifier even though keys are listed.
  EXPECT_EQ(build_verifier(settings), nullptr);
  settings.auth_mode = "api-key";
  // build_verifier() returns the base type; the cast shows which verifier was chosen and gives
  // access to its key count.
  const auto verifier = std::dynamic_pointer_cast<const ApiKeyVerifier>(build_verifier(settings));
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->read_key_count(), 2u);
  EXPECT_TRUE(verifier->verify_token("r2"));
  {
    util::env::ScopedVar blank("TOVIK_API_KEYS", " , ");
    EXPECT_EQ(build_verifier(settings), nullptr) << "no keys: no verifier, not one that refuses everything";
  }
  settings.auth_mode = "oidc";
  // The audience is left out, and the issuer alone is not enough. The error must come before any
  // contact with the issuer, whose address is an example.
  settings.oidc_issuer = "https://issuer.example";
  try {
    build_verifier(settings);
    ADD_FAILURE();
  } catch (const AuthConfigError& error) {
    EXPECT_STREQ(error.what(),
                 "TOVIK_AUTH_MODE=oidc requires TOVIK_OIDC_ISSUER and TOVIK_OIDC_AUDIENCE (and optionally "
                 "TOVIK_OIDC_JWKS_URL / TOVIK_OIDC_ADMIN_ROLE).");
  }
}

// Keys are separated by commas only; a list written one key per line leaves one key with blanks,
// so the start-up says so once, naming the variable and never the key.
TEST(BuildVerifier, AKeyHoldingWhiteSpaceIsWarnedAboutOnce) {
  config::Settings settings;
  settings.auth_mode = "api-key";
  // The expected warnings are in the order read keys, then admin keys, one per variable. Blanks
  // beside a comma, as in "k1, k2", are trimmed and cause none.
  const struct {
    const char* read;
    const char* admin;
    std::vector<std::string> warned;
  } cases[] = {
      {"k1, k2", "a1", {}},
      {"k1\nk2", "a1", {"TOVIK_API_KEYS"}},
      {"k1", "a1 a2,a3", {"TOVIK_ADMIN_API_KEYS"}},
      {"k1\tk2, k3", "a1\r\na2", {"TOVIK_API_KEYS", "TOVIK_ADMIN_API_KEYS"}},
  };
  for (const auto& c : cases) {
    util::env::ScopedVar read("TOVIK_API_KEYS", c.read);
    util::env::ScopedVar admin("TOVIK_ADMIN_API_KEYS", c.admin);
    util::log::LogCapture capture(util::log::Level::Warning);
    const auto verifier = build_verifier(settings);
    ASSERT_TRUE(verifier);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), c.warned.size()) << c.read;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // rfind() with position 0 tests for a prefix: the message has to begin with the variable's
      // name.
      EXPECT_EQ(messages[i].rfind(c.warned[i] + " holds a key with white space inside it", 0), 0u) << messages[i];
      EXPECT_EQ(messages[i].find("k1"), std::string::npos);
      EXPECT_EQ(messages[i].find("a1"), std::string::npos);
    }
    // The warning does not drop the key. For "k1\nk2" there is no comma, so the whole text, line
    // break included, is one key and verifies.
    EXPECT_TRUE(verifier->verify_token(std::string(c.read).substr(0, std::string(c.read).find(','))));
  }
}

// Anyone may send wrong keys as often as they like: the log holds the first few, not every one.
TEST(ApiKeyVerifier, ManyWrongKeysLogAFewLines) {
  const ApiKeyVerifier verifier({"read-key"}, {});
  util::log::LogCapture capture(util::log::Level::Info);
  // Every key differs, so the limit cannot rest on recognising a repeated key.
  for (int i = 0; i < 3000; ++i) EXPECT_FALSE(verifier.verify_token("wrong-" + std::to_string(i)));
  // Compares the whole list: exactly the permitted number of lines, all with the same text, so no
  // line quotes the key that was sent.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>(REJECTIONS_LOGGED_PER_MINUTE,
                                     "API key rejected: it matches no configured key (a key made with tovik-authz or "
                                     "its page is used only once it is also listed in TOVIK_API_KEYS or "
                                     "TOVIK_ADMIN_API_KEYS)"));
}

}  // namespace
}  // namespace tovik::auth
