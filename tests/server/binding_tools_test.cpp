/*
 * Exercises the tools that link, list, sync and unlink a project's code and DevOps sources, mostly
 * by direct calls and once through the protocol. A call passes checks on the caller's admin right,
 * project and zone, then on the folder or organisation URL, before a binding reaches the store
 * under the persist folder. The tests compare replies with what that store then holds, so a
 * refusal that still wrote something would show. Store, environment, working directory and grant
 * are shared by the fixture's members, and some tests change them between calls.
 */
#include "tovik/server/binding_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/code_pins.h"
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

// A store, a code source folder and an extra root in a fresh folder that is also the working
// directory; the home folder is inside it too. Project p binds folders under code-src/p or extra/p.
struct BindingToolsTest : ::testing::Test {
  // The members build on one another from top to bottom: the base folder feeds the home variable,
  // the working directory and the settings, and the server is started from the settings and the
  // grant. Moving one above what it uses would read an object not yet constructed.
  tovik::testing::TempDir dir;
  // The tools' messages name resolved paths, so the expected ones must start from a resolved
  // folder too; a temporary directory reached through a link would otherwise make them differ.
  fs::path base = fs::canonical(dir.path());
  util::env::ScopedVar home{"HOME", (base / "home").string()};
  // These are cleared so that values from the surrounding environment cannot fill in an
  // organisation or project, or make a token look present.
  util::env::ScopedVar org{"TOVIK_DEVOPS_ORG", std::nullopt};
  util::env::ScopedVar ado{"TOVIK_DEVOPS_PROJECT", std::nullopt};
  util::env::ScopedVar pat{"AZURE_DEVOPS_PAT_ACME_WEB", std::nullopt};
  // Relative paths in the tests, such as "code-src/acme/a", are resolved against this directory.
  tovik::testing::ScopedCwd cwd{base};
  SettingsPtr settings = [this] {
    auto s = std::make_shared<config::Settings>(*make_settings());
    s->persist_dir = base / "store";
    s->code_source_dir = base / "code-src";
    s->code_root = base / "work";  // the audit's root, never a binding root
    s->ingest_path_roots = (base / "extra").string();
    return s;
  }();
  // The server keeps the same pointer, so a test changes the grant for the next call by assigning
  // through it, without a restart. An empty optional means no grant is in force.
  std::shared_ptr<std::optional<Grant>> grant = std::make_shared<std::optional<Grant>>();
  std::unique_ptr<ServerState> state =
      started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(), grant);
  mcp::RequestContext owner = stdio_context();

  // Reads the binding from the store rather than from a tool's reply; empty when the project has
  // none of that kind.
  std::optional<sources::SourceBinding> stored(const std::string& project, const std::string& kind) const {
    return sources::get_binding(settings->persist_dir, project, kind);
  }
};

TEST_F(BindingToolsTest, AdminToolsRefuseOtherCallersAndWriteNothing) {
  const auto anonymous = http_context("s1");
  // The calls run while this list is built; the loop afterwards only compares the replies, which
  // differ in nothing but the tool's name.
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
  // The file is created by the first binding stored, so its absence shows that the refusals came
  // before any write.
  EXPECT_FALSE(fs::exists(settings->persist_dir / "sources.json"));
  EXPECT_EQ(list_sources(*state, anonymous)["sources"], Json::array());  // reading needs no admin right
}

