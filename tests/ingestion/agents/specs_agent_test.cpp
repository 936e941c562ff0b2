/*
 * Runs the specs agent over a temporary folder with a scripted runner and checks the documents,
 * prompts and log lines that come out. Each Markdown file is put into one prompt, and the reply
 * decides whether it becomes a document, is skipped, or replaces an earlier document with the same
 * id. Scripted replies are used up in the order the agent visits the files, so they must be listed
 * in that order and not in the order the files were written. The last test swaps the scripted
 * runner for a real subprocess.
 */
#include "tovik/ingestion/agents/copilot/specs_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/agents/agent_test_fixture.h"
#include "tovik/config/resources.h"
#include "tovik/ingestion/agents/copilot/agent_support.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::ingestion::agents::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using util::log::Level;
using util::log::LogCapture;

// The logger name expected in the captured lines; it must match the one the agent logs under.
constexpr const char* kLogger = "tovik.ingestion.agents.copilot.specs_agent";

class SpecsAgentTest : public tovik::testing::AgentTest {
 protected:
  // Keeps the order of the documents, so tests can check order and content in one comparison.
  static std::vector<std::string> ids(const std::vector<core::Document>& documents) {
    std::vector<std::string> out;
    for (const auto& d : documents) out.push_back(d.id);
    return out;
  }
};

TEST_F(SpecsAgentTest, MissingFolderOrNoMarkdownGivesNothingAndNoCall) {
  // The reply would make any file a document, so an empty result can only mean that no file was
  // picked up.
  auto scripted = runner({R"({"indexable": true})"});
  CopilotSpecsAgent agent(scripted);
  EXPECT_THAT(agent.ingest(dir_.path()), IsEmpty());
  write("notes.txt", "x");
  // The extension match is case-sensitive, so .MD is not taken as Markdown.
  write("upper.MD", "x");
  EXPECT_THAT(agent.ingest(dir_.path()), IsEmpty());
  // A path that does not exist and a path that is a file are refused with the same error.
  for (const auto& bad : {dir_ / "missing", dir_ / "notes.txt"}) {
    try {
      agent.ingest(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const ingestion::SourceNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "specs source not found: " + bad.string());
    }
  }
  // The agent shares this runner with the test, so this covers the failed calls as well as the
  // empty folders.
  EXPECT_THAT(scripted->prompts(), IsEmpty());
}

TEST_F(SpecsAgentTest, PromptCarriesTheSystemPromptAndTheFileAsRead) {
  // Covers what reading the file changes: the byte order mark is dropped, and both CRLF and a lone
  // CR become LF. The inner fence is passed on unescaped, and the file's own final newline stays,
  // which leaves a blank line before the closing fence.
  write("sub/story.md", "\xEF\xBB\xBF# Story\r\nline two\rline three\n```inner```\n");
  auto scripted = runner({""});
  CopilotSpecsAgent agent(scripted);
  agent.ingest(dir_.path());
  const std::string system = config::resources::read_text(PROMPTS_PACKAGE, "specs.prompt.md");
  ASSERT_THAT(scripted->prompts(), ::testing::SizeIs(1));
  EXPECT_EQ(scripted->prompts()[0], system + "\n\n---\n\nFILE: sub/story.md\n\nCONTENT:\n```markdown\n"
                                              "# Story\nline two\nline three\n```inner```\n\n```\n");
  // The prompt file itself must not move the HTTP runners' system/user split.
  EXPECT_EQ(system.find("\n---\n"), std::string::npos);
  // With an empty prompt file both checks above would still pass.
  EXPECT_FALSE(system.empty());
}

