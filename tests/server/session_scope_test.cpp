#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "server/server_fixture.h"
#include "tovik/server/scope_tools.h"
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

// A session pinned to the one project its grant reaches, having never chosen, follows the grant.
TEST_F(ScopeTest, APinFollowsTheGrantOfASessionThatNeverChose) {
  auto grant = std::make_shared<std::optional<Grant>>(Grant{.projects = {"beta"}});
  auto state = started_state(settings, projects, log, grant);
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "beta");
  *grant = Grant{.projects = {"alpha"}};
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "alpha");
  EXPECT_EQ(state->stored_project("s1"), "alpha");
  // Dropped and registered anew: the pin is the new project's.
  log->uids["alpha"] = "uid-alpha-2";
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "alpha");
}

// A session that chose its project keeps it: once that project is dropped, registered anew as
// another, or out of the caller's grant, every scoped call is refused (never moved to another
// project) until the session chooses again. Every road: stdio, HTTP with a grant, a narrowed grant.
TEST_F(ScopeTest, AChosenProjectThatIsGoneRefusesTheSessionUntilItChoosesAgain) {
  const std::string dropped =
      "project 'beta' of this session is no longer registered; nothing was done; choose one with use_project";
  const std::string ungranted =
      "project 'beta' of this session is no longer in your grant; nothing was done; choose one with use_project";
  struct Road {
    const char* name;
    std::optional<Grant> grant;
    mcp::RequestContext context;
    // Takes beta away; says what the session is refused with.
    std::function<std::string(std::vector<std::string>&, BuildLog&, std::optional<Grant>&)> take_away;
  };
  const auto drop = [&](std::vector<std::string>& listed, BuildLog&, std::optional<Grant>&) {
    listed.erase(std::find(listed.begin(), listed.end(), "beta"));
    return dropped;
  };
  const auto register_anew = [&](std::vector<std::string>&, BuildLog& built, std::optional<Grant>&) {
    built.uids["beta"] = "uid-beta-2";
    return dropped;
  };
  const auto narrow = [&](std::vector<std::string>&, BuildLog&, std::optional<Grant>& granted) {
    granted = Grant{.projects = {"alpha"}};
    return ungranted;
  };
  const Road roads[] = {
      {"stdio, dropped", std::nullopt, stdio_context(), drop},
      {"stdio, registered anew", std::nullopt, stdio_context(), register_anew},
      {"http without a grant map, dropped", std::nullopt, http_context("s1"), drop},
      {"http, every project, dropped", Grant{.projects = {"*"}}, http_context("s1"), drop},
      {"http, two projects, registered anew", Grant{.projects = {"alpha", "beta"}}, http_context("s1"), register_anew},
      {"http, grant narrowed to the other project", Grant{.projects = {"alpha", "beta"}}, http_context("s1"), narrow},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto listed = std::make_shared<std::vector<std::string>>(*projects);
    auto built = std::make_shared<BuildLog>();
    auto grant = std::make_shared<std::optional<Grant>>(road.grant);
    auto state = started_state(settings, listed, built, road.grant ? grant : nullptr);
    const std::string key = road.grant ? *detail::session_key(road.context) : detail::session_key_or_local(road.context);
    state->store_project(key, "beta");
    EXPECT_EQ(state->require_loaded(road.context).settings->project, "beta");
    const std::string refusal = road.take_away(*listed, *built, *grant);
    for (int call = 0; call < 2; ++call) {
      try {
        const Scope scope = state->require_loaded(road.context);
        ADD_FAILURE() << "acted in " << scope.settings->project;
      } catch (const ChoiceGone& gone) {
        EXPECT_EQ(gone.what(), refusal);
      }
    }
    EXPECT_EQ(state->stored_project(key), "beta") << "nothing chose for the session";
    state->store_project(key, "alpha");
    EXPECT_EQ(state->require_loaded(road.context).settings->project, "alpha");
  }
}

