/*
 * Drives the GitHub Models and Azure OpenAI runners against a chat-completions server on loopback
 * and checks the requests they send, the credentials they pick, their error messages and their log
 * lines. The fixture unsets the credential variables and fills in options that point at the mock.
 * A test sets the reply with reply_with before it calls run, and that reply stays in force until
 * the next one is set. The handler runs on a server thread, so the mock's reply and its list of
 * requests are guarded by a mutex. Tests of message building and reply parsing call build_body and
 * extract_and_log directly, without a request.
 */
#include "tovik/ingestion/agents/azure_openai/runner.h"
#include "tovik/ingestion/agents/gh_models/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/log.h"

namespace tovik::ingestion::agents {
namespace {

using azure_openai::AzureOpenAIRunner;
using core::CopilotRunnerError;
using gh_models::GitHubModelsRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using util::env::ScopedVar;
using util::log::Level;
using util::log::LogCapture;

// Each runner gets its own value, so a test can tell which credential was sent and can search
// messages for either of them.
constexpr const char* kToken = "ghp-secret-token-123";
constexpr const char* kKey = "azure-secret-key-456";

// A missing header gives a marker text, which keeps it apart from a header that was sent empty.
std::string header(const httplib::Headers& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? "<absent>" : it->second;
}

// A chat-completions endpoint on loopback: records each request and answers
// with the scripted reply.
class ChatMock {
 public:
  // The defaults form a successful answer with the content ok, so a test that does not care about
  // the reply sets nothing. Tests name the fields in designated initialisers, which must follow
  // the order of declaration.
  struct Reply {
    int status = 200;
    std::string body = R"({"choices": [{"message": {"content": "ok"}}]})";
    std::string content_type = "application/json";
    bool hold = false;  // answer only when the mock is released (or after 30 s)
    std::string location{};
  };
  // Copies of the request's parts, since the request itself belongs to the handler call. The
  // target includes the query string.
  struct Seen {
    std::string target;
    httplib::Headers headers;
    std::string body;
  };

