/*
 * Drives the three DevOps write-back tools directly, without the protocol layer, through the gates
 * a write passes: admin right and grant, board binding, server mode, and the project's own token.
 * The fixture shares its settings and grant with the started state, so a test changes the mode or
 * the caller by assigning through those pointers between calls. The last test runs against a
 * DevopsBoard that keeps the items and requests it receives, which lets it check what was actually
 * written.
 */
#include "tovik/server/writeback_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/devops_board.h"
#include "support/temp_dir.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

// A started server over a fresh store whose session project is alpha; `grant` is the caller's
// grant (none: the local owner).
struct WritebackToolsTest : ::testing::Test {
  tovik::testing::TempDir dir;
  // Works on a copy of the common settings so that the store directory and the write mode can be
  // changed for this test alone. The initialiser reads dir, which therefore has to be declared
  // above it.
  std::shared_ptr<config::Settings> settings = [this] {
    auto s = std::make_shared<config::Settings>(*make_settings());
    s->persist_dir = dir / "store";
    return s;
  }();
  // Starts out holding an empty optional. Tests assign to *grant, not to the pointer, because the
  // state was given this same shared object.
  std::shared_ptr<std::optional<Grant>> grant = std::make_shared<std::optional<Grant>>();
  std::unique_ptr<ServerState> state = started_state(
      settings, std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "beta"}),
      std::make_shared<BuildLog>(), grant);
  mcp::RequestContext owner = stdio_context();
  fs::path pending = dir / "store" / "devops_write" / "pending";

  // Binds `project`'s board: the organisation and DevOps project of a linked board.
  void bind_board(const std::string& project, const std::string& org) {
    sources::SourceBinding board{.project = project, .kind = "devops", .config = {{"org", org}, {"project", "proj"}}};
    sources::put_binding(settings->persist_dir, board);
  }
};

TEST_F(WritebackToolsTest, EveryToolNeedsTheAdminRight) {
  // No grant is set, so this HTTP caller has no admin right, unlike the stdio owner. The refusal
  // is thrown as a ToolRefusal, hence answer_of.
  const auto anonymous = http_context("s");
  const Json refusal = {{"error", "DevOps write-back requires an admin credential."}};
  EXPECT_EQ(answer_of([&] { return devops_add_comment(*state, anonymous, "1", "x", "manual", true); }), refusal);
  EXPECT_EQ(answer_of([&] { return devops_update_state(*state, anonymous, "1", "Done", "manual", true); }), refusal);
  EXPECT_EQ(answer_of([&] { return devops_create_task(*state, anonymous, "1", "t", "", "manual", true); }), refusal);
}

TEST_F(WritebackToolsTest, AProjectWithoutABoardBindingHasNoBoardToWrite) {
  const Json refusal = {{"error", "project 'alpha' has no DevOps board binding; link its board with link_devops first."}};
  // A missing board is answered as an ordinary result object, so these calls need no answer_of.
  EXPECT_EQ(devops_add_comment(*state, owner, "1", "x", "manual", false), refusal);
  EXPECT_EQ(devops_update_state(*state, owner, "1", "Done", "manual", false), refusal);
  EXPECT_EQ(devops_create_task(*state, owner, "1", "t", "", "manual", false), refusal);
  // An organisation off the server's host is refused before any token is looked up.
  const util::env::ScopedVar server_org("TOVIK_DEVOPS_ORG", "https://dev.azure.com/alpha");
  bind_board("alpha", "https://collector.example/alpha");
  EXPECT_THAT(devops_add_comment(*state, owner, "1", "x", "manual", false)["error"].get<std::string>(),
              HasSubstr("is not on this server's DevOps host"));
}

