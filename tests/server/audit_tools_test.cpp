/*
 * Checks how the audit tools build a report from a spec's stored metadata, its project's code
 * folder and, when a deep audit is asked for, the answer of a model run as a subprocess. Each
 * fixture test gets a fresh code tree, a started server and a shell script that plays the model,
 * so a report can be traced back to known inputs. A mark file or a kept prompt shows whether the
 * script ran and what it was given. Environment variables choose the runner and also hold an audit
 * at a chosen read, so they must be set before the audit starts.
 */
#include "tovik/server/audit_tools.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "audit/audit_fixture.h"
#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/time_bounds.h"
#include "tovik/config/registry.h"
#include "tovik/ingestion/code_pins.h"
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
using ::testing::Not;
using namespace testing;
using mcp::Json;

// A server started on a specs collection of two specs, over a code root holding project alpha's
// folder, with a Copilot command line that answers a high behaviour finding and leaves a mark
// when it is called.
class AuditTools : public ::testing::Test {
 protected:
  // The settings are copied before they are changed, and the server is started last, once the
  // tree, the script and the pipeline it is given exist.
  AuditTools() {
    tree.file("alpha/src/a.py", "# US-1\n");
    // The script drains its standard input first, so the writer of a prompt does not meet a closed
    // pipe. The mark's path is absolute, so it lands in the tree whatever directory the script
    // runs in.
    const std::string script = "#!/bin/sh\ncat > /dev/null\ntouch '" + (tree.root() / "called").string() +
                               "'\necho '{\"severity\": \"high\", \"confidence\": \"high\", \"summary\": \"Differs.\"}'\n";
    // Without the execute bits in 0755 the script could not be launched, and every deep audit
    // would look like a missing runner.
    util::fs::atomic_write(tree.root() / "copilot", script, {.new_file_mode = 0755});
    auto settings = std::make_shared<config::Settings>(*make_settings());
    settings->code_root = tree.root();
    settings->persist_dir = tree.root() / "store";
    Pipelines pipelines;
    // US-1 is implemented and its partial template gives one cheap finding. US-2 names the same
    // file but is only proposed, so the lifecycle is what keeps it out of the sweep and away from
    // the model.
    pipelines.specs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{
        spec_chunk("US-1", {{"kind", "story"}, {"lifecycle", "implemented"}, {"related_files", "src/a.py"},
                            {"template_compliance", "partial"}}),
        spec_chunk("US-2", {{"kind", "story"}, {"lifecycle", "proposed"}, {"related_files", "src/a.py"}}),
    });
    state = started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(),
                          nullptr, pipelines);
  }
  bool model_called() const { return std::filesystem::exists(tree.root() / "called"); }

  // Declaration order matters: the tree comes before the variable that holds a path in it, and
  // both exist when the constructor starts the server. Destruction runs backwards, so the server
  // goes before the environment is restored and the tree is removed.
  CodeTree tree;
  util::env::ScopedVar bin{"TOVIK_COPILOT_BIN", (tree.root() / "copilot").string()};
  // Tokens in the environment of whoever runs the tests are hidden, since the cases below rely on
  // GitHub Models having no credential.
  util::env::ScopedVar token{"TOVIK_GHMODELS_TOKEN", std::nullopt}, gh{"GH_TOKEN", std::nullopt},
      github{"GITHUB_TOKEN", std::nullopt};
  std::unique_ptr<ServerState> state;
  mcp::RequestContext context = stdio_context();
};

TEST_F(AuditTools, DeepFindingsFollowTheCheapOnesAndRegradeTheReport) {
  // The cheap template finding is low and the model's is high; the report takes the higher grade
  // while the order of the issues stays cheap first.
  const Json report = audit_spec(*state, context, "US-1", true, std::string("copilot"));
  EXPECT_EQ(report["severity"], "high");
  ASSERT_EQ(report["issues"].size(), 2u);
  EXPECT_EQ(report["issues"][0]["type"], "template");
  EXPECT_EQ(report["issues"][1]["type"], "behavior");
  EXPECT_EQ(report["issues"][1]["description"], "Differs.");

  // With the deep flag left out, the same spec gives only the template finding, so the grade is
  // back to low.
  const Json cheap = audit_spec(*state, context, "US-1");
  EXPECT_EQ(cheap["severity"], "low");
  EXPECT_EQ(cheap["issues"].size(), 1u);
}

