/*
 * Runs the bug agent over JSON files in a temporary folder, with scripted model replies, and
 * checks the documents, prompts and log lines that come out. A test writes its files first, then
 * calls ingest on an agent built around the runner. Files are taken in path order and each one
 * that reaches the model uses up the next reply, so replies must be listed in that order. A file
 * dropped before the call takes no reply.
 */
#include "tovik/ingestion/agents/copilot/bugs_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/agents/agent_test_fixture.h"
#include "tovik/config/resources.h"
#include "tovik/ingestion/agents/copilot/agent_support.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::ingestion::agents::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using util::log::Level;
using util::log::LogCapture;

class BugsAgentTest : public tovik::testing::AgentTest {};

TEST_F(BugsAgentTest, MissingFolderOrNoJsonGivesNothingAndNoCall) {
  // The reply would yield a document if it were used, so the empty prompt list at the end covers
  // all four ingest calls.
  auto scripted = runner({R"({"indexable": true})"});
  CopilotBugsAgent agent(scripted);
  EXPECT_THAT(agent.ingest(dir_.path()), IsEmpty());
  write("readme.md", "x");
  EXPECT_THAT(agent.ingest(dir_.path()), IsEmpty());
  try {
    agent.ingest(dir_ / "nope");
    ADD_FAILURE() << "no error";
  } catch (const ingestion::SourceNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "bugs source not found: " + (dir_ / "nope").string());
  }
  // An existing path that is a file, not a folder, counts as a missing source too.
  EXPECT_THROW(agent.ingest(dir_ / "readme.md"), ingestion::SourceNotFoundError);
  EXPECT_THAT(scripted->prompts(), IsEmpty());
}

TEST_F(BugsAgentTest, PromptNamesTheFileAndCarriesItsTextAsRead) {
  // The file starts with a byte order mark, has CRLF line ends and holds the same letter twice,
  // once as itself and once as a JSON escape. The expected prompt drops the mark and the carriage
  // returns but keeps both spellings, so the text is passed on as read and not written anew from
  // the parsed value.
  write("2024/BUG-9.json", "\xEF\xBB\xBF{\r\n  \"id\": 9,\r\n  \"note\": \"caf\u00e9 \\u00e9\"\r\n}");
  auto scripted = runner({""});
  CopilotBugsAgent(scripted).ingest(dir_.path());
  const std::string system = config::resources::read_text(PROMPTS_PACKAGE, "bugs.prompt.md");
  ASSERT_THAT(scripted->prompts(), SizeIs(1));
  EXPECT_EQ(scripted->prompts()[0], system + "\n\n---\n\nSOURCE FILE: BUG-9.json\n\nWORK ITEM JSON:\n```json\n"
                                              "{\n  \"id\": 9,\n  \"note\": \"caf\u00e9 \\u00e9\"\n}\n```\n");
  // The HTTP runners split a prompt at its first such line. Were there one inside the
  // instructions, the cut would come too early and part of them would go out as user text.
  EXPECT_EQ(system.find("\n---\n"), std::string::npos);
}

TEST_F(BugsAgentTest, BrokenJsonIsSkippedBeforeAnyCallAndAnyJsonValuePasses) {
  write("a.json", "{broken");
  write("b.json", "[1, 2]");
  write("c.json", "42");
  write("d.json/inner.txt", "a folder named like a bug file");
  // Four names end in .json but only b and c reach the model, so two replies are enough. An array
  // and a bare number are valid JSON and go through.
  auto scripted = runner({R"({"indexable": true})", R"({"indexable": true})"});
  LogCapture capture(Level::Warning);
  const auto documents = CopilotBugsAgent(scripted).ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(2));
  EXPECT_EQ(documents[0].id, "b");
  EXPECT_EQ(documents[1].id, "c");
  EXPECT_THAT(scripted->prompts(), SizeIs(2));
  EXPECT_THAT(capture.messages(),
              ElementsAre(StartsWith("Skipping unreadable bug file " + (dir_ / "a.json").string() + ": "),
                          StartsWith("Skipping unreadable bug file " + (dir_ / "d.json").string() + ": ")));
}