// Paths are ordered component by component, so a/z.md comes before a-b/y.md; as plain strings they
// would be the other way round, because '-' sorts before '/'.
TEST_F(SpecsAgentTest, FilesComeInComponentOrderAndSkippedOnesAreLeftOut) {
  for (const char* name : {"b.md", "a/z.md", "a-b/y.md", "A.md", "a/deeper/x.md"}) write(name, std::string("text of ") + name);
  // In visiting order the replies go to A.md, a/deeper/x.md, a/z.md, a-b/y.md and b.md. The last
  // one carries the string "false", which is not empty and so counts as true, and b.md is kept.
  auto scripted = runner({R"({"indexable": true})", R"({"indexable": false})", "no json here",
                          R"(Sure: {"indexable": true, "id": "Y-1"})", R"({"indexable": "false"})"});
  CopilotSpecsAgent agent(scripted);
  LogCapture capture(Level::Info);
  const auto documents = agent.ingest(dir_.path());
  EXPECT_THAT(ids(documents), ElementsAre("A.md", "Y-1", "b.md"));
  std::vector<std::string> files;
  for (const auto& prompt : scripted->prompts()) {
    const auto at = prompt.find("FILE: ");
    // Skips the six characters of the marker and reads to the end of the line. It takes the first
    // match, so the system prompt must not contain the marker itself.
    files.push_back(prompt.substr(at + 6, prompt.find('\n', at) - at - 6));
  }
  EXPECT_THAT(files, ElementsAre("A.md", "a/deeper/x.md", "a/z.md", "a-b/y.md", "b.md"));
  EXPECT_THAT(capture.lines(), ElementsAre(std::string("INFO ") + kLogger + ": Agent classified a/deeper/x.md as noise — skipping",
                                           std::string("INFO ") + kLogger + ": No JSON record from agent for a/z.md — skipping"));
}

// A reply must give a JSON object to count as a record. The array holding an indexable object is
// still refused, because a reply that parses as a whole is not searched for objects inside it.
TEST_F(SpecsAgentTest, RepliesWithoutARecordOrMarkedNoiseAreSkipped) {
  write("x.md", "body");
  for (const char* reply : {"[1, 2]", "\"text\"", "42", "prose only", "", "null", "[{\"indexable\": true}, 1]"}) {
    LogCapture capture(Level::Info);
    EXPECT_THAT(CopilotSpecsAgent(runner({reply})).ingest(dir_.path()), IsEmpty()) << reply;
    EXPECT_THAT(capture.messages(), ElementsAre("No JSON record from agent for x.md — skipping")) << reply;
  }
  // These are objects, but indexable is missing or has an empty, zero, null or false value, so the
  // file is logged as noise and not as lacking a record.
  for (const char* reply : {R"({"indexable": false})", R"({"indexable": 0})", R"({"indexable": ""})",
                            R"({"indexable": null})", R"({"id": "X-1"})", R"({"indexable": []})"}) {
    LogCapture capture(Level::Info);
    EXPECT_THAT(CopilotSpecsAgent(runner({reply})).ingest(dir_.path()), IsEmpty()) << reply;
    EXPECT_THAT(capture.messages(), ElementsAre("Agent classified x.md as noise — skipping")) << reply;
  }
}

TEST_F(SpecsAgentTest, MinimalRecordKeepsTheFileTextAndDefaults) {
  // The odd spacing is deliberate: with no header fields and no body in the record, the text must
  // come through unchanged.
  const std::string raw = "  # Title\n\nSome text.  \n\n";
  write("epics/e1.md", raw);
  const auto documents = CopilotSpecsAgent(runner({R"({"indexable": true})"})).ingest(dir_.path());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].id, "epics/e1.md");
  EXPECT_EQ(documents[0].text, raw);
  // Comparing whole dumps pins the full set of keys, so fields absent from the record must be
  // present as empty strings. extracted_by is copilot-cli even though a scripted runner answered.
  EXPECT_EQ(documents[0].metadata.dump(),
            core::Value::parse(R"({"source_file": "epics/e1.md", "kind": "spec", "lifecycle": "", "title": "",
              "epic": "", "status": "", "user_story": "", "acceptance_criteria": "", "test_scenarios_happy": "",
              "test_scenarios_error": "", "test_scenarios_edge": "", "acceptance_summary": "", "context": "",
              "decision": "", "consequences": "", "goals": "", "constraints": "", "stories_in_scope": "",
              "template_compliance": "n/a", "related_bugs": "", "related_adrs": "", "related_files": "",
              "extracted_by": "copilot-cli"})").dump());
}

