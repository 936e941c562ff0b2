/*
 * Checks how an answer is put together from search hits. A scripted runner takes the place of the
 * model, so the tests can compare the exact prompt sent and the exact JSON returned. synthesize is
 * driven with no hits, with one hit and with a failing runner, while build_sources is called
 * directly to pin the numbered source block and the records beside it.
 */
#include "tovik/pipelines/answer.h"

#include "support/scripted_runner.h"

#include <gtest/gtest.h>

namespace tovik::answer {
namespace {

using core::Hit;
using core::Value;
using testing::ScriptedRunner;

TEST(Synthesize, NoHitsAnswersWithoutCallingTheRunner) {
  auto runner = ScriptedRunner::failing("must not be called");
  // This runner throws when used, so a normal return already shows that an empty hit list ends the
  // work early.
  Value first = synthesize("Why?", {}, runner);
  EXPECT_EQ(first.dump(), R"({"answer":"No relevant sources found for this question.","sources":[],"grounded":false})");
  EXPECT_TRUE(runner.prompts().empty());
}

TEST(Synthesize, OneHitPromptAndSources) {
  // The blanks and the newline around the reply must be gone from the answer below.
  auto runner = ScriptedRunner::replying({"  It is so [1].\n"});
  Hit hit{"SPEC-1::chunk-0000", "SPEC-1", "Because.", 0.3, Value::object()};
  Value result = synthesize("Why?", {hit}, runner);
  ASSERT_EQ(runner.prompts().size(), 1u);
  EXPECT_EQ(runner.prompts()[0], std::string(SYNTH_SYSTEM) + "\n\n---\n\nQUESTION: Why?\n\nSOURCES:\n[1] (SPEC-1)\nBecause.");
  EXPECT_EQ(result.dump(),
            R"({"answer":"It is so [1].","sources":[{"n":1,"doc_id":"SPEC-1","chunk_id":"SPEC-1::chunk-0000"}],"grounded":true})");
}

TEST(BuildSources, LabelsTruncationAndLayout) {
  struct Case {
    const char* name;
    Hit hit;
    int max_chars;
    std::string block;
    Value doc_id;
  } cases[] = {
      {"doc id wins", {"c", "a", "x", 0, Value::object()}, 900, "[1] (a)\nx", "a"},
      {"metadata path", {"c", "", "x", 0, Value::parse(R"({"path":"docs/a.md"})")}, 900, "[1] (docs/a.md)\nx",
       "docs/a.md"},
      {"no label", {"c", "", "x", 0, Value::object()}, 900, "[1] (?)\nx", "?"},
      {"empty path", {"c", "", "x", 0, Value::parse(R"({"path":""})")}, 900, "[1] ()\nx", ""},
      {"zero chars", {"c", "a", "xyz", 0, Value::object()}, 0, "[1] (a)\n", "a"},
      {"code points not bytes", {"c", "a", "\u00e9\u00e9\u00e9", 0, Value::object()}, 2, "[1] (a)\n\u00e9\u00e9", "a"},
  };
  // In the last case each é takes two bytes in UTF-8, so a limit of 2 must keep two characters,
  // which is four bytes. A limit in bytes would keep only one.
  for (const auto& c : cases) {
    auto [block, records] = build_sources({c.hit}, {.max_chars = c.max_chars});
    EXPECT_EQ(block, c.block) << c.name;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["doc_id"], c.doc_id) << c.name;
  }
  auto [two, records] = build_sources({Hit{"", "a", "x", 0, Value::object()}, Hit{"", "b", "y", 0, Value::object()}});
  EXPECT_EQ(two, "[1] (a)\nx\n\n[2] (b)\ny");
  // An empty chunk id is recorded as null, not as an empty string.
  EXPECT_TRUE(records[0]["chunk_id"].is_null());
}

TEST(Synthesize, RunnerErrorsPassThrough) {
  auto runner = ScriptedRunner::failing("boom");
  EXPECT_THROW(synthesize("q", {Hit{"c", "d", "t", 0, Value::object()}}, runner),
               core::CopilotRunnerError);
}

}  // namespace
}  // namespace tovik::answer