TEST_F(AuditTools, WithoutAUsableRunnerTheCheapReportGetsANote) {
  // `named` is the model as the note quotes it: no model and an empty string both appear as
  // "default", while an unknown name is repeated as it was given.
  struct Case {
    std::optional<std::string> model;
    std::string named;
    std::string warning;
  };
  // Overrides the fixture's variable for this test only, so asking for copilot by name fails as
  // well.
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
    // Index 0 is still the template finding. The note is itself low, so a missing runner does not
    // raise the grade.
    const Json& note = report["issues"][1];
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(note.dump(),
              R"({"type":"behavior","severity":"low","description":"Deep audit requested but the LLM runner is not )"
              R"(available (requested model: )" + c.named + R"(). Cheap-only results returned.",)"
              R"("suggested_action":"Set TOVIK_GHMODELS_TOKEN (or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or )"
              R"(configure TOVIK_COPILOT_BIN if you intended to use the subprocess Copilot CLI.","details":{}})");
    // The capture is made anew for each case, so one message means one warning from this call
    // alone.
    ASSERT_EQ(capture.messages().size(), 1u) << c.named;
    EXPECT_THAT(capture.messages()[0], ::testing::StartsWith(c.warning));
  }
  // The behaviour-only audit has no cheap findings to fall back on, so it refuses instead of
  // adding a note. No model is passed here, and the message names the one chosen in its place.
  EXPECT_EQ(refusal_of([&] { return audit_spec_behavior(*state, context, "US-1"); }).dump(),
            R"({"spec_id":"US-1","error":"Runner unavailable for model='openai/gpt-5-mini'. Set TOVIK_GHMODELS_TOKEN )"
            R"((or GH_TOKEN/GITHUB_TOKEN) for GitHub Models, or pass model='copilot' for the subprocess CLI."})");
  EXPECT_FALSE(model_called());
}

