#include <gtest/gtest.h>

#include <thread>

#include "server/server_fixture.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

using namespace testing;
using util::env::ScopedVar;

struct ScopeTest : ::testing::Test {
  ScopedVar multiproject{"TOVIK_LOCAL_MULTIPROJECT", std::nullopt};
  SettingsPtr settings = make_settings("alpha", "dev");
  std::shared_ptr<std::vector<std::string>> projects =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"beta", "alpha"});
  std::shared_ptr<BuildLog> log = std::make_shared<BuildLog>();
};

TEST_F(ScopeTest, BeforeStartEveryResolutionFails) {
  ServerState state;
  try {
    state.require_loaded(stdio_context());
    FAIL() << "expected a state error";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "tovik-server tools were called before main() initialized the system.");
  }
}

TEST_F(ScopeTest, StartupPairUsesTheServerObjectsAndBuildsNothing) {
  auto state = started_state(settings, projects, log);
  const Scope scope = state->require_loaded(stdio_context());
  EXPECT_EQ(scope.settings, settings);
  EXPECT_EQ(scope.system, state->startup_system());
  EXPECT_EQ(log->builds, 0);
}

TEST_F(ScopeTest, ChosenProjectGetsAViewAndOneCachedSystem) {
  auto state = started_state(settings, projects, log);
  const auto context = stdio_context();
  state->store_project(detail::session_key_or_local(context), "beta");
  const Scope first = state->require_loaded(context);
  const Scope second = state->require_loaded(context);
  EXPECT_EQ(first.settings->project, "beta");
  EXPECT_EQ(first.settings->environment, "dev");
  EXPECT_NE(first.settings, settings);
  EXPECT_EQ(settings->project, "alpha");
  EXPECT_EQ(first.system, second.system);
  EXPECT_EQ(log->builds, 1);
  EXPECT_EQ(state->cached_systems(), 1u);
}

TEST_F(ScopeTest, LocalMultiprojectSwitch) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},       {"   ", true},  {" YES ", true}, {"on", true}, {"1", true},
      {"true", true},       {"false", false}, {"off", false}, {"2", false},    {"no", false}};
  for (const auto& [value, expected] : cases) {
    ScopedVar var("TOVIK_LOCAL_MULTIPROJECT", value);
    EXPECT_EQ(detail::local_multiproject(), expected) << value.value_or("<unset>");
  }
}

TEST_F(ScopeTest, WithMultiprojectOffStoredProjectIsIgnoredButEnvironmentHonoured) {
  auto state = started_state(settings, projects, log);
  const auto context = stdio_context();
  const std::string key = detail::session_key_or_local(context);
  state->store_project(key, "beta");
  state->store_environment(key, "prd");
  ScopedVar off("TOVIK_LOCAL_MULTIPROJECT", "false");
  const Scope scope = state->require_loaded(context);
  EXPECT_EQ(scope.settings->project, "alpha");
  EXPECT_EQ(scope.settings->environment, "prd");
  // Turning it on again revives the stored choice.
  ScopedVar on("TOVIK_LOCAL_MULTIPROJECT", "on");
  EXPECT_EQ(state->require_loaded(context).settings->project, "beta");
}

TEST_F(ScopeTest, SessionKeys) {
  EXPECT_EQ(detail::session_key(http_context("abc", 3)), "abc");
  EXPECT_EQ(detail::session_key(http_context("", 3)), "obj-3");
  EXPECT_EQ(detail::session_key(stdio_context(42)), "obj-42");
  EXPECT_EQ(detail::session_key(mcp::RequestContext{}), std::nullopt);
  EXPECT_EQ(detail::session_key_or_local(mcp::RequestContext{}), "__local__");
}