TEST_F(BindingToolsTest, AGrantReachesOnlyItsProjectsAndZones) {
  *grant = Grant{.projects = {"acme"}, .zones = {"*"}, .admin = true};
  const auto caller = http_context("s1");
  EXPECT_EQ(link_code(*state, caller, "acme", "code-src/acme/a", 60)["linked"], "acme::code");
  // The admin flag alone is not enough: the project must be in the grant as well.
  const Json refused = answer_of([&] { return link_code(*state, caller, "other", "code-src/other/b", 60); });
  EXPECT_EQ(refused, (Json{{"error", "project 'other' is not in your grant."}}));
  *grant = std::nullopt;
  // Linked by the owner with the grant lifted, so that the store holds a second project's binding
  // for the restricted caller to be kept from.
  EXPECT_EQ(link_code(*state, owner, "other", "code-src/other/b", 60)["linked"], "other::code");
  *grant = Grant{.projects = {"acme"}, .zones = {"*"}, .admin = true};
  // Two bindings are stored, acme::code and other::code; the list leaves out the one outside the
  // grant instead of failing.
  EXPECT_EQ(list_sources(*state, caller)["sources"].size(), 1u);
  // The binding exists, so this refusal comes from the grant and not from a failed lookup.
  EXPECT_EQ(answer_of([&] { return sync_source(*state, caller, "other", "code"); })["error"],
            "project 'other' is not in your grant.");

  // A grant of the specs zone reaches neither the code nor the DevOps bindings of its project.
  sources::SourceBinding board{.project = "acme", .kind = "devops"};
  // Written straight to the store, so the DevOps zone has something to hide or to sync without
  // calling link_devops first.
  sources::put_binding(settings->persist_dir, board);
  *grant = Grant{.projects = {"acme"}, .zones = {"specs"}, .admin = true};
  // The calls are kept as functions with the zone each one needs, and run in the loop under the
  // narrowed grant.
  const std::vector<std::pair<std::string, std::function<Json()>>> calls = {
      {"code", [&] { return link_code(*state, caller, "acme", "code-src/acme/c", 60); }},
      {"code", [&] { return link_source(*state, caller, "acme", "code", Json::object(), 60, "local"); }},
      {"code", [&] { return unlink_source(*state, caller, "acme", "code"); }},
      {"code", [&] { return sync_source(*state, caller, "acme", "code"); }},
      {"devops", [&] { return link_devops(*state, caller, "acme", 1, std::nullopt, std::nullopt, 60, "cloud"); }},
      {"devops", [&] { return sync_source(*state, caller, "acme", "devops"); }},
  };
  for (const auto& [zone, call] : calls) {
    EXPECT_EQ(answer_of(call), (Json{{"error", "zone '" + zone + "' is not in your grant."}})) << zone;
  }
  // A kind without a connector has no zone of its own, so nothing short of every zone will do.
  EXPECT_EQ(answer_of([&] { return unlink_source(*state, caller, "acme", "jira"); }),
            (Json{{"error", "bindings of kind 'jira' need every zone in your grant."}}));
  EXPECT_EQ(list_sources(*state, caller)["sources"], Json::array());
  // The refused link_code named folder c and the refused link_source an empty configuration;
  // finding folder a still there rules out both writes.
  EXPECT_EQ(stored("acme", "code")->config["path"], (base / "code-src/acme/a").string());  // nothing rewritten
  *grant = Grant{.projects = {"acme"}, .zones = {"code", "devops"}, .admin = true};
  // Both of acme's bindings are visible once their zones are granted, while other::code stays
  // hidden by its project.
  EXPECT_EQ(list_sources(*state, caller)["sources"].size(), 2u);
}

