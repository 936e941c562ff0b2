#include "tovik/server/binding_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/mcp/session.h"
#include "tovik/server/tool_table.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mcp::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A store, a code source folder, a code root and an extra root in a fresh folder that is also the
// working directory; the home folder is inside it too.
struct BindingToolsTest : ::testing::Test {
  tovik::testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  util::env::ScopedVar home{"HOME", (base / "home").string()};
  util::env::ScopedVar org{"TOVIK_DEVOPS_ORG", std::nullopt};
  util::env::ScopedVar ado{"TOVIK_DEVOPS_PROJECT", std::nullopt};
  util::env::ScopedVar pat{"AZURE_DEVOPS_PAT_ACME_WEB", std::nullopt};
  tovik::testing::ScopedCwd cwd{base};
  SettingsPtr settings = [this] {
    auto s = std::make_shared<config::Settings>(*make_settings());
    s->persist_dir = base / "store";
    s->code_source_dir = base / "code-src";
    s->code_root = base / "work";
    s->ingest_path_roots = (base / "extra").string();
    return s;
  }();
  std::shared_ptr<std::optional<Grant>> grant = std::make_shared<std::optional<Grant>>();
  std::unique_ptr<ServerState> state =
      started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(), grant);
  mcp::RequestContext owner = stdio_context();

  std::optional<sources::SourceBinding> stored(const std::string& project, const std::string& kind) const {
    return sources::get_binding(settings->persist_dir, project, kind);
  }
};

TEST_F(BindingToolsTest, AdminToolsRefuseOtherCallersAndWriteNothing) {
  const auto anonymous = http_context("s1");
  const std::vector<std::pair<std::string, Json>> refusals = {
      {"link_devops",
       answer_of([&] { return link_devops(*state, anonymous, "acme", 1, std::nullopt, std::nullopt, 60, "cloud"); })},
      {"link_source", answer_of([&] { return link_source(*state, anonymous, "acme", "code", Json::object(), 60, "local"); })},
      {"link_code", answer_of([&] { return link_code(*state, anonymous, "acme", "work", 60); })},
      {"unlink_source", answer_of([&] { return unlink_source(*state, anonymous, "acme", "code"); })},
      {"sync_source", answer_of([&] { return sync_source(*state, anonymous, "acme", "code"); })},
  };
  for (const auto& [tool, reply] : refusals) {
    EXPECT_EQ(reply, (Json{{"error", tool + " requires an admin credential."}})) << tool;
  }
  EXPECT_FALSE(fs::exists(settings->persist_dir / "sources.json"));
  EXPECT_EQ(list_sources(*state, anonymous)["sources"], Json::array());  // reading needs no admin right
}

TEST_F(BindingToolsTest, AGrantReachesOnlyItsProjects) {
  *grant = Grant{.projects = {"acme"}, .admin = true};
  const auto caller = http_context("s1");
  EXPECT_EQ(link_code(*state, caller, "acme", "work/a", 60)["linked"], "acme::code");
  const Json refused = answer_of([&] { return link_code(*state, caller, "other", "work/b", 60); });
  EXPECT_EQ(refused, (Json{{"error", "project 'other' is not in your grant."}}));
  *grant = std::nullopt;
  EXPECT_EQ(link_code(*state, owner, "other", "work/b", 60)["linked"], "other::code");
  *grant = Grant{.projects = {"acme"}, .admin = true};
  EXPECT_EQ(list_sources(*state, caller)["sources"].size(), 1u);
  EXPECT_EQ(answer_of([&] { return sync_source(*state, caller, "other", "code"); })["error"],
            "project 'other' is not in your grant.");
}

TEST_F(BindingToolsTest, LinkDevopsStoresConfigurationAndNamesTheTokenVariable) {
  const Json linked = link_devops(*state, owner, "acme-web", 402, std::string(""), std::nullopt, 900, "local");
  EXPECT_EQ(linked, (Json{{"linked", "acme-web::devops"},
                          {"config", {{"org", ""}, {"project", "Tarvello%20QX"}, {"root_id", 402}}},
                          {"interval", 900},
                          {"pat_env", "AZURE_DEVOPS_PAT_ACME_WEB"},
                          {"pat_present", false},
                          {"next", "provision AZURE_DEVOPS_PAT_ACME_WEB, then call sync_source('acme-web','devops')"}}));
  sources::set_last_run(settings->persist_dir, "acme-web", "devops", 1234.5);
  const util::env::ScopedVar token("AZURE_DEVOPS_PAT_ACME_WEB", "x");
  const util::env::ScopedVar env_org("TOVIK_DEVOPS_ORG", "https://dev.example/org");
  const Json again = link_devops(*state, owner, "acme-web", 403, std::nullopt, std::string("Shop"), 60, "cloud");
  EXPECT_EQ(again["pat_present"], true);
  const auto b = stored("acme-web", "devops");
  EXPECT_EQ(b->config, (nlohmann::json{{"org", "https://dev.example/org"}, {"project", "Shop"}, {"root_id", 403}}));
  EXPECT_EQ(b->location, "cloud");
  EXPECT_EQ(b->last_run, 1234.5);  // relinking keeps the last run
}