TEST_F(ScopeTest, HttpSessionsKeepTheirOwnChoices) {
  auto state = started_state(settings, projects, log);
  state->store_project("session-a", "beta");
  state->store_environment("session-b", "prd");
  const Scope a = state->require_loaded(http_context("session-a", 1));
  const Scope b = state->require_loaded(http_context("session-b", 2));
  EXPECT_EQ(a.settings->project, "beta");
  EXPECT_EQ(a.settings->environment, "dev");
  EXPECT_EQ(b.settings->project, "alpha");
  EXPECT_EQ(b.settings->environment, "prd");

  // An ended session's choices go with it; the other session keeps its own.
  state->forget_session("session-a");
  state->forget_session("session-b");
  EXPECT_EQ(state->stored_project("session-a"), std::nullopt);
  EXPECT_EQ(state->require_loaded(http_context("session-b", 2)).settings->environment, "dev");
  state->store_environment("session-c", "stg");
  state->forget_session("session-a");
  EXPECT_EQ(state->require_loaded(http_context("session-c", 3)).settings->environment, "stg");
}

TEST_F(ScopeTest, GrantReachingOneProjectPinsTheSession) {
  auto grant = std::make_shared<std::optional<Grant>>(Grant{.projects = {"beta", "gone"}});
  auto state = started_state(settings, projects, log, grant);
  const auto context = http_context("s1");
  EXPECT_EQ(state->require_loaded(context).settings->project, "beta");
  EXPECT_EQ(state->stored_project("s1"), "beta");
}

TEST_F(ScopeTest, GrantWithoutSelectableProjectFailsWithTheList) {
  const std::pair<Grant, std::string> cases[] = {
      {Grant{.projects = {"*"}}, "['alpha', 'beta']"},
      {Grant{.projects = {"alpha", "beta"}}, "['alpha', 'beta']"},
      {Grant{}, "NONE (access denied)"},
      {Grant{.projects = {"unregistered"}}, "NONE (access denied)"},
  };
  for (const auto& [grant_value, listed] : cases) {
    auto grant = std::make_shared<std::optional<Grant>>(grant_value);
    auto state = started_state(settings, projects, log, grant);
    try {
      state->require_loaded(http_context("s1"));
      FAIL() << listed;
    } catch (const StateError& error) {
      EXPECT_EQ(std::string(error.what()),
                "No project selected for this session. Call `use_project` first. Projects you can access: " + listed +
                    ".");
    }
  }
}

TEST_F(ScopeTest, NarrowedGrantIgnoresAChoiceItNoLongerReaches) {
  auto grant = std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}});
  auto state = started_state(settings, projects, log, grant);
  state->store_project("s1", "beta");
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "beta");
  *grant = Grant{.projects = {"alpha"}};
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "alpha");
  EXPECT_EQ(state->stored_project("s1"), "alpha");
}

TEST_F(ScopeTest, UnreadableRegistryCountsAsNoProjects) {
  auto grant = std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}});
  auto state = started_state(settings, nullptr, log, grant);
  EXPECT_TRUE(state->existing_projects(*settings).empty());
  EXPECT_THROW(state->require_loaded(http_context("s1")), StateError);
  auto open = started_state(settings, nullptr, log);
  EXPECT_EQ(open->require_loaded(stdio_context()).settings->project, "alpha");
}

TEST_F(ScopeTest, ConcurrentFirstCallsBuildAPairOnce) {
  auto state = started_state(settings, projects, log);
  std::vector<SystemPtr> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = state->system_for(settings, "beta", "prd"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log->builds, 1);
  for (const auto& system : seen) EXPECT_EQ(system, seen.front());
  ASSERT_EQ(log->pairs.size(), 1u);
  EXPECT_EQ(log->pairs.front(), (std::pair<std::string, std::string>{"beta", "prd"}));
}

// Pairs the store does not hold (an unregistered project, an environment nothing was ingested
// into) get a system that reads as empty; nothing is built or kept for them, whatever the names.
TEST_F(ScopeTest, PairsTheStoreDoesNotHoldOpenNothingAndAreNeverKept) {
  auto state = started_state(settings, projects, log);
  log->unheld = {"sprint-1", "sprint-2"};
  const auto first = state->system_for(settings, "ghost");
  const auto second = state->system_for(settings, "ghost");
  EXPECT_NE(first, second);
  for (int i = 0; i < 200; ++i) state->system_for(settings, "beta", "sprint-" + std::to_string(i % 2 + 1));
  EXPECT_EQ(log->builds, 0);
  EXPECT_EQ(log->empty_builds, 202);
  EXPECT_EQ(state->cached_systems(), 0u);
  projects->push_back("ghost");
  EXPECT_EQ(state->system_for(settings, "ghost"), state->system_for(settings, "ghost"));
  EXPECT_EQ(state->cached_systems(), 1u);
  EXPECT_EQ(log->builds, 1);
}