  ChatMock() {
    // The pattern takes a POST to any path, so a wrong URL still gets recorded and shows up in the
    // comparison of the target.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The request is stored and the reply copied under one lock. The handler then works on its
        // own copy and does not block reply_with or seen while it sends.
        std::lock_guard lock(mutex_);
        seen_.push_back({req.target, req.headers, req.body});
        reply = reply_;
      }
      if (reply.hold) {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while it sleeps. The condition on release_ covers a release
        // that came before the wait began, as well as a wake-up without cause.
        released_.wait_for(lock, tovik::testing::scaled(std::chrono::seconds(30)), [this] { return release_; });
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, reply.content_type.c_str());
    });
    server_.start();
  }
  // Wakes a handler that still holds back its answer, which would otherwise sleep for its whole
  // waiting time.
  ~ChatMock() { release(); }

  void release() {
    {
      std::lock_guard lock(mutex_);
      // The flag is not reset, so after a release a reply marked hold is answered at once.
      release_ = true;
    }
    released_.notify_all();
  }

  void reply_with(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Gives a copy taken under the lock, so the caller can go through it while further requests
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The value of header `name` in each request seen, in order.
  std::vector<std::string> header_values(const std::string& name) {
    std::vector<std::string> values;
    for (const auto& request : seen()) values.push_back(header(request.headers, name));
    return values;
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  tovik::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  Reply reply_;
  std::vector<Seen> seen_;
};

// The message of the core::CopilotRunnerError that `call` raises.
template <class Call>
std::string failure_of(Call&& call) {
  try {
    call();
  } catch (const core::CopilotRunnerError& e) {
    return e.what();
  }
  // The missing error is recorded and the empty text lets the calling test go on to its own
  // comparison.
  ADD_FAILURE() << "no core::CopilotRunnerError";
  return "";
}

// Clears every variable the two runners read.
class HttpRunnersTest : public ::testing::Test {
 protected:
  // Fills in just what the caller left out. An empty model or endpoint counts as left out, so a
  // test that needs an empty endpoint has to build the runner itself. The token is optional, so an
  // empty one is kept as given.
  GitHubModelsRunner gh(gh_models::GitHubModelsRunnerOptions options = {}) {
    if (options.model.empty()) options.model = "openai/gpt-5";
    if (options.endpoint.empty()) options.endpoint = mock_.url("/inference/chat/completions");
    if (!options.token) options.token = kToken;
    return GitHubModelsRunner(std::move(options));
  }
  // Here endpoint and key are both optional and may be passed as empty, but an empty deployment is
  // replaced by the default.
  AzureOpenAIRunner azure(azure_openai::AzureOpenAIRunnerOptions options = {}) {
    if (options.deployment.empty()) options.deployment = "gpt-5-mini";
    if (!options.endpoint) options.endpoint = mock_.url("/");
    if (!options.key) options.key = kKey;
    return AzureOpenAIRunner(std::move(options));
  }

  // With these unset, a token from the shell that starts the tests cannot make a lookup succeed.
  // Tests set single variables again in their own scope.
  ScopedVar v1_{"TOVIK_GHMODELS_TOKEN", std::nullopt};
  ScopedVar v2_{"GH_TOKEN", std::nullopt};
  ScopedVar v3_{"GITHUB_TOKEN", std::nullopt};
  ScopedVar v4_{"TOVIK_AZURE_OPENAI_KEY", std::nullopt};
  ScopedVar v5_{"AZURE_OPENAI_API_KEY", std::nullopt};
  ChatMock mock_;
};

TEST_F(HttpRunnersTest, GitHubModelsSendsTheExactRequest) {
  mock_.reply_with({.body = R"({"choices": [{"message": {"content": "  reply text \n"}}]})"});
  auto runner = gh({.model = "openai/gpt-5", .reasoning_effort = "low", .max_completion_tokens = 321});
  // The prompt is cut at its separator line and both halves are trimmed, while the reply is
  // returned with its blanks and line feed untouched.
  EXPECT_EQ(runner.run("  system part \n---\n h\u00e9llo \U0001F600 \"q\"\n"), "  reply text \n");
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/inference/chat/completions");
  EXPECT_EQ(header(seen[0].headers, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header(seen[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[0].headers, "Accept"), "application/json");
  EXPECT_EQ(header(seen[0].headers, "User-Agent"), "tovik-gh-models/1.0");
  // The body is compared as text, which fixes the order of the keys and the blanks after commas
  // and colons too. Characters outside ASCII go out as escapes, and the emoji U+1F600 needs a
  // surrogate pair, d83d and de00.
  EXPECT_EQ(seen[0].body,
            R"({"model": "openai/gpt-5", "messages": [{"role": "system", "content": "system part"}, )"
            R"({"role": "user", "content": "h\u00e9llo \ud83d\ude00 \"q\""}], "max_completion_tokens": 321, )"
            R"("reasoning_effort": "low"})");
}

