#include "tovik/writeback/devops_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/devops_board.h"
#include "support/temp_dir.h"
#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace wb = tovik::writeback;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tovik::testing::DevopsBoard;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

const std::string kPat = "pat-s3cret-value";

// A board on loopback, the environment pointing at it, a writer in mode "direct".
struct Board {
  DevopsBoard board{kPat};
  ScopedVar org{"TOVIK_DEVOPS_ORG", board.org_url() + "/"};
  ScopedVar project{"TOVIK_DEVOPS_PROJECT", "proj"};
  ScopedVar pat{"AZURE_DEVOPS_PAT", kPat};
  wb::DevopsWriter writer{.mode = "direct", .source = "daily:2026-12-14"};

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : board.requests()) out.push_back(r.method + " " + r.path + "?" + r.query);
    return out;
  }
};

TEST(DevopsWriterIds, AcceptsPrefixedAndPaddedNumbersOnly) {
  EXPECT_EQ(wb::detail::_wi_num("402379"), 402379);
  EXPECT_EQ(wb::detail::_wi_num(" wi-402379 "), 402379);
  EXPECT_EQ(wb::detail::_wi_num("WI-12"), 12);
  for (const char* bad : {"abc", "WI-", "12a", "", "WI-1.5"}) EXPECT_THROW(wb::detail::_wi_num(bad), wb::WorkItemIdError) << bad;
  // Refused before any gate, so in mode "off" too.
  EXPECT_THROW(wb::DevopsWriter{}.add_comment("abc", "x", true), wb::WorkItemIdError);
}

TEST(DevopsWriterToken, GlobalTokenFirstThenThePerProjectOne) {
  const ScopedVar global("AZURE_DEVOPS_PAT", "");
  const ScopedVar project("TOVIK_PROJECT", "shop-web--x");
  const ScopedVar per_project("AZURE_DEVOPS_PAT_SHOP_WEB__X", "per-project");
  EXPECT_EQ(wb::resolve_pat(), "per-project");
  const ScopedVar set_global("AZURE_DEVOPS_PAT", "global");
  EXPECT_EQ(wb::resolve_pat(), "global");
}

TEST(DevopsWriterGates, PreviewsWithoutTouchingTheBoard) {
  TempDir dir;
  const ScopedVar no_pat("AZURE_DEVOPS_PAT", std::nullopt);
  struct Case {
    const char* mode;
    bool confirm;
    bool pending;
    const char* reason;
    bool filed;
  };
  for (const Case& c : {Case{"off", true, true, "devops_write is 'off' — board writes are disabled.", false},
                        Case{"staged", true, true, "devops_write is 'staged' — preview only, no write performed.", true},
                        Case{"staged", true, false, "devops_write is 'staged' — preview only, no write performed.", false},
                        Case{"direct", false, true, "confirm=False — explicit confirmation required before writing.",
                             false}}) {
    const fs::path pending = dir / c.mode / (c.pending ? "pending" : "none");
    const wb::DevopsWriter writer{.mode = c.mode,
                                  .source = "tovik",
                                  .pending_dir = c.pending ? std::optional(pending) : std::nullopt,
                                  .http = [](const wb::HttpCall&) -> wb::Json { throw std::logic_error("no request"); }};
    const wb::Json preview = writer.add_comment("WI-7", "Fixed in 2.1", c.confirm);
    EXPECT_EQ(preview["applied"], false);
    EXPECT_EQ(preview["action"], "add_comment");
    EXPECT_EQ(preview["reason"], c.reason);
    EXPECT_EQ(preview["detail"], (wb::Json{{"wi_id", 7}, {"text", "Fixed in 2.1\n\n[tovik:tovik]"}}));
    EXPECT_EQ(preview.contains("staged_as"), c.filed) << c.mode;
    EXPECT_EQ(fs::exists(pending), c.filed) << c.mode;
  }
}