// However many held pairs are used, only the most recently used ones are kept; an evicted system
// is released (its files close) once no call holds it any more.
TEST_F(ScopeTest, KeptSystemsAreBoundedAndTheLeastRecentlyUsedMakesWay) {
  ServerHooks hooks;
  auto built = std::make_shared<std::vector<std::weak_ptr<const factory::TovikSystem>>>();
  hooks.build_system = [built](const SettingsPtr& pair) {
    SystemPtr system = make_system(pair, "9" + std::to_string(built->size()));
    built->push_back(system);
    return system;
  };
  hooks.registered_projects = [](const config::Settings&) { return std::vector<std::string>{"alpha", "beta"}; };
  hooks.holds_pair = [](const config::Settings&) { return true; };
  ServerState state(std::move(hooks), 2);
  state.start(settings, make_system(settings, "001"));

  const SystemPtr in_use = state.system_for(settings, "beta", "e0");
  state.system_for(settings, "beta", "e1");
  state.system_for(settings, "beta", "e0");  // e0 is now the more recent one
  state.system_for(settings, "beta", "e2");  // e1 makes way
  EXPECT_EQ(state.cached_systems(), 2u);
  ASSERT_EQ(built->size(), 3u);
  EXPECT_TRUE((*built)[1].expired()) << "an evicted system nobody uses is released";
  EXPECT_EQ(state.system_for(settings, "beta", "e0"), in_use);
  state.system_for(settings, "beta", "e3");  // e2 makes way
  state.system_for(settings, "beta", "e4");  // e0 makes way, but a call still uses it
  EXPECT_FALSE((*built)[0].expired());
  EXPECT_EQ(state.cached_systems(), 2u);
  EXPECT_EQ(state.system_for(settings, "alpha", "dev"), state.startup_system()) << "the start-up system stays";
  for (int i = 0; i < 100; ++i) state.system_for(settings, "beta", "x" + std::to_string(i));
  EXPECT_EQ(state.cached_systems(), 2u);
  EXPECT_EQ(built->size(), 105u);
  std::size_t alive = 0;
  for (const auto& system : *built) alive += system.expired() ? 0 : 1;
  EXPECT_EQ(alive, 3u) << "two kept, one still in use";
}

TEST_F(ScopeTest, FailedBuildIsNotCachedAndIsRetried) {
  auto state = started_state(settings, projects, log);
  log->fail = true;
  EXPECT_THROW(state->system_for(settings, "beta"), std::runtime_error);
  EXPECT_EQ(state->cached_systems(), 0u);
  log->fail = false;
  EXPECT_NE(state->system_for(settings, "beta"), nullptr);
  EXPECT_EQ(log->builds, 2);
}

TEST_F(ScopeTest, ReloadedDefaultGetsItsOwnSystemNeverTheStartupOne) {
  auto state = started_state(settings, projects, log);
  state->replace_settings(make_settings("beta", "dev"));
  const Scope scope = state->require_loaded(stdio_context());
  EXPECT_EQ(scope.settings->project, "beta");
  EXPECT_NE(scope.system, state->startup_system());
  EXPECT_EQ(log->builds, 1);
}

TEST_F(ScopeTest, AdministratorRights) {
  auto state = started_state(settings, projects, log);
  EXPECT_TRUE(state->require_admin(stdio_context()));
  EXPECT_FALSE(state->require_admin(http_context("s1")));
  state->set_anonymous_owner(true);
  EXPECT_TRUE(state->require_admin(http_context("s1")));

  auto admin = std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}, .admin = true});
  EXPECT_TRUE(started_state(settings, projects, log, admin)->require_admin(http_context("s1")));
  auto reader = std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}});
  EXPECT_FALSE(started_state(settings, projects, log, reader)->require_admin(stdio_context()));
}

}  // namespace
}  // namespace tovik::server
