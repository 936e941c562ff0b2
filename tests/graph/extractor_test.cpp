/*
 * Checks how a model's reply is added to the deterministic slice, and how a batch of documents is
 * extracted, merged and written to a store. ScriptedRunner stands in for the model with prepared
 * replies, so parsing, validation and merging run without a real call. The tests pin down where a
 * failure stops: a bad reply costs only the model's share and leaves a warning, a document that
 * throws is counted and skipped, and a store error reaches the caller. Log lines are compared as
 * text, so their wording is part of what is checked.
 */
#include "tovik/graph/extractor.h"

#include "support/recording_graph_store.h"
#include "support/scripted_runner.h"
#include "support/temp_dir.h"
#include "tovik/graph/ingest.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/core/llm_runner.h"
#include "tovik/util/fs.h"
#include "graph/slice_text.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tovik::core::Document;
using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
using tovik::testing::RecordingGraphStore;
using tovik::testing::ScriptedRunner;
using tovik::util::log::LogCapture;
using namespace tovik::graph;
using Strings = std::vector<std::string>;
using tovik::testing::edge_lines;
using tovik::testing::node_lines;

// Turns each reply into a step without an error. The second member of a step carries an error text
// instead, as used in FailedCallsAndNonMapRepliesKeepTheDeterministicResult.
std::shared_ptr<ScriptedRunner> runner_replying(std::vector<std::string> replies) {
  std::vector<ScriptedRunner::Step> steps;
  for (auto& r : replies) steps.push_back({std::move(r), std::nullopt});
  return std::make_shared<ScriptedRunner>(std::move(steps));
}

// Captures the text by value, because the reader is called after this function has returned.
PromptReader fixed_prompt(std::string text = "TEMPLATE") {
  return [text] { return text; };
}

// On its own this gives two nodes, WI-7 and PERSON-ann: the empty severity is dropped, parent_id 0
// makes no parent, and BUG-3 stands only in the body, which is not scanned for work items. So a
// BUG-3 node in a result came from the model.
Document work_item() {
  return Document{"WI-7", "The fix for BUG-3 landed.",
                  Value::parse(R"({"title": "Login", "state": "Active", "assigned_to": "Ann", "severity": "",
                                   "priority": 2, "parent_id": 0})")};
}



TEST(GraphExtractor, WithoutARunnerItIsDeterministicAndReadsNoTemplate) {
  bool read = false;
  // The lambda records whether it was called, which shows that construction with a null runner
  // leaves the template unread.
  GraphExtractor extractor(nullptr, [&] {
    read = true;
    return std::string("x");
  });
  EXPECT_FALSE(read);
  EXPECT_EQ(node_lines(extractor.extract(work_item())), node_lines(extract_deterministic(work_item())));
}

TEST(GraphExtractor, MissingTemplateFailsConstructionWithARunner) {
  auto runner = runner_replying({"{}"});
  // The template is read in the constructor, so a missing one shows up before any document is
  // handled. The lambda needs its explicit return type because a body that only throws would be
  // deduced as void.
  EXPECT_THROW(GraphExtractor(runner, [] () -> std::string { throw tovik::util::fs::FsError("missing", "x"); }),
               tovik::util::fs::FsError);
}

TEST(GraphExtractor, PackagedTemplateIsFoundAndStaysWholeAsSystemText) {
  const std::string text = read_extract_prompt();
  EXPECT_NE(text.find("\"nodes\""), std::string::npos);
  // The prompt uses a line of "---" to part the template from the document, so a template with
  // such a line of its own would add a second place to split.
  for (const auto line : tovik::util::text::splitlines(text)) EXPECT_NE(line, "---");
  GraphExtractor extractor(runner_replying({"{}"}));
  const auto parts = tovik::core::split_prompt(extractor.build_prompt(work_item()));
  EXPECT_EQ(parts.system, std::string(tovik::util::text::strip(text)));
  EXPECT_TRUE(parts.user.starts_with("## Document\n\n**id**: WI-7\n"));
}

