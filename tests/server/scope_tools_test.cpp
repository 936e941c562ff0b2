/*
 * Checks how a session learns, chooses and loses its project and environment, and how the default
 * project is read and persisted. The first fixture hands the state fixed settings and keeps
 * registry, grant and build log in shared objects, so a test can alter them between two calls and
 * watch the next answer. The second loads settings from a real environment and dotenv file, which
 * writing the default needs. Many replies are compared as dumped text, so wording and field order
 * are part of what is held fixed.
 */
#include "tovik/server/scope_tools.h"

#include <gtest/gtest.h>

#include "config/config_env.h"
#include "server/server_fixture.h"
#include "tovik/config/env_file.h"
#include "tovik/config/settings.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

using namespace testing;
using util::env::ScopedVar;

struct ScopeToolsTest : ::testing::Test {
  // Removes the variable for the test's duration, since a value from the developer's shell would
  // change the mode. Unset means multi-project; tests set "false" to leave it.
  ScopedVar multiproject{"TOVIK_LOCAL_MULTIPROJECT", std::nullopt};
  // Deliberately out of order: the replies list alpha before beta, so the sorting must come from
  // the tools.
  std::shared_ptr<std::vector<std::string>> projects =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"beta", "alpha"});
  std::shared_ptr<BuildLog> log = std::make_shared<BuildLog>();
  // The pointer is set but the optional is empty: the grant hook is installed and answers "no
  // grant" until a test assigns one. A null pointer would leave the hook out altogether.
  std::shared_ptr<std::optional<Grant>> grant = std::make_shared<std::optional<Grant>>();
  // Uses the three members above, so it must stay declared after them.
  std::unique_ptr<ServerState> state = started_state(make_settings("alpha", "dev"), projects, log, grant);
  mcp::RequestContext context = stdio_context();
};

TEST_F(ScopeToolsTest, BeforeStartTheyAnswerWithAnErrorObject) {
  ServerState unstarted;
  EXPECT_EQ(list_projects(unstarted, context).dump(), R"J({"error":"server not initialized"})J");
  EXPECT_EQ(use_project(unstarted, context, "alpha").dump(), R"J({"error":"server not initialized"})J");
  EXPECT_EQ(use_environment(unstarted, context, "prd").dump(), R"J({"error":"server not initialized"})J");
  // Unlike the three tools before it, this one reports a state that was never started by throwing.
  EXPECT_THROW(default_project(unstarted, context), StateError);
}

TEST_F(ScopeToolsTest, LocalMultiprojectListsAndSwitches) {
  EXPECT_EQ(list_projects(*state, context).dump(),
            R"J({"projects":[{"project":"alpha","access":"write"},{"project":"beta","access":"write"}],)J"
            R"J("active_project":"alpha","note":"local multi-project (trusted local owner; authz off)"})J");
  EXPECT_EQ(use_project(*state, context, "beta").dump(), R"J({"active_project":"beta","access":"write"})J");
  EXPECT_EQ(list_projects(*state, context)["active_project"], "beta");
  // A refused choice must leave the earlier one alone, so beta is still active on the next
  // listing.
  EXPECT_EQ(use_project(*state, context, "gamma").dump(),
            R"J({"error":"unknown local project 'gamma'","available":["alpha","beta"]})J");
  EXPECT_EQ(list_projects(*state, context)["active_project"], "beta");
  // The default read ignores the session's choice.
  EXPECT_EQ(default_project(*state, context)["default_project"], "alpha");
}

// The access a caller is told is the access it has: anonymous HTTP callers read.
TEST_F(ScopeToolsTest, AccessFollowsWhatTheCallerMayDo) {
  const mcp::RequestContext anonymous = http_context("s1");
  EXPECT_EQ(list_projects(*state, anonymous)["projects"].dump(),
            R"J([{"project":"alpha","access":"read"},{"project":"beta","access":"read"}])J");
  EXPECT_EQ(use_project(*state, anonymous, "beta").dump(), R"J({"active_project":"beta","access":"read"})J");
  // Takes effect on a running state, so the mode is read at call time and not kept from the start.
  // The anonymous session chose beta just before, yet only the startup project is listed now.
  ScopedVar off("TOVIK_LOCAL_MULTIPROJECT", "false");
  EXPECT_EQ(list_projects(*state, anonymous)["projects"].dump(), R"J([{"project":"alpha","access":"read"}])J");
  EXPECT_EQ(list_projects(*state, context)["projects"].dump(), R"J([{"project":"alpha","access":"write"}])J");
}

