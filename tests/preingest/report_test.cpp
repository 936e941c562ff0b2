// The conversion report: counts, the flagged rule and every rendering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovik/preingest/report.h"

namespace tovik::preingest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the counters, the verdict and the exact text of conversion reports built by hand, with no
// files on disk. The report tests start from report(), which fills in only the two roots, then
// assign results, skipped files, errors and review outcomes directly and compare the counters with
// what render() prints from the same data. Tests share no state, but the review test changes one
// report step by step, so its blocks depend on their order.
FileResult result(const std::string& name, bool ok, double confidence, std::vector<std::string> warnings = {}) {
  return {"/src/" + name, "/stg/" + name + ".md", ok, confidence, std::move(warnings)};
}

StagingReport report() { return {"/src", "/stg/demo/specs/k-00000000"}; }

TEST(ConversionReport, EmptyRunRendersSixLines) {
  const StagingReport r = report();
  EXPECT_FALSE(r.has_issues());
  // Sections with nothing to list are left out whole, while the count line still prints its zeros.
  // It has no Repaired column, because nothing was reviewed.
  EXPECT_EQ(r.render(),
            "## Pre-ingest conversion report\n- Source : /src\n- Staging: /stg/demo/specs/k-00000000\n"
            "- Total  : 0 file(s)  |  OK: 0  |  Flagged: 0  |  Skipped: 0  |  Errors: 0\n\n**✅ Ready to ingest**");
}

TEST(ConversionReport, FlaggedRuleAndConfidenceDisplay) {
  struct Case {
    bool ok;
    double confidence;
    bool flagged;
    const char* shown;
  };
  // A file is flagged when ok is false, whatever its confidence, or when its confidence is below
  // 0.6. The raw value is compared, so 0.5999 is flagged although it is shown as 0.60. 0.125 and
  // 0.375 are exact in binary, hence true ties, and round to the even digit: 0.12 and 0.38.
  for (const Case& c : {Case{false, 0.95, true, "0.95"}, {true, 0.6, false, "0.60"}, {true, 0.5999, true, "0.60"},
                        {true, 0.125, true, "0.12"}, {true, 0.375, true, "0.38"}, {true, 1.0, false, "1.00"}}) {
    EXPECT_EQ(result("a", c.ok, c.confidence).flagged(), c.flagged) << c.confidence;
    EXPECT_EQ(format_confidence(c.confidence), c.shown);
  }
}

TEST(ConversionReport, FlaggedErrorsAndSkippedWithoutReview) {
  StagingReport r = report();
  // bad.pdf is flagged by ok alone, despite its 0.95. low.docx has no warnings, so its line falls
  // back to "low confidence".
  r.results = {result("good.pdf", true, 0.9), result("bad.pdf", false, 0.95, {"converter error: boom"}),
               result("low.docx", true, 0.5), result("two.pdf", true, 0.2, {"w1", "w2"})};
  r.skipped = {{"/src/x.bin", "unsupported extension"}, {"/src/sub/y.pdf", "larger than 20 MiB"}};
  r.errors = {{"/src/c.pdf", "the file changed while it was converted"}};
  EXPECT_EQ(r.passed(), 1u);
  EXPECT_EQ(r.flagged(), 3u);
  EXPECT_EQ(r.still_flagged(), 3u);
  EXPECT_EQ(r.render(),
            "## Pre-ingest conversion report\n- Source : /src\n- Staging: /stg/demo/specs/k-00000000\n"
            "- Total  : 4 file(s)  |  OK: 1  |  Flagged: 3  |  Skipped: 2  |  Errors: 1\n\n"
            "### Still flagged (review before ingest)\n"
            "  - bad.pdf  (confidence=0.95)  converter error: boom\n"
            "  - low.docx  (confidence=0.50)  low confidence\n"
            "  - two.pdf  (confidence=0.20)  w1, w2\n\n"
            "### Errors (could not convert)\n  - c.pdf: the file changed while it was converted\n\n"
            "### Skipped (2 file(s))\n  - x.bin — unsupported extension\n  - y.pdf — larger than 20 MiB\n\n"
            "**⚠️  Review required before ingest**");
}

TEST(ConversionReport, ReviewOutcomes) {
  StagingReport r = report();
  r.results = {result("a.pdf", true, 0.3), result("b.pdf", true, 0.4), result("ok.md", true, 1.0)};
  r.review_results = {{r.results[0], "fixed", true, 0.9, std::nullopt}};
  r.review_results.push_back({r.results[1], "still bad", false, 0.45, "LLM returned empty output"});
  EXPECT_EQ(r.repaired(), 1u);
  EXPECT_EQ(r.still_flagged(), 1u);
  EXPECT_TRUE(r.has_issues());
  const std::string text = r.render();
  // The Repaired column appears once there are review outcomes, and the repaired file moves out of
  // Flagged: two flagged, one repaired, one left.
  EXPECT_THAT(text, HasSubstr("- Total  : 3 file(s)  |  OK: 1  |  Repaired: 1  |  Flagged: 1  |  Skipped: 0"));
  EXPECT_THAT(text, HasSubstr("### Repaired by LLM review gate\n  - a.pdf  (confidence 0.30 → 0.90)\n\n"));
  EXPECT_THAT(text, HasSubstr("### Still flagged (review before ingest)\n  - b.pdf  (confidence 0.40 → 0.45) — LLM "
                              "returned empty output\n\n**⚠️"));

  r.review_results[1].repaired = true;
  r.review_results[1].error.reset();
  EXPECT_FALSE(r.has_issues());
  EXPECT_THAT(r.render(), Not(HasSubstr("Still flagged")));
  EXPECT_THAT(r.render(), HasSubstr("Repaired: 2  |  Flagged: 0"));
  EXPECT_THAT(r.render(), HasSubstr("**✅ Ready to ingest**"));

  // The repaired flag decides, not the new confidence: a.pdf counts as flagged again even at 0.90.
  for (auto& rr : r.review_results) rr.repaired = false;
  EXPECT_THAT(r.render(), HasSubstr("Repaired: 0  |  Flagged: 2"));
  EXPECT_THAT(r.render(), Not(HasSubstr("### Repaired")));
  EXPECT_THAT(r.render(), HasSubstr("  - a.pdf  (confidence 0.30 → 0.90)\n  - b.pdf  (confidence 0.40 → 0.45)\n"));
}

TEST(ConversionReport, ErrorsAloneNeedReviewSkippedAloneDoNot) {
  StagingReport errors = report();
  errors.errors = {{"/src/a.pdf", "boom"}};
  EXPECT_TRUE(errors.has_issues());
  // total() counts results only, so a file that failed to convert is not in it and yet blocks the
  // verdict.
  EXPECT_EQ(errors.total(), 0u);
  StagingReport skipped = report();
  skipped.skipped = {{"/src/a.bin", "unsupported extension"}};
  EXPECT_FALSE(skipped.has_issues());
}

}  // namespace
}  // namespace tovik::preingest