TEST(GraphExtractor, PromptLayoutWithMetadataExcerpt) {
  GraphExtractor extractor(runner_replying({"{}"}), fixed_prompt("T"));
  // Empty, false and zero values are left out of the excerpt, and so is the unknown key x. The
  // remaining keys come out as id, kind, severity, although the metadata lists them the other way
  // round.
  Document doc{"BUG-3", "body é\nline", Value::parse(R"({"severity": "high", "title": "", "kind": "bug", "x": 1,
                                                        "id": "BUG-3", "epic": false, "parent_id": 0})")};
  EXPECT_EQ(extractor.build_prompt(doc),
            "T\n\n---\n\n## Document\n\n**id**: BUG-3\n**metadata** (excerpt):\n```json\n"
            "{\n  \"id\": \"BUG-3\",\n  \"kind\": \"bug\",\n  \"severity\": \"high\"\n}"
            "\n```\n\n**body**:\n```\nbody é\nline\n```\n");
  // Without metadata the block still appears, holding an empty object.
  const Document bare{"WI-1", "", Value::object()};
  EXPECT_NE(extractor.build_prompt(bare).find("```json\n{}\n```"), std::string::npos);
}

// The id prefix decides, with its case: wi-7 is not sent. The test counts the prompts received, so
// the content of the reply does not matter.
TEST(GraphExtractor, OnlyWorkItemsAndBugsGoToTheModel) {
  auto runner = runner_replying({"{}"});
  GraphExtractor extractor(runner, fixed_prompt());
  LogCapture capture;
  for (const std::string id : {"US-12", "ADR-3", "wi-7", "EPIC-1"}) extractor.extract(Document{id, "", Value::object()});
  EXPECT_TRUE(runner->prompts().empty());
  extractor.extract(Document{"BUG-1", "", Value::object()});
  extractor.extract(Document{"WI-1", "", Value::object()});
  EXPECT_EQ(runner->prompts().size(), 2u);
}

