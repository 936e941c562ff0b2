/*
 * Extracts a graph slice from each document, removes repeats within it and hands all slices to the
 * store in one call. Extraction errors are logged and counted per document, so one bad document
 * does not stop the batch; an error from the store passes to the caller. The totals describe this
 * batch, not the store's contents.
 */
#include "tovik/graph/ingest.h"

#include "tovik/util/log.h"

#include <set>
#include <tuple>
#include <unordered_map>

namespace tovik::graph {

namespace {

util::log::Logger& ingest_logger() { return util::log::get_logger("tovik.graph.ingest"); }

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

// One point for a label and one per attribute: a labelled node with two attributes scores 3, a
// bare placeholder 0.
std::size_t info_score(const core::GraphNode& n) {
  const std::size_t attrs = n.attrs.is_object() ? n.attrs.size() : 0;
  return (n.label.empty() ? 0 : 1) + attrs;
}

std::vector<core::GraphNode> dedupe_nodes(std::vector<core::GraphNode> nodes) {
  std::vector<core::GraphNode> kept;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& n : nodes) {
    // Stores an index, not a pointer, because kept may reallocate as it grows.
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

std::string document_node_id(const core::Document& doc) {
  // The map check comes first, so metadata of another kind simply leaves the id without the
  // prefix.
  const bool code = doc.metadata.is_object() && doc.metadata.value("kind", core::Value()) == "code";
  return code ? "FILE-" + doc.id : doc.id;
}

GraphIngestSummary ingest_into_graph(core::GraphStore& graph, GraphExtractor& extractor,
                                     const std::vector<core::Document>& documents) {
  GraphIngestSummary summary;
  if (documents.empty()) return summary;

  std::vector<core::GraphContribution> contributions;
  std::vector<core::GraphNode> all_nodes;
  std::vector<core::GraphEdge> all_edges;
  for (const auto& doc : documents) {
    GraphSlice slice;
    try {
      slice = extractor.extract(doc);
    } catch (const std::exception& e) {
      ingest_logger().warning("graph extraction failed for %s: %s", doc.id, e.what());
      ++summary.failed;
      // A failed document sends no contribution at all, whereas one that yields an empty slice
      // still sends an empty contribution.
      continue;
    }
    core::GraphContribution c{document_node_id(doc), detail::dedupe_nodes(std::move(slice.first)),
                              detail::dedupe_edges(std::move(slice.second))};
    // Copied before c is moved away; these lists serve only the totals.
    all_nodes.insert(all_nodes.end(), c.nodes.begin(), c.nodes.end());
    all_edges.insert(all_edges.end(), c.edges.begin(), c.edges.end());
    contributions.push_back(std::move(c));
  }

  if (!contributions.empty()) graph.replace_contributions(contributions);

  // Counts failed documents too: three documents with one failure give docs 3 and failed 1.
  summary.docs = static_cast<std::int64_t>(documents.size());
  // Deduplicated again across documents, so a node named by two of them counts once.
  summary.nodes = static_cast<std::int64_t>(detail::dedupe_nodes(std::move(all_nodes)).size());
  summary.edges = static_cast<std::int64_t>(detail::dedupe_edges(std::move(all_edges)).size());
  return summary;
}

}  // namespace tovik::graph