TEST_F(HttpRunnersTest, AzureSendsTheExactRequestToItsDeployment) {
  // The mock's address is given with two slashes at its end. They are dropped before the path is
  // added, so the target below starts with a single one.
  auto runner = azure({.deployment = "gpt-5-mini", .endpoint = mock_.url("//"), .api_version = "2024-10-21"});
  EXPECT_EQ(runner.run("just the user\n"), "ok");
  auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/openai/deployments/gpt-5-mini/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(header(seen[0].headers, "api-key"), kKey);
  // Azure gets its key in the api-key header alone.
  EXPECT_EQ(header(seen[0].headers, "Authorization"), "<absent>");
  EXPECT_EQ(header(seen[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[0].headers, "Accept"), "application/json");
  EXPECT_EQ(header(seen[0].headers, "User-Agent"), "tovik-azure-openai/1.0");
  // Without a separator the prompt is sent whole as the user message and keeps its line feed.
  // There is no model field, and the token cap and the effort show their defaults, 6000 and
  // medium.
  EXPECT_EQ(seen[0].body,
            R"({"messages": [{"role": "user", "content": "just the user\n"}], "max_completion_tokens": 6000, )"
            R"("reasoning_effort": "medium"})");

  // Names that would leave their URL part are percent-encoded.
  auto odd = azure({.deployment = "a/b?x=1#", .endpoint = mock_.url("/"), .api_version = "v 1&k=2"});
  // The slash, question mark, equals sign and number sign of the deployment become 2F, 3F, 3D and
  // 23 after a percent sign. Left as they are, the question mark would start the query too early,
  // and the ampersand in the version would begin a second parameter.
  EXPECT_EQ(odd.url(), mock_.url("/openai/deployments/a%2Fb%3Fx%3D1%23/chat/completions?api-version=v%201%26k%3D2"));
  // However many slashes close the endpoint, they are all removed. With no version given, the
  // default one is used.
  EXPECT_EQ(azure({.endpoint = "https://res.example///"}).url(),
            "https://res.example/openai/deployments/gpt-5-mini/chat/completions?api-version=2025-04-01-preview");
}

TEST_F(HttpRunnersTest, PromptSplitDecidesTheMessages) {
  // The cut is made at the first line feed, three dashes, line feed; a later one stays in the user
  // text. A prompt that begins with the dashes lacks the first line feed and one with CRLF does
  // not match, so both stay whole. An empty system part gives no system message, but an empty user
  // part is still sent as an empty message.
  struct Case {
    std::string prompt;
    std::string messages;
  } cases[] = {
      {"  whole prompt  ", R"([{"role": "user", "content": "  whole prompt  "}])"},
      {"\n---\nonly user", R"([{"role": "user", "content": "only user"}])"},
      {"sys\n---\nuser\n---\nmore", R"([{"role": "system", "content": "sys"}, {"role": "user", "content": "user\n---\nmore"}])"},
      {"---\nnot split", R"([{"role": "user", "content": "---\nnot split"}])"},
      {"sys\r\n---\r\nnot split", R"([{"role": "user", "content": "sys\r\n---\r\nnot split"}])"},
      {"sys\n---\n", R"([{"role": "system", "content": "sys"}, {"role": "user", "content": ""}])"},
      {"", R"([{"role": "user", "content": ""}])"},
  };
  for (const auto& c : cases) {
    // Both sides are compared as parsed values, so the spelling of the JSON plays no part here.
    EXPECT_EQ(gh().build_body(c.prompt)["messages"], core::Value::parse(c.messages)) << c.prompt;
    EXPECT_EQ(azure().build_body(c.prompt)["messages"], core::Value::parse(c.messages)) << c.prompt;
  }
  // The deployment in the URL already selects the model.
  EXPECT_FALSE(azure().build_body("x").contains("model"));
}

TEST_F(HttpRunnersTest, UnknownReasoningEffortsBecomeMedium) {
  // The names must match exactly, in lower case: HIGH is unknown and becomes medium. Medium with a
  // capital also ends as medium, by way of the same fallback.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"minimal", "minimal"}, {"low", "low"}, {"high", "high"}, {"Medium", "medium"},
           {"HIGH", "medium"}, {"", "medium"}, {"extreme", "medium"}}) {
    EXPECT_EQ(gh({.reasoning_effort = given}).reasoning_effort(), kept) << given;
    EXPECT_EQ(azure({.reasoning_effort = given}).reasoning_effort(), kept) << given;
    // The corrected value is the one that is sent, not just the one the getter reports.
    EXPECT_EQ(gh({.reasoning_effort = given}).build_body("x")["reasoning_effort"], kept);
  }
}