TEST_F(BindingToolsTest, LinkSourceKnowsItsKinds) {
  EXPECT_EQ(link_source(*state, owner, "acme", "jira", Json::object(), 60, "cloud"),
            (Json{{"error", "unknown source kind 'jira'; known: ['code', 'devops']"}}));
  EXPECT_EQ(link_source(*state, owner, "acme", "code", nullptr, 60, "local"),
            (Json{{"linked", "acme::code"}, {"interval", 60}}));
  EXPECT_EQ(stored("acme", "code")->config, nlohmann::json::object());
}

TEST_F(BindingToolsTest, LinkSourceTakesANullConfigurationThroughTheProtocol) {
  mcp::Server server{server_info()};
  register_tools(server, *state);
  mcp::Session session;
  const auto context = stdio_context(session.serial());
  const auto request = [&](const std::string& method, Json params) {
    return server.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}},
                         session, context)
        .value();
  };
  request("initialize", {{"protocolVersion", "2025-11-25"}});
  const Json linked =
      request("tools/call", {{"name", "link_source"},
                             {"arguments", {{"project", "acme"}, {"kind", "code"}, {"config", nullptr}}}})["result"];
  EXPECT_EQ(linked.value("isError", false), false) << linked.dump();
  EXPECT_EQ(linked["structuredContent"], (Json{{"linked", "acme::code"}, {"interval", 3600}}));
  EXPECT_EQ(stored("acme", "code")->config, nlohmann::json::object());
  // The configuration stays a required argument.
  const Json missing =
      request("tools/call", {{"name", "link_source"}, {"arguments", {{"project", "acme"}, {"kind", "code"}}}});
  EXPECT_TRUE(missing.contains("error") || missing["result"].value("isError", false)) << missing.dump();
}

TEST_F(BindingToolsTest, LinkCodeStaysInsideItsRoots) {
  const std::string denied = "path traversal denied: root paths are not allowed";
  EXPECT_EQ(link_code(*state, owner, "acme", "/", 60)["error"], denied);
  EXPECT_EQ(link_code(*state, owner, "acme", (base / "home").string(), 60)["error"], denied);
  const Json outside = link_code(*state, owner, "acme", (base / "home" / "src").string(), 60);
  EXPECT_THAT(outside["error"].get<std::string>(), HasSubstr("is outside the folders a code binding may name."));
  EXPECT_EQ(outside["allowed_roots"],
            (Json{(base / "code-src").string(), (base / "work").string(), (base / "extra").string()}));
  fs::create_directories(base / "extra");
  fs::create_directories(base / "home");
  fs::create_symlink(base / "home", base / "extra" / "leads-out");
  EXPECT_TRUE(link_code(*state, owner, "acme", "extra/leads-out/src", 60).contains("error"));  // resolved first
  const Json linked = link_code(*state, owner, "acme", "work/not-there-yet", 120);
  EXPECT_EQ(linked, (Json{{"linked", "acme::code"},
                          {"path", "work/not-there-yet"},
                          {"interval", 120},
                          {"location", "local"},
                          {"next", "sync_source('acme','code') for the first ingest"}}));
  EXPECT_EQ(stored("acme", "code")->config, (nlohmann::json{{"path", "work/not-there-yet"}}));
}

TEST_F(BindingToolsTest, ListUnlinkAndSync) {
  EXPECT_EQ(list_sources(*state, owner), (Json{{"sources", Json::array()}, {"known_kinds", {"code", "devops"}}}));
  link_code(*state, owner, "acme", "work", 60);
  link_devops(*state, owner, "acme-web", 7, std::nullopt, std::nullopt, 60, "cloud");
  sources::SourceBinding foreign{.project = "acme", .kind = "jira"};
  sources::put_binding(settings->persist_dir, foreign);
  const Json rows = list_sources(*state, owner)["sources"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(keys_of(rows[0]),
              ElementsAre("project", "kind", "interval", "enabled", "location", "last_run", "pat_env", "pat_present"));
  // In key order: "acme-web::devops", "acme::code", "acme::jira".
  EXPECT_EQ(rows[0]["pat_env"], "AZURE_DEVOPS_PAT_ACME_WEB");
  EXPECT_EQ(rows[1]["pat_env"], "");
  EXPECT_EQ(rows[2]["pat_env"], nullptr);

  EXPECT_EQ(sync_source(*state, owner, "acme-web", "devops"),
            (Json{{"error", "credential env AZURE_DEVOPS_PAT_ACME_WEB not set — provision it first"},
                  {"pat_env", "AZURE_DEVOPS_PAT_ACME_WEB"}}));
  EXPECT_EQ(sync_source(*state, owner, "nope", "code"), (Json{{"error", "no binding nope::code; link it first"}}));
  // No tovik-ingest beside the test program: the ingest cannot be launched.
  EXPECT_EQ(sync_source(*state, owner, "acme", "code"),
            (Json{{"synced", "acme::code"}, {"ok", false}, {"exit_code", 127}}));
  EXPECT_EQ(sync_source(*state, owner, "acme", "jira"),
            (Json{{"synced", "acme::jira"}, {"ok", false}, {"exit_code", 3}}));

  EXPECT_EQ(unlink_source(*state, owner, "acme", "code"), (Json{{"unlinked", "acme::code"}}));
  EXPECT_EQ(unlink_source(*state, owner, "acme", "code"), (Json{{"error", "no such binding"}}));
}

}  // namespace
}  // namespace tovik::server