// Lists are joined with a comma and a space, and the lifecycle is trimmed, lowercased and given a
// hyphen for its underscore. The record's body replaces the file text, losing trailing white space
// but keeping its indent.
TEST_F(SpecsAgentTest, FullRecordFillsMetadataAndHeader) {
  write("s.md", "raw file text");
  const auto documents = CopilotSpecsAgent(runner({R"(```json
{"indexable": true, "id": "US-7", "kind": "story", "lifecycle": " In_Progress ", "title": "Login",
 "epic": "EPIC-2", "status": "Ready", "user_story": "As a user...", "acceptance_criteria": "AC1\nAC2",
 "template_compliance": "partial", "related_bugs": ["BUG-1", "BUG-2"], "related_adrs": ["ADR-3"],
 "related_files": ["src/a.py"], "body": "  Cleaned body.  \n", "unknown_key": "ignored"}
```)"})).ingest(dir_.path());
  ASSERT_EQ(documents.size(), 1u);
  const auto& d = documents[0];
  EXPECT_EQ(d.id, "US-7");
  EXPECT_EQ(d.text, "# US-7 — Login\nEpic: EPIC-2\nRelated bugs: BUG-1, BUG-2\nRelated ADRs: ADR-3\n\n  Cleaned body.");
  EXPECT_EQ(d.metadata["source_file"], "s.md");
  EXPECT_EQ(d.metadata["kind"], "story");
  EXPECT_EQ(d.metadata["lifecycle"], "in-progress");
  EXPECT_EQ(d.metadata["acceptance_criteria"], "AC1\nAC2");
  EXPECT_EQ(d.metadata["template_compliance"], "partial");
  EXPECT_EQ(d.metadata["related_bugs"], "BUG-1, BUG-2");
  EXPECT_EQ(d.metadata["related_files"], "src/a.py");
  // The same number of keys as in the minimal record: a fuller reply fills fields but does not add
  // any.
  EXPECT_EQ(d.metadata.size(), 23u);
  EXPECT_FALSE(d.metadata.contains("body"));
  EXPECT_FALSE(d.metadata.contains("unknown_key"));
}

// Each header line appears only when its field has a value, and the id is shown only together with
// a title. Once there is a header, a blank line follows and the body's end is trimmed; without one
// the body is returned untouched. Numbers are written as text, so a title of 5 works.
TEST_F(SpecsAgentTest, IndexedTextHeaderLines) {
  struct Case {
    const char* record;
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"title": "T"})", "body  \n\n", "# D-1 — T\n\nbody"},
      {R"({"epic": "E"})", "body", "Epic: E\n\nbody"},
      {R"({"related_adrs": "ADR-1"})", "b", "Related ADRs: ADR-1\n\nb"},
      {R"({"title": 5, "related_bugs": [1, "B-2"]})", "b", "# D-1 — 5\nRelated bugs: 1, B-2\n\nb"},
      {R"({"title": "", "epic": null})", "  untouched  ", "  untouched  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopilotSpecsAgent::render_indexed_text("D-1", core::Value::parse(c.record), c.body), c.text) << c.record;
  }
}

// An unknown lifecycle does not cost the document: the normalised value is stored, and the one
// warning comes from the lifecycle logger instead of the agent's.
TEST_F(SpecsAgentTest, UnknownLifecycleIsStoredWithTheNormalisersWarning) {
  write("s.md", "x");
  LogCapture capture(Level::Warning);
  const auto documents = CopilotSpecsAgent(runner({R"({"indexable": true, "lifecycle": "Someday_Maybe"})"}))
                             .ingest(dir_.path());
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].metadata["lifecycle"], "someday-maybe");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "tovik.lifecycle");
}

// The warning names the runner in use, whichever it is.
TEST_F(SpecsAgentTest, RunnerFailureSkipsOnlyThatFile) {
  // Each file holds its own name as text. The scripted reply that starts with '!' makes the runner
  // fail with the rest as its message, and b.md is the file that meets it.
  for (const char* name : {"a.md", "b.md", "c.md"}) write(name, name);
  LogCapture capture(Level::Warning);
  const auto documents =
      CopilotSpecsAgent(runner({R"({"indexable": true})", "!Copilot CLI exited with 1: boom", R"({"indexable": true})"}))
          .ingest(dir_.path());
  EXPECT_THAT(ids(documents), ElementsAre("a.md", "c.md"));
  // This warning gives the full path, unlike the skip messages, which use the path relative to the
  // source folder.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Scripted runner failed on " + (dir_ / "b.md").string() + ": Copilot CLI exited with 1: boom — skipping"));
}

TEST_F(SpecsAgentTest, DuplicateIdsNeverGiveTwoDocuments) {
  for (const char* name : {"a.md", "b.md", "c.md"}) write(name, name);
  LogCapture capture(Level::Warning);
  const auto documents = CopilotSpecsAgent(runner({R"({"indexable": true, "id": "US-1"})", R"({"indexable": true})",
                                                   R"({"indexable": true, "id": "US-1"})"}))
                             .ingest(dir_.path());
  // The later document wins and also takes the later place, so US-1 comes after b.md although a.md
  // gave that id first.
  EXPECT_THAT(ids(documents), ElementsAre("b.md", "US-1"));
  EXPECT_EQ(documents[1].text, "c.md");
  EXPECT_THAT(capture.messages(), ElementsAre("Document id 'US-1' of c.md was already given by a.md — keeping the later one"));
}

TEST_F(SpecsAgentTest, IdsTheStoreCannotKeepFallBackToThePath) {
  write("s.md", "x");
  // The first id holds a backslash and an n, which JSON decodes to a line break; the second is
  // refused for its length of 300. Either way the document is kept under its relative path.
  for (const std::string& id : {std::string("bad\\nid"), std::string(300, 'x')}) {
    LogCapture capture(Level::Warning);
    const auto documents =
        CopilotSpecsAgent(runner({R"({"indexable": true, "id": ")" + id + R"("})"})).ingest(dir_.path());
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].id, "s.md");
    EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("Agent gave an unusable document id"))) << id;
  }
  // Unusual but storable ids are kept as they are.
  const auto kept = CopilotSpecsAgent(runner({R"({"indexable": true, "id": "Spec (v2): é+&"})"})).ingest(dir_.path());
  EXPECT_EQ(kept[0].id, "Spec (v2): é+&");
}

TEST_F(SpecsAgentTest, FileThatIsNotUtf8EndsTheRun) {
  write("a.md", "fine");
  // The byte E9 starts a multi-byte sequence that never continues, so the text is not valid UTF-8.
  // Unlike a runner failure, this error leaves ingest, and the caller gets no documents, not even
  // for a.md.
  write("b.md", "caf\xE9");
  auto scripted = runner({R"({"indexable": true})"});
  EXPECT_THROW(CopilotSpecsAgent(scripted).ingest(dir_.path()), ingestion::DecodeError);
}

TEST_F(SpecsAgentTest, DefaultRunnerIsTheCopilotCommandLine) {
  // The script reads its whole input before answering, so the agent is not left writing the prompt
  // to a closed pipe. Its fixed id shows that the document came from this process.
  write("tool.sh", "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"indexable\": true, \"id\": \"FROM-CLI\"}'\n");
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(dir_ / "tool.sh", std::filesystem::perms::owner_all);
  write("specs/s.md", "x");
  // The variables must be set before the agent is made without a runner below, since they are what
  // points it at the script.
  util::env::ScopedVar bin("TOVIK_COPILOT_BIN", (dir_ / "tool.sh").string());
  util::env::ScopedVar args("TOVIK_COPILOT_ARGS", "");
  util::env::ScopedVar in("TOVIK_COPILOT_STDIN", "1");
  util::env::ScopedVar timeout("TOVIK_COPILOT_TIMEOUT", "20");
  const auto documents = CopilotSpecsAgent().ingest(dir_ / "specs");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].id, "FROM-CLI");
  EXPECT_EQ(documents[0].metadata["extracted_by"], "copilot-cli");
}

}  // namespace
}  // namespace tovik::ingestion::agents::copilot
