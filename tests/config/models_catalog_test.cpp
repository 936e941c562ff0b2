/*
 * Checks how a model name becomes a full id, where the access token comes from, and how the list
 * of models is fetched and read. Name lookups run on settings alone and report failure by
 * throwing. Fetches run against a small HTTP server on loopback and report failure by an empty
 * list and one warning, so the tests read the log to tell a failure from an empty catalogue.
 */
#include "tovik/config/models_catalog.h"

#include "support/loopback_server.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace config = tovik::config;
using tovik::testing::LoopbackServer;

namespace {

// Returns either the id or the error text behind 'error: ', so that one table can hold both
// outcomes. Without a second argument the default settings choose the family models.
std::string resolution(const std::string& name, const config::Settings& settings = {}) {
  try {
    return config::resolve_model(name, settings);
  } catch (const config::ModelResolutionError& error) {
    return std::string("error: ") + error.what();
  }
}

const std::string kUnknownTail =
    ". Available short-names: claude-opus-4-6, claude-sonnet-4-6, gpt-4.1, gpt-4.1-mini, gpt-5, gpt-5-mini, "
    "gpt-5-nano. Or pass a full id like 'openai/gpt-5' / 'anthropic/claude-opus-4-6'. Or use 'copilot' for the "
    "subprocess Copilot CLI.";

TEST(ConfigModelsCatalog, Vocabulary) {
  EXPECT_EQ(config::list_shortnames(), (std::vector<std::string>{"claude-opus-4-6", "claude-sonnet-4-6", "gpt-4.1",
                                                                 "gpt-4.1-mini", "gpt-5", "gpt-5-mini", "gpt-5-nano"}));
  EXPECT_TRUE(config::is_subprocess_marker("copilot"));
  // The marker and alias checks compare exactly and do not trim, while resolve_model does: '
  // copilot ' below is recognised. A caller that tests for the marker first has to trim the name
  // itself.
  EXPECT_FALSE(config::is_subprocess_marker(" copilot"));
  EXPECT_TRUE(config::is_family_alias("opus"));
  EXPECT_FALSE(config::is_family_alias("opus "));
}

TEST(ConfigModelsCatalog, ResolveModel) {
  config::Settings settings;
  // Names are trimmed, but case counts, so 'GPT-5' is unknown. A slash anywhere makes a name a
  // full id that passes unchanged, even with one side empty as in 'x/' and '/x'.
  const std::pair<std::string, std::string> defaults[] = {
      {"  gpt-5  ", "openai/gpt-5"},
      {"gpt", "openai/gpt-5-mini"},
      {"claude", "anthropic/claude-sonnet-4-6"},
      {"sonnet", "anthropic/claude-sonnet-4-6"},
      {"opus", "anthropic/claude-opus-4-6"},
      {"x/", "x/"},
      {"/x", "/x"},
      {"GPT-5", "error: Unknown model 'GPT-5'" + kUnknownTail},
      {"foo", "error: Unknown model 'foo'" + kUnknownTail},
      {"", "error: Empty or non-string model name."},
      {"   ", "error: Empty or non-string model name."},
      {" copilot ",
       "error: The 'copilot' sentinel is for the subprocess runtime, not GH Models. Callers must dispatch on this "
       "value before calling resolve_model()."},
  };
  for (const auto& [name, expected] : defaults) EXPECT_EQ(resolution(name, settings), expected) << name;

  settings.family_gpt = "openai/gpt-4o";
  EXPECT_EQ(resolution("gpt", settings), "openai/gpt-4o");
  // The value set for a family is looked up as a plain model name only. 'copilot' therefore gives
  // the unknown-model error and not the one about the sentinel, and 'gpt' set to itself is not
  // followed again, so an alias cannot loop.
  settings.family_gpt = "copilot";
  EXPECT_EQ(resolution("gpt", settings), "error: Unknown model 'copilot'" + kUnknownTail);
  settings.family_gpt = "gpt";
  EXPECT_EQ(resolution("gpt", settings), "error: Unknown model 'gpt'" + kUnknownTail);
  // A blank value is reported apart from an unknown one, with the name of the setting to correct.
  settings.family_gpt = "   ";
  EXPECT_EQ(resolution("gpt", settings), "error: Family alias 'gpt' resolves to empty value via settings.family_gpt.");
}

TEST(ConfigModelsCatalog, ResolveModelWithSettingsLackingTheField) {
  // The first reader has no such field at all; the second returns a number where a model name is
  // needed. Both must end as a resolution error, and the message names the trimmed alias.
  const config::SettingsFieldReader missing = [](std::string_view) { return std::nullopt; };
  const config::SettingsFieldReader number = [](std::string_view) { return config::FieldValue(5); };
  try {
    config::resolve_model(" gpt ", missing);
    FAIL();
  } catch (const config::ModelResolutionError& error) {
    EXPECT_STREQ(error.what(), "Settings is missing field 'family_gpt' required for family alias 'gpt'.");
  }
  EXPECT_THROW(config::resolve_model("opus", number), config::ModelResolutionError);
}

TEST(ConfigModelsCatalog, ExtractModelIdsFromEveryReplyShape) {
  using nlohmann::json;
  // In the first row an entry counts only if it is an object whose id contains a slash: the bare
  // string and 'gpt-5' are dropped, model_id serves where id is absent, and the repeated id is
  // kept twice. In the second row the empty models list gives way to data. Replies of any other
  // shape give no ids and no error.
  const std::pair<json, std::vector<std::string>> cases[] = {
      {json::parse(R"([{"id": "openai/gpt-5"}, {"name": "GPT 4.1", "model_id": "openai/gpt-4.1"},
                       "openai/gpt-5-mini", {"id": "gpt-5"}, {"id": "openai/gpt-5"}])"),
       {"openai/gpt-5", "openai/gpt-4.1", "openai/gpt-5"}},
      {json::parse(R"({"models": [], "data": [{"id": "a/b"}]})"), {"a/b"}},
      {json::parse(R"({"models": {"id": "a/b"}})"), {}},
      {json::parse(R"({"items": [{"modelId": "c/d"}], "other": 1})"), {"c/d"}},
      {json::parse(R"({"models": "a/b"})"), {}},
      {json::parse(R"({"models": 3})"), {}},
      {json(nullptr), {}},
      {json("a/b"), {}},
      {json(7), {}},
  };
  for (const auto& [reply, ids] : cases) EXPECT_EQ(config::extract_model_ids(reply), ids) << reply.dump();
}

