#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "tovik/auth/principal.h"
#include "tovik/server/scope_tools.h"

namespace tovik::server {
namespace {

using namespace testing;

mcp::RequestContext with_caller(std::vector<std::string> scopes) {
  mcp::RequestContext context = http_context("s1");
  context.principal = std::make_shared<const auth::Caller>(auth::AccessToken{.token = "k", .scopes = std::move(scopes)});
  return context;
}

TEST(VerifiedCaller, ItsScopesDecideAdministration) {
  const auto state = started_state(make_settings("alpha", "dev"), std::make_shared<std::vector<std::string>>(),
                                   std::make_shared<BuildLog>());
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
  EXPECT_EQ(list_projects(*state, context)["projects"].dump(), R"([{"project":"beta","access":"read"}])");
}

}  // namespace
}  // namespace tovik::server
