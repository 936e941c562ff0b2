// The model review gate over a scripted runner: what is sent, what comes
// back, and which answers replace the staged Markdown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scripted_runner.h"
#include "support/temp_dir.h"
#include "tovik/preingest/review.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedRunner;
using testing::TempDir;

// Runs the review gate on real files in a temporary folder, with a scripted runner in place of the
// model. The fixture's staged() writes a source and its staged Markdown and returns the matching
// result; the tests pass it to review_flagged or review_one, then compare the returned outcome,
// the file left on disk and the captured log. Those three can differ: an answer may be returned
// without being written, and a failure may be reported without being logged.
const std::string kGoodTable = "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n| 7 | 8 |\n";

class ReviewGate : public ::testing::Test {
 protected:
  TempDir dir;
  util::log::LogCapture logs;

  FileResult staged(const std::string& name, const std::string& text, double confidence,
                    std::vector<std::string> warnings = {}) {
    const stdfs::path src = dir / "src" / name;
    stdfs::create_directories(src.parent_path());
    // The source size matters: an answer is scored against these 200 bytes. The 64 bytes of
    // kGoodTable are enough for 1.0, a single "x" is not.
    std::ofstream(src) << std::string(200, 'x');
    const stdfs::path dest = dir / "stg" / (name + ".md");
    stdfs::create_directories(dest.parent_path());
    std::ofstream(dest) << text;
    return {src, dest, true, confidence, std::move(warnings)};
  }
};

TEST_F(ReviewGate, PromptEndsItsInstructionsWithTheSeparator) {
  const std::string& prompt = review_system_prompt();
  // build_prompt appends the file block straight after the prompt, so the separator has to come
  // from the prompt itself.
  ASSERT_TRUE(prompt.ends_with("\n---\n"));
  const FileResult fr = staged("a.pdf", "body", 0.3, {"w1", "w2"});
  EXPECT_EQ(detail::build_prompt(fr, "body"), prompt + "FILE: a.pdf\nCONVERSION WARNINGS:\n- w1\n- w2\n\nCONTENT:\nbody");
  const FileResult plain = staged("b.pdf", "body", 0.3);
  EXPECT_THAT(detail::build_prompt(plain, "x"), HasSubstr("CONVERSION WARNINGS:\n- general low confidence\n\nCONTENT:\nx"));
}

TEST_F(ReviewGate, OnlyFlaggedFilesAreSentInReportOrder) {
  StagingReport report{dir / "src", dir / "stg"};
  // c.pdf has the lowest confidence but comes last, so the order checked below is that of the
  // report, not of the scores.
  report.results = {staged("a.pdf", "| x |", 0.3), staged("ok.pdf", "fine", 0.9), staged("c.pdf", "| y |", 0.1)};
  ScriptedRunner runner = ScriptedRunner::replying({kGoodTable});
  const auto results = review_flagged(report, runner);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(stdfs::path(results[0].file_result.src).filename(), "a.pdf");
  EXPECT_EQ(stdfs::path(results[1].file_result.src).filename(), "c.pdf");
  EXPECT_EQ(runner.prompts().size(), 2u);
  EXPECT_TRUE(results[0].repaired);
  EXPECT_EQ(util::fs::read_file(report.results[0].dest), kGoodTable);

  // With nothing flagged the runner must not be called at all.
  StagingReport clean{dir / "src", dir / "stg"};
  clean.results = {staged("ok2.pdf", "fine", 0.9)};
  ScriptedRunner unused;
  EXPECT_TRUE(review_flagged(clean, unused).empty());
  EXPECT_TRUE(unused.prompts().empty());
}

TEST_F(ReviewGate, OutcomesOfOneFile) {
  struct Case {
    const char* name;
    ScriptedRunner::Step step;
    bool repaired;
    double new_confidence;
    std::optional<std::string> error;
    bool replaced;
  };
  const std::string sparse = "x";  // 1 byte of 200: sparse, 0.55
  // An answer is written when it scores higher than the staged text, but counts as repaired only
  // when it is no longer flagged. "x" raises 0.3 to 0.55, still below 0.6: replaced, not repaired.
  // A runner error or a whitespace-only reply keeps the old text and the old confidence.
  const std::vector<Case> cases = {
      {"failing", {"", "runner exploded"}, false, 0.3, "runner exploded", false},
      {"blank", {" \n\n ", std::nullopt}, false, 0.3, "LLM returned empty output", false},
      {"repaired", {kGoodTable, std::nullopt}, true, 1.0, std::nullopt, true},
      {"better but still flagged", {sparse, std::nullopt}, false, 0.55, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult fr = staged(std::string(c.name) + ".pdf", "| broken |", 0.3);
    ScriptedRunner runner({c.step});
    const ReviewResult r = detail::review_one(fr, runner, true);
    EXPECT_EQ(r.repaired, c.repaired);
    EXPECT_DOUBLE_EQ(r.new_confidence, c.new_confidence);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(util::fs::read_file(fr.dest), c.replaced ? c.step.reply : "| broken |");
    EXPECT_EQ(r.revised_md, c.replaced ? c.step.reply : "| broken |");
  }
  EXPECT_THAT(logs.messages(), ::testing::Contains("review gate failed for failing.pdf: runner exploded — keeping original"));
  EXPECT_THAT(logs.messages(), ::testing::Contains("review gate repaired repaired.pdf: confidence 0.30 → 1.00"));
}

TEST_F(ReviewGate, WorseAnswerNeverReplacesTheStagedText) {
  const FileResult fr = staged("a.pdf", "| good enough |", 0.58);
  ScriptedRunner runner = ScriptedRunner::replying({"x"});  // scores 0.55
  // 0.55 is below the staged 0.58, so the file stays as it was, yet revised_md still carries the
  // rejected answer. Do not take revised_md for what is on disk.
  const ReviewResult r = detail::review_one(fr, runner, true);
  EXPECT_FALSE(r.repaired);
  EXPECT_EQ(r.revised_md, "x");
  EXPECT_EQ(util::fs::read_file(fr.dest), "| good enough |");
}

TEST_F(ReviewGate, OverwriteOffAndVanishedFiles) {
  const FileResult fr = staged("a.pdf", "| old |", 0.3);
  ScriptedRunner runner = ScriptedRunner::replying({kGoodTable});
  // With overwrite off the outcome is still judged and reported as repaired; only the write is
  // skipped. The staged text therefore remains "| old |" for the next call.
  EXPECT_TRUE(detail::review_one(fr, runner, false).repaired);
  EXPECT_EQ(util::fs::read_file(fr.dest), "| old |");

  stdfs::remove(fr.src);  // sized by the staged text instead: 7 characters, not sparse
  EXPECT_DOUBLE_EQ(detail::review_one(fr, runner, false).new_confidence, 1.0);

  stdfs::remove(fr.dest);
  logs.clear();
  // A staged file that cannot be read gives an error in the result, not an exception, and unlike a
  // runner failure it logs nothing.
  const ReviewResult gone = detail::review_one(fr, runner, true);
  EXPECT_FALSE(gone.repaired);
  EXPECT_EQ(gone.revised_md, "");
  EXPECT_THAT(gone.error.value_or(""), ::testing::StartsWith("could not read staging file: "));
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace tovik::preingest
