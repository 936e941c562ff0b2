#pragma once
// A simple directed graph over string node ids and the standard algorithms
// the in-memory graph engine runs on it. Nodes are numbered in insertion
// order; at most one edge per ordered pair; an edge from a node to itself is
// allowed (it is its own predecessor and counts in its out-degree). Edges are
// unweighted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::graph {

class Digraph {
 public:
  using Index = std::uint32_t;

  // The node's index, adding the node when it is new.
  Index add_node(std::string_view id);
  // Adds the edge and any missing endpoint (source first); a repeated pair
  // adds nothing.
  void add_edge(std::string_view from, std::string_view to);
  void add_edge(Index from, Index to);
  void reserve(std::size_t nodes, std::size_t edges);

  std::size_t size() const { return ids_.size(); }
  std::size_t edge_count() const;
  std::optional<Index> find(std::string_view id) const;
  const std::string& id(Index node) const { return ids_[node]; }
  // Neighbour lists. The first call after a change builds them, so a graph
  // being read from several threads must have been read once before.
  std::span<const Index> successors(Index node) const;
  std::span<const Index> predecessors(Index node) const;

 private:
  std::size_t slot_of(std::string_view id, std::uint64_t hash) const;
  void grow();
  void build_adjacency() const;

  std::vector<std::string> ids_;
  // Open addressing: (hash << 32 | index + 1) per slot, 0 for a free slot.
  std::vector<std::uint64_t> slots_;
  // Edges as added; duplicates go when the adjacency is built.
  mutable std::vector<std::pair<Index, Index>> edges_;
  mutable bool built_ = false;
  mutable std::vector<std::size_t> succ_start_, pred_start_;
  mutable std::vector<Index> succ_, pred_;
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
