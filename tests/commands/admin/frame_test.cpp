/*
 * Checks the frame around the tovik-admin handlers: parsing of arguments, the scope taken from
 * them, help text and exit statuses. Most tests call the parser directly and look at its result,
 * so no handler runs. The last one goes through main with a damaged registry to see how an
 * escaping error is reported.
 */
#include "tovik/commands/admin/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_env.h"

namespace admin = tovik::admin;
using ::testing::HasSubstr;

namespace {

TEST(AdminFrame, ParsesEachSubCommandIntoItsStoredNames) {
  const auto parser = admin::detail::_build_parser();
  // A text of nullopt means the option must read as not given. Entries in flags_on are switches
  // that must be set.
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> texts;
    std::vector<std::string> flags_on;
  };
  // Options are looked up by stored name, which can differ from the spelling typed: --env is kept
  // as environment and -o as output. A bare --agentic leaves its text empty of a value, the same
  // as an option left out. The rename row shows that a slug of 32 characters, one 'a' and 31 'b',
  // is accepted.
  const std::vector<Case> cases = {
      {{"reset", "--confirm", "--all"}, {{"slug", std::nullopt}, {"environment", std::nullopt}}, {"confirm", "all"}},
      {{"test-runtime", "--agentic"}, {{"agentic", std::nullopt}, {"reasoning_effort", std::nullopt}}, {}},
      {{"test-runtime", "--agentic", "copilot", "--reasoning-effort", "low"},
       {{"agentic", "copilot"}, {"reasoning_effort", "low"}},
       {}},
      {{"flush", "demo", "--axis", "bugs", "--env", "sprint-42", "--with-graph"},
       {{"slug", "demo"}, {"axis", "bugs"}, {"environment", "sprint-42"}},
       {"with_graph"}},
      {{"new-spec", "adr", "--id", "ADR-7", "--title", "T", "-o", "out.md"},
       {{"kind", "adr"}, {"id", "ADR-7"}, {"title", "T"}, {"output", "out.md"}},
       {}},
      {{"reindex", "--project", "demo", "--force"}, {{"project", "demo"}, {"environment", std::nullopt}}, {"force"}},
      {{"promote-memory", "--axis", "bug_memory"}, {{"axis", "bug_memory"}}, {}},
      {{"rename-project", "a" + std::string(31, 'b'), "c"}, {{"old_slug", "a" + std::string(31, 'b')}}, {}},
  };
  for (const auto& c : cases) {
    const auto r = parser.parse(c.argv);
    // An exit status means parsing ended early, so the arguments would not be worth comparing and
    // the test stops with the parser's own message.
    ASSERT_FALSE(r.exit_status) << r.err;
    EXPECT_EQ(r.args.command, c.argv.front());
    for (const auto& [dest, value] : c.texts) EXPECT_EQ(r.args.text(dest), value) << c.argv.front() << " " << dest;
    for (const auto& dest : c.flags_on) EXPECT_TRUE(r.args.flag(dest)) << dest;
  }
}

TEST(AdminFrame, TheScopeOfASubCommandIsWhatItNamesAndStaysOutOfTheEnvironment) {
  tovik::testing::ConfigEnv env;
  env.set("TOVIK_PROJECT", "kept");
  using Values = std::map<std::string, std::string, std::less<>>;
  const auto parser = admin::detail::_build_parser();
  // Only project and environment belong to the scope. The flush row also names an axis, which must
  // not show up, and a reset of everything has an empty scope although TOVIK_PROJECT is set.
  const struct {
    std::vector<std::string> argv;
    Values values;
  } cases[] = {
      {{"reset", "--all", "--confirm"}, {}},
      {{"flush", "other", "--axis", "specs", "--env", "prd"}, {{"environment", "prd"}, {"project", "other"}}},
      {{"reindex", "--project", "p"}, {{"project", "p"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin::detail::_scope_values(parser.parse(c.argv).args), c.values) << c.argv.front();
  }
  // The flush row names project "other", yet the variable keeps its value: the scope travels as
  // values and is not written to the process environment.
  EXPECT_EQ(tovik::util::env::get("TOVIK_PROJECT"), "kept");
  EXPECT_EQ(tovik::util::env::get("TOVIK_ENVIRONMENT"), std::nullopt);
}

TEST(AdminFrame, SubCommandHelpShowsOptionsWithTheirMetavars) {
  const auto parser = admin::detail::_build_parser();
  auto r = parser.parse({"flush", "-h"});
  EXPECT_EQ(r.exit_status, 0);
  // The text is matched with its line break, so the wrapping and the place of the positional slug
  // after the options are fixed too.
  EXPECT_THAT(r.out, HasSubstr("usage: tovik-admin flush [-h] --axis {specs,bugs,devops} [--env ENV]\n"
                               "                         [--with-graph] slug\n"));
  EXPECT_THAT(r.out, HasSubstr("  --with-graph          Also clear the graph zone.\n"));
  r = parser.parse({"test-runtime", "--help"});
  // The inner brackets say that the model may be left out after --agentic.
  EXPECT_THAT(r.out, HasSubstr("[--agentic [MODEL]]"));
}

TEST(AdminFrame, ErrorsEscapingAHandlerEndWithStatusOne) {
  tovik::testing::ConfigEnv env;
  // An array is valid JSON but not a usable registry, so the failure comes from inside the handler
  // and not from argument parsing.
  env.write(env.home() / "data" / "projects.json", "[]");
  testing::internal::CaptureStderr();
  EXPECT_EQ(admin::main({"list-projects"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tovik-admin list-projects: error: "));
  // An unknown option is a usage error with status 2, apart from the 1 of a handler that failed.
  EXPECT_EQ(admin::main({"list-projects", "--bogus"}), 2);
}

}  // namespace
