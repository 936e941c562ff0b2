/*
 * Stands in for a graph database in memory: writes are appended to public vectors that a test
 * reads afterwards, and reads give back what the test put into public fields beforehand. Nothing
 * written flows into the answers, so a test sets neighbourhood and fixed_stats itself. There is no
 * locking here.
 */
#pragma once
// A graph store for tests: records every write call, answers `subgraph` with a
// fixed neighbourhood and `stats` with a fixed map, and can be told to fail
// its node and contribution writes.

#include "tovik/core/protocols.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik::testing {

class RecordingGraphStore : public core::GraphStore {
 public:
  // One entry per call, holding that call's whole batch, so a test can check how writes were
  // grouped as well as what they held.
  std::vector<std::vector<core::GraphNode>> node_writes;
  std::vector<std::vector<core::GraphEdge>> edge_writes;
  std::vector<std::vector<core::GraphContribution>> contribution_writes;
  std::vector<std::vector<std::string>> withdrawals;
  std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> neighbourhood;
  std::vector<int> subgraph_depths;
  core::Value fixed_stats = core::Value::object({{"total_nodes", 0}, {"total_edges", 0}});
  // Covers upsert_nodes and replace_contributions; edge writes and withdrawals still succeed.
  bool fail_node_writes = false;

  void upsert_nodes(const std::vector<core::GraphNode>& nodes) override {
    // Throws before recording, so a failed write leaves no entry behind.
    if (fail_node_writes) throw std::runtime_error("database is locked");
    node_writes.push_back(nodes);
  }
  void upsert_edges(const std::vector<core::GraphEdge>& edges) override { edge_writes.push_back(edges); }
  // Reports each id as deleted, repeated ones included, and keeps no record of the call.
  int delete_nodes(const std::vector<std::string>& ids) override { return static_cast<int>(ids.size()); }
  void replace_contributions(const std::vector<core::GraphContribution>& contributions) override {
    if (fail_node_writes) throw std::runtime_error("database is locked");
    contribution_writes.push_back(contributions);
  }
  int withdraw_contributions(const std::vector<std::string>& sources) override {
    withdrawals.push_back(sources);
    return static_cast<int>(sources.size());
  }
  // Neighbours are always empty and a path is never found, whatever the arguments.
  std::vector<core::GraphNode> neighbors(const std::string&, const core::NeighborOptions&) override { return {}; }
  std::optional<std::vector<core::GraphEdge>> path(const std::string&, const std::string&,
                                                   const core::PathOptions&) override {
    return std::nullopt;
  }
  std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> subgraph(
      const std::string&, const core::SubgraphOptions& options) override {
    // Of the request, just the depth is kept; the same neighbourhood is returned for any start and
    // depth.
    subgraph_depths.push_back(options.depth);
    return neighbourhood;
  }
  core::Value stats() override { return fixed_stats; }
};

}  // namespace tovik::testing
