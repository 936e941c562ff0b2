#pragma once
// A simple directed graph over string node ids and the standard algorithms
// the in-memory graph engine runs on it. Nodes are numbered in insertion
// order; at most one edge per ordered pair; an edge from a node to itself is
// allowed (it is its own predecessor and counts in its out-degree). Edges are
// unweighted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tovik::graph {

class Digraph {
 public:
  using Index = std::uint32_t;

  // The node's index, adding the node when it is new.
  Index add_node(std::string_view id);
  // Adds the edge and any missing endpoint (source first); a repeated pair is ignored.
  void add_edge(std::string_view from, std::string_view to);
  void reserve(std::size_t nodes, std::size_t edges);

  std::size_t size() const { return ids_.size(); }
  std::size_t edge_count() const { return edge_keys_.size(); }
  std::optional<Index> find(std::string_view id) const;
  const std::string& id(Index node) const { return ids_[node]; }
  const std::vector<Index>& successors(Index node) const { return succ_[node]; }
  const std::vector<Index>& predecessors(Index node) const { return pred_[node]; }

 private:
  std::deque<std::string> ids_;  // stable addresses for the index keys
  std::unordered_map<std::string_view, Index> index_;
  std::vector<std::vector<Index>> succ_;
  std::vector<std::vector<Index>> pred_;
  std::unordered_set<std::uint64_t> edge_keys_;
};

using NodeList = std::vector<Digraph::Index>;

// Every node with a directed path to `seed` (ancestors) or from it
// (descendants), in node order; never the seed itself.
NodeList ancestors(const Digraph& g, Digraph::Index seed);
NodeList descendants(const Digraph& g, Digraph::Index seed);

struct Enumeration {
  std::vector<NodeList> items;
  bool truncated = false;  // stopped at the limit
};

// The elementary circuits of the whole graph, each in edge direction without
// repeating its first node (a self-loop is the circuit of that one node);
// at most `limit` of them.
Enumeration simple_cycles(const Digraph& g, std::size_t limit);

// Weakly connected components, each listed from its first node in node order;
// components in the order of their first nodes.
std::vector<NodeList> weakly_connected_components(const Digraph& g);

// Every shortest directed path from `source` to `target` (at most `limit`),
// each listing both ends; [[source]] when they are equal; none when unreachable.
Enumeration all_shortest_paths(const Digraph& g, Digraph::Index source, Digraph::Index target, std::size_t limit);

struct PageRankOptions {
  double alpha = 0.85;
  int max_iter = 100;
  double tol = 1e-06;
};

// PageRank by power iteration: uniform teleport, the mass of nodes without
// out-edges spread evenly, stopping once the L1 change is below size × tol or
// after max_iter sweeps (then the last sweep's scores). One score per node,
// in node order.
std::vector<double> pagerank(const Digraph& g, const PageRankOptions& options = {});

}  // namespace tovik::graph