TEST_F(HttpRunnersTest, GitHubModelsTokenComesFromTheArgumentOrTheEnvironment) {
  const std::string endpoint = mock_.url("/inference/chat/completions");
  // An empty token counts as none given, so the runner turns to the environment when it is used
  // and not when it is built.
  GitHubModelsRunner without({.model = "m", .endpoint = endpoint, .token = ""});
  EXPECT_FALSE(without.is_available());
  EXPECT_EQ(without.describe(), "GitHubModelsRunner(model='m', endpoint='" + endpoint +
                                    "', reasoning_effort='medium', max_completion_tokens=6000, timeout=180s, "
                                    "token_present=False)");
  EXPECT_EQ(failure_of([&] { without.run("x"); }),
            "GitHub Models token not found. Set TOVIK_GHMODELS_TOKEN, GH_TOKEN, or GITHUB_TOKEN in your shell "
            "environment (scope `models:read` required).");
  // The missing token is noticed before anything is sent.
  EXPECT_THAT(mock_.seen(), IsEmpty());

  // Found later in the environment, first non-empty variable first.
  ScopedVar empty_first("TOVIK_GHMODELS_TOKEN", "");
  // The first variable is set but empty and the second is unset, so the search goes on to the
  // third.
  ScopedVar third("GITHUB_TOKEN", "from-github-token");
  // This is the runner that had no token above. It becomes available without being built again.
  EXPECT_TRUE(without.is_available());
  EXPECT_THAT(without.describe(), HasSubstr("token_present=True"));
  EXPECT_EQ(without.run("x"), "ok");
  // GH_TOKEN comes before GITHUB_TOKEN, so it wins although the other is still set.
  ScopedVar second("GH_TOKEN", "from-gh-token");
  without.run("x");
  GitHubModelsRunner explicit_token({.model = "m", .endpoint = endpoint, .token = kToken});
  explicit_token.run("x");
  // One entry for each successful call, in order: the third variable, then the second, then the
  // token passed as an argument, which goes before both.
  EXPECT_THAT(mock_.header_values("Authorization"),
              ElementsAre("Bearer from-github-token", "Bearer from-gh-token", std::string("Bearer ") + kToken));
  EXPECT_THAT(explicit_token.describe(), Not(HasSubstr(kToken)));

  // A token alone is not enough; without an endpoint the runner does not count as available.
  GitHubModelsRunner no_endpoint({.model = "m", .endpoint = "", .token = kToken});
  EXPECT_FALSE(no_endpoint.is_available());
}

TEST_F(HttpRunnersTest, AzureKeyIsCheckedFirstThenTheEndpoint) {
  const std::string endpoint = mock_.url("");
  // This runner lacks both key and endpoint, and the message names the key, which is checked
  // first. Once a key is found further down, the same object fails on its endpoint.
  AzureOpenAIRunner nothing({.deployment = "d"});
  EXPECT_EQ(nothing.endpoint(), "");
  EXPECT_FALSE(nothing.is_available());
  EXPECT_EQ(failure_of([&] { nothing.run("x"); }),
            "Azure OpenAI key not found. Set TOVIK_AZURE_OPENAI_KEY (or AZURE_OPENAI_API_KEY) in your environment.");
  // An empty fallback variable is treated like an unset one, and so is the empty key passed to the
  // runner below.
  ScopedVar fallback("AZURE_OPENAI_API_KEY", "");
  AzureOpenAIRunner no_key({.deployment = "d", .endpoint = endpoint, .key = ""});
  EXPECT_FALSE(no_key.is_available());
  EXPECT_THAT(no_key.describe(), HasSubstr("s, key_present=False)"));
  EXPECT_THAT(failure_of([&] { no_key.run("x"); }), StartsWith("Azure OpenAI key not found."));
  EXPECT_THAT(mock_.seen(), IsEmpty());

  ScopedVar empty_first("TOVIK_AZURE_OPENAI_KEY", "");
  ScopedVar second("AZURE_OPENAI_API_KEY", "env-key");
  EXPECT_TRUE(no_key.is_available());  // exported after construction
  // The key now comes from the environment, so the check moves on and reports the endpoint.
  EXPECT_EQ(failure_of([&] { nothing.run("x"); }),
            "Azure OpenAI endpoint not set. Set TOVIK_AZURE_OPENAI_ENDPOINT (and TOVIK_LLM_PROVIDER=azure).");
  no_key.run("x");
  // The tovik variable is no longer empty and takes over from the Azure one, as the second
  // recorded key shows.
  ScopedVar first("TOVIK_AZURE_OPENAI_KEY", "tovik-key");
  no_key.run("x");
  AzureOpenAIRunner explicit_key({.deployment = "d", .endpoint = endpoint, .key = kKey});
  explicit_key.run("x");
  // Only three requests arrived. The calls that failed on the key or the endpoint left nothing
  // here.
  EXPECT_THAT(mock_.header_values("api-key"), ElementsAre("env-key", "tovik-key", kKey));
  EXPECT_EQ(explicit_key.describe(), "AzureOpenAIRunner(deployment='d', endpoint='" + endpoint +
                                         "', api_version='2025-04-01-preview', reasoning_effort='medium', "
                                         "max_completion_tokens=6000, timeout=180s, key_present=True)");

  // An empty deployment is not available but still asked; the service decides.
  AzureOpenAIRunner no_deployment({.deployment = "", .endpoint = endpoint, .key = kKey});
  EXPECT_FALSE(no_deployment.is_available());
  mock_.reply_with({.status = 404, .body = "DeploymentNotFound"});
  EXPECT_EQ(failure_of([&] { no_deployment.run("x"); }), "Azure OpenAI API returned HTTP 404: DeploymentNotFound");
  // The empty name leaves two slashes in a row in the path, and the request is sent all the same.
  EXPECT_EQ(mock_.seen().back().target, "/openai/deployments//chat/completions?api-version=2025-04-01-preview");
}

