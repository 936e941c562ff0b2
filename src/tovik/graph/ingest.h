#pragma once
// Batch graph ingest: extract every document of a batch, keep one node per id
// (the richest) and one edge per (from_id, to_id, type) of each document, and
// write each document's share in place of what it gave before.

#include "tovik/core/protocols.h"
#include "tovik/graph/extractor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovik::graph {

struct GraphIngestSummary {
  std::int64_t docs = 0;    // documents given, failed ones included
  std::int64_t nodes = 0;   // distinct nodes written
  std::int64_t edges = 0;   // distinct edges written
  std::int64_t failed = 0;  // documents whose extraction raised

  // {"docs", "nodes", "edges", "failed"} in this order.
  core::Value to_value() const;
  bool operator==(const GraphIngestSummary&) const = default;
};

// The node id a document's own node has: "FILE-" + id for code, else the id.
std::string document_node_id(const core::Document& doc);

// A document whose extraction raises is logged, counted as failed and
// skipped (what it gave before stays); errors of the store write pass on. An
// empty batch touches neither the extractor nor the store. The counts are of
// distinct nodes and edges over the batch.
GraphIngestSummary ingest_into_graph(core::GraphStore& graph, GraphExtractor& extractor,
                                     const std::vector<core::Document>& documents);

namespace detail {
// 1 for a non-empty label plus the number of attributes.
std::size_t info_score(const core::GraphNode& n);
// One node per id, the one with the strictly highest score (earlier on a
// tie), at the position where the id first appeared.
std::vector<core::GraphNode> dedupe_nodes(std::vector<core::GraphNode> nodes);
// The first edge of each (from_id, to_id, type), in order of first appearance.
std::vector<core::GraphEdge> dedupe_edges(std::vector<core::GraphEdge> edges);
}  // namespace detail

}  // namespace tovik::graph