TEST_F(ScopeToolsTest, AnUnregisteredActiveProjectIsNamedInTheNote) {
  // The misspelt slug is intended: the state starts with a project that the registry does not
  // hold.
  auto typo = started_state(make_settings("alpah", "dev"), projects, log);
  EXPECT_EQ(list_projects(*typo, context)["note"],
            "local multi-project (trusted local owner; authz off). Project 'alpah' is not registered in this store, "
            "so every query answers empty. Registered projects: ['alpha', 'beta']. Check the server's --project (or "
            "TOVIK_PROJECT) or choose one with use_project, or ingest this project first with tovik-ingest.");
  // The mode's own wording changes, but the warning about the unregistered project has to follow
  // it in both modes.
  ScopedVar off("TOVIK_LOCAL_MULTIPROJECT", "false");
  EXPECT_TRUE(list_projects(*typo, context)["note"].get<std::string>().starts_with(
      "authz disabled — single project. Project 'alpah' is not registered"));
}

TEST_F(ScopeToolsTest, SingleProjectMode) {
  ScopedVar off("TOVIK_LOCAL_MULTIPROJECT", "false");
  EXPECT_EQ(list_projects(*state, context).dump(),
            R"J({"projects":[{"project":"alpha","access":"write"}],"active_project":"alpha",)J"
            R"J("note":"authz disabled — single project"})J");
  EXPECT_EQ(use_project(*state, context, "beta").dump(),
            R"J({"error":"authz disabled; this server serves only 'alpha'."})J");
  EXPECT_EQ(use_project(*state, context, "alpha").dump(), R"J({"active_project":"alpha","access":"write"})J");
  // Choosing the one served project succeeds without storing anything, so no leftover choice would
  // apply if the mode changed later.
  EXPECT_EQ(state->stored_project(detail::session_key_or_local(context)), std::nullopt);
}

TEST_F(ScopeToolsTest, GrantDecidesWhatMayBeChosen) {
  *grant = Grant{.projects = {"alpha"}};
  // The grant names a single project and no admin right: alpha becomes active without being
  // chosen, and access is "read".
  const auto http = http_context("s1");
  EXPECT_EQ(list_projects(*state, http).dump(),
            R"J({"projects":[{"project":"alpha","access":"read"}],"active_project":"alpha"})J");
  EXPECT_EQ(use_project(*state, http, "beta").dump(),
            R"J({"error":"access denied to project 'beta'","available":["alpha"]})J");

  *grant = Grant{.projects = {"*"}, .admin = true};
  // The wildcard covers two registered projects, so nothing is active until the session picks one.
  // The admin flag turns access into "write".
  const auto other = http_context("s2");
  EXPECT_EQ(list_projects(*state, other).dump(),
            R"J({"projects":[{"project":"alpha","access":"write"},{"project":"beta","access":"write"}],)J"
            R"J("active_project":null})J");
  EXPECT_EQ(use_project(*state, other, "beta").dump(), R"J({"active_project":"beta","access":"write"})J");
  EXPECT_EQ(state->stored_project("s2"), "beta");
  // A call no session identifies stores nothing under a grant.
  EXPECT_EQ(use_project(*state, mcp::RequestContext{.transport = mcp::TransportKind::Http}, "alpha")["active_project"],
            "alpha");
  EXPECT_EQ(state->stored_project("__local__"), std::nullopt);
}