// Each failure, for both runners, with its message; no message holds a secret.
TEST_F(HttpRunnersTest, FailuresAreRunnerErrorsWithTheSpecifiedMessages) {
  // The first 500 characters are two blanks and 498 times x, so trimming after the cut leaves the
  // 498 that the first case expects, and the cut falls right before TAIL.
  const std::string long_body = "  " + std::string(498, 'x') + "TAIL" + std::string(1500, 'y');
  // In the blank-start case the cut keeps 500 of 600 blanks and trimming leaves nothing, so the
  // body counts as empty although text follows. The oversized reply is valid JSON behind its
  // blanks, so its error comes from the size and not from parsing. Anything but a non-empty array
  // under choices is reported as no choices.
  struct Case {
    const char* name;
    ChatMock::Reply reply;
    std::string message;  // after "<service> "
  } cases[] = {
      {"rate limited with a long body", {.status = 429, .body = long_body, .content_type = "text/plain"},
       "API returned HTTP 429: " + std::string(498, 'x')},
      {"server error, empty body", {.status = 500, .body = ""}, "API returned HTTP 500: <empty body>"},
      {"blank start of a body", {.status = 503, .body = std::string(600, ' ') + "late"},
       "API returned HTTP 503: <empty body>"},
      {"invalid UTF-8 in the body", {.status = 400, .body = "bad \xff byte"}, "API returned HTTP 400: bad \uFFFD byte"},
      {"redirect is not followed", {.status = 302, .body = "moved", .location = "/elsewhere"},
       "API returned HTTP 302: moved"},
      {"success that is not JSON", {.body = "<html>oops</html>"}, "returned non-JSON response: "},
      {"success with an empty body", {.body = ""}, "returned non-JSON response: "},
      {"empty choices", {.body = R"({"choices": []})"}, "response had no choices."},
      {"choices absent", {.body = R"({"id": "x"})"}, "response had no choices."},
      {"choices an object", {.body = R"({"choices": {"0": {}}})"}, "response had no choices."},
      {"choices null", {.body = R"({"choices": null})"}, "response had no choices."},
      {"top level not an object", {.body = R"([{"choices": [1]}])"}, "response had no choices."},
      {"a reply past its bound", {.body = std::string(core::MAX_REPLY_BYTES, ' ') + R"({"choices": []})"},
       "reply is larger than 8 MiB; it was not read"},
  };
  for (const auto& c : cases) {
    // The reply stays set for both calls, so the two runners face the same answer.
    mock_.reply_with(c.reply);
    const std::string gh_message = failure_of([&] { gh().run("p"); });
    const std::string azure_message = failure_of([&] { azure().run("p"); });
    // Only the beginning is compared, because the message for a reply that is not JSON goes on
    // with further detail.
    EXPECT_THAT(gh_message, StartsWith("GitHub Models " + c.message)) << c.name;
    EXPECT_THAT(azure_message, StartsWith("Azure OpenAI " + c.message)) << c.name;
    for (const auto& m : {gh_message, azure_message}) {
      EXPECT_THAT(m, Not(HasSubstr(kToken))) << c.name;
      EXPECT_THAT(m, Not(HasSubstr(kKey))) << c.name;
    }
  }
  // A body that is absent has its own marker, distinct from the one for an empty body.
  EXPECT_EQ(gh_models::safe_read_body(std::nullopt), "<no body>");
  // Cut first, then trimmed: the first three characters are "  \u00e9".
  EXPECT_EQ(gh_models::safe_read_body("  \u00e9t\u00e9  ", 3), "\u00e9");
  for (const auto& seen : mock_.seen()) EXPECT_NE(seen.target, "/elsewhere");
}

