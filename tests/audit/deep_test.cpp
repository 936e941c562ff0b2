/*
 * Drives the deep audit engine with fixed spec chunks and a runner whose replies are scripted. The
 * first tests read the prompt that reaches the runner: its section order, its file excerpts and
 * their cut at the budget. The others show when the runner must not be asked at all, and how its
 * reply becomes one behaviour issue or none. The Deep fixture holds tree, pipeline and runner
 * together, so a test writes files, runs an engine and then looks at the prompts or the issues.
 */
#include "tovik/audit/deep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit_fixture.h"
#include "server/server_fixture.h"
#include "support/scripted_runner.h"
#include "tovik/config/resources.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace tovik::audit {
namespace {

using ::testing::ElementsAre;
using server::testing::RecordingPipeline;
using testing::CodeTree;
using testing::spec_chunk;
using tovik::testing::ScriptedRunner;

// Sets the two keys that a spec needs to reach the runner: the exact lifecycle "implemented" and a
// declaration of files.
core::Metadata implemented_spec(core::Value related_files) {
  return core::Metadata{{"lifecycle", "implemented"}, {"related_files", std::move(related_files)}};
}

struct Deep {
  CodeTree tree;
  std::shared_ptr<RecordingPipeline> pipeline;
  std::shared_ptr<ScriptedRunner> runner;

  // The pipeline holds a single chunk, of US-1. The default reply "{}" gives no issue, which suits
  // the tests that look only at the prompt.
  Deep(core::Metadata meta, std::vector<ScriptedRunner::Step> script = {{"{}", std::nullopt}}) {
    pipeline = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{spec_chunk("US-1", std::move(meta))});
    runner = std::make_shared<ScriptedRunner>(std::move(script));
  }
  // Builds a new engine on each call, so files and environment variables set up before it take
  // effect. The runner is shared with the fixture, and its prompts can still be read when the
  // temporary engine is gone. Without a budget the engine takes the one from the environment.
  DeepAuditEngine engine(std::optional<int> budget = std::nullopt) {
    return DeepAuditEngine(pipeline, tree.root(), runner, budget);
  }
};

TEST(DeepAudit, PromptCarriesTheSpecSectionsAndFileExcerptsInOrder) {
  // The edge scenario is set before the happy one and b.py is declared before a.py: the prompt has
  // a fixed order for scenarios but keeps the declared order for files. missing.py leaves no trace
  // in it.
  core::Metadata meta = implemented_spec("b.py, a.py, missing.py");
  meta["acceptance_summary"] = "Totals are exact.";
  meta["test_scenarios_edge"] = "Given an edge";
  meta["test_scenarios_happy"] = "Given a cart";
  Deep d(meta);
  d.tree.file("a.py", "A\r\nB").file("b.py", "print('b')\n");
  d.engine().audit_spec("US-1");
  ASSERT_EQ(d.runner->prompts().size(), 1u);
  const std::string system = config::resources::read_text("tovik.audit_prompts", "drift_audit.prompt.md");
  // The instructions must hold no "---" line of their own, so that the first one in the prompt
  // marks where the spec begins.
  EXPECT_EQ(system.find("\n---\n"), std::string::npos);
  // One line break is added after each file's text. b.py already ends in one and so shows an empty
  // line before the closing fence, while a.py does not.
  EXPECT_EQ(d.runner->prompts()[0],
            system +
                "\n\n---\n\nSPEC ID: US-1\n\n## Acceptance Summary\nTotals are exact.\n"
                "\n## Test Scenario \u2014 Happy path\n```gherkin\nGiven a cart\n```\n"
                "\n## Test Scenario \u2014 Edge case\n```gherkin\nGiven an edge\n```\n"
                "\n## Code excerpts\n\n"
                "\n### b.py\n```\nprint('b')\n\n```\n"
                "\n### a.py\n```\nA\nB\n```");
}

TEST(DeepAudit, ExcerptsAreCutAtTheBudget) {
  Deep d(implemented_spec("exact.py, long.py"));
  // exact.py has just as many characters as the budget and stays whole, without a note. long.py
  // has 502 bytes but 501 characters, and the note gives the characters.
  d.tree.file("exact.py", std::string(500, 'e')).file("long.py", std::string(500, 'l') + "\xc3\xa9");
  d.engine(500).audit_spec("US-1");
  const std::string prompt = d.runner->prompts().at(0);
  EXPECT_NE(prompt.find("### exact.py\n```\n" + std::string(500, 'e') + "\n```"), std::string::npos);
  EXPECT_NE(prompt.find("### long.py\n```\n" + std::string(500, 'l') + "\n\n[... truncated; original size 501 chars]\n```"),
            std::string::npos);
}