TEST(GraphExtractor, FailedCallsAndNonMapRepliesKeepTheDeterministicResult) {
  const auto deterministic = node_lines(extract_deterministic(work_item()));
  {
    // This step has an error text, which makes the call fail; the text ends up in the warning.
    GraphExtractor extractor(std::make_shared<ScriptedRunner>(std::vector<ScriptedRunner::Step>{
                                 {"", "Copilot CLI timed out after 5"}}),
                             fixed_prompt());
    LogCapture capture;
    EXPECT_EQ(node_lines(extractor.extract(work_item())), deterministic);
    EXPECT_EQ(capture.lines(), Strings{"WARNING tovik.graph.extractor: agentic extraction raised on WI-7: Copilot CLI "
                                       "timed out after 5"});
  }
  // Valid JSON that is not an object gets the same treatment and the same message as text with no
  // JSON at all.
  for (const std::string reply : {"no json here", "[1, 2]", "\"text\"", "null", "7"}) {
    GraphExtractor extractor(runner_replying({reply}), fixed_prompt());
    LogCapture capture;
    EXPECT_EQ(node_lines(extractor.extract(work_item())), deterministic) << reply;
    EXPECT_EQ(capture.messages(), Strings{"agentic extraction returned no JSON for WI-7"}) << reply;
  }
  // An object with neither nodes nor edges is a valid reply that adds nothing, so no warning is
  // logged.
  GraphExtractor empty_map(runner_replying({"{\"note\": 1}"}), fixed_prompt());
  LogCapture capture;
  EXPECT_EQ(node_lines(empty_map.extract(work_item())), deterministic);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(GraphExtractor, MalformedRepliesKeepTheDeterministicResult) {
  const auto deterministic = node_lines(extract_deterministic(work_item()));
  // These replies are objects, but with a wrong type inside: nodes as a number, a numeric node
  // type, edges as a boolean, an edge type given as a list. They get a message of their own,
  // different from the one for missing JSON.
  for (const std::string reply : {R"({"nodes": 5})", R"({"nodes": [{"id": "BUG-3", "type": 5}]})",
                                  R"({"nodes": [], "edges": true})", R"({"edges": [{"from": "A-1", "type": ["x"]}]})"}) {
    GraphExtractor extractor(runner_replying({reply}), fixed_prompt());
    LogCapture capture;
    EXPECT_EQ(node_lines(extractor.extract(work_item())), deterministic) << reply;
    ASSERT_EQ(capture.records().size(), 1u) << reply;
    EXPECT_EQ(capture.records()[0].level, tovik::util::log::Level::Warning);
    EXPECT_TRUE(capture.messages()[0].starts_with("agentic extraction returned an unusable reply for WI-7: "))
        << capture.messages()[0];
  }
}

TEST(GraphExtractor, ModelItemsAreValidatedAndMergedUnderTheDeterministicOnes) {
  // Prose and the code fence around the JSON are tolerated. " BUG-3 " is trimmed and "defect"
  // becomes Bug, and the second BUG-3 loses to the first. WI-7 and PERSON-ann already exist
  // deterministically and keep those labels. The list given as attrs of WI-abc is replaced by an
  // empty object.
  const std::string reply = R"(Here you go:
```json
{"nodes": [
   {"id": " BUG-3 ", "type": "defect", "label": "Crash", "attrs": {"state": "Closed"}},
   {"id": "WI-7", "type": "Task", "label": "Model title"},
   {"id": "wi-12", "type": "Task"},
   {"id": 12},
   {"id": "WI-abc", "type": "WorkItem", "attrs": [1]},
   "not an object",
   {"id": "PERSON-ann", "label": 0},
   {"id": "BUG-3", "label": "second"}],
 "edges": [
   {"from": "WI-7", "to": "BUG-3", "type": "fixed by"},
   {"from": "PERSON-ann", "to": "WI-7", "type": "affects"},
   {"from": "WI-abc", "to": "BUG-9"},
   {"from": "WI-abc", "to": "WI-abc"},
   {"from": "WI-abc", "to": "BUG-3", "type": "", "attrs": {"why": "x"}}]}
```)";
  GraphExtractor extractor(runner_replying({reply}), fixed_prompt());
  LogCapture capture;
  const auto slice = extractor.extract(work_item());
  EXPECT_EQ(node_lines(slice), (Strings{
                                   R"(WI-7|WorkItem|Login|{"state":"Active","priority":2})",
                                   "PERSON-ann|Person|Ann|{}",
                                   R"(BUG-3|Bug|Crash|{"state":"Closed"})",
                                   "WI-abc|WorkItem||{}",
                               }));
  // "fixed by" is mapped to fixes without turning the edge round, and a missing or empty type
  // becomes related_to. The model's affects edge repeats a deterministic one, whose role attribute
  // survives. A self reference is allowed.
  EXPECT_EQ(edge_lines(slice), (Strings{R"(PERSON-ann -affects-> WI-7 {"role":"assigned"})", "WI-7 -fixes-> BUG-3",
                                        "WI-abc -related_to-> WI-abc", R"(WI-abc -related_to-> BUG-3 {"why":"x"})"}));
  // Bad ids and edges with an unlisted end are logged; the entry that is not an object and the
  // repeated BUG-3 are passed over without a message.
  EXPECT_EQ(capture.messages(), (Strings{"agent: dropping node with invalid id 'wi-12' (doc=WI-7)",
                                         "agent: dropping node with invalid id '12' (doc=WI-7)",
                                         "agent: dropping edge WI-abc -[related_to]-> BUG-9 on WI-7 (endpoint(s) not "
                                         "in extracted nodes)"}));
}