// A gateway that echoes the request's headers (and some configured credential) in its error
// body: no credential reaches the message, whole or cut, whichever runner.
TEST_F(HttpRunnersTest, CredentialsEchoedByAGatewayAreRedactedBeforeTheBodyIsCut) {
  ScopedVar pat("AZURE_DEVOPS_PAT_LARKSPUR", "pat-secret-0123456789");
  // The variable holds two keys separated by a comma. The gateway echoes only the second, so each
  // must be masked by itself and not just the whole value.
  ScopedVar keys("TOVIK_API_KEYS", "server-key-one, server-key-two");
  const std::string echo = std::string("Authorization: Bearer ") + kToken + "\napi-key: " + kKey +
                           "\nx-pat: pat-secret-0123456789 server-key-two\n";
  // Each call is paired with the credential that this runner sends, which the second body below is
  // built from.
  const std::pair<std::function<void()>, std::string> runners[] = {{[&] { gh().run("p"); }, kToken},
                                                                    {[&] { azure().run("p"); }, kKey}};
  for (const auto& [run, own] : runners) {
    // Echoed headers; and the runner's own credential across the 500-character cut.
    for (const std::string& body : {echo, std::string(490, 'x') + own + std::string(20, 'y')}) {
      // In the second body the credential starts after 490 characters, so a cut at 500 falls ten
      // characters into it. If the cut came first, the piece left over would no longer match the
      // full value and would stay readable.
      mock_.reply_with({.status = 502, .body = body, .content_type = "text/plain"});
      const std::string message = failure_of(run);
      // The first eight characters are searched for as well, which finds a credential that was cut
      // short before masking.
      for (const std::string& secret : {own, own.substr(0, 8), std::string("pat-secret-0123456789"),
                                        std::string("server-key-two")}) {
        EXPECT_THAT(message, Not(HasSubstr(secret))) << body;
      }
      EXPECT_THAT(message, HasSubstr("[REDACTED]")) << body;
      // The quoted body is limited to 500 characters, which leaves 100 for the service name, the
      // status text and the mask.
      EXPECT_LE(message.size(), 600u) << body;
    }
  }
}

TEST_F(HttpRunnersTest, TransportFailuresNameTheirKindAndKeepTheirCause) {
  // Nothing listens on this port, so the connection itself fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port());
  EXPECT_THAT(failure_of([&] { gh({.endpoint = closed + "/inference/chat/completions"}).run("p"); }),
              StartsWith("GitHub Models endpoint unreachable: "));
  EXPECT_THAT(failure_of([&] { azure({.endpoint = closed}).run("p"); }),
              StartsWith("Azure OpenAI endpoint unreachable: "));

  // A credential never travels over plain http to a host other than loopback.
  EXPECT_THAT(failure_of([&] { gh({.endpoint = "http://models.example.invalid/inference/chat/completions"}).run("p"); }),
              StartsWith("GitHub Models endpoint unreachable: refusing to send credentials"));
  // The endpoint uses plain http and a host that is not loopback. The runner refuses by itself, as
  // the message says, so the error is not one of name lookup.
  EXPECT_THAT(failure_of([&] { azure({.endpoint = "http://res.example.invalid"}).run("p"); }),
              StartsWith("Azure OpenAI endpoint unreachable: refusing to send credentials"));

  // The mock takes the request but holds its answer far beyond the one second the runners allow.
  mock_.reply_with({.hold = true});
  for (auto* which : {"gh", "azure"}) {
    // failure_of would hand back the message alone, and this test needs the error itself for its
    // cause.
    try {
      if (std::string(which) == "gh") {
        gh({.timeout = 1}).run("p");
      } else {
        azure({.timeout = 1}).run("p");
      }
      ADD_FAILURE() << which << " did not time out";
    } catch (const core::CopilotRunnerError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(std::string(which) == "gh" ? "GitHub Models" : "Azure OpenAI") +
                    " request timed out after 1s");
      // The test must stop on a missing cause, as rethrowing a null pointer is undefined.
      ASSERT_NE(e.cause(), nullptr);
      try {
        std::rethrow_exception(e.cause());
      } catch (const util::http::HttpError& cause) {
        EXPECT_EQ(cause.kind(), util::http::ErrorKind::Timeout);
      }
    }
  }
}