// Files are read in 256 KiB blocks: characters are counted as decoded text, line ends are made
// "\n" even when "\r\n" is split by a block edge, and only the excerpt is kept in memory.
TEST(DeepAudit, ExcerptsCountCharactersAcrossBlockEdges) {
  constexpr std::size_t kBlock = 256 * 1024;
  Deep d(implemented_spec("accents.py, edge.py, ends.py"));
  std::string accents;
  // 600000 bytes, which reach into a third block, but only 300000 characters.
  for (int i = 0; i < 300000; ++i) accents += "\xc3\xa9";
  // The "\r" is the last byte of the first block and the "\n" the first byte of the second.
  // Counted as one line end, the text has (kBlock - 1) + 1 + 3 = kBlock + 3 characters.
  std::string edge(kBlock - 1, 'x');
  edge += "\r\nend";
  d.tree.file("accents.py", accents).file("edge.py", edge).file("ends.py", "a\r\nb\rc\xff");
  d.engine(500).audit_spec("US-1");
  const std::string prompt = d.runner->prompts().at(0);
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "\xc3\xa9";
  EXPECT_NE(prompt.find("### accents.py\n```\n" + kept + "\n\n[... truncated; original size 300000 chars]\n```"),
            std::string::npos);
  EXPECT_NE(prompt.find("[... truncated; original size " + std::to_string(kBlock + 3) + " chars]"), std::string::npos);
  // A lone "\r" becomes a line break too, and the byte that is not UTF-8 is dropped.
  EXPECT_NE(prompt.find("### ends.py\n```\na\nb\nc\n```"), std::string::npos);
}

TEST(DeepAudit, BudgetComesFromTheEnvironmentWithAFloor) {
  // Text that is not a whole number falls back to 6000, as an unset or empty variable does, while
  // a number below 500 is raised to 500, even when it is zero or negative. Spaces around the
  // number and a plus sign are accepted.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 6000}, {"", 6000}, {"abc", 6000}, {"12.5", 6000}, {"100", 500},
      {"0", 500},           {"-20", 500}, {" 8000 ", 8000}, {"+700", 700},
  };
  for (const auto& [value, budget] : cases) {
    util::env::ScopedVar var("TOVIK_AUDIT_FILE_BUDGET", value);
    EXPECT_EQ(detail::_read_env_budget(), budget) << value.value_or("<unset>");
  }
  util::env::ScopedVar var("TOVIK_AUDIT_FILE_BUDGET", "100");
  Deep d(implemented_spec("a.py"));
  EXPECT_EQ(d.engine().file_budget(), 500);
  EXPECT_EQ(d.engine(100).file_budget(), 100);  // an explicit budget has no floor
}

TEST(DeepAudit, NoModelCallWithoutAnImplementedSpecAndAReadableInsideFile) {
  struct Case {
    std::string name;
    core::Metadata meta;
  };
  core::Metadata proposed = implemented_spec("a.py");
  proposed["lifecycle"] = "proposed";
  CodeTree outside;
  outside.file("secret.env", "TOKEN=x");
  core::Metadata capital = implemented_spec("a.py");
  capital["lifecycle"] = "Implemented";
  // The lifecycle is compared with its case. The last two cases name a file that exists, by an
  // absolute path and by "..", so its place and not its absence has to rule it out; the ".." path
  // reaches it only if both temporary folders have the same parent.
  const Case cases[] = {
      {"proposed", proposed},
      {"capitalised", capital},
      {"no lifecycle", core::Metadata{{"related_files", "a.py"}}},
      {"no files", implemented_spec(nullptr)},
      {"missing and folders only", implemented_spec("missing.py, dir")},
      {"outside the code root", implemented_spec((outside.root() / "secret.env").string())},
      {"up and out of the code root", implemented_spec("../" + outside.root().filename().string() + "/secret.env")},
  };
  for (const auto& c : cases) {
    Deep d(c.meta);
    d.tree.file("a.py", "x").file("dir/inner.py", "x");
    EXPECT_TRUE(d.engine().audit_spec("US-1").empty()) << c.name;
    // The default reply gives no issue either, so only the empty list of prompts shows that the
    // runner was not asked.
    EXPECT_TRUE(d.runner->prompts().empty()) << c.name;
  }
  // This spec is implemented and its file can be read, so the request for US-2 fails on the id
  // alone.
  Deep unknown(implemented_spec("a.py"));
  unknown.tree.file("a.py", "x");
  EXPECT_TRUE(unknown.engine().audit_spec("US-2").empty());
  EXPECT_TRUE(unknown.runner->prompts().empty());
}

