#pragma once
// An in-memory copy of the graph store's nodes and edges, for the store's
// traversals (neighbours, shortest path, subgraph). It answers exactly as
// the store's SQL traversals do, visiting edges in the order SQLite's indexes
// give them, so the same one of several shortest paths is chosen. Immutable
// once loaded: threads share it freely.

#include "tovik/core/protocols.h"
#include "tovik/util/sqlite.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovik::graph {

class Adjacency {
 public:
  // Every node and edge read through `db` in one read transaction.
  static std::shared_ptr<const Adjacency> load(util::sqlite::Connection& db);

  // As SqliteGraphStore::neighbors, with depth already clamped.
  std::vector<core::GraphNode> neighbors(const std::string& seed, const std::optional<std::string>& edge_type,
                                         const std::string& direction, int depth) const;
  // The node ids of one shortest undirected path of at most max_depth hops,
  // following every edge or only edges whose ends are stored nodes.
  std::optional<std::vector<std::string>> shortest_sequence(const std::string& from_id, const std::string& to_id,
                                                            int max_depth, bool stored_ends_only) const;
  bool node_exists(const std::string& id) const;
  // The edge SQLite finds first between u and v: u to v, else v to u.
  std::optional<core::GraphEdge> edge_between(const std::string& u, const std::string& v) const;
  // As SqliteGraphStore::subgraph for a depth of at least 1.
  std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> subgraph(const std::string& seed,
                                                                                 int depth) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Node {
    std::string type, label, attrs;
  };
  struct Edge {
    std::uint32_t from, to;
    std::string type, attrs;
    std::int64_t rowid;
  };

  std::uint32_t find(std::string_view id) const;
  std::uint32_t intern(std::string_view id);
  core::GraphNode node_record(std::uint32_t at) const;
  core::GraphEdge edge_record(const Edge& edge) const;

  std::deque<std::string> ids_;  // every id that is a node or an edge end (stable, for index_)
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::uint32_t> node_of_;  // per id: its row in nodes_, or kNone
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  // Per id, its edges: outgoing by (to id, type), incoming by (type, row id),
  // the orders of the indexes SQLite searches them by.
  std::vector<std::vector<std::uint32_t>> out_, in_;
};

}  // namespace tovik::graph