TEST_F(HttpRunnersTest, GitHubModelsReadsTheFirstChoiceAndLogsEachCall) {
  const std::string hundred(100, 'a');
  // The middle case returns its text with both blanks and triggers two warnings, one for the
  // finish reason length and one for the short text. A first choice that is a plain string gives
  // empty content and the finish unknown, and usage of null gives zero for each count.
  struct Case {
    const char* name;
    std::string payload;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"full reply",
       R"({"choices": [{"message": {"content": ")" + hundred + R"("}, "finish_reason": "stop"}], "usage": )"
       R"({"prompt_tokens": 10, "completion_tokens": 20, "completion_tokens_details": {"reasoning_tokens": 5}}})",
       hundred,
       {"INFO tovik.ingestion.agents.gh_models.runner: GH Models call: model=openai/gpt-5 elapsed=1.23s status=200 "
        "finish=stop tokens(prompt=10, completion=20, reasoning=5)"}},
      {"cut by the cap and near-empty",
       R"({"choices": [{"message": {"content": " short "}, "finish_reason": "length"}], "usage": )"
       R"({"completion_tokens_details": {"reasoning_tokens": 5999}}})",
       " short ",
       {"INFO tovik.ingestion.agents.gh_models.runner: GH Models call: model=openai/gpt-5 elapsed=1.23s status=200 "
        "finish=length tokens(prompt=0, completion=0, reasoning=5999)",
        "WARNING tovik.ingestion.agents.gh_models.runner: Response truncated by token cap. Increase "
        "max_completion_tokens (currently 6000) or lower reasoning_effort.",
        "WARNING tovik.ingestion.agents.gh_models.runner: Near-empty response (7 chars). Likely cause: reasoning "
        "tokens (5999) consumed the budget. Bump max_completion_tokens or lower reasoning_effort."}},
      {"first choice not an object", R"({"choices": ["text"], "usage": null})", "",
       {"INFO tovik.ingestion.agents.gh_models.runner: GH Models call: model=openai/gpt-5 elapsed=1.23s status=200 "
        "finish=unknown tokens(prompt=0, completion=0, reasoning=0)",
        "WARNING tovik.ingestion.agents.gh_models.runner: Near-empty response (0 chars). Likely cause: reasoning "
        "tokens (0) consumed the budget. Bump max_completion_tokens or lower reasoning_effort."}},
  };
  for (const auto& c : cases) {
    LogCapture capture(Level::Debug);
    // Status and time are passed in, so the lines can be compared exactly; 1.234 seconds is
    // printed as 1.23.
    EXPECT_EQ(gh().extract_and_log(core::Value::parse(c.payload), 200, 1.234), c.content) << c.name;
    EXPECT_EQ(capture.lines(), c.lines) << c.name;
  }
  // The near-empty limit counts code points of the trimmed text.
  std::string accented;
  // Each of these letters takes two bytes in UTF-8. The 99 of them fill 198 bytes but are 99 code
  // points, which is below the limit of 100 and warns. One more letter makes 100 and the warning
  // is gone.
  for (int i = 0; i < 99; ++i) accented += "\u00e9";
  for (const auto& [content, warns] : std::vector<std::pair<std::string, bool>>{
           {std::string(99, 'x'), true}, {"  " + hundred + "  ", false}, {accented, true}, {accented + "e", false}}) {
    LogCapture capture(Level::Warning);
    // The braces build one choice whose message holds the content. It has no finish reason, so the
    // warning about the token cap cannot add a second line.
    const core::Value payload = {{"choices", {{{"message", {{"content", content}}}}}}};
    EXPECT_EQ(gh().extract_and_log(payload, 200, 0.5), content);
    EXPECT_EQ(capture.lines().size(), warns ? 1u : 0u) << content;
  }
  LogCapture capture(Level::Warning);
  gh().extract_and_log(core::Value::parse(R"({"choices": [{"message": {"content": null}}]})"), 200, 0);
  gh().extract_and_log(core::Value::parse(R"({"choices": [{"message": {"content": )" + std::string("\"") +
                                          std::string(150, ' ') + "\"}}]}"),
                       200, 0);
  // Null content counts as empty text. The 150 blanks are empty once trimmed and so bring the
  // warning, but the number in the message is the untrimmed length.
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("(0 chars)"), HasSubstr("(150 chars)")));
}