TEST_F(BindingToolsTest, LinkDevopsStoresConfigurationAndNamesTheTokenVariable) {
  // An organisation given as an empty string is stored empty, while a project left out takes a
  // default. The token variable comes from the project name: "acme-web" becomes ACME_WEB after the
  // prefix.
  const Json linked = link_devops(*state, owner, "acme-web", 402, std::string(""), std::nullopt, 900, "local");
  EXPECT_EQ(linked, (Json{{"linked", "acme-web::devops"},
                          {"config", {{"org", ""}, {"project", "Tarvello%20QX"}, {"root_id", 402}}},
                          {"interval", 900},
                          {"pat_env", "AZURE_DEVOPS_PAT_ACME_WEB"},
                          {"pat_present", false},
                          {"next", "provision AZURE_DEVOPS_PAT_ACME_WEB, then call sync_source('acme-web','devops')"}}));
  // Gives the binding a last run, so that the second link has something it could lose.
  sources::set_last_run(settings->persist_dir, "acme-web", "devops", 1234.5);
  const util::env::ScopedVar token("AZURE_DEVOPS_PAT_ACME_WEB", "x");
  const util::env::ScopedVar env_org("TOVIK_DEVOPS_ORG", "https://dev.example/org");
  // This time the organisation is left out and is taken from the environment, while the project is
  // named. Root 403 and the new location replace the first link's values.
  const Json again = link_devops(*state, owner, "acme-web", 403, std::nullopt, std::string("Shop"), 60, "cloud");
  EXPECT_EQ(again["pat_present"], true);
  const auto b = stored("acme-web", "devops");
  EXPECT_EQ(b->config, (nlohmann::json{{"org", "https://dev.example/org"}, {"project", "Shop"}, {"root_id", 403}}));
  EXPECT_EQ(b->location, "cloud");
  EXPECT_EQ(b->last_run, 1234.5);  // relinking keeps the last run
}

TEST_F(BindingToolsTest, LinkSourceKnowsItsKinds) {
  // A kind is checked against the known ones before anything is stored, and the message lists
  // them.
  EXPECT_EQ(link_source(*state, owner, "acme", "jira", Json::object(), 60, "cloud"),
            (Json{{"error", "unknown source kind 'jira'; known: ['code', 'devops']"}}));
  // A null configuration counts as an empty object. A code binding without a path is accepted
  // here, so no folder is checked.
  EXPECT_EQ(link_source(*state, owner, "acme", "code", nullptr, 60, "local"),
            (Json{{"linked", "acme::code"}, {"interval", 60}}));
  EXPECT_EQ(stored("acme", "code")->config, nlohmann::json::object());
}

TEST_F(BindingToolsTest, LinkSourceTakesANullConfigurationThroughTheProtocol) {
  mcp::Server server{server_info()};
  register_tools(server, *state);
  mcp::Session session;
  // The context carries the serial of the session used below, so that both refer to the same
  // client.
  const auto context = stdio_context(session.serial());
  // Every message here is a request with an id and so must be answered; value() throws if the
  // server returns nothing, which fails the test.
  const auto request = [&](const std::string& method, Json params) {
    return server.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}},
                         session, context)
        .value();
  };
  // The protocol requires initialization before a tool is called, so this has to be the session's
  // first request.
  request("initialize", {{"protocolVersion", "2025-11-25"}});
  const Json linked =
      request("tools/call", {{"name", "link_source"},
                             {"arguments", {{"project", "acme"}, {"kind", "code"}, {"config", nullptr}}}})["result"];
  EXPECT_EQ(linked.value("isError", false), false) << linked.dump();
  // The call gave no interval, so 3600 is the default the protocol layer fills in; direct calls
  // have to pass one.
  EXPECT_EQ(linked["structuredContent"], (Json{{"linked", "acme::code"}, {"interval", 3600}}));
  EXPECT_EQ(stored("acme", "code")->config, nlohmann::json::object());
  // The configuration stays a required argument.
  const Json missing =
      request("tools/call", {{"name", "link_source"}, {"arguments", {{"project", "acme"}, {"kind", "code"}}}});
  // Either form of failure will do: a protocol error, or a tool result marked as an error.
  EXPECT_TRUE(missing.contains("error") || missing["result"].value("isError", false)) << missing.dump();
}

