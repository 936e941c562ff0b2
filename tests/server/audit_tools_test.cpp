#include "tovik/server/audit_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_fixture.h"
#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "tovik/server/texts.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

using audit::testing::CodeTree;
using audit::testing::spec_chunk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;
using mcp::Json;

// A server started on a specs collection of two specs, over a code root holding project alpha's
// folder, with a Copilot command line that answers a high behaviour finding and leaves a mark
// when it is called.
class AuditTools : public ::testing::Test {
 protected:
  AuditTools() {
    tree.file("alpha/src/a.py", "# US-1\n");
    const std::string script = "#!/bin/sh\ncat > /dev/null\ntouch '" + (tree.root() / "called").string() +
                               "'\necho '{\"severity\": \"high\", \"confidence\": \"high\", \"summary\": \"Differs.\"}'\n";
    util::fs::atomic_write(tree.root() / "copilot", script, {.new_file_mode = 0755});
    auto settings = std::make_shared<config::Settings>(*make_settings());
    settings->code_root = tree.root();
    Pipelines pipelines;
    pipelines.specs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{
        spec_chunk("US-1", {{"kind", "story"}, {"lifecycle", "implemented"}, {"related_files", "src/a.py"},
                            {"template_compliance", "partial"}}),
        spec_chunk("US-2", {{"kind", "story"}, {"lifecycle", "proposed"}, {"related_files", "src/a.py"}}),
    });
    state = started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(),
                          nullptr, pipelines);
  }
  bool model_called() const { return std::filesystem::exists(tree.root() / "called"); }

  CodeTree tree;
  util::env::ScopedVar bin{"TOVIK_COPILOT_BIN", (tree.root() / "copilot").string()};
  util::env::ScopedVar token{"TOVIK_GHMODELS_TOKEN", std::nullopt}, gh{"GH_TOKEN", std::nullopt},
      github{"GITHUB_TOKEN", std::nullopt};
  std::unique_ptr<ServerState> state;
  mcp::RequestContext context = stdio_context();
};

TEST_F(AuditTools, DeepFindingsFollowTheCheapOnesAndRegradeTheReport) {
  const Json report = audit_spec(*state, context, "US-1", true, std::string("copilot"));
  EXPECT_EQ(report["severity"], "high");
  ASSERT_EQ(report["issues"].size(), 2u);
  EXPECT_EQ(report["issues"][0]["type"], "template");
  EXPECT_EQ(report["issues"][1]["type"], "behavior");
  EXPECT_EQ(report["issues"][1]["description"], "Differs.");

  const Json cheap = audit_spec(*state, context, "US-1");
  EXPECT_EQ(cheap["severity"], "low");
  EXPECT_EQ(cheap["issues"].size(), 1u);
}

TEST_F(AuditTools, WithoutAUsableRunnerTheCheapReportGetsANote) {
  struct Case {
    std::optional<std::string> model;
    std::string named;
    std::string warning;
  };
  util::env::ScopedVar missing("TOVIK_COPILOT_BIN", (tree.root() / "no-such-copilot").string());
  const Case cases[] = {
      {std::string("copilot"), "copilot", "Deep audit runner not available: CopilotRunner("},
      {std::nullopt, "default", "Deep audit runner not available: "},
      {std::string(""), "default", "Deep audit runner not available: "},
      {std::string("no-such-model-xyz"), "no-such-model-xyz", "Deep audit: "},
  };
  for (const auto& c : cases) {
    util::log::LogCapture capture(util::log::Level::Warning);
    const Json report = audit_spec(*state, context, "US-1", true, c.model);
    EXPECT_EQ(report["severity"], "low") << c.named;
    ASSERT_EQ(report["issues"].size(), 2u) << c.named;
    const Json& note = report["issues"][1];
    EXPECT_EQ(note.dump(),
              R"({"type":"behavior","severity":"low","description":"Deep audit requested but the LLM runner is not )"
              R"(available (requested model: )" + c.named + R"(). Cheap-only results returned.",)"
              R"("suggested_action":"Set TOVIK_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or )"
              R"(configure TOVIK_COPILOT_BIN if you intended to use the subprocess Copilot CLI.","details":{}})");
    ASSERT_EQ(capture.messages().size(), 1u) << c.named;
    EXPECT_THAT(capture.messages()[0], ::testing::StartsWith(c.warning));
  }
  EXPECT_EQ(refusal_of([&] { return audit_spec_behavior(*state, context, "US-1"); }).dump(),
            R"({"spec_id":"US-1","error":"Runner unavailable for model='openai/gpt-5-mini'. Set TOVIK_GHMODELS_TOKEN )"
            R"((or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or pass model='copilot' for the subprocess CLI."})");
  EXPECT_FALSE(model_called());
}

TEST_F(AuditTools, UnknownSpecsAndSpecsNotImplementedNeverReachTheModel) {
  EXPECT_EQ(refusal_of([&] { return audit_spec(*state, context, "US-9", true, std::string("copilot")); }).dump(),
            R"({"spec_id":"US-9","error":"Spec 'US-9' not found in the active project's specs collection."})");
  for (const char* id : {"US-2", "US-9"}) {
    EXPECT_EQ(audit_spec_behavior(*state, context, id, std::string("copilot")).dump(),
              std::string(R"({"spec_id":")") + id + R"(","issues":[],"has_drift":false,"severity":"none"})");
  }
  EXPECT_FALSE(model_called());
  const Json behaviour = audit_spec_behavior(*state, context, "US-1", std::string("copilot"));
  EXPECT_EQ(behaviour["severity"], "high");
  EXPECT_EQ(behaviour["has_drift"], true);
}

TEST_F(AuditTools, SweepCoversImplementedSpecsOnlyWithoutAModel) {
  const Json sweep = audit_implemented_specs(*state, context);
  EXPECT_EQ(sweep["project"], "alpha");
  EXPECT_EQ(sweep["environment"], "dev");
  EXPECT_EQ(sweep["total_audited"], 1);
  EXPECT_EQ(sweep["with_drift"], 1);
  EXPECT_EQ(sweep["reports"][0]["spec_id"], "US-1");
  EXPECT_FALSE(model_called());
}

TEST(AuditToolTexts, DescriptionsOpenWithTheirSummaryAndEndWithTheIndent) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {descriptions::audit_spec, "Run drift checks against a single spec."},
      {descriptions::audit_spec_behavior, "Run only the LLM-powered behavior drift check (deep audit)."},
      {descriptions::audit_implemented_specs, "Run cheap drift checks across every `lifecycle=implemented` spec."},
  };
  for (const auto& [text, first_line] : texts) {
    const auto lines = util::text::split(text, "\n");
    EXPECT_EQ(lines.front(), first_line);
    EXPECT_EQ(lines.back(), "    ");
  }
  EXPECT_THAT(std::string(descriptions::audit_spec),
              HasSubstr("            ids (\"openai/gpt-5\"), or \"copilot\" for the subprocess CLI.\n"));
  EXPECT_THAT(std::string(descriptions::audit_implemented_specs),
              HasSubstr("    \"what's drifted lately?\" sweeps during refactoring or code review.\n    "));
}

}  // namespace
}  // namespace tovik::server
