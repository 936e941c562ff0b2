/*
 * Runs the graph step of ingestion against a SQLite store and a recording store. Ingesting turns
 * documents into nodes and edges; pruning takes a document's contribution away again while keeping
 * what other documents still give. Failures and skipped steps are checked through the captured log
 * and the returned value. The ingests must come before the prunes, since a prune can only take
 * back what was recorded.
 */
#include "tovik/ingestion/graph_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/recording_graph_store.h"
#include "support/temp_dir.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace ingestion = tovik::ingestion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::RecordingGraphStore;
using tovik::util::log::LogCapture;

namespace {

// The graph step is tested without the other components, which stay null; passing null here as
// well gives a system without a graph.
tovik::factory::TovikSystem system_with(std::shared_ptr<tovik::core::GraphStore> graph) {
  return tovik::factory::TovikSystem{nullptr, nullptr, nullptr, nullptr, nullptr, "001", "dev", std::move(graph)};
}

tovik::config::Settings deterministic_settings() {
  tovik::config::Settings settings;
  // An empty model name selects extraction without a model, so node and edge counts are fixed.
  settings.graph_agentic_model = "";
  return settings;
}

const std::vector<tovik::core::Document> kSpecs = {
    {"US-101", "text", {{"title", "Cart totals"}, {"epic", "EPIC-7"}, {"related_bugs", "BUG-057"}}}};

std::set<std::string> rows(tovik::graph::SqliteGraphStore& store, const std::string& sql) {
  std::set<std::string> out;
  tovik::util::sqlite::Statement statement(store.conn(), sql);
  while (statement.step()) out.emplace(statement.text(0));
  return out;
}

TEST(GraphStep, PruningTakesBackOnlyWhatTheDocumentsGave) {
  tovik::testing::TempDir dir;
  auto store = std::make_shared<tovik::graph::SqliteGraphStore>(dir.path());
  auto system = system_with(store);
  const auto settings = deterministic_settings();
  LogCapture capture;
  ingestion::maybe_ingest_graph(system, settings, kSpecs, "specs");
  // The nodes are US-101, EPIC-7 and BUG-057; the edges are the two from US-101, one for its epic
  // and one for its bug. BUG-057 thus has a node before its own document arrives.
  EXPECT_THAT(capture.messages(), ElementsAre("Graph (specs): 3 nodes, 2 edges from 1 doc(s); 0 failed"));
  ingestion::maybe_ingest_graph(
      system, settings, {{"BUG-057", "", {{"title", "Rounding"}, {"files_touched", "src/a.py"}, {"epic", "EPIC-7"}}}},
      "bugs");
  ingestion::maybe_ingest_graph(system, settings,
                           {{"src/a.py", "# fixes BUG-057 for US-101", {{"kind", "code"}, {"language", "python"}}},
                            {"src/b.ts", "// US-101", {{"kind", "code"}, {"language", "typescript"}}}},
                           "code");
  const std::string edges = "SELECT from_id || ' ' || type || ' ' || to_id FROM edges";
  // Two edges come from the spec, two from the bug (its file and its epic), two from src/a.py,
  // whose text names BUG-057 and US-101, and one from src/b.ts.
  ASSERT_EQ(rows(*store, edges).size(), 7u);

  capture.clear();
  ingestion::maybe_prune_graph(system, settings, {"src/a.py", "src/b.ts"}, "code");
  ingestion::maybe_prune_graph(system, settings, {"US-101"}, "specs");
  // Each prune drops one node: src/b.ts goes while src/a.py stays because the bug touches it, then
  // US-101 goes while EPIC-7 stays because the bug references it.
  EXPECT_THAT(capture.messages(), ElementsAre("Graph prune (code): 1 node(s) removed.",
                                              "Graph prune (specs): 1 node(s) removed."));
  // The bug's edges stay, with the nodes they touch; what only the pruned
  // documents gave goes (US-101 and its ADR-less epic link, src/b.ts, BUG-057's
  // references from code).
  EXPECT_EQ(rows(*store, edges),
            (std::set<std::string>{"BUG-057 references EPIC-7", "BUG-057 touches FILE-src/a.py"}));
  EXPECT_EQ(rows(*store, "SELECT id FROM nodes"),
            (std::set<std::string>{"BUG-057", "EPIC-7", "FILE-src/a.py"}));
  // The file node lost what its own document gave and keeps the bug's label.
  const auto file = store->subgraph("FILE-src/a.py", {.depth = 0}).first;
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].label, "src/a.py");
  EXPECT_EQ(file[0].attrs, tovik::core::empty_map());
}

TEST(GraphStep, NeverThrowsAndStaysSilentWhenOff) {
  auto store = std::make_shared<RecordingGraphStore>();
  store->fail_node_writes = true;
  auto system = system_with(store);
  {
    LogCapture capture;
    ingestion::GraphStepFailure failure;
    EXPECT_NO_THROW(failure = ingestion::maybe_ingest_graph(system, deterministic_settings(), kSpecs, "specs"));
    EXPECT_THAT(capture.messages(), ElementsAre("Graph step failed for specs: database is locked"));
    // Absorbed, but told to the caller, who owes the step.
    EXPECT_EQ(failure, "database is locked");
  }
  tovik::config::Settings off = deterministic_settings();
  off.graph_enabled = false;
  auto no_graph = system_with(nullptr);
  LogCapture capture;
  // The store still rejects node writes, so an ingest that got past its early exit would leave a
  // line in the log. The early exits are graph disabled, no store, and nothing to work on.
  ingestion::maybe_ingest_graph(system, off, kSpecs, "specs");
  ingestion::maybe_prune_graph(system, off, {"US-101"}, "specs");
  ingestion::maybe_ingest_graph(no_graph, deterministic_settings(), kSpecs, "specs");
  ingestion::maybe_ingest_graph(system, deterministic_settings(), {}, "specs");
  EXPECT_EQ(ingestion::maybe_prune_graph(system, deterministic_settings(), {}, "specs"), std::nullopt);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(GraphStep, AGraphModelWithoutCredentialsFallsBackToDeterministic) {
  // All three variables are cleared, or a token in the environment running the tests could keep
  // the fallback from being reached.
  tovik::util::env::ScopedVar token("TOVIK_GHMODELS_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar gh("GH_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar github("GITHUB_TOKEN", std::nullopt);
  tovik::config::Settings settings;  // graph_agentic_model "gpt-5-mini"
  LogCapture capture;
  const auto extractor = ingestion::build_graph_extractor(settings);
  ASSERT_NE(extractor, nullptr);
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("; deterministic-only graph extraction.")));
}

}  // namespace