TEST_F(WritebackToolsTest, TheServerModeGatesAndFailuresCarryTheToolsPrefix) {
  bind_board("alpha", "");
  const Json off = devops_update_state(*state, owner, "wi-12", "Done", "manual", true);
  EXPECT_EQ(off["reason"], "devops_write is 'off' — board writes are disabled.");
  // With the mode off nothing is staged either: not even the directory for pending writes is
  // created.
  EXPECT_FALSE(fs::exists(pending));
  // The id is parsed although the mode is still off, and the error shows it upper-cased. "wi-12"
  // above was accepted, so a lower-case prefix is fine.
  EXPECT_EQ(devops_add_comment(*state, owner, "abc", "x", "manual", false),
            (Json{{"error", "devops_add_comment failed: invalid literal for int() with base 10: 'ABC'"}}));

  settings->devops_write = "staged";
  const Json staged = devops_create_task(*state, owner, "12", "Split the importer", "", "manual", true);
  // With an empty description the task's text is just the marker built from the label "manual".
  EXPECT_EQ(staged["detail"]["description"], "[tovik:manual]");
  EXPECT_TRUE(fs::exists(pending / (staged["staged_as"].get<std::string>() + ".json")));

  // The board is bound and direct writes are on, so the only thing left to fail is the token. The
  // error names the variable it expects, which ends in the session's project, not in the one
  // TOVIK_PROJECT names.
  settings->devops_write = "direct";
  // Neither the shared token nor another project's counts: only alpha's own.
  const util::env::ScopedVar shared("AZURE_DEVOPS_PAT", "shared");
  const util::env::ScopedVar process_project("TOVIK_PROJECT", "beta");
  const util::env::ScopedVar beta("AZURE_DEVOPS_PAT_BETA", "beta-token");
  EXPECT_EQ(devops_update_state(*state, owner, "12", "Done", "manual", true),
            (Json{{"error", "devops_update_state failed: DevOps PAT not set (AZURE_DEVOPS_PAT_ALPHA)."}}));
}

TEST_F(WritebackToolsTest, EachProjectWritesWithItsOwnBindingAndToken) {
  tovik::testing::DevopsBoard board("alpha-token");
  const util::env::ScopedVar org("TOVIK_DEVOPS_ORG", board.org_url());
  const util::env::ScopedVar alpha_pat("AZURE_DEVOPS_PAT_ALPHA", "alpha-token");
  const util::env::ScopedVar beta_pat("AZURE_DEVOPS_PAT_BETA", "beta-token");
  bind_board("alpha", board.org_url());
  board.add_item(12, {});
  settings->devops_write = "direct";
  // Repeats are recognised by item and label, not by text: "WI-12" and "12" are the same item, so
  // the second call is dropped although its text differs, while the third is applied under a new
  // label. That leaves two comments.
  EXPECT_EQ(devops_add_comment(*state, owner, "WI-12", "Root cause found", "daily:2026-12-14", true)["applied"], true);
  EXPECT_EQ(devops_add_comment(*state, owner, "12", "again", "daily:2026-12-14", true)["deduped"], true);
  EXPECT_EQ(devops_add_comment(*state, owner, "12", "again", "other-run", true)["applied"], true);
  EXPECT_EQ(board.item(12).comments.size(), 2u);

  // A caller granted beta works in beta only: beta has no board yet, and once bound (to the same
  // organisation) its writes carry beta's token, which alpha's board refuses.
  *grant = Grant{.projects = {"beta"}, .zones = {"*"}, .admin = true};
  const auto beta_admin = http_context("beta-session");
  EXPECT_EQ(devops_add_comment(*state, beta_admin, "12", "from beta", "b", true)["error"],
            "project 'beta' has no DevOps board binding; link its board with link_devops first.");
  bind_board("beta", board.org_url());
  // The count shows that the next failure came from the board and not from a check made before
  // sending. The ASSERT below also keeps back() from being called on an empty list.
  const std::size_t before = board.requests().size();
  // The board's answer repeats the Authorization header it received, and the credential must be
  // masked before the text reaches the caller.
  EXPECT_THAT(devops_add_comment(*state, beta_admin, "12", "from beta", "b", true)["error"].get<std::string>(),
              AllOf(HasSubstr("devops_add_comment failed: DevOps answered 401"), HasSubstr("echo Basic ***")));
  ASSERT_GT(board.requests().size(), before);
  // Basic authentication with an empty user name and the token as password, hence the leading
  // colon.
  EXPECT_EQ(board.requests().back().authorization, "Basic " + util::base64::encode(":beta-token"));
  EXPECT_EQ(board.item(12).comments.size(), 2u);
  // A grant without the devops zone writes no board at all.
  *grant = Grant{.projects = {"alpha"}, .zones = {"specs"}, .admin = true};
  // Being admin for the right project is not enough: the zone is checked too, and the comment
  // count stays at two.
  EXPECT_EQ(answer_of([&] { return devops_add_comment(*state, http_context("alpha-session"), "12", "x", "c", true); }),
            (Json{{"error", "zone 'devops' is not in your grant."}}));
  EXPECT_EQ(board.item(12).comments.size(), 2u);
}

}  // namespace
}  // namespace tovik::server