TEST_F(ScopeToolsTest, UseEnvironmentChecksTheSlugAndBuildsThePair) {
  // The capital P breaks the pattern. The refusal is returned as a reply, and the build count
  // below shows that no system was built for it.
  const Json refused = use_environment(*state, context, "Prod");
  EXPECT_EQ(refused["error"],
            "Invalid environment 'Prod': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 "
            "chars, [a-z0-9-] only). Standard environments: ('dev', 'col', 'pre', 'prd').");
  EXPECT_EQ(log->builds, 0);
  EXPECT_EQ(use_environment(*state, context, "prd").dump(),
            R"J({"active_environment":"prd","active_project":"alpha","note":"Session-scoped — resets on server )J"
            R"J(restart. Use tovik-server --env to change the startup default."})J");
  // The startup system is handed to the state ready-made and does not count, so this one build is
  // the pair alpha and prd.
  EXPECT_EQ(log->builds, 1);
  EXPECT_EQ(state->require_loaded(context).settings->environment, "prd");
}

TEST_F(ScopeToolsTest, UseEnvironmentUnderAGrantWithoutProjectFailsButKeepsTheChoice) {
  *grant = Grant{.projects = {"alpha", "beta"}};
  const auto http = http_context("s1");
  // Two projects are granted and none is chosen, so there is no pair to load and the call throws.
  // The environment is stored all the same: once beta is chosen, the session runs in prd.
  EXPECT_THROW(use_environment(*state, http, "prd"), StateError);
  use_project(*state, http, "beta");
  EXPECT_EQ(state->require_loaded(http).settings->environment, "prd");
}

// A session whose chosen project was dropped changes nothing until it chooses again: its
// environment stays, and list_projects says why (under a grant: no active project).
TEST_F(ScopeToolsTest, AChosenProjectThatIsGoneChangesNothingUntilChosenAgain) {
  const std::string gone =
      "project 'beta' of this session is no longer registered; nothing was done; choose one with use_project";
  EXPECT_EQ(use_project(*state, context, "beta")["active_project"], "beta");
  // Drops the project from the registry behind the session's back. The slug must be in the list
  // here, as erasing the end iterator is undefined.
  projects->erase(std::find(projects->begin(), projects->end(), "beta"));
  try {
    // "qa" fits the slug pattern, so the refusal can only come from the lost project.
    use_environment(*state, context, "qa");
    ADD_FAILURE() << "use_environment acted";
  } catch (const ChoiceGone& error) {
    EXPECT_EQ(error.what(), gone);
  }
  // The listing does not throw in this state; it carries the same message in its note, so the
  // session can find out what to do.
  EXPECT_NE(list_projects(*state, context)["note"].get<std::string>().find(gone), std::string::npos);
  EXPECT_EQ(use_project(*state, context, "alpha")["active_project"], "alpha");
  // The opposite of the grant test above, where the environment outlives the failed call: here
  // "qa" must not be kept.
  EXPECT_EQ(state->require_loaded(context).settings->environment, "dev") << "the refused call stored nothing";

  *grant = Grant{.projects = {"*"}};
  const auto keyed = http_context("s1");
  projects->push_back("beta");
  EXPECT_EQ(use_project(*state, keyed, "beta")["active_project"], "beta");
  // The slug is still registered, but its identity changes from "uid-beta" to "uid-beta-2". The
  // session chose the earlier registration, so its choice counts as gone although the name
  // matches.
  log->uids["beta"] = "uid-beta-2";
  EXPECT_TRUE(list_projects(*state, keyed)["active_project"].is_null());
  EXPECT_THROW(use_environment(*state, keyed, "qa"), ChoiceGone);
}

TEST_F(ScopeToolsTest, DefaultProjectWriteNeedsAnAdminAndASlug) {
  const Json read = default_project(*state, context);
  EXPECT_EQ(read.dump(), R"J({"default_project":"alpha","source":"TOVIK_PROJECT (env var / .env)","note":"Call )J"
                         R"J(use_project to switch for this session only; call default_project(project=<slug>) to )J"
                         R"J(persist across restarts."})J");
  // Refused writes keep their shape and come back as a failed call.
  try {
    default_project(*state, http_context("s1"), std::string("beta"));
    ADD_FAILURE() << "an anonymous HTTP caller wrote the default project";
  } catch (const mcp::ToolRefusal& refusal) {
    EXPECT_EQ(refusal.result().dump(),
              R"J({"error":"setting default_project requires an admin credential (tovik.admin)."})J");
  }
  // The stdio caller passes the credential check and so reaches the slug check, which fails on the
  // capitals and the underscore. This refusal is returned, while the missing credential above is
  // thrown.
  const Json bad = default_project(*state, context, std::string("Bad_Slug"));
  EXPECT_EQ(bad["error"],
            "Invalid project slug 'Bad_Slug': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max "
            "32 chars, [a-z0-9-] only).");
  EXPECT_EQ(bad["project"], "Bad_Slug");
}

}  // namespace
}  // namespace tovik::server

