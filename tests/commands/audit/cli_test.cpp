/*
 * Drives the tovik-audit command from argument list to exit status and output. The fixture
 * replaces the three things the command depends on, settings, system and runner, with functions
 * that record their input and answer from its fields. A test changes those fields first, then
 * calls run, and reads the status, both streams and the recorded calls. The last test puts the
 * real runner factory back and lets it start a script as a child process.
 */
#include "tovik/commands/audit/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_fixture.h"
#include "server/server_fixture.h"
#include "support/scripted_runner.h"
#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace tovik::audit {
namespace {

using server::testing::RecordingPipeline;
using testing::CodeTree;
using testing::spec_chunk;
using tovik::testing::ScriptedRunner;
using ::testing::HasSubstr;

struct CliResult {
  int status;
  std::string out;
  std::string err;
};

// The command over a fixed specs collection and a code tree; settings come from the scope
// variables the command sets, so overrides are visible.
class AuditCli : public ::testing::Test {
 protected:
  // Only src/cart.py is written, so src/shipping.py, which US-101 also declares, counts as
  // missing. The four specs differ so that each drift level occurs once: high, none, low and
  // medium, in this order.
  void SetUp() override {
    tree.file("src/cart.py", "# US-101\n");
    hits = {
        spec_chunk("US-101", {{"kind", "story"}, {"lifecycle", "implemented"},
                              {"related_files", "src/cart.py, src/shipping.py"}, {"template_compliance", "full"}}),
        spec_chunk("EPIC-7", {{"kind", "epic"}, {"lifecycle", "proposed"}}),
        spec_chunk("US-9", {{"kind", "story"}, {"lifecycle", "proposed"}, {"template_compliance", "partial"}}),
        spec_chunk("A-very-long-spec-id", {{"kind", "story"}, {"lifecycle", "in-progress"},
                                           {"template_compliance", "weird"}}),
    };
  }

  // The functions hold a pointer to the fixture and read its fields when called, so hits, reply
  // and runner_available can still be changed after deps() returns. They must not be used once the
  // fixture is gone.
  AuditCliDeps deps() {
    AuditCliDeps d;
    d.load_settings = [this](const SettingsValues& values) {
      // Keeps the values just as the command passed them, before any default is filled in.
      seen_values = values;
      // Takes the value given on the command line, or else the fixture's default. That is why a
      // run without options reports project larkspur in environment dev.
      const auto value = [&values](const char* field, const std::string& fallback) {
        const auto found = values.find(field);
        return found == values.end() ? fallback : found->second;
      };
      auto settings = std::make_shared<config::Settings>();
      settings->project = value("project", "larkspur");
      settings->environment = value("environment", "dev");
      settings->code_root = value("code_root", tree.root().string());
      return std::shared_ptr<const config::Settings>(settings);
    };
    d.build_system = [this](std::shared_ptr<const config::Settings> settings) {
      // Only the specs pipeline returns hits. The other three share one empty pipeline, so
      // whatever the audit reports must come from the specs.
      auto specs = std::make_shared<RecordingPipeline>(hits);
      auto other = std::make_shared<RecordingPipeline>();
      return factory::TovikSystem{specs, other, other, other, settings, "004", settings->environment};
    };
    d.build_runner = [this](const std::string& value, const config::Settings&, const std::string& effort) {
      // Recorded before the refusal below, so an attempt with an unknown model is listed as well.
      // The entry has the form "gpt-5-mini/medium".
      runner_calls.push_back(value + "/" + effort);
      if (value == "nope") throw ingestion::agents::RunnerBuildError("Unknown model 'nope'.");
      return std::make_unique<ScriptedRunner>(std::vector<ScriptedRunner::Step>{{reply, std::nullopt}},
                                              runner_available);
    };
    return d;
  }

  // Clears seen_values first, so nullopt afterwards means this run ended before loading settings.
  // The list of runner calls is not cleared and grows over several runs in one test. Both streams
  // are read back before returning, which lets the next run start its own capture.
  CliResult run(std::vector<std::string> argv) {
    seen_values.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = main(argv, deps());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
  }