TEST(DevopsWriterGates, AStagedPreviewIsFiledOnceUnderAStableName) {
  TempDir dir;
  const wb::DevopsWriter writer{.mode = "staged", .source = "run", .pending_dir = dir / "pending"};
  const wb::Json first = writer.create_task("402379", "Write the migration", "", true);
  const wb::Json again = writer.create_task(" wi-402379", "Write the migration", "", false);
  EXPECT_EQ(first["staged_as"], again["staged_as"]);
  const std::string name = first["staged_as"];
  EXPECT_THAT(name, ::testing::MatchesRegex("create_task-402379-[0-9a-f]{10}"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir / "pending")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(tovik::util::fs::read_file(files[0]),
            "{\n  \"action\": \"create_task\",\n  \"applied\": false,\n  \"detail\": {\n    \"description\": "
            "\"[tovik:run]\",\n    \"parent_id\": 402379,\n    \"title\": \"Write the migration\"\n  },\n  \"reason\": "
            "\"devops_write is 'staged' \\u2014 preview only, no write performed.\",\n  \"source\": \"run\"\n}");
}

TEST(DevopsWriterBoard, CommentsOnceReadingEveryPageOfComments) {
  Board b;
  b.board.add_item(7, {.comments = {"first", "second", "third", "an old note\n\n[tovik:other]"}});
  const wb::Json written = b.writer.add_comment("7", "  ", true);
  EXPECT_EQ(written, (wb::Json{{"applied", true}, {"action", "add_comment"}, {"wi_id", 7}, {"comment_id", 5},
                               {"source", "daily:2026-12-14"}}));
  EXPECT_EQ(b.board.item(7).comments.back(), "  \n\n[tovik:daily:2026-12-14]");
  EXPECT_THAT(b.calls(), ElementsAre("GET /org/proj/_apis/wit/workItems/7/comments?api-version=7.1-preview.3",
                                     "GET /org/proj/_apis/wit/workItems/7/comments?api-version=7.1-preview.3&"
                                     "continuationToken=2",
                                     "POST /org/proj/_apis/wit/workItems/7/comments?api-version=7.1-preview.3"));
  const auto post = b.board.requests().back();
  EXPECT_EQ(post.authorization, "Basic OnBhdC1zM2NyZXQtdmFsdWU=");  // empty user name, the token as password
  EXPECT_EQ(post.body, R"({"text":"  \n\n[tovik:daily:2026-12-14]"})");

  // The marker now sits on the third page: found there, nothing posted, whatever the wording.
  b.board.add_item(8, {.comments = {"a", "b", "c", "d", "x\n\n[tovik:daily:2026-12-14]"}});
  const wb::Json again = b.writer.add_comment("WI-8", "something else", true);
  EXPECT_EQ(again, (wb::Json{{"applied", false}, {"action", "add_comment"}, {"wi_id", 8},
                             {"reason", "duplicate — a comment with this provenance marker exists."},
                             {"deduped", true}}));
  EXPECT_EQ(b.board.item(8).comments.size(), 5u);
}

TEST(DevopsWriterBoard, MovesAStateOnceAndReportsARefusedOne) {
  Board b;
  b.board.add_item(11, {.state = "Active"});
  b.board.allow_states({"Active", "active"});
  EXPECT_EQ(b.writer.update_state("11", "Active", true)["deduped"], true);
  const wb::Json moved = b.writer.update_state("11", "active", true);  // letter case differs: patched
  EXPECT_EQ(moved, (wb::Json{{"applied", true}, {"action", "update_state"}, {"wi_id", 11}, {"new_state", "active"},
                             {"rev", 2}, {"source", "daily:2026-12-14"}}));
  try {
    b.writer.update_state("11", "Nonsense", true);
    FAIL() << "a refused state must fail";
  } catch (const wb::DevopsWriteError& error) {
    EXPECT_THAT(error.what(), HasSubstr("DevOps answered 400"));
    EXPECT_THAT(error.what(), HasSubstr("'Nonsense' that is not supported"));
  }
  const auto patch = b.board.requests()[2];
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.content_type, "application/json-patch+json");
  EXPECT_EQ(patch.body, R"([{"op":"add","path":"/fields/System.State","value":"active"}])");
}