TEST_F(BugsAgentTest, RepliesWithoutARecordOrMarkedNoiseAreSkipped) {
  write("sub/b1.json", "{}");
  // Three of these replies are valid JSON and one is prose, yet none is an object at the top
  // level. The array is not searched for the record inside it.
  for (const char* reply : {"[{\"indexable\": true}]", "\"text\"", "7", "I cannot help with that."}) {
    LogCapture capture(Level::Info);
    EXPECT_THAT(CopilotBugsAgent(runner({reply})).ingest(dir_.path()), IsEmpty()) << reply;
    EXPECT_THAT(capture.messages(), ElementsAre("No JSON record from agent for b1.json — skipping")) << reply;
  }
  // An empty object as the indexable value counts as noise just as false does.
  for (const char* reply : {R"({"indexable": false, "id": "B"})", R"({"indexable": {}})"}) {
    LogCapture capture(Level::Info);
    EXPECT_THAT(CopilotBugsAgent(runner({reply})).ingest(dir_.path()), IsEmpty()) << reply;
    EXPECT_THAT(capture.messages(), ElementsAre("Agent classified b1.json as noise — skipping")) << reply;
  }
}

TEST_F(BugsAgentTest, MinimalRecordGivesTheHeadingAlone) {
  // The title in the file must not reach the document: fields come from the model's reply alone,
  // and only the id falls back to the file's stem.
  write("BUG-3.json", "{\"title\": \"from the file, never indexed\"}");
  const auto documents = CopilotBugsAgent(runner({R"({"indexable": true})"})).ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(1));
  EXPECT_EQ(documents[0].id, "BUG-3");
  EXPECT_EQ(documents[0].text, "# BUG-3 — ");
  // Comparing the dumped text checks the order of the keys as well as their values. Fields the
  // model left out are present as empty strings.
  EXPECT_EQ(documents[0].metadata.dump(),
            core::Value::parse(R"({"kind": "bug", "bug_id": "BUG-3", "title": "", "severity": "", "epic": "",
              "status": "", "related_spec": "", "related_pr": "", "files_touched": "", "pattern_tags": "",
              "resolved": "", "extracted_by": "copilot-cli"})").dump());
}

TEST_F(BugsAgentTest, FullRecordBuildsTheLessonText) {
  write("x.json", "{}");
  // The numeric id becomes the string 1042. The title is trimmed for the heading but stays as
  // given in the metadata, and the empty root_cause gets no section. The symptom keeps its own
  // line feed, which together with the blank line between sections makes three in a row.
  const auto documents = CopilotBugsAgent(runner({R"({"indexable": true, "id": 1042, "title": "  Crash on save ",
    "severity": "high", "epic": "Editor", "status": "Closed", "related_spec": "US-7", "related_pr": "PR-12",
    "files_touched": ["src/save.py", "src/io.py"], "pattern_tags": ["null-handling", "io"], "resolved": "2024-05-01",
    "symptom": "Saving crashed.\n", "root_cause": "", "fix_summary": "Guarded the null path."})"}))
                             .ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(1));
  const auto& d = documents[0];
  EXPECT_EQ(d.id, "1042");
  EXPECT_EQ(d.text,
            "# 1042 — Crash on save\n\n## Symptom\nSaving crashed.\n\n\n## Fix Summary\nGuarded the null path.\n\n"
            "## Pattern Tags\nnull-handling, io\n\n## Files Touched\n- src/save.py\n- src/io.py");
  EXPECT_EQ(d.metadata["bug_id"], "1042");
  EXPECT_EQ(d.metadata["title"], "  Crash on save ");
  EXPECT_EQ(d.metadata["files_touched"], "src/save.py, src/io.py");
  EXPECT_EQ(d.metadata["pattern_tags"], "null-handling, io");
  EXPECT_EQ(d.metadata["resolved"], "2024-05-01");
  EXPECT_EQ(d.metadata["extracted_by"], "copilot-cli");
  // These are the same twelve keys as in the minimal record. Long texts such as the symptom go
  // into the document text only.
  EXPECT_EQ(d.metadata.size(), 12u);
  EXPECT_FALSE(d.metadata.contains("symptom"));
}