TEST_F(BindingToolsTest, EveryFolderBindingStaysInsideItsProjectsFolders) {
  const std::string denied = "path traversal denied: root paths are not allowed";
  fs::create_directories(base / "extra");
  fs::create_directories(base / "home");
  fs::create_directories(base / "code-src" / "beta");
  // A folder that looks like acme's own place under the extra root but leads to the home folder,
  // so the check has to follow links before it compares.
  fs::create_symlink(base / "home", base / "extra" / "acme");
  fs::create_directories(base / "code-src" / "acme" / "real");
  // The target lies inside acme's folder, so only the rule against binding a link can refuse it.
  fs::create_symlink(base / "code-src" / "acme" / "real", base / "code-src" / "acme" / "alias");
  const std::string outside = " is outside the folders a binding of project 'acme' may name. A project binds only "
                              "folders inside <root>/acme for a binding root in force (TOVIK_CODE_SOURCE_DIR, then "
                              "each TOVIK_INGEST_PATH_ROOTS entry): " +
                              (base / "code-src").string() + ", " + (base / "extra").string() + ".";
  // The roots are reported as configured plus the project name: extra/acme appears unresolved
  // although it is a link to the home folder.
  const Json allowed = {(base / "code-src" / "acme").string(), (base / "extra" / "acme").string()};
  // The expected messages name the path after resolution. For example, code-src/acme/../beta
  // starts with an allowed prefix as text, but resolves to code-src/beta, outside acme. The root
  // folder and the home folder itself get a separate, shorter refusal.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"/", denied},
      {(base / "home").string(), denied},
      {(base / "home" / "src").string(), (base / "home" / "src").string() + outside},
      {"work/src", (base / "work" / "src").string() + outside},  // the working directory is no root
      {"code-src/beta", (base / "code-src" / "beta").string() + outside},
      {"code-src/acme/../beta", (base / "code-src" / "beta").string() + outside},
      {"extra/acme/src", (base / "home" / "src").string() + outside},  // resolved first
      {"code-src/acme/alias", (base / "code-src" / "acme" / "alias").string() +
                                  " is a symbolic link; bind the folder itself."},
  };
  for (const auto& [path, message] : refusals) {
    // Both ways to bind a folder are tried with each path, so neither may be laxer than the other.
    for (const Json& reply : {link_code(*state, owner, "acme", path, 60),
                              link_source(*state, owner, "acme", "code", Json{{"path", path}}, 60, "local")}) {
      EXPECT_EQ(reply["error"], message) << path;
      // Only the message about outside folders comes with the list of roots that would be
      // accepted.
      if (message.ends_with(outside)) {
        EXPECT_EQ(reply["allowed_roots"], allowed) << path;
      }
    }
  }
  // None of the refused paths left a binding behind, so the links below start from an empty store.
  EXPECT_FALSE(fs::exists(settings->persist_dir / "sources.json"));
  // Stored resolved against the server's working directory, as tovik-ingest link-code stores it: a
  // scheduler started elsewhere reads the same folder.
  const std::string resolved = (base / "code-src/acme/not-there-yet").string();
  // The "./" and the trailing slash are removed before storing, and the folder need not exist yet.
  link_source(*state, owner, "acme", "code", Json{{"path", "code-src/acme/./not-there-yet/"}}, 120, "local");
  EXPECT_EQ(stored("acme", "code")->config["path"], resolved) << "link_source stores it so too";
  const Json linked = link_code(*state, owner, "acme", "code-src/acme/./not-there-yet/", 120);
  EXPECT_EQ(linked, (Json{{"linked", "acme::code"},
                          {"path", resolved},
                          {"interval", 120},
                          {"location", "local"},
                          {"next", "sync_source('acme','code') for the first ingest"}}));
  EXPECT_EQ(stored("acme", "code")->config["path"], resolved);
  // Linked again to the same folder: replaced quietly, the last run kept.
  sources::set_last_run(settings->persist_dir, "acme", "code", 99.0);
  // The path is now absolute where it was relative before, but both resolve to one folder, so the
  // pin agrees and nothing counts as replaced.
  EXPECT_FALSE(link_code(*state, owner, "acme", resolved, 60).contains("replaced"));
  EXPECT_EQ(stored("acme", "code")->last_run, 99.0);
  // Another folder: the project's code folder is pinned to the first, and only the operator's
  // --repin names another; the binding stays as it was.
  const std::string elsewhere = (base / "code-src/acme/elsewhere").string();
  const Json refused = link_code(*state, owner, "acme", "code-src/acme/elsewhere", 60);
  // The comparison stops at "(since " and picks up again at the command, so what stands between
  // them is not fixed by the test.
  EXPECT_THAT(refused.value("error", ""),
              ::testing::HasSubstr("Refusing to bind " + elsewhere + " as the code of project 'acme': its code folder "
                                   "is pinned to " + resolved + " (since "));
  EXPECT_THAT(refused.value("error", ""),
              ::testing::EndsWith("(tovik-ingest link-code --project acme --path " + elsewhere + " --repin)."));
  // Path and last run are both checked, since a refusal after a partial write could have kept one
  // and lost the other.
  EXPECT_EQ(stored("acme", "code")->config["path"], resolved);
  EXPECT_EQ(stored("acme", "code")->last_run, 99.0);
  // Once the operator names it again (a code run with --repin), the server links it, and the reply
  // names the folder it replaced; the last run goes with it.
  {
    auto registry = config::open_registry(settings->persist_dir);
    registry.ensure("acme");
    registry.save();
    // A copy is given acme as its project, so the pin is made for acme while the server's own
    // settings stay as they were.
    config::Settings acme = *settings;
    acme.project = "acme";
    ingestion::pin_code_folder(acme, elsewhere, {.repin = true});
  }
  const Json moved = link_code(*state, owner, "acme", "code-src/acme/elsewhere", 60);
  EXPECT_EQ(moved["path"], elsewhere);
  EXPECT_EQ(moved["replaced"], resolved);
  // The old time belonged to the replaced folder; keeping it would make a folder not yet ingested
  // look as if it had been.
  EXPECT_EQ(stored("acme", "code")->last_run, std::nullopt);
  // This folder exists inside acme's root and passes that check, so only the pin, now moved to the
  // new folder, refuses it.
  EXPECT_THAT(link_source(*state, owner, "acme", "code", Json{{"path", "code-src/acme/real"}}, 60, "local")
                  .value("error", ""),
              ::testing::HasSubstr("its code folder is pinned to " + elsewhere));
}

