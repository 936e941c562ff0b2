// tovik-admin's guide and helpers end to end: the seeded help project, spec
// templates, the model list and the runtime check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/admin_home.h"

namespace admin_e2e {
namespace {

// Runs admin commands through an AdminHome made for each test and judges them by exit status,
// output text and the files they leave. Steps within a test build on one another: the seeded
// project is the one the refused commands name, and the file one new-spec call writes is what the
// next must not replace. Status 2 is expected for refused requests, 1 for a docs folder that is
// not there.
TEST(AdminE2E, TheHelpProjectKeepsItsSlugAndItsGuide) {
  AdminHome h;
  h.ingest("specs");
  ASSERT_EQ(h.admin({"seed-help"}).status, 0);
  // Covers the slug from both sides, another project renamed to it and the help project renamed
  // away, then a forced reindex of it.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"rename-project", "larkspur", "tovik-help"},
                                                                 {"rename-project", "tovik-help", "guide"},
                                                                 {"reindex", "--project", "tovik-help", "--force"}}) {
    const CliRun r = h.admin(argv);
    EXPECT_EQ(r.status, 2) << argv.front();
    EXPECT_THAT(r.err, HasSubstr("'tovik-help'")) << r.err;
  }
  // The spaces around the slug make it match as a whole column, so a longer slug that merely
  // contains it would not pass.
  EXPECT_THAT(h.admin({"list-projects"}).out, HasSubstr(" tovik-help "));

  const CliRun missing = h.admin({"seed-help", "--force", "--docs", (h.root() / "no-docs").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("specs source not found: "));
  // With a folder that exists, --force seeds again over the project seeded above; the report goes
  // to stderr and stdout stays empty.
  const CliRun own = h.admin({"seed-help", "--force", "--docs", (h.sample() / "specs" / "adrs").string()});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_THAT(own.err, HasSubstr("seeded tovik-help from " + (h.sample() / "specs" / "adrs").string() + " ("));
  EXPECT_TRUE(own.out.empty());
}

TEST(AdminE2E, NewSpecListModelsAndTestRuntime) {
  AdminHome h;
  const stdfs::path target = h.root() / "out" / "nested" / "ADR-007.md";
  CliRun r = h.admin({"new-spec", "adr", "--id", "ADR-007", "--title", "Money in cents", "-o", target.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote adr template → " + target.string() + "\n");
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-007"));
  // The same target with a different id: whichever id the file holds afterwards tells whether it
  // was overwritten.
  r = h.admin({"new-spec", "adr", "--id", "ADR-008", "--title", "x", "--output", target.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, target.string() + " already exists. Pass --force to overwrite.\n");
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-007"));
  EXPECT_EQ(h.admin({"new-spec", "adr", "--id", "ADR-008", "--title", "x", "-o", target.string(), "--force"}).status,
            0);
  EXPECT_THAT(tovik::util::fs::read_file(target), HasSubstr("ADR-008"));
  // Without an output path the filled template itself is printed.
  r = h.admin({"new-spec", "story", "--id", "US-9", "--title", "Gift wrap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("US-9"));

  r = h.admin({"list-models"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("(no token — skipping live catalog cross-check)\n"
                                           "set TOVIK_GHMODELS_TOKEN / GH_TOKEN / GITHUB_TOKEN to enable it\n\n"
                                           "Configured family aliases:\n"
                                           "  gpt      → openai/gpt-5-mini                        (setting: "
                                           "gpt-5-mini) \n"));
  EXPECT_THAT(r.out, HasSubstr("  claude-opus-4-6      → anthropic/claude-opus-4-6                "));
  EXPECT_THAT(r.out, Not(HasSubstr("Available in catalog")));

  const stdfs::path copilot = h.root() / "fake-copilot";
  // The script drains its input before answering, so the writer never meets a closed pipe; mode
  // 0755 lets it be executed.
  tovik::util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\necho ok\n", {.new_file_mode = 0755});
  {
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    r = h.admin({"test-runtime", "--agentic", "copilot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Runner: CopilotRunner("));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\nLatency:        [0-9]+\\.[0-9][0-9]s\n"));
    // "ok" plus the newline from echo makes 3 bytes, while the preview shows the text without that
    // newline.
    EXPECT_THAT(r.out, HasSubstr("\nContent bytes:  3\nContent preview: 'ok'\n"));
  }
  // Set only after the block above has ended the first override of the same variable.
  ScopedVar missing("TOVIK_COPILOT_BIN", (h.root() / "no-such-copilot").string());
  r = h.admin({"test-runtime", "--agentic", "copilot"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Runner not ready: CopilotRunner("));
  r = h.admin({"test-runtime", "--agentic", "no-such-model"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace admin_e2e