TEST_F(AuditTools, UnknownSpecsAndSpecsNotImplementedNeverReachTheModel) {
  EXPECT_EQ(refusal_of([&] { return audit_spec(*state, context, "US-9", true, std::string("copilot")); }).dump(),
            R"({"spec_id":"US-9","error":"Spec 'US-9' not found in the active project's specs collection."})");
  // Unlike audit_spec, the behaviour audit answers an unknown id with the same empty report as a
  // spec that is not implemented.
  for (const char* id : {"US-2", "US-9"}) {
    EXPECT_EQ(audit_spec_behavior(*state, context, id, std::string("copilot")).dump(),
              std::string(R"({"spec_id":")") + id + R"(","issues":[],"has_drift":false,"severity":"none"})");
  }
  // Must come before the US-1 call below, which does run the script and leaves the mark.
  EXPECT_FALSE(model_called());
  const Json behaviour = audit_spec_behavior(*state, context, "US-1", std::string("copilot"));
  EXPECT_EQ(behaviour["severity"], "high");
  EXPECT_EQ(behaviour["has_drift"], true);
}

TEST_F(AuditTools, SweepCoversImplementedSpecsOnlyWithoutAModel) {
  const Json sweep = audit_implemented_specs(*state, context);
  EXPECT_EQ(sweep["project"], "alpha");
  EXPECT_EQ(sweep["environment"], "dev");
  // Two specs are stored, but US-2 is proposed, so one is audited; its partial template counts as
  // drift.
  EXPECT_EQ(sweep["total_audited"], 1);
  EXPECT_EQ(sweep["with_drift"], 1);
  EXPECT_EQ(sweep["reports"][0]["spec_id"], "US-1");
  EXPECT_FALSE(model_called());
}

// The audit reads its project's code folder as it opened and checked it, and nothing of another
// project's pinned code folder: the folder exchanged for a link to that pinned folder just before
// the audit opens it, or the pinned folder exchanged in for a folder of it just as the audit reads
// a file there (both held at that point through the read seam), gives neither the report nor the
// model anything of it.
TEST_F(AuditTools, NothingOfAnotherProjectsPinnedFolderIsReadWhateverIsExchanged) {
  enum class Change { FolderForALink, PinnedFolderExchangedIn };
  struct Case {
    const char* name;
    Change change;
    const char* pause;  // where the audit is held for the change
  };
  const Case cases[] = {{"alpha's folder for a link to pp's, before it is opened", Change::FolderForALink, "."},
                        {"pp's folder exchanged in for alpha/src, as src/a.py is read", Change::PinnedFolderExchangedIn,
                         "src/a.py"}};
  // The model's prompt is kept, to be looked at.
  util::fs::atomic_write(tree.root() / "copilot",
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (tree.root() / "prompts").string() + "'\ncat >> '" +
                             (tree.root() / "prompts").string() +
                             "'\necho '{\"severity\": \"high\", \"confidence\": \"high\", \"summary\": \"Differs.\"}'\n",
                         {.new_file_mode = 0755});
  // The same names exist at two depths because each change maps alpha/src/a.py differently: the
  // link turns it into pp/src/a.py, the exchange into pp/a.py. The token would show up in a prompt
  // and the pp_secret name in a report.
  tree.file("pp/a.py", "# US-1\nTOKEN = 'pp-only'\n").file("pp/src/a.py", "# US-1\nTOKEN = 'pp-only'\n");
  tree.file("pp/pp_secret.py", "# US-1\n").file("pp/src/pp_secret.py", "# US-1\n");
  {
    auto registry = config::open_registry(tree.root() / "store");
    registry.ensure("pp");
    registry.add_environment("pp", "dev");
    registry.save();
    config::Settings pp = *make_settings("pp");
    // The pin goes into the store the running server uses.
    pp.persist_dir = tree.root() / "store";
    ingestion::pin_code_folder(pp, tree.root() / "pp", {});
  }
  const std::filesystem::path alpha = tree.root() / "alpha", pp = tree.root() / "pp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prompts are appended, so text from the case before would otherwise be searched again.
    std::filesystem::remove(tree.root() / "prompts");
    const std::filesystem::path pause = tree.root() / "pause";
    // A leftover "reached" or "go" would end the waiting too early in the second case.
    std::filesystem::remove_all(pause);
    std::filesystem::create_directories(pause);
    Json report;
    {
      // The value joins the read to stop at and the folder for the signals, as in
      // "src/a.py=<tree>/pause". It is set before the thread starts and outlives it, because
      // changing the environment beside a running reader is not thread-safe.
      const util::env::ScopedVar seam("TOVIK_TEST_READ_PAUSE", std::string(c.pause) + "=" + pause.string());
      auto running = std::async(std::launch::async,
                                [&] { return audit_spec(*state, context, "US-1", true, std::string("copilot")); });
      const bool reached = tovik::testing::wait_until([&] { return std::filesystem::exists(pause / "reached"); },
                                                      std::chrono::minutes(1));
      // Not an ASSERT: returning here would leave "go" unwritten, and the future's destructor
      // would wait for an audit that may still be held.
      EXPECT_TRUE(reached);
      if (reached && c.change == Change::FolderForALink) {
        std::filesystem::rename(alpha, tree.root() / "alpha.old");
        std::filesystem::create_directory_symlink(pp, alpha);
      } else if (reached) {
        // The exchange is atomic, so alpha/src exists at every moment and only its contents change
        // owner.
        EXPECT_EQ(::renameat2(AT_FDCWD, (alpha / "src").c_str(), AT_FDCWD, pp.c_str(), RENAME_EXCHANGE), 0);
      }
      // Written only after the change is complete, so the audit resumes on the altered tree.
      util::fs::write_file(pause / "go", "");
      report = running.get();
    }
    if (c.change == Change::FolderForALink) {
      // Removes the link itself, not the pinned folder behind it, so the next case starts from the
      // first layout.
      std::filesystem::remove(alpha);
      std::filesystem::rename(tree.root() / "alpha.old", alpha);
    } else {
      ::renameat2(AT_FDCWD, (alpha / "src").c_str(), AT_FDCWD, pp.c_str(), RENAME_EXCHANGE);
    }
    EXPECT_THAT(report.dump(), Not(HasSubstr("pp_secret"))) << report.dump();
    std::string prompts;
    if (std::filesystem::exists(tree.root() / "prompts")) prompts = util::fs::read_file(tree.root() / "prompts");
    EXPECT_THAT(prompts, Not(HasSubstr("pp-only")));
  }
}

TEST(AuditToolTexts, DescriptionsOpenWithTheirSummaryAndEndWithTheIndent) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {descriptions::audit_spec, "Run drift checks against a single spec."},
      {descriptions::audit_spec_behavior, "Run only the LLM-powered behavior drift check (deep audit)."},
      {descriptions::audit_implemented_specs, "Run cheap drift checks across every `lifecycle=implemented` spec."},
  };
  for (const auto& [text, first_line] : texts) {
    // The last piece is whatever follows the final newline, so a back() of four spaces means the
    // text ends with a newline and that indent.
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