TEST(ConfigModelsCatalog, TokenLookupOrder) {
  // All three variables are cleared first, so that a token on the machine running the test cannot
  // decide the result. Locals go in reverse order, so the later settings of the same names are
  // undone before these.
  tovik::util::env::ScopedVar a("TOVIK_GHMODELS_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar b("GH_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar c("GITHUB_TOKEN", std::nullopt);
  EXPECT_EQ(config::resolve_token_from_env(), std::nullopt);
  tovik::util::env::ScopedVar c2("GITHUB_TOKEN", "gh-3");
  EXPECT_EQ(config::resolve_token_from_env(), std::optional<std::string>("gh-3"));
  // An empty variable counts as not set, so the search moves on to GH_TOKEN, which comes before
  // the GITHUB_TOKEN still set above. The token is returned with its spaces, untrimmed.
  tovik::util::env::ScopedVar a2("TOVIK_GHMODELS_TOKEN", "");
  tovik::util::env::ScopedVar b2("GH_TOKEN", " gh-2 ");
  EXPECT_EQ(config::resolve_token_from_env(), std::optional<std::string>(" gh-2 "));
}

// A catalogue on loopback whose reply the test chooses; it records the request headers.
struct MockCatalog {
  LoopbackServer server;
  // Guards headers, which the server's thread writes while the test's thread reads them.
  std::mutex mutex;
  httplib::Headers headers;

  explicit MockCatalog(std::function<void(httplib::Response&)> reply) {
    // The handler is in place before the server starts, so no request can arrive without it. It
    // holds a pointer to this object, which must therefore stay where it was built.
    server.server().Get("/catalog/models", [this, reply](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block frees the lock before the reply is made, as a reply may sleep for
        // seconds.
        std::lock_guard lock(mutex);
        headers = req.headers;
      }
      reply(res);
    });
    server.start();
  }
  std::string url() const { return server.url("/catalog/models"); }
};

