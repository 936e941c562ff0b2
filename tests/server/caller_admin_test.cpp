/*
 * Pins down who counts as an administrator: the context's principal, its grant and the anonymous
 * owner switch all feed the answer. Each test starts a fixture server, builds request contexts by
 * hand with scopes, a grant or neither, and asks the ServerState directly. Two tests also go
 * through tools, default_project and list_projects, to see that the same decision governs a write
 * and a listing. The switch lives on the shared state rather than in the context, so it has to be
 * set before the question it should affect.
 */
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "tovik/auth/principal.h"
#include "tovik/server/scope_tools.h"

namespace tovik::server {
namespace {

using namespace testing;

// The caller gets scopes but no grant. An empty list still sets a principal, so with_caller({}) is
// a verified caller without rights, unlike plain http_context, which the tests use as the
// anonymous one.
mcp::RequestContext with_caller(std::vector<std::string> scopes) {
  mcp::RequestContext context = http_context("s1");
  context.principal = std::make_shared<const auth::Caller>(auth::AccessToken{.token = "k", .scopes = std::move(scopes)});
  return context;
}

TEST(VerifiedCaller, ItsScopesDecideAdministration) {
  const auto state = started_state(make_settings("alpha", "dev"), std::make_shared<std::vector<std::string>>(),
                                   std::make_shared<BuildLog>());
  // The switch is on for the whole table, so the read key and the caller without scopes show that
  // a verified caller does not fall back to the anonymous owner's rights.
  state->set_anonymous_owner(true);
  struct Case {
    const char* name;
    mcp::RequestContext context;
    bool admin;
  };
  const Case cases[] = {
      {"read key", with_caller({"tovik.read"}), false},
      {"admin key", with_caller({"tovik.read", "tovik.admin"}), true},
      {"verified caller without scopes", with_caller({}), false},
      {"anonymous, opted in", http_context("s2"), true},
      {"stdio", stdio_context(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state->require_admin(c.context), c.admin) << c.name;
    // The write reaches the slug check only past the admin check.
    const Json written = answer_of([&] { return default_project(*state, c.context, std::string("Bad_Slug")); });
    // rfind with position 0 is a starts-with test. A reply without an error yields the empty
    // default and counts as not having reached the slug check.
    EXPECT_EQ(written.value("error", "").rfind("Invalid project slug", 0) == 0, c.admin) << c.name << ": " << written.dump();
  }
  state->set_anonymous_owner(false);
  EXPECT_FALSE(state->require_admin(http_context("s2")));
}

TEST(VerifiedCaller, ItsGrantLimitsProjectsAndOverridesScopes) {
  const auto state = started_state(make_settings("alpha", "dev"),
                                   std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "beta"}),
                                   std::make_shared<BuildLog>());
  mcp::RequestContext context = http_context("s1");
  context.principal = std::make_shared<const auth::Caller>(
      auth::AccessToken{.token = "k", .scopes = {"tovik.read", "tovik.admin"}}, auth::Effective{.projects = {"beta"}});
  EXPECT_EQ(state->current_grant(context), (Grant{.projects = {"beta"}}));
  EXPECT_FALSE(state->require_admin(context)) << "the grant decides, not the admin scope";
  // Both alpha and beta are registered, so the missing alpha is the grant's doing. Comparing the
  // dump also fixes the order of the keys.
  EXPECT_EQ(list_projects(*state, context)["projects"].dump(), R"([{"project":"beta","access":"read"}])");
}

// Administrator, server administrator and grant come from one decision: a grant decides the first by
// its admin flag and the second only by the credential's own admin scope; without a grant the
// verified caller's scopes decide both; without a caller only the local owner administers.
TEST(VerifiedCaller, OneDecisionGivesAdministrationServerAdministrationAndGrant) {
  const auto state = started_state(make_settings("alpha", "dev"), std::make_shared<std::vector<std::string>>(),
                                   std::make_shared<BuildLog>());
  // std::nullopt makes a caller without a grant, while Grant{} is a grant that covers nothing. The
  // table needs both: the first leaves administration to the scopes, the second denies it whatever
  // they say.
  const auto caller = [](std::vector<std::string> scopes, std::optional<Grant> grant) {
    mcp::RequestContext context = http_context("s1");
    context.principal =
        std::make_shared<const auth::Caller>(auth::AccessToken{.token = "k", .scopes = std::move(scopes)}, std::move(grant));
    return context;
  };
  const std::vector<std::string> read = {"tovik.read"};
  const std::vector<std::string> admin = {"tovik.read", "tovik.admin"};
  const Grant project_a{.projects = {"a"}};
  const Grant project_a_admin{.projects = {"a"}, .admin = true};
  struct Case {
    const char* name;
    mcp::RequestContext context;
    bool anonymous_owner;
    std::optional<Grant> grant;
    bool admin;
    bool server_admin;
  };
  const Case cases[] = {
      {"stdio", stdio_context(), false, std::nullopt, true, true},
      {"anonymous http", http_context("s2"), false, std::nullopt, false, false},
      {"anonymous http, opted in", http_context("s2"), true, std::nullopt, true, true},
      {"caller without scopes", caller({}, std::nullopt), true, std::nullopt, false, false},
      {"read key", caller(read, std::nullopt), true, std::nullopt, false, false},
      {"admin key", caller(admin, std::nullopt), false, std::nullopt, true, true},
      {"grant without admin beats the admin scope", caller(admin, project_a), false, project_a, false, true},
      {"grant with admin beats the read scope", caller(read, project_a_admin), false, project_a_admin, true, false},
      {"deny-all grant", caller(admin, Grant{}), false, Grant{}, false, true},
      {"admin grant without scopes", caller({}, Grant{.admin = true}), false, Grant{.admin = true}, true, false},
  };
  for (const Case& c : cases) {
    // All rows share one state, so the switch is set for each of them; otherwise a row would
    // inherit the previous one's value.
    state->set_anonymous_owner(c.anonymous_owner);
    const CallerRights rights = state->caller_rights(c.context);
    EXPECT_EQ(rights.grant, c.grant) << c.name;
    EXPECT_EQ(rights.admin, c.admin) << c.name;
    EXPECT_EQ(rights.server_admin, c.server_admin) << c.name;
  }
}

}  // namespace
}  // namespace tovik::server
