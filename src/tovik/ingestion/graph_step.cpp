/*
 * Carries document writes and deletions over to the graph store. Both steps first check that the
 * graph is active and that there is something to do, then work inside a try block that turns a
 * std::exception into a log line and returned text. The label does more than name the run in the
 * log: "code" also selects an extractor without a model when ingesting and prefixed node ids when
 * pruning.
 */
#include "tovik/ingestion/graph_step.h"

#include <optional>
#include <typeinfo>

#include "tovik/graph/ingest.h"
#include "tovik/ingestion/agents/runner_factory.h"
#include "tovik/util/log.h"

namespace tovik::ingestion {
namespace {

util::log::Logger& graph_step_logger() { return util::log::get_logger("tovik"); }

// The graph's node count, or nothing when the store cannot tell.
std::optional<long long> node_count(core::GraphStore& graph) {
  // The count only serves a log line, so an error here must not stop the prune.
  try {
    const core::Value stats = graph.stats();
    // For stats that are not an object, end() stands for "not found", so the check below covers
    // both cases.
    const auto total = stats.is_object() ? stats.find("total_nodes") : stats.end();
    if (total != stats.end() && total->is_number_integer()) return total->get<long long>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Both steps rely on this check before they dereference system.graph.
bool graph_active(const factory::TovikSystem& system, const config::Settings& settings) {
  return settings.graph_enabled && system.graph != nullptr;
}

std::unique_ptr<graph::GraphExtractor> build_graph_extractor(const config::Settings& settings) {
  if (settings.graph_agentic_model.empty()) return std::make_unique<graph::GraphExtractor>();
  std::shared_ptr<core::LlmRunner> runner;
  // Only a build error falls back to the plain extractor here; other exceptions leave this
  // function, and maybe_ingest_graph reports them as a failed step.
  try {
    runner = agents::build_runner(settings.graph_agentic_model, settings,
                                             {.reasoning_effort = std::string(INGEST_DEFAULT_EFFORT)});
  } catch (const agents::RunnerBuildError& e) {
    graph_step_logger().warning("Graph agentic runner unavailable (%s); deterministic-only graph extraction.", e.what());
    return std::make_unique<graph::GraphExtractor>();
  }
  // A runner that was built may still not be ready, so it is asked before an extractor takes it.
  if (!runner->is_available()) {
    graph_step_logger().warning("Graph agentic runner not ready (%s); deterministic-only graph extraction.", runner->describe());
    return std::make_unique<graph::GraphExtractor>();
  }
  graph_step_logger().info("Graph agentic runner: %s", runner->describe());
  return std::make_unique<graph::GraphExtractor>(runner);
}

GraphStepFailure maybe_ingest_graph(factory::TovikSystem& system, const config::Settings& settings,
                                    const std::vector<core::Document>& documents, const std::string& label) {
  if (!graph_active(system, settings) || documents.empty()) return std::nullopt;
  try {
    // Built inside the try block so that an error while setting up the model also becomes a
    // returned failure.
    std::unique_ptr<graph::GraphExtractor> extractor =
        label == "code" ? std::make_unique<graph::GraphExtractor>() : build_graph_extractor(settings);
    // Documents counted as failed in the summary show up only in the log; the step still returns
    // nothing unless something throws.
    const graph::GraphIngestSummary summary = graph::ingest_into_graph(*system.graph, *extractor, documents);
    graph_step_logger().info("Graph (%s): %d nodes, %d edges from %d doc(s); %d failed", label, summary.nodes, summary.edges,
                  summary.docs, summary.failed);
  } catch (const std::exception& e) {
    graph_step_logger().error("Graph step failed for %s: %s", label, e.what());
    return e.what();
  }
  return std::nullopt;
}

GraphStepFailure maybe_prune_graph(factory::TovikSystem& system, const config::Settings& settings,
                                   const std::vector<std::string>& doc_ids, const std::string& label) {
  if (!graph_active(system, settings) || doc_ids.empty()) return std::nullopt;
  try {
    std::vector<std::string> node_ids;
    node_ids.reserve(doc_ids.size());
    // With the label "code", "src/a.cpp" becomes "FILE-src/a.cpp"; with other labels the id is
    // used unchanged.
    for (const auto& id : doc_ids) node_ids.push_back(label == "code" ? "FILE-" + id : id);
    // The store counts what it was asked to withdraw; the log tells how many nodes really went.
    const auto before = node_count(*system.graph);
    const int withdrawn = system.graph->withdraw_contributions(node_ids);
    const auto after = node_count(*system.graph);
    // With 120 nodes before and 117 after, 3 is logged; if either count is missing, the store's
    // own number is used.
    graph_step_logger().info("Graph prune (%s): %d node(s) removed.", label, before && after ? *before - *after : withdrawn);
  } catch (const std::exception& e) {
    graph_step_logger().error("Graph prune failed for %s: %s", label, e.what());
    return e.what();
  }
  return std::nullopt;
}

}  // namespace tovik::ingestion