// Edge ends are checked against the nodes in the reply, not against the merged slice. WI-7 exists
// deterministically, yet the edge is dropped because the model did not list it.
TEST(GraphExtractor, EdgesNeedTheirEndsListedByTheModel) {
  const std::string reply = R"({"nodes": [{"id": "BUG-3", "type": "Bug"}],
                                "edges": [{"from": "WI-7", "to": "BUG-3", "type": "fixes"}]})";
  GraphExtractor extractor(runner_replying({reply}), fixed_prompt());
  LogCapture capture;
  const auto slice = extractor.extract(work_item());
  EXPECT_EQ(edge_lines(slice), Strings{R"(PERSON-ann -affects-> WI-7 {"role":"assigned"})"});
  EXPECT_EQ(capture.messages(), Strings{"agent: dropping edge WI-7 -[fixes]-> BUG-3 on WI-7 (endpoint(s) not in "
                                        "extracted nodes)"});
}

TEST(GraphExtractor, SafeDump) {
  EXPECT_EQ(detail::safe_dump(Value::object()), "{}");
  EXPECT_EQ(detail::safe_dump(Value::parse(R"({"b": "é", "a": [1]})")), "{\n  \"b\": \"é\",\n  \"a\": [\n    1\n  ]\n}");
  // Binary values have no JSON form, so their key is dropped. The next check shows that the other
  // keys survive in their order, and that an invalid UTF-8 byte turns into U+FFFD.
  EXPECT_EQ(detail::safe_dump(Value::object({{"blob", Value::binary({1})}})), "{}");
  EXPECT_EQ(detail::safe_dump(Value::object({{"state", "Active"}, {"blob", Value::binary({1})}, {"bad", "\xff"}})),
            "{\n  \"state\": \"Active\",\n  \"bad\": \"\xef\xbf\xbd\"\n}");
}

// ---- batch ingest ----

class FailingExtractor : public GraphExtractor {
 public:
  // Throws only for ids starting with BAD, so one batch can mix failing documents with ones that
  // take the normal path.
  GraphSlice extract(const Document& doc) override {
    if (doc.id.starts_with("BAD")) throw std::runtime_error("boom on " + doc.id);
    return GraphExtractor::extract(doc);
  }
};

GraphNode n(std::string id, std::string label, Value attrs = Value::object()) {
  return GraphNode{std::move(id), "WorkItem", std::move(label), std::move(attrs)};
}

// No document means no write at all, not a write of an empty list.
TEST(GraphIngest, EmptyBatchTouchesNothing) {
  RecordingGraphStore store;
  FailingExtractor extractor;
  EXPECT_EQ(ingest_into_graph(store, extractor, {}), GraphIngestSummary{});
  EXPECT_EQ(ingest_into_graph(store, extractor, {}).to_value().dump(), R"({"docs":0,"nodes":0,"edges":0,"failed":0})");
  EXPECT_TRUE(store.contribution_writes.empty());
}

TEST(GraphIngest, FailedDocumentsAreCountedAndSkipped) {
  RecordingGraphStore store;
  FailingExtractor extractor;
  LogCapture capture;
  const auto all_bad = ingest_into_graph(store, extractor, {Document{"BAD-1", "", Value::object()}});
  // docs counts the documents handed in, including those that failed. As no document was
  // extracted, the store is not called.
  EXPECT_EQ(all_bad, (GraphIngestSummary{.docs = 1, .nodes = 0, .edges = 0, .failed = 1}));
  EXPECT_TRUE(store.contribution_writes.empty());
  EXPECT_EQ(capture.lines(), Strings{"WARNING tovik.graph.ingest: graph extraction failed for BAD-1: boom on BAD-1"});

  const auto mixed = ingest_into_graph(
      store, extractor,
      {Document{"BAD-2", "", Value::object()}, Document{"US-1", "", Value::parse(R"({"title": "x"})")},
       Document{"notes.md", "", Value::object()}});
  EXPECT_EQ(mixed, (GraphIngestSummary{.docs = 3, .nodes = 1, .edges = 0, .failed = 1}));
  // One write for the batch, holding the documents that were extracted (a
  // non-canonical id gives an empty share); the failed one keeps what it gave.
  ASSERT_EQ(store.contribution_writes.size(), 1u);
  Strings sources;
  for (const auto& c : store.contribution_writes[0]) sources.push_back(c.source);
  EXPECT_EQ(sources, (Strings{"US-1", "notes.md"}));
}