TEST_F(BindingToolsTest, AFolderThatLeftItsRootsIsNotSynced) {
  fs::create_directories(base / "code-src" / "acme" / "app");
  EXPECT_EQ(link_code(*state, owner, "acme", "code-src/acme/app", 0)["linked"], "acme::code");
  // The stored path keeps its text but now leads to /etc. The link was valid when it was made, so
  // the check has to be repeated at sync time.
  fs::remove(base / "code-src" / "acme" / "app");
  fs::create_symlink("/etc", base / "code-src" / "acme" / "app");
  // The message names /etc, the place the path resolves to now, and not the path that was bound.
  EXPECT_EQ(sync_source(*state, owner, "acme", "code")["error"],
            "/etc is outside the folders a binding of project 'acme' may name. A project binds only folders inside "
            "<root>/acme for a binding root in force (TOVIK_CODE_SOURCE_DIR, then each TOVIK_INGEST_PATH_ROOTS entry): " +
                (base / "code-src").string() + ", " + (base / "extra").string() + ".");
  // A refused sync must not count as a run.
  EXPECT_FALSE(stored("acme", "code")->last_run);
}

TEST_F(BindingToolsTest, ADevopsBindingNamesOnlyTheServersOrganisationHost) {
  const util::env::ScopedVar server_org("TOVIK_DEVOPS_ORG", "https://dev.azure.com/acme");
  // The rule compares hosts, not organisations: acme-two differs from the server's acme, but
  // shares its host and is accepted.
  EXPECT_EQ(link_devops(*state, owner, "acme", 1, std::string("https://dev.azure.com/acme-two"), std::nullopt, 60,
                        "cloud")["config"]["org"],
            "https://dev.azure.com/acme-two");
  // The server's host is shown with the https port 443 filled in, although the variable does not
  // spell it out.
  const std::string elsewhere =
      "organisation URL 'https://collector.example/acme' is not on this server's DevOps host "
      "https://dev.azure.com:443; the access token is sent only there.";
  EXPECT_EQ(link_devops(*state, owner, "beta", 1, std::string("https://collector.example/acme"), std::nullopt, 60,
                        "cloud"),
            (Json{{"error", elsewhere}}));
  EXPECT_EQ(link_source(*state, owner, "beta", "devops", Json{{"org", "https://collector.example/acme"}}, 60, "cloud"),
            (Json{{"error", elsewhere}}));
  // The host is the right one here, so the plain http scheme is what gets refused, with its own
  // message.
  EXPECT_EQ(link_source(*state, owner, "beta", "devops", Json{{"org", "http://dev.azure.com/acme"}}, 60, "cloud"),
            (Json{{"error", "organisation URL 'http://dev.azure.com/acme' is not https; the access token travels "
                            "only over https."}}));
  EXPECT_FALSE(stored("beta", "devops"));
}