// A session's choice holds the project it chose, not its name: beta dropped and registered anew
// between two registry reads of one call (use_project's check and its binding; a call's resolution
// and the opening of its system) is refused as a gone choice, and nothing of the new beta is opened.
TEST_F(ScopeTest, AChoiceHoldsTheProjectItCheckedThoughItsNameIsRegisteredAnewBetweenTwoReads) {
  const std::string dropped =
      "project 'beta' of this session is no longer registered; nothing was done; choose one with use_project";
  enum class Between { TheChoicesCheckAndItsBinding, ACallsResolutionAndItsSystem };
  struct Road {
    const char* name;
    std::optional<Grant> grant;
    mcp::RequestContext context;
    Between between;
  };
  const Road roads[] = {
      {"stdio, use_project", std::nullopt, stdio_context(), Between::TheChoicesCheckAndItsBinding},
      {"http with a grant, use_project", Grant{.projects = {"alpha", "beta"}}, http_context("s1"),
       Between::TheChoicesCheckAndItsBinding},
      {"stdio, a call", std::nullopt, stdio_context(), Between::ACallsResolutionAndItsSystem},
      {"http with a grant, a call", Grant{.projects = {"alpha", "beta"}}, http_context("s1"),
       Between::ACallsResolutionAndItsSystem},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto built = std::make_shared<BuildLog>();
    auto grant = std::make_shared<std::optional<Grant>>(road.grant);
    auto state = started_state(settings, projects, built, road.grant ? grant : nullptr);
    const auto register_anew = [&built] {
      std::lock_guard lock(built->mutex);
      built->uids["beta"] = "uid-beta-2";
    };
    if (road.between == Between::TheChoicesCheckAndItsBinding) {
      // The check reads the registry's slugs: beta goes and comes anew right then.
      built->on_projects_read = [&, done = false]() mutable {
        if (!std::exchange(done, true)) register_anew();
      };
      EXPECT_EQ(use_project(*state, road.context, "beta").value("active_project", ""), "beta");
      built->on_projects_read = nullptr;
    } else {
      const std::string key = road.grant ? *detail::session_key(road.context) : detail::session_key_or_local(road.context);
      state->store_project(key, "beta");
      // The call's resolution reads beta's record first; the opening of its system reads it next.
      built->on_record_read = [&, reads = 0]() mutable {
        if (++reads == 2) register_anew();
      };
    }
    try {
      const Scope scope = state->require_loaded(road.context);
      ADD_FAILURE() << "served " << scope.settings->project << " registered anew";
    } catch (const ChoiceGone& gone) {
      EXPECT_EQ(gone.what(), dropped);
    }
    EXPECT_EQ(built->builds, 0) << "a system of the new beta was opened";
  }
}

// A grant that reaches the chosen project again gives it back: the project itself never went.
TEST_F(ScopeTest, AChoiceOutOfTheGrantCountsAgainOnceTheGrantReachesIt) {
  auto grant = std::make_shared<std::optional<Grant>>(Grant{.projects = {"*"}});
  auto state = started_state(settings, projects, log, grant);
  state->store_project("s1", "beta");
  *grant = Grant{.projects = {"alpha"}};
  EXPECT_THROW(state->require_loaded(http_context("s1")), ChoiceGone);
  *grant = Grant{.projects = {"*"}};
  EXPECT_EQ(state->require_loaded(http_context("s1")).settings->project, "beta");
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

// A system belongs to the registration its tables were opened for: once the registry no longer
// lists it (dropped, its id since another project's, or registered anew), the system is let go and
// the pair reads as empty until the store holds the pair again, which a new build then serves.
TEST_F(ScopeTest, ASystemServesOnlyTheRegistrationItWasBuiltFor) {
  auto state = started_state(settings, projects, log);
  const SystemPtr kept = state->system_for(settings, "beta");
  std::weak_ptr<const factory::TovikSystem> watched = kept;
  EXPECT_EQ(state->system_for(settings, "beta"), kept);
  projects->erase(std::find(projects->begin(), projects->end(), "beta"));
  const SystemPtr after_drop = state->system_for(settings, "beta");
  EXPECT_EQ(after_drop->project_id.front(), 'e') << "reads as empty";
  EXPECT_EQ(state->cached_systems(), 0u);
  EXPECT_FALSE(watched.expired()) << "kept by the caller still using it";
  EXPECT_EQ(log->builds, 1);
  projects->push_back("beta");
  log->uids["beta"] = "uid-beta-2";
  const SystemPtr anew = state->system_for(settings, "beta");
  EXPECT_NE(anew, kept);
  EXPECT_EQ(anew->project_id.front(), '9');
  EXPECT_EQ(log->builds, 2);
}

// The start-up system too: the server's own project dropped, its scope answers empty with the
// note; registered anew, a system of the new registration serves it.
TEST_F(ScopeTest, TheStartupSystemServesOnlyTheRegistrationItWasBuiltFor) {
  auto state = started_state(settings, projects, log);
  projects->erase(std::find(projects->begin(), projects->end(), "alpha"));
  const Scope dropped = state->require_loaded(stdio_context());
  EXPECT_NE(dropped.system, state->startup_system());
  EXPECT_EQ(dropped.system->project_id.front(), 'e');
  ASSERT_TRUE(dropped.unregistered_note);
  EXPECT_NE(dropped.unregistered_note->find("Project 'alpha' is not registered"), std::string::npos);
  projects->push_back("alpha");
  log->uids["alpha"] = "uid-alpha-2";
  const Scope anew = state->require_loaded(stdio_context());
  EXPECT_NE(anew.system, state->startup_system());
  EXPECT_EQ(anew.system->project_id.front(), '9');
  EXPECT_FALSE(anew.unregistered_note);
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