  CodeTree tree;
  // What the specs pipeline returns. Their order matters, because the JSON report keeps it.
  std::vector<core::Hit> hits;
  std::string reply = "{}";
  bool runner_available = true;
  std::vector<std::string> runner_calls;
  std::optional<SettingsValues> seen_values;  // what the settings were loaded with
};

TEST_F(AuditCli, HumanSummarySortsBySeverityThenId) {
  const CliResult r = run({"drift"});
  EXPECT_EQ(r.status, 1);  // US-101 declares a missing file
  // The order is high, medium, low, none, with a mark in front of each level that has drift. An id
  // is padded to 14 characters but not cut, so the long one pushes its line to the right. EPIC-7
  // has no findings, hence 3 of 4 with drift, and no template value, hence n/a.
  EXPECT_EQ(r.out,
            "Audit: project=larkspur (id=004) env=dev\n"
            "Code root: " + tree.root().string() + "\n"
            "Specs audited: 4 \u00b7 with drift: 3\n" + std::string(70, '-') + "\n"
            "! US-101         [high  ] story    lifecycle=implemented    template=full\n"
            "    [status] Spec US-101 is `implemented` but 1 of 2 declared files are missing from the working tree.\n"
            "> A-very-long-spec-id [medium] story    lifecycle=in-progress    template=weird\n"
            "    [template] Spec A-very-long-spec-id is `weird` against the canonical `story` template.\n"
            "- US-9           [low   ] story    lifecycle=proposed       template=partial\n"
            "    [template] Spec US-9 is `partial` against the canonical `story` template.\n"
            "  EPIC-7         [none  ] epic     lifecycle=proposed       template=n/a\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuditCli, JsonReportKeepsTheEngineOrderAsciiAndNoFinalBreak) {
  hits[1].metadata["lifecycle"] = "proposed";
  // A non-ASCII title goes into the data to go with the check below that every byte of the report
  // is under 0x80.
  hits[1].metadata["title"] = "Caf\u00e9";
  const auto path = tree.root() / "report.json";
  // The filter keeps EPIC-7 and US-9. Only US-9 has a finding, and a low one leaves the status at
  // 0.
  const CliResult r = run({"drift", "--lifecycle", "proposed", "-o", path.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Wrote drift report \u2192 " + path.string() + "\n");
  const std::string text = util::fs::read_file(path);
  // The file must end with the closing brace itself, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_THAT(text, HasSubstr("{\n  \"project\": \"larkspur\",\n  \"project_id\": \"004\",\n  \"environment\": \"dev\","
                              "\n  \"code_root\": "));
  EXPECT_THAT(text, HasSubstr("\"lifecycle_filter\": \"proposed\",\n  \"spec_filter\": null,\n  "
                              "\"total_specs_audited\": 2,\n  \"specs_with_drift\": 1,\n  \"reports\": [\n    {\n"
                              "      \"spec_id\": \"EPIC-7\""));
  // EPIC-7 has no drift and still comes first, as in hits. The printed summary would put US-9
  // above it.
  EXPECT_LT(text.find("\"EPIC-7\""), text.find("\"US-9\""));
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(AuditCli, EmptyCollectionPrintsNoSpecsMatched) {
  hits.clear();
  // An empty collection is a normal result with status 0, and the header and the rule are printed
  // as usual.
  const CliResult r = run({"drift"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Specs audited: 0 \u00b7 with drift: 0\n" + std::string(70, '-') +
                               "\n(no specs matched)\n"));
}

TEST_F(AuditCli, SpecFilterAuditsOneSpecWhateverItsLifecycle) {
  const auto path = tree.root() / "one.json";
  // US-9 is proposed, so the lifecycle option alone would drop it. Naming the spec wins, but the
  // report still shows both filters as they were given.
  CliResult r = run({"drift", "--spec", "US-9", "--lifecycle", "implemented", "-o", path.string()});
  EXPECT_EQ(r.status, 0);
  const std::string text = util::fs::read_file(path);
  EXPECT_THAT(text, HasSubstr("\"lifecycle_filter\": \"implemented\",\n  \"spec_filter\": \"US-9\",\n  "
                              "\"total_specs_audited\": 1,"));

  // An unknown id ends the run with status 2 and nothing on stdout. Even with --deep, that happens
  // before a runner is built.
  r = run({"drift", "--spec", "US-999", "--deep"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Spec 'US-999' not found in project=larkspur env=dev.\n");
  EXPECT_TRUE(runner_calls.empty());

  r = run({"drift", "--spec", ""});  // an empty id audits every spec
  EXPECT_THAT(r.out, HasSubstr("Specs audited: 4 "));
}

TEST_F(AuditCli, ScopeOptionsReachTheSettingsAsValuesAndStayOutOfTheEnvironment) {
  // One variable is set and the other cleared, so that both an overwrite and a new entry in the
  // environment would be noticed.
  const util::env::ScopedVar project("TOVIK_PROJECT", "from-env"), env("TOVIK_ENVIRONMENT", std::nullopt);
  // A relative code root names a folder under the working directory.
  tovik::testing::TempDir work;
  std::filesystem::create_directories(work / "svc");
  const tovik::testing::ScopedCwd cwd(work.path());
  const CliResult r = run({"drift", "--project", "alpha", "--env", "col", "--code-root", "svc"});
  // The relative "svc" reaches the settings as typed. It is made absolute later, as the code root
  // line of the output shows.
  EXPECT_EQ(seen_values, (SettingsValues{{"code_root", "svc"}, {"environment", "col"}, {"project", "alpha"}}));
  EXPECT_EQ(util::env::get("TOVIK_PROJECT"), "from-env");
  EXPECT_EQ(util::env::get("TOVIK_ENVIRONMENT"), std::nullopt);
  EXPECT_THAT(r.out, HasSubstr("Audit: project=alpha (id=004) env=col\n"));
  // Built from current_path(), since the system may spell the temporary folder differently from
  // work.path() when a symbolic link is involved.
  EXPECT_THAT(r.out, HasSubstr("Code root: " + (std::filesystem::current_path() / "svc").string() + "\n"));
}

TEST_F(AuditCli, UsageErrorsExitTwoBeforeAnythingRuns) {
  // The rows are: no sub-command, an environment name with a capital letter, a lifecycle and an
  // effort outside the accepted values, an unknown option, and an unknown sub-command.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"drift", "--env", "Prod"},
      {"drift", "--lifecycle", "done"},
      {"drift", "--reasoning-effort", "max"},
      {"drift", "--nope"},
      {"scan"},
  };
  for (const auto& argv : cases) {
    const CliResult r = run(argv);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(argv);
    EXPECT_THAT(r.err, HasSubstr("usage: tovik-audit")) << ::testing::PrintToString(argv);
    // Settings were not loaded, so the command stopped at its arguments.
    EXPECT_EQ(seen_values, std::nullopt);
  }
  EXPECT_EQ(run({"drift", "--help"}).status, 0);
}

TEST_F(AuditCli, DeepAuditChoosesItsRunnerFromTheOptions) {
  struct Case {
    std::vector<std::string> argv;
    std::string runner;
  };
  // --agentic turns the deep audit on by itself. With no value, or an empty one after '=', it
  // picks the same model as --deep, and the effort is medium unless given.
  const Case cases[] = {
      {{"drift", "--deep"}, "gpt-5-mini/medium"},
      {{"drift", "--agentic"}, "gpt-5-mini/medium"},
      {{"drift", "--agentic="}, "gpt-5-mini/medium"},
      {{"drift", "--agentic", "copilot"}, "copilot/medium"},
      {{"drift", "--deep", "--reasoning-effort", "high"}, "gpt-5-mini/high"},
  };
  for (const auto& c : cases) {
    // Needed because run does not clear this list.
    runner_calls.clear();
    run(c.argv);
    // The list must hold exactly one entry, so a runner is built once for the whole run and not
    // once for each of the four specs.
    EXPECT_EQ(runner_calls, std::vector<std::string>{c.runner}) << ::testing::PrintToString(c.argv);
  }
}

TEST_F(AuditCli, DeepFindingsJoinTheReportsAndRegradeThem) {
  // The declared file exists here, so without the deep audit the partial template would be the
  // only finding and the spec would be graded low.
  hits = {spec_chunk("US-101", {{"kind", "story"}, {"lifecycle", "implemented"}, {"related_files", "src/cart.py"},
                                {"template_compliance", "partial"}})};
  // A confident high verdict lifts the whole report from low to high. That changes its mark, its
  // level and the exit status, which is now 1.
  reply = R"({"severity": "high", "confidence": "high", "summary": "Tax is rounded up."})";
  // The capture is opened at Info level because the test looks for the line that names the runner.
  util::log::LogCapture capture(util::log::Level::Info);
  const CliResult r = run({"drift", "--deep"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("! US-101         [high  ] story    lifecycle=implemented    template=partial\n"
                               "    [template] Spec US-101 is `partial` against the canonical `story` template.\n"
                               "    [behavior] Tax is rounded up.\n"));
  EXPECT_THAT(capture.messages(), ::testing::Contains("Using deep audit runner: ScriptedRunner()"));
}

TEST_F(AuditCli, AnUnusableRunnerEndsTheRunWithNothingOnStdout) {
  runner_available = false;
  hits.clear();  // checked even when no spec matched
  util::log::LogCapture capture(util::log::Level::Info);
  // The runner is checked before any output is made, so no report file may be left behind.
  CliResult r = run({"drift", "--deep", "-o", (tree.root() / "never.json").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "never.json"));
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre("Deep audit runner not ready: ScriptedRunner(). Configure TOVIK_GHMODELS_TOKEN "
                                     "(or GH_TOKEN/GITHUB_TOKEN), or pass --agentic copilot to use the subprocess "
                                     "CLI."));
  // Cleared so that the next comparison sees only the second run's message.
  capture.clear();
  // Here the factory itself refuses the model, and its message is logged word for word with
  // nothing added.
  r = run({"drift", "--agentic", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("Unknown model 'nope'."));
}

TEST_F(AuditCli, FailuresTheCommandDoesNotHandleExitOneWithOneLine) {
  // The parent folder does not exist, so writing the report fails after the audit itself has run.
  const CliResult r = run({"drift", "-o", (tree.root() / "no-such-folder" / "r.json").string()});
  // High drift gives status 1 as well. What tells the two apart is the empty stdout and the error
  // line on stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("tovik-audit drift: error: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The real runner factory with the Copilot command line replaced by a script that keeps the
// prompt it reads and answers with a verdict.
TEST_F(AuditCli, CopilotRunnerCarriesTheDeepAuditThroughAChildProcess) {
  // The declared file exists and no template value is given, so the only possible finding is the
  // one the child process returns.
  hits = {spec_chunk("US-101", {{"kind", "story"}, {"lifecycle", "implemented"}, {"related_files", "src/cart.py"},
                                {"acceptance_summary", "Totals are exact."}})};
  const auto copilot = tree.root() / "fake-copilot";
  const auto prompt = tree.root() / "prompt.txt";
  // The script first reads its whole input into a file, then prints a line of prose and a fenced
  // JSON block, so the verdict has to be found inside other text. The file is created with mode
  // 0755 because it must be executable to be started.
  util::fs::atomic_write(copilot,
                         "#!/bin/sh\ncat > '" + prompt.string() +
                             "'\necho 'Verdict:'\necho '```json'\n"
                             "echo '{\"severity\": \"medium\", \"confidence\": \"high\", \"summary\": \"Off by one.\"}'\n"
                             "echo '```'\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
  AuditCliDeps real = deps();
  // With no function here the command falls back to the real factory, while settings and system
  // still come from the fixture.
  real.build_runner = nullptr;
  util::env::ScopedVar project("TOVIK_PROJECT", std::nullopt);
  ::testing::internal::CaptureStdout();
  // main is called directly because run would pass the fixture's own deps, scripted runner
  // included.
  const int status = main({"drift", "--agentic", "copilot"}, real);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The verdict is medium, and that alone does not raise the status above 0.
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, HasSubstr("> US-101         [medium] story    lifecycle=implemented    template=n/a\n"
                             "    [behavior] Off by one.\n"));
  const std::string sent = util::fs::read_file(prompt);
  // The metadata field acceptance_summary must arrive in the prompt as a section of its own, below
  // the spec id.
  EXPECT_THAT(sent, HasSubstr("\n---\n\nSPEC ID: US-101\n\n## Acceptance Summary\nTotals are exact.\n"));
  // The declared file is sent with its content. The text ends in a newline of its own, and another
  // is added before the closing fence, which gives the blank line.
  EXPECT_THAT(sent, HasSubstr("\n### src/cart.py\n```\n# US-101\n\n```"));
}

}  // namespace
}  // namespace tovik::audit