TEST_F(BindingToolsTest, ListUnlinkAndSync) {
  EXPECT_EQ(list_sources(*state, owner), (Json{{"sources", Json::array()}, {"known_kinds", {"code", "devops"}}}));
  link_code(*state, owner, "acme", "code-src/acme", 60);
  link_devops(*state, owner, "acme-web", 7, std::nullopt, std::nullopt, 60, "cloud");
  // Stored directly because link_source refuses this kind; it stands for a binding whose kind has
  // no connector.
  sources::SourceBinding foreign{.project = "acme", .kind = "jira"};
  sources::put_binding(settings->persist_dir, foreign);
  const Json rows = list_sources(*state, owner)["sources"];
  // Has to stop the test on failure, since the rows are then read by index.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(keys_of(rows[0]),
              ElementsAre("project", "kind", "interval", "enabled", "location", "last_run", "pat_env", "pat_present"));
  // In key order: "acme-web::devops", "acme::code", "acme::jira".
  EXPECT_EQ(rows[0]["pat_env"], "AZURE_DEVOPS_PAT_ACME_WEB");
  EXPECT_EQ(rows[1]["pat_env"], "");
  EXPECT_EQ(rows[2]["pat_env"], nullptr);

  // The missing token is reported before any connector runs, so this reply has no exit code.
  EXPECT_EQ(sync_source(*state, owner, "acme-web", "devops"),
            (Json{{"error", "credential env AZURE_DEVOPS_PAT_ACME_WEB not set — provision it first"},
                  {"pat_env", "AZURE_DEVOPS_PAT_ACME_WEB"}}));
  EXPECT_EQ(sync_source(*state, owner, "nope", "code"), (Json{{"error", "no binding nope::code; link it first"}}));
  // No tovik-ingest beside the test program: the ingest of the (existing) folder cannot be launched.
  fs::create_directories(base / "code-src" / "acme");
  // A failed sync says why.
  const Json failed = sync_source(*state, owner, "acme", "code");
  // Only the start of the reason is fixed, since the rest depends on the system; the full reply is
  // then compared with the reason it gave itself.
  EXPECT_THAT(failed.value("reason", ""), ::testing::StartsWith("the ingest cannot launch ([Errno 2] "));
  // 127 is the shell's usual code for a command that was not found.
  EXPECT_EQ(failed, (Json{{"synced", "acme::code"}, {"ok", false}, {"exit_code", 127}, {"reason", failed["reason"]}}));
  // A binding without a connector still gets the full sync reply, with a different exit code and
  // its own reason.
  EXPECT_EQ(sync_source(*state, owner, "acme", "jira"),
            (Json{{"synced", "acme::jira"}, {"ok", false}, {"exit_code", 3}, {"reason", "no connector for kind 'jira'"}}));

  EXPECT_EQ(unlink_source(*state, owner, "acme", "code"), (Json{{"unlinked", "acme::code"}}));
  // Unlinking a second time is an error and not a silent success, which also shows that the first
  // call removed the binding.
  EXPECT_EQ(unlink_source(*state, owner, "acme", "code"), (Json{{"error", "no such binding"}}));
}

}  // namespace
}  // namespace tovik::server