TEST(ConfigModelsCatalog, FetchSendsTheThreeHeadersAndReadsBothShapes) {
  for (const std::string body : {R"([{"id": "openai/gpt-5"}])", R"({"data": [{"id": "openai/gpt-5"}]})"}) {
    MockCatalog mock([body](httplib::Response& res) { res.set_content(body, "application/json"); });
    tovik::util::log::LogCapture capture;
    EXPECT_EQ(config::fetch_catalog_models("secret-token", mock.url()), (std::vector<std::string>{"openai/gpt-5"}));
    // A success must stay silent, since a warning is the only sign of failure the caller gets
    // besides the empty list.
    EXPECT_TRUE(capture.records().empty());
    std::lock_guard lock(mock.mutex);
    EXPECT_EQ(mock.headers.find("Authorization")->second, "Bearer secret-token");
    EXPECT_EQ(mock.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(mock.headers.find("User-Agent")->second, "tovik-admin/1.0");
  }
}

TEST(ConfigModelsCatalog, FetchFailuresAreOneWarningAndAnEmptyList) {
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> reply;  // empty: use a closed port
    std::string warning_start;
  };
  // The redirect row expects the 302 itself in the warning: a redirect counts as a failure and is
  // not followed to the other address.
  const Case cases[] = {
      {"401", [](httplib::Response& res) { res.status = 401; }, "Catalog API returned HTTP 401: Unauthorized"},
      {"redirect", [](httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/elsewhere"); },
       "Catalog API returned HTTP 302: Found"},
      {"non-JSON", [](httplib::Response& res) { res.set_content("<html>", "text/html"); },
       "Catalog API returned non-JSON: "},
      {"time-out",
       [](httplib::Response& res) {
         // The sleep is well above the limit of 1 second set below, so the client gives up first
         // even on a slow machine.
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         res.set_content("[]", "application/json");
       },
       "Catalog API timed out after 1s"},
      {"closed port", nullptr, "Catalog API unreachable: "},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MockCatalog> mock;
    // The address starts as a closed port and is replaced only when the row has a reply; an empty
    // function tests as false.
    std::string url = "http://127.0.0.1:" + std::to_string(tovik::testing::closed_loopback_port()) + "/catalog/models";
    if (c.reply) {
      mock = std::make_unique<MockCatalog>(c.reply);
      url = mock->url();
    }
    tovik::util::log::LogCapture capture;
    EXPECT_TRUE(config::fetch_catalog_models("secret-token", url, {.timeout = 1}).empty()) << c.name;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("WARNING tovik.models_catalog: " + c.warning_start)) << lines[0];
    // The token went into the call, so no failure text may carry it into the log.
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
  }
}

TEST(ConfigModelsCatalog, TokenNeverGoesOverPlainHttpToAnotherHost) {
  tovik::util::log::LogCapture capture;
  // The address belongs to a block reserved for documentation, so no real host is meant. The call
  // ends like a network failure, with an empty list and one 'unreachable' warning that leaves out
  // the token.
  EXPECT_TRUE(config::fetch_catalog_models("secret-token", "http://192.0.2.1/catalog/models", {.timeout = 1}).empty());
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Catalog API unreachable: ")) << capture.messages()[0];
  EXPECT_EQ(capture.messages()[0].find("secret-token"), std::string::npos);
}

}  // namespace
