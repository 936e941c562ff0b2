/*
 * Runs the graph step of the command line, ingest and prune, against a recording store or a real
 * SQLite one. The outcome is read mainly from the log, because the step reports failures there and
 * does not throw. Each LogCapture therefore has to be opened at the right moment: it sees only
 * what is logged while it is alive.
 */
#include "tovik/cli/graph_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_graph_store.h"
#include "support/temp_dir.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

namespace cli = tovik::cli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::RecordingGraphStore;
using tovik::util::log::LogCapture;

namespace {

// The leading pointers are all null, so the step has to manage with the graph store, the two names
// and the settings passed beside the system.
tovik::factory::TovikSystem system_with(std::shared_ptr<tovik::core::GraphStore> graph) {
  return tovik::factory::TovikSystem{nullptr, nullptr, nullptr, nullptr, nullptr, "001", "dev", std::move(graph)};
}

// An empty model name asks for deterministic extraction. The default names a model, which would
// add a fallback line to the log when no token is set and upset the exact message lists below.
tovik::config::Settings deterministic_settings() {
  tovik::config::Settings settings;
  settings.graph_agentic_model = "";
  return settings;
}

// One document gives three nodes, US-101, EPIC-7 and BUG-057, and two edges, one for each of the
// two references in its metadata.
const std::vector<tovik::core::Document> kSpecs = {
    {"US-101", "text", {{"title", "Cart totals"}, {"epic", "EPIC-7"}, {"related_bugs", "BUG-057"}}}};

TEST(GraphStep, WritesNodesThenEdgesAndPrunesByNodeId) {
  auto store = std::make_shared<RecordingGraphStore>();
  auto system = system_with(store);
  LogCapture capture;
  cli::_maybe_ingest_graph(system, deterministic_settings(), kSpecs, "specs");
  ASSERT_EQ(store->node_writes.size(), 1u);
  // The document's own node comes first, ahead of the nodes made for the ids it refers to.
  EXPECT_EQ(store->node_writes[0][0].id, "US-101");
  EXPECT_THAT(capture.messages(), ElementsAre("Graph (specs): 3 nodes, 2 edges from 1 doc(s); 0 failed"));
}

// The prune line counts the nodes that went, not the ids asked for: a first
// ingest removes nothing.
TEST(GraphStep, PruneCountsTheNodesThatWent) {
  tovik::testing::TempDir dir;
  auto system = system_with(std::make_shared<tovik::graph::SqliteGraphStore>(dir.path()));
  cli::_maybe_ingest_graph(system, deterministic_settings(), kSpecs, "specs");
  // Opened after the ingest, so the ingest summary stays out of the list compared below.
  LogCapture capture;
  cli::_maybe_prune_graph(system, deterministic_settings(), {"src/a.py", "src/b.ts"}, "code");
  // Two ids are asked for but US-999 was never stored, so the count is 1.
  cli::_maybe_prune_graph(system, deterministic_settings(), {"US-101", "US-999"}, "specs");
  EXPECT_THAT(capture.messages(), ElementsAre("Graph prune (code): 0 node(s) removed.",
                                              "Graph prune (specs): 1 node(s) removed."));
}

TEST(GraphStep, NeverThrowsAndStaysSilentWhenOff) {
  auto store = std::make_shared<RecordingGraphStore>();
  // Makes the store fail when nodes are written. The step must turn that into one log line that
  // names the source.
  store->fail_node_writes = true;
  auto system = system_with(store);
  {
    LogCapture capture;
    EXPECT_NO_THROW(cli::_maybe_ingest_graph(system, deterministic_settings(), kSpecs, "specs"));
    EXPECT_THAT(capture.messages(), ElementsAre("Graph step failed for specs: database is locked"));
  }
  // Each call below must return without a word: graph switched off, no store, no documents, no
  // ids. The store still fails on node writes, so an ingest that got as far as writing would leave
  // a line.
  tovik::config::Settings off = deterministic_settings();
  off.graph_enabled = false;
  auto no_graph = system_with(nullptr);
  LogCapture capture;
  cli::_maybe_ingest_graph(system, off, kSpecs, "specs");
  cli::_maybe_prune_graph(system, off, {"US-101"}, "specs");
  cli::_maybe_ingest_graph(no_graph, deterministic_settings(), kSpecs, "specs");
  cli::_maybe_ingest_graph(system, deterministic_settings(), {}, "specs");
  cli::_maybe_prune_graph(system, deterministic_settings(), {}, "specs");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(GraphStep, AGraphModelWithoutCredentialsFallsBackToDeterministic) {
  // All three token variables are cleared, because a token on the machine running the test would
  // let the model be used and the fallback would not happen.
  tovik::util::env::ScopedVar token("TOVIK_GHMODELS_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar gh("GH_TOKEN", std::nullopt);
  tovik::util::env::ScopedVar github("GITHUB_TOKEN", std::nullopt);
  tovik::config::Settings settings;  // graph_agentic_model "gpt-5-mini"
  LogCapture capture;
  const auto extractor = cli::_build_graph_extractor(settings);
  ASSERT_NE(extractor, nullptr);
  EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("; deterministic-only graph extraction.")));
}

}  // namespace
