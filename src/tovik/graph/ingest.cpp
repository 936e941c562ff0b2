#include "tovik/graph/ingest.h"

#include "tovik/util/log.h"

#include <set>
#include <tuple>
#include <unordered_map>

namespace tovik::graph {

namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.graph.ingest"); }

}  // namespace

core::Value GraphIngestSummary::to_value() const {
  core::Value out = core::empty_map();
  out["docs"] = docs;
  out["nodes"] = nodes;
  out["edges"] = edges;
  out["failed"] = failed;
  return out;
}

namespace detail {

std::size_t info_score(const core::GraphNode& n) {
  const std::size_t attrs = n.attrs.is_object() ? n.attrs.size() : 0;
  return (n.label.empty() ? 0 : 1) + attrs;
}

std::vector<core::GraphNode> dedupe_nodes(std::vector<core::GraphNode> nodes) {
  std::vector<core::GraphNode> kept;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& n : nodes) {
    auto [it, inserted] = position.try_emplace(n.id, kept.size());
    if (inserted) {
      kept.push_back(std::move(n));
    } else if (info_score(n) > info_score(kept[it->second])) {
      kept[it->second] = std::move(n);
    }
  }
  return kept;
}

std::vector<core::GraphEdge> dedupe_edges(std::vector<core::GraphEdge> edges) {
  std::vector<core::GraphEdge> kept;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (auto& e : edges) {
    if (seen.emplace(e.from_id, e.to_id, e.type).second) kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace detail

GraphIngestSummary ingest_into_graph(core::GraphStore& graph, GraphExtractor& extractor,
                                     const std::vector<core::Document>& documents) {
  GraphIngestSummary summary;
  if (documents.empty()) return summary;

  std::vector<core::GraphNode> nodes;
  std::vector<core::GraphEdge> edges;
  for (const auto& doc : documents) {
    GraphSlice slice;
    try {
      slice = extractor.extract(doc);
    } catch (const std::exception& e) {
      logger().warning("graph extraction failed for %s: %s", doc.id, e.what());
      ++summary.failed;
      continue;
    }
    for (auto& n : slice.first) nodes.push_back(std::move(n));
    for (auto& e : slice.second) edges.push_back(std::move(e));
  }

  nodes = detail::dedupe_nodes(std::move(nodes));
  edges = detail::dedupe_edges(std::move(edges));
  if (!nodes.empty()) graph.upsert_nodes(nodes);
  if (!edges.empty()) graph.upsert_edges(edges);

  summary.docs = static_cast<std::int64_t>(documents.size());
  summary.nodes = static_cast<std::int64_t>(nodes.size());
  summary.edges = static_cast<std::int64_t>(edges.size());
  return summary;
}

}  // namespace tovik::graph