TEST(DeepAudit, ReadsTheReplyIntoAtMostOneBehaviourIssue) {
  struct Case {
    std::string reply;
    std::string issue;  // "" for none; else the issue's dict
  };
  const std::string action =
      "Inspect the cited evidence; if the divergence is intentional, update the spec's acceptance_summary / criteria "
      "to match. Otherwise patch the code to honor the spec.";
  // The severity decides whether there is an issue: a missing one, an unknown one such as
  // "critical", or "none" gives nothing, even with divergences listed. Spaces and capitals in it
  // do not matter. A missing confidence counts as "low", which turns medium into low but leaves
  // high as it is.
  const Case cases[] = {
      {"{}", ""},
      {R"({"severity": "critical", "confidence": "high"})", ""},
      {R"({"severity": "none", "aligned": false, "divergences": [{"file": "a.py"}]})", ""},
      {R"({"severity": " MEDIUM ", "confidence": "high"})",
       R"({"type":"behavior","severity":"medium","description":"Deep audit reports medium behavior drift for US-1.",)"
       R"("suggested_action":")" + action + R"(","details":{"confidence":"high","aligned":true,"divergences":[]}})"},
      {"```json\n{\"severity\": \"high\", \"aligned\": null, \"summary\": \"  Rounds up.  \", \"divergences\": "
       "[\"skip\", {\"evidence\": 3, \"extra\": 1}]}\n```",
       R"({"type":"behavior","severity":"high","description":"Rounds up.","suggested_action":")" + action +
           R"(","details":{"confidence":"low","aligned":false,"divergences":[{"file":"","description":"","evidence":"3"}]}})"},
      {R"({"severity": "high", "confidence": "high", "aligned": "false", "divergences": {"file": "a.py"}})",
       R"({"type":"behavior","severity":"high","description":"Deep audit reports high behavior drift for US-1.",)"
       R"("suggested_action":")" + action + R"(","details":{"confidence":"high","aligned":true,"divergences":[]}})"},
      {R"({"severity": "medium", "confidence": "low"})",  // low confidence lowers medium to low
       R"({"type":"behavior","severity":"low","description":"Deep audit reports low behavior drift for US-1.",)"
       R"("suggested_action":")" + action + R"(","details":{"confidence":"low","aligned":true,"divergences":[]}})"},
  };
  for (const auto& c : cases) {
    Deep d(implemented_spec("a.py"), {{c.reply, std::nullopt}});
    d.tree.file("a.py", "x");
    // The reply is normalised on the way: a missing "aligned" is true, null is false and the text
    // "false" is true, as any non-empty text would be by truthiness. Divergences that are no
    // objects are dropped, absent fields become "", the number 3 becomes "3" and extra keys go. A
    // value that is no list counts as an empty one.
    const auto issues = d.engine().audit_spec("US-1");
    if (c.issue.empty()) {
      EXPECT_TRUE(issues.empty()) << c.reply;
    } else {
      ASSERT_EQ(issues.size(), 1u) << c.reply;
      // Comparing the dumped text also checks the key order. Without a summary the description is
      // built from the severity after it has been lowered, so it says "low" in the last case.
      EXPECT_EQ(issues[0].to_dict().dump(), c.issue);
    }
  }
}

TEST(DeepAudit, EvidenceIsCutToAThousandCharacters) {
  const std::string evidence(1500, 'x');
  Deep d(implemented_spec("a.py"), {{R"({"severity": "high", "divergences": [{"file": "a.py", "evidence": ")" + evidence +
                                    R"("}]})",
                                std::nullopt}});
  d.tree.file("a.py", "x");
  const auto issues = d.engine().audit_spec("US-1");
  ASSERT_EQ(issues.size(), 1u);
  // Nothing marks the cut here, unlike in the file excerpts of the prompt.
  EXPECT_EQ(issues[0].details["divergences"][0]["evidence"], std::string(1000, 'x'));
}

TEST(DeepAudit, RunnerFailuresAndRepliesWithoutAnObjectAreLoggedAndGiveNothing) {
  struct Case {
    ScriptedRunner::Step step;
    std::string line;
  };
  // A step is a reply and an optional failure text. A failure is logged as a warning that carries
  // this text. Valid JSON that is not an object, such as [1, 2], is treated like text without JSON
  // and logged as information only.
  const Case cases[] = {
      {{"", std::string("copilot exited with status 3")},
       "WARNING tovik.audit_deep: Copilot CLI failed during deep audit of US-1: copilot exited with status 3"},
      {{"[1, 2]", std::nullopt}, "INFO tovik.audit_deep: Deep audit of US-1 returned non-JSON; skipping."},
      {{"no json at all", std::nullopt}, "INFO tovik.audit_deep: Deep audit of US-1 returned non-JSON; skipping."},
  };
  for (const auto& c : cases) {
    Deep d(implemented_spec("a.py"), {c.step});
    d.tree.file("a.py", "x");
    // Has to exist before the audit runs, and at Info level, because two of the three expected
    // lines are below a warning.
    util::log::LogCapture capture(util::log::Level::Info);
    EXPECT_TRUE(d.engine().audit_spec("US-1").empty());
    EXPECT_THAT(capture.lines(), ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace tovik::audit
