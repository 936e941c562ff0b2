/*
 * Runs summarize_code_docs against a scripted runner, so no model is called and the replies are
 * known. Results are read in three places: the returned documents, the prompts the runner recorded
 * and the captured log lines. One failed file costs only its own summary, so the checks cover both
 * what is returned and what is logged for the rest.
 */
#include "tovik/ingestion/code_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/scripted_runner.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"

namespace {

namespace summary = tovik::ingestion::code_summary;
using tovik::core::Document;
using tovik::core::Metadata;
using tovik::testing::ScriptedRunner;
using ::testing::ElementsAre;

Document code_doc(const std::string& id, const std::string& text, Metadata meta) { return Document{id, text, meta}; }

TEST(CodeSummary, PromptLayout) {
  EXPECT_EQ(summary::detail::prompt("Deutsch", "src/a.py", "x = 1"),
            "You summarize source code for a retrieval index. Write a concise summary IN Deutsch of what the file "
            "does: its purpose, the main classes/functions and their responsibilities, and key dependencies. Be "
            "precise and faithful — do not invent. Max ~120 words. Reply with ONLY the summary prose."
            "\n\n---\n\nFILE: src/a.py\n\nCONTENT:\n```\nx = 1\n```\n");
}

TEST(CodeSummary, SummariesInInputOrderSkippingFailures) {
  // Replies are used up in document order: the first is trimmed, the second carries an error, the
  // third is blank, the fourth is plain. Only the first and fourth become documents, which gives
  // the 2/4 in the closing log line.
  ScriptedRunner runner({{"\n\n  Signs customers in.  \n", std::nullopt},
                         {"", std::string("Copilot CLI timed out after 120s")},
                         {"   \n", std::nullopt},
                         {"Formats invoices.", std::nullopt}});
  const std::vector<Document> docs = {
      code_doc("src/app.py", "def sign_in(): ...", {{"kind", "code"}, {"language", "python"}, {"path", "src/app.py"}}),
      code_doc("b.ts", "x", {{"language", "typescript"}, {"path", "b.ts"}}),
      code_doc("c.js", "y", {{"path", ""}}),
      code_doc("d.cs", "z", Metadata::object()),
  };
  // The capture must exist before the call, or the warnings logged during it would be missed.
  tovik::util::log::LogCapture capture;
  const auto out = summary::summarize_code_docs(docs, runner, {.language = "Français"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "src/app.py#summary");
  EXPECT_EQ(out[0].text, "Signs customers in.");
  // Comparing the dumped string pins the key order as well as the values; ensure_ascii is off so
  // that "Français" stays readable.
  EXPECT_EQ(tovik::util::json::dumps(out[0].metadata, {.ensure_ascii = false}),
            R"({"kind": "code_summary", "language": "python", "summary_language": "Français", "path": "src/app.py", )"
            R"("source_file": "src/app.py"})");
  EXPECT_EQ(out[1].id, "d.cs#summary");
  // With empty metadata the language falls back to "code" and the path to the document id.
  EXPECT_EQ(out[1].metadata["language"], "code");
  EXPECT_EQ(out[1].metadata["path"], "d.cs");
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik.ingestion.code_summary: code summary failed for b.ts: Copilot CLI timed out "
                          "after 120s — skipping",
                          "WARNING tovik.ingestion.code_summary: empty code summary for c.js — skipping",
                          "INFO tovik.ingestion.code_summary: code enrichment: 2/4 summaries generated (Français)"));
  // An empty path counts as no path: the prompt names the file by its id.
  EXPECT_THAT(runner.prompts()[2], ::testing::HasSubstr("\nFILE: c.js\n"));
}

TEST(CodeSummary, CodeIsCutInCodePoints) {
  ScriptedRunner runner = ScriptedRunner::replying({"ok"});
  const std::string text = "äöü" + std::string(10, 'x');  // 13 code points, 16 bytes
  // Four code points keep "äöüx"; four bytes would end after "äö". The limit of 13 equals the
  // length in code points, so the whole text must stay although it has 16 bytes.
  summary::summarize_code_docs({code_doc("a.py", text, {{"path", "a.py"}})}, runner, {.max_chars = 4});
  summary::summarize_code_docs({code_doc("a.py", text, {{"path", "a.py"}})}, runner, {.max_chars = 13});
  EXPECT_THAT(runner.prompts()[0], ::testing::EndsWith("CONTENT:\n```\näöüx\n```\n"));
  EXPECT_THAT(runner.prompts()[1], ::testing::EndsWith("CONTENT:\n```\n" + text + "\n```\n"));
}

// Throws a plain runtime_error, which is logged as "code summary error" where a runner's own
// failure reads "code summary failed".
class ThrowingRunner : public ScriptedRunner {
 public:
  std::string run(const std::string&) override { throw std::runtime_error("socket closed"); }
};

TEST(CodeSummary, OtherErrorsAndEmptyInput) {
  ThrowingRunner runner;
  tovik::util::log::LogCapture capture;
  EXPECT_TRUE(summary::summarize_code_docs({code_doc("a.py", "x", {{"path", "a.py"}})}, runner).empty());
  // No documents means no prompt, yet the totals line is still logged, as 0/0.
  EXPECT_TRUE(summary::summarize_code_docs({}, runner).empty());
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik.ingestion.code_summary: code summary error for a.py: socket closed — skipping",
                          "INFO tovik.ingestion.code_summary: code enrichment: 0/1 summaries generated (English)",
                          "INFO tovik.ingestion.code_summary: code enrichment: 0/0 summaries generated (English)"));
}

}  // namespace