namespace tovik::server {
namespace {

using namespace testing;
using util::env::ScopedVar;

using ScopeValues = std::map<std::string, std::string, std::less<>>;

// A home and a working folder of its own, TOVIK_PROJECT as given, and a server started with the
// scope values of its command line.
struct DefaultProjectServer {
  // The members are built first, so the state has already started with default settings when this
  // body runs. The variable and the scope values must both be set before the reload, which is what
  // brings them into the running settings.
  explicit DefaultProjectServer(const char* env_project, const ScopeValues& given = {}) {
    env.set("TOVIK_PROJECT", env_project);
    state->set_scope_values(given);
    state->reload_settings();
  }

  tovik::testing::ConfigEnv env;
  // With a null project list the registry hooks throw and no pair counts as held, so these tests
  // depend on settings and files, not on registered projects.
  std::unique_ptr<ServerState> state =
      started_state(std::make_shared<const config::Settings>(), nullptr, std::make_shared<BuildLog>());
  mcp::RequestContext context = stdio_context();
};

TEST(DefaultProjectWrite, PersistsReloadsAndMovesSessionsWithoutAChoice) {
  DefaultProjectServer server("alpha");
  auto& state = server.state;
  const auto& context = server.context;

  const Json written = default_project(*state, context, std::string("beta"));
  EXPECT_EQ(written["default_project"], "beta");
  // Null although the variable held "alpha": the previous value is the one in the dotenv file,
  // which had none. The last line of this test gets "beta" from there.
  EXPECT_EQ(written["previous"], nullptr);
  // The file is created in the working folder, whereas set_runtime_config falls back to the home
  // folder when no dotenv exists here.
  EXPECT_EQ(written["persisted_to"], (std::filesystem::current_path() / ".env").string());
  EXPECT_EQ(written["note"], "Effective immediately in this server process. New sessions will also use this default.");
  const auto lines = config::read_env(server.env.work() / ".env");
  // Stops the test on a wrong count, because the lines are indexed right after.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("# changed via MCP at ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (was: <unset>)")) << lines[0];
  EXPECT_EQ(lines[1], "TOVIK_PROJECT=beta");
  // The variable has to move along with the file, since the old "alpha" would otherwise win over
  // the file at the next reload.
  EXPECT_EQ(util::env::get("TOVIK_PROJECT"), "beta");

  EXPECT_EQ(default_project(*state, context)["default_project"], "beta");
  EXPECT_EQ(state->require_loaded(context).settings->project, "beta");
  EXPECT_EQ(default_project(*state, context, std::string("gamma"))["previous"], "beta");
}

TEST(DefaultProjectWrite, ReplacesTheProjectOfTheCommandLineAndKeepsItsEnvironment) {
  // As tovik-server --project alpha --env col starts it.
  DefaultProjectServer server("from-env", {{"environment", "col"}, {"project", "alpha"}});
  auto& state = server.state;
  const auto& context = server.context;
  EXPECT_EQ(state->require_loaded(context).settings->project, "alpha");
  // The command line's environment lives in the state's scope values and is not exported as a
  // variable.
  EXPECT_EQ(util::env::get("TOVIK_ENVIRONMENT"), std::nullopt);

  default_project(*state, context, std::string("beta"));
  EXPECT_EQ(state->settings()->project, "beta");
  EXPECT_EQ(state->settings()->environment, "col");
  // The project entry must be dropped from the scope values, or each reload would lay "alpha" over
  // the new default again. The environment entry stays, which is why "col" survives.
  EXPECT_EQ(state->scope_values(), (ScopeValues{{"environment", "col"}}));
}

}  // namespace
}  // namespace tovik::server