TEST_F(BugsAgentTest, OddValueKindsNeverEndTheRun) {
  // Null turns into an empty string, both as title and inside the tag list, hence the trailing
  // comma and blank. The number 3 is written as text, and a lone string for files_touched is
  // treated as a list of one.
  EXPECT_EQ(CopilotBugsAgent::render_indexed_text(
                "B", core::Value::parse(R"({"title": null, "symptom": 3, "files_touched": "one.py", "pattern_tags": [1, null]})")),
            "# B — \n\n## Symptom\n3\n\n## Pattern Tags\n1, \n\n## Files Touched\n- one.py");
  EXPECT_EQ(CopilotBugsAgent::render_indexed_text("B", core::Value::parse(R"({"title": ["a"]})")), "# B — ['a']");
}

TEST_F(BugsAgentTest, SameStemInTwoFoldersKeepsBothUnlessTheModelNamesOneBug) {
  // Two files share the stem BUG-1. When the model gives no id, the second falls back to its
  // relative path without the extension, b/BUG-1, and no warning is logged.
  write("a/BUG-1.json", "{\"v\": 1}");
  write("b/BUG-1.json", "{\"v\": 2}");
  write("c/BUG-2.json", "{}");
  {
    LogCapture capture(Level::Warning);
    const auto documents =
        CopilotBugsAgent(runner({R"({"indexable": true, "title": "first"})",
                                 R"({"indexable": true, "title": "second"})", R"({"indexable": true})"}))
            .ingest(dir_.path());
    ASSERT_THAT(documents, SizeIs(3));
    EXPECT_EQ(documents[0].id, "BUG-1");
    EXPECT_EQ(documents[0].text, "# BUG-1 — first");
    EXPECT_EQ(documents[1].id, "b/BUG-1");
    EXPECT_EQ(documents[1].text, "# b/BUG-1 — second");
    EXPECT_EQ(documents[2].id, "BUG-2");
    EXPECT_THAT(capture.messages(), IsEmpty());
  }
  // An id the model gives is the bug's own: two files of one bug give one document.
  LogCapture capture(Level::Warning);
  const auto documents = CopilotBugsAgent(runner({R"({"indexable": true, "id": "BUG-7", "title": "first"})",
                                                  R"({"indexable": true, "id": "BUG-7", "title": "second"})",
                                                  R"({"indexable": true})"}))
                             .ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(2));
  EXPECT_EQ(documents[0].text, "# BUG-7 — second");
  EXPECT_THAT(capture.messages(),
              ElementsAre("Document id 'BUG-7' of b/BUG-1.json was already given by a/BUG-1.json — keeping the later one"));
}

TEST_F(BugsAgentTest, RunnerFailureSkipsOnlyThatFile) {
  for (const char* name : {"1.json", "2.json", "3.json"}) write(name, "{}");
  LogCapture capture(Level::Warning);
  // The leading exclamation mark makes the third call fail. The two documents built before it are
  // still returned.
  const auto documents =
      CopilotBugsAgent(runner({R"({"indexable": true})", R"({"indexable": true})", "!Copilot CLI timed out after 1s"}))
          .ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(2));
  EXPECT_EQ(documents[0].id, "1");
  EXPECT_EQ(documents[1].id, "2");
  EXPECT_THAT(capture.messages(), ElementsAre("Scripted runner failed on " + (dir_ / "3.json").string() +
                                              ": Copilot CLI timed out after 1s — skipping"));
}

TEST_F(BugsAgentTest, UnusableIdFallsBackToTheStemAndNonUtf8EndsTheRun) {
  write("BUG-5.json", "{}");
  LogCapture capture(Level::Warning);
  // The JSON escape puts a real tab into the id, which makes it unusable. The stem then serves as
  // document id and as bug_id, and the warning shows the tab in escaped form.
  const auto documents = CopilotBugsAgent(runner({R"({"indexable": true, "id": "tab\there"})"})).ingest(dir_.path());
  ASSERT_THAT(documents, SizeIs(1));
  EXPECT_EQ(documents[0].id, "BUG-5");
  EXPECT_EQ(documents[0].metadata["bug_id"], "BUG-5");
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("unusable document id 'tab\\there'")));

  // The byte FF cannot occur in UTF-8. Unlike broken JSON, which is skipped with a warning, this
  // error leaves ingest. BUG-5.json is still in the folder, so the runner has a reply ready for
  // it.
  write("BUG-6.json", "{\"t\": \"\xFF\"}");
  EXPECT_THROW(CopilotBugsAgent(runner({R"({"indexable": true})"})).ingest(dir_.path()), ingestion::DecodeError);
}

}  // namespace
}  // namespace tovik::ingestion::agents::copilot