TEST_F(HttpRunnersTest, AzureLogsItsCallAndTheTruncationOnly) {
  LogCapture capture(Level::Debug);
  // The two-letter reply would count as near-empty with the other runner. Here only the call and
  // the truncation are logged.
  EXPECT_EQ(azure().extract_and_log(core::Value::parse(R"({"choices": [{"message": {"content": "hi"}, )"
                                                        R"("finish_reason": "length"}], "usage": {"prompt_tokens": 3, )"
                                                        R"("completion_tokens_details": {"reasoning_tokens": 7}}})"),
                                    200, 0.5),
            "hi");
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO tovik.ingestion.agents.azure_openai.runner: Azure OpenAI call: deployment=gpt-5-mini "
                          "elapsed=0.50s status=200 finish=length tokens(prompt=3, completion=0, reasoning=7)",
                          "WARNING tovik.ingestion.agents.azure_openai.runner: Response truncated by token cap "
                          "(max_completion_tokens=6000) \u2014 reasoning tokens (7) may have consumed the budget; "
                          "raise it or lower reasoning_effort."));
  // Without this the lines of the first call would still be there when the second is checked.
  capture.clear();
  // A message of null is read as empty text, and with no finish reason and no usage the line shows
  // unknown and zeros.
  EXPECT_EQ(azure().extract_and_log(core::Value::parse(R"({"choices": [{"message": null}]})"), 200, 0), "");
  EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("finish=unknown tokens(prompt=0, completion=0, reasoning=0)")));
}

TEST_F(HttpRunnersTest, RunLogsOneLineAndRunJsonExtracts) {
  // The content wraps its JSON in prose and a fenced block. The line feeds are JSON escapes here
  // and become real ones only when the reply is parsed.
  mock_.reply_with({.body = R"({"choices": [{"message": {"content": "Here:\n```json\n{\"k\": [1]}\n```"}, )"
                            R"("finish_reason": "stop"}], "usage": {"prompt_tokens": 1, "completion_tokens": 2}})"});
  LogCapture capture(Level::Info);
  EXPECT_EQ(gh().run_json("p"), core::Value::parse(R"({"k": [1]})"));
  EXPECT_EQ(azure().run_json("p"), core::Value::parse(R"({"k": [1]})"));
  const auto lines = capture.lines();
  // Other lines may stand between the two, so the test looks at the first and the last. It stops
  // here if there are fewer than two.
  ASSERT_GE(lines.size(), 2u);
  // The time is measured on a real request, so the pattern fixes only its form with two decimals.
  // The missing reasoning count is logged as zero.
  EXPECT_THAT(lines[0], MatchesRegex("INFO .*: GH Models call: model=openai/gpt-5 elapsed=[0-9]+\\.[0-9][0-9]s "
                                     "status=200 finish=stop tokens\\(prompt=1, completion=2, reasoning=0\\)"));
  EXPECT_THAT(lines.back(), MatchesRegex("INFO .*: Azure OpenAI call: deployment=gpt-5-mini elapsed=[0-9]+\\.[0-9][0-9]s "
                                         "status=200 finish=stop tokens\\(prompt=1, completion=2, reasoning=0\\)"));
}

}  // namespace
}  // namespace tovik::ingestion::agents