TEST(GraphIngest, RichestNodeWinsAtItsFirstPosition) {
  using detail::dedupe_nodes;
  const Value one = Value::object({{"k", 1}});
  auto ids_labels = [](const std::vector<GraphNode>& nodes) {
    Strings out;
    for (const auto& x : nodes) out.push_back(x.id + ":" + x.label + ":" + x.attrs.dump());
    return out;
  };
  // The later X carries a label and two attributes, so it replaces the empty one but takes its
  // place at the front, ahead of Y.
  EXPECT_EQ(ids_labels(dedupe_nodes({n("X", ""), n("Y", ""), n("X", "Rich", Value::object({{"a", 1}, {"b", 2}}))})),
            (Strings{R"(X:Rich:{"a":1,"b":2})", "Y::{}"}));
  // On a tie the first node stays. An attribute alone does not outrank an earlier label either, as
  // the next check shows.
  EXPECT_EQ(ids_labels(dedupe_nodes({n("X", "placeholder"), n("X", "primary")})), Strings{"X:placeholder:{}"});
  EXPECT_EQ(ids_labels(dedupe_nodes({n("X", "label"), n("X", "", one)})), Strings{"X:label:{}"});

  // Edges are the same when both ends and the type match; the first one keeps its attributes, and
  // a different type makes a separate edge.
  const auto edges = detail::dedupe_edges({GraphEdge{"A", "B", "x", one}, GraphEdge{"A", "B", "x", Value::object()},
                                           GraphEdge{"A", "B", "y", Value::object()}});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].attrs, one);
  EXPECT_EQ(edges[1].type, "y");
}

TEST(GraphIngest, BatchIntoTheSqliteStore) {
  tovik::testing::TempDir dir;
  SqliteGraphStore store(dir.path());
  GraphExtractor extractor;
  const std::vector<Document> batch = {
      Document{"US-1", "", Value::parse(R"({"title": "Story", "parent_id": "WI-5", "related_bugs": "3"})")},
      Document{"WI-5", "", Value::parse(R"({"title": "Parent", "state": "Active", "assigned_to": "Ann Lee"})")},
      Document{"src/a.py", "from .b import x  # WI-5", Value::parse(R"({"kind": "code", "language": "python"})")},
  };
  const auto summary = ingest_into_graph(store, extractor, batch);
  // US-1 brings itself, WI-5 and BUG-3 with two edges; WI-5 adds PERSON-ann-lee with one; the file
  // adds itself and FILE-src/b.py with two. WI-5 turns up in all three shares but counts once,
  // hence 6 nodes and 5 edges.
  EXPECT_EQ(summary.to_value().dump(), R"({"docs":3,"nodes":6,"edges":5,"failed":0})");
  const auto stats = store.stats();
  EXPECT_EQ(stats["total_nodes"], 6);
  EXPECT_EQ(stats["total_edges"], 5);
  const auto wi5 = store.subgraph("WI-5", {.depth = 0}).first;
  ASSERT_EQ(wi5.size(), 1u);
  // US-1 comes first and holds only a placeholder for WI-5, so the label shows that the fuller
  // node won within the batch.
  EXPECT_EQ(wi5[0].label, "Parent");

  // A later batch that only references WI-5 leaves its stored label and attributes alone.
  ingest_into_graph(store, extractor, {Document{"US-2", "", Value::parse(R"({"parent_id": "WI-5"})")}});
  const auto again = store.subgraph("WI-5", {.depth = 0}).first;
  EXPECT_EQ(again[0].label, "Parent");
  EXPECT_EQ(again[0].attrs.dump(), R"({"state":"Active"})");
}

// Unlike an extraction error, a failed write is not counted in the summary but thrown on.
TEST(GraphIngest, StoreFailuresReachTheCaller) {
  RecordingGraphStore store;
  store.fail_node_writes = true;
  GraphExtractor extractor;
  EXPECT_THROW(ingest_into_graph(store, extractor, {work_item()}), std::runtime_error);
  EXPECT_TRUE(store.contribution_writes.empty());
}

}  // namespace