TEST(DevopsWriterBoard, CreatesATaskOnceEvenWhenItsTitleHoldsQuotesAndColons) {
  Board b;
  b.board.add_item(40, {});
  const std::string title = "Fix: 'rounding' in the invoice — ünïcode";
  const wb::Json created = b.writer.create_task("40", title, "", true);
  EXPECT_EQ(created["applied"], true);
  EXPECT_EQ(created["title"], title);
  const auto requests = b.board.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr("[Target].[System.Title] = 'Fix: ''rounding'' in the invoice"));
  EXPECT_EQ(requests[1].path, "/org/proj/_apis/wit/workitems/$Task");
  const auto patch = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(patch[1]["value"], "[tovik:daily:2026-12-14]");  // an empty description is the marker alone
  EXPECT_EQ(patch[2]["value"]["url"], b.board.org_url() + "/_apis/wit/workItems/40");
  EXPECT_EQ(b.writer.create_task("40", title, "other words", true)["deduped"], true);
  EXPECT_EQ(b.board.item(40).children.size(), 1u);
}

TEST(DevopsWriterBoard, FailuresNeverShowTheToken) {
  Board b;
  {
    const ScopedVar wrong("AZURE_DEVOPS_PAT", "wrong-token-value");
    try {
      b.writer.update_state("1", "Done", true);
      FAIL();
    } catch (const wb::DevopsWriteError& error) {
      EXPECT_THAT(error.what(), HasSubstr("401"));
      EXPECT_THAT(error.what(), Not(HasSubstr("wrong-token-value")));
      // The board echoed the header it got: the token's base64 form is hidden too.
      EXPECT_THAT(error.what(), Not(HasSubstr(tovik::util::base64::encode(":wrong-token-value"))));
      EXPECT_THAT(error.what(), HasSubstr("echo Basic ***"));
    }
  }
  const ScopedVar none("AZURE_DEVOPS_PAT", std::nullopt);
  const ScopedVar no_project("TOVIK_PROJECT", std::nullopt);
  EXPECT_THROW(
      {
        try {
          b.writer.update_state("1", "Done", true);
        } catch (const wb::DevopsWriteError& error) {
          EXPECT_STREQ(error.what(), "DevOps PAT not set (AZURE_DEVOPS_PAT or AZURE_DEVOPS_PAT_<PROJECT>).");
          throw;
        }
      },
      wb::DevopsWriteError);
}

TEST(DevopsWriterBoard, AProjectsBoardTakesItsOwnOrganisationAndTokenOnly) {
  DevopsBoard board("alpha-token");
  board.add_item(1, {.state = "New"});
  const ScopedVar org("TOVIK_DEVOPS_ORG", "https://elsewhere.example/org");
  const ScopedVar shared("AZURE_DEVOPS_PAT", "shared-token");
  const ScopedVar process_project("TOVIK_PROJECT", "beta");
  const ScopedVar beta("AZURE_DEVOPS_PAT_BETA", "beta-token");
  wb::DevopsWriter writer{.mode = "direct",
                          .source = "s",
                          .board = wb::BoardTarget{.org = board.org_url() + "/", .project = "proj",
                                                   .pat_env = "AZURE_DEVOPS_PAT_ALPHA"}};
  EXPECT_THROW(
      {
        try {
          writer.update_state("1", "Done", true);
        } catch (const wb::DevopsWriteError& error) {
          EXPECT_STREQ(error.what(), "DevOps PAT not set (AZURE_DEVOPS_PAT_ALPHA).");
          throw;
        }
      },
      wb::DevopsWriteError);
  EXPECT_THAT(board.requests(), IsEmpty());
  const ScopedVar alpha("AZURE_DEVOPS_PAT_ALPHA", "alpha-token");
  EXPECT_EQ(writer.update_state("1", "Done", true)["applied"], true);
  EXPECT_EQ(board.item(1).state, "Done");
  for (const auto& request : board.requests()) {
    EXPECT_EQ(request.authorization, "Basic " + tovik::util::base64::encode(":alpha-token"));
  }
}

}  // namespace
