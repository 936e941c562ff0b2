#include "tovik/server/writeback_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/devops_board.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

struct WritebackToolsTest : ::testing::Test {
  tovik::testing::TempDir dir;
  std::shared_ptr<config::Settings> settings = [this] {
    auto s = std::make_shared<config::Settings>(*make_settings());
    s->persist_dir = dir / "store";
    return s;
  }();
  std::unique_ptr<ServerState> state =
      started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>());
  mcp::RequestContext owner = stdio_context();
  fs::path pending = dir / "store" / "devops_write" / "pending";
};

TEST_F(WritebackToolsTest, EveryToolNeedsTheAdminRight) {
  const auto anonymous = http_context("s");
  const Json refusal = {{"error", "DevOps write-back requires an admin credential."}};
  EXPECT_EQ(answer_of([&] { return devops_add_comment(*state, anonymous, "1", "x", "manual", true); }), refusal);
  EXPECT_EQ(answer_of([&] { return devops_update_state(*state, anonymous, "1", "Done", "manual", true); }), refusal);
  EXPECT_EQ(answer_of([&] { return devops_create_task(*state, anonymous, "1", "t", "", "manual", true); }), refusal);
}

TEST_F(WritebackToolsTest, TheServerModeGatesAndFailuresCarryTheToolsPrefix) {
  const Json off = devops_update_state(*state, owner, "wi-12", "Done", "manual", true);
  EXPECT_EQ(off["reason"], "devops_write is 'off' — board writes are disabled.");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(devops_add_comment(*state, owner, "abc", "x", "manual", false),
            (Json{{"error", "devops_add_comment failed: invalid literal for int() with base 10: 'ABC'"}}));

  settings->devops_write = "staged";
  const Json staged = devops_create_task(*state, owner, "12", "Split the importer", "", "manual", true);
  EXPECT_EQ(staged["detail"]["description"], "[tovik:manual]");
  EXPECT_TRUE(fs::exists(pending / (staged["staged_as"].get<std::string>() + ".json")));

  settings->devops_write = "direct";
  const util::env::ScopedVar no_token("AZURE_DEVOPS_PAT", std::nullopt);
  const util::env::ScopedVar no_project("TOVIK_PROJECT", std::nullopt);
  EXPECT_EQ(devops_update_state(*state, owner, "12", "Done", "manual", true),
            (Json{{"error",
                   "devops_update_state failed: DevOps PAT not set (AZURE_DEVOPS_PAT or AZURE_DEVOPS_PAT_<PROJECT>)."}}));
}

TEST_F(WritebackToolsTest, ADirectConfirmedCommentReachesTheBoardOnce) {
  tovik::testing::DevopsBoard board("token-1");
  const util::env::ScopedVar org("TOVIK_DEVOPS_ORG", board.org_url());
  const util::env::ScopedVar project("TOVIK_DEVOPS_PROJECT", "proj");
  const util::env::ScopedVar pat("AZURE_DEVOPS_PAT", "token-1");
  board.add_item(12, {});
  settings->devops_write = "direct";
  const Json first = devops_add_comment(*state, owner, "WI-12", "Root cause found", "daily:2026-12-14", true);
  EXPECT_EQ(first["applied"], true);
  EXPECT_EQ(devops_add_comment(*state, owner, "12", "again", "daily:2026-12-14", true)["deduped"], true);
  EXPECT_EQ(devops_add_comment(*state, owner, "12", "again", "other-run", true)["applied"], true);
  EXPECT_EQ(board.item(12).comments.size(), 2u);
}

}  // namespace
}  // namespace tovik::server
