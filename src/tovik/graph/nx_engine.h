#pragma once
// Heavier graph questions beside the store's bounded traversals: a planner
// that assigns an operation to an execution tier, and an in-memory engine
// that runs standard directed-graph algorithms on a bounded subgraph around a
// node (or, offline, on the whole graph). No command or tool calls them yet;
// they are offered components.

#include "tovik/core/protocols.h"
#include "tovik/graph/deterministic.h"
#include "tovik/graph/digraph.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::graph {

// Estimated nodes one store-native traversal may visit.
inline constexpr std::int64_t GRAPH_NATIVE_VISIT_MAX = 50000;
// Node cap of a subgraph handed to the engine.
inline constexpr std::int64_t GRAPH_NX_SUBGRAPH_MAX = 20000;
// Most cycles or shortest paths one engine call lists before it stops with a
// warning: their number can grow exponentially with the subgraph.
inline constexpr std::size_t GRAPH_ENUMERATION_MAX = 10000;

// ---- planner ----

enum class Tier { SQLITE_CTE, GRAPH_ENGINE, SERVE_MATERIALIZED, OFFLINE_BATCH };

std::string_view to_string(Tier tier);

struct Plan {
  Tier tier = Tier::SQLITE_CTE;
  std::string note{};
  bool degraded = false;
  core::Value extra = core::empty_map();  // "subgraph_cap" for engine plans
};

struct GraphQueryPlannerOptions {
  std::int64_t native_visit_max = GRAPH_NATIVE_VISIT_MAX;
  std::int64_t nx_subgraph_max = GRAPH_NX_SUBGRAPH_MAX;
};

struct PlanOptions {
  bool interactive = true;
  std::optional<core::Value> materialized_attrs = std::nullopt;
};

class GraphQueryPlanner {
 public:
  explicit GraphQueryPlanner(GraphQueryPlannerOptions options = {});

  // The tier for `op` given its parameters (only "depth"/"max_depth" are read)
  // and whole-graph statistics ("total_nodes", "total_edges"). Throws
  // core::TypeError for a depth or count that is not a number.
  Plan plan(std::string_view op, const core::Value& params, const core::Value& stats,
            const PlanOptions& options = {}) const;

 private:
  std::int64_t native_max_;
  std::int64_t nx_max_;
};

namespace detail {
// Edges per node; a missing or zero node count counts as 1.
double avg_degree(const core::Value& stats);
// avg_degree^depth truncated (depth + 1 when avg_degree <= 1), 50001 on overflow.
std::int64_t estimate_visited(double avg_degree, std::int64_t depth);
// Whether precomputed metrics may serve `op`; no metrics are materialised yet.
bool is_fresh(const core::Value& materialized_attrs, std::string_view op);
}  // namespace detail

// ---- engine ----

struct GraphNxEngineOptions {
  std::int64_t subgraph_max = GRAPH_NX_SUBGRAPH_MAX;
};

struct ClosureOptions {
  int depth = 4;
};
struct NeighbourhoodOptions {
  int depth = 3;
};
struct ShortestPathsOptions {
  int depth = 4;
};
struct CentralityOptions {
  int depth = 3;
  int top_k = 10;
};

struct CentralityEntry {
  std::string id;
  std::string type;
  std::string label;
  double score = 0.0;

  // {"id", "type", "label", "score"} in this order.
  core::Value to_value() const;
};

using IdLists = std::vector<std::vector<std::string>>;
using ScoreList = std::vector<std::pair<std::string, double>>;  // in the graph's node order

class GraphNxEngine {
 public:
  // `store` must outlive the engine.
  explicit GraphNxEngine(core::GraphStore& store, GraphNxEngineOptions options = {});

  // Nodes of the loaded neighbourhood with a directed path to (ancestors) or
  // from (descendants) the seed, in loaded order; never the seed.
  std::vector<core::GraphNode> ancestors(const std::string& node_id, const ClosureOptions& options = {});
  std::vector<core::GraphNode> descendants(const std::string& node_id, const ClosureOptions& options = {});
  // Every simple cycle of the loaded neighbourhood (at most GRAPH_ENUMERATION_MAX).
  IdLists find_cycles(const std::string& node_id, const NeighbourhoodOptions& options = {});
  // Weakly connected components of the loaded neighbourhood, largest first.
  IdLists local_components(const std::string& node_id, const NeighbourhoodOptions& options = {});
  // Every shortest directed path inside the neighbourhood of from_id (at most
  // GRAPH_ENUMERATION_MAX); none when there is no path.
  IdLists all_shortest_paths(const std::string& from_id, const std::string& to_id,
                             const ShortestPathsOptions& options = {});
  // The top_k PageRank entries of the loaded neighbourhood, highest first.
  std::vector<CentralityEntry> local_centrality(const std::string& node_id, const CentralityOptions& options = {});

  // Over the whole graph; they need a store with its own connection, such as
  // SqliteGraphStore (std::runtime_error otherwise).
  IdLists global_weakly_connected_components();
  ScoreList global_pagerank();

  // The store's subgraph around node_id (depth at most 4), cut to the first
  // subgraph_max nodes with a warning when larger.
  GraphSlice load_subgraph(const std::string& node_id, int depth);
  // Every node and edge of the SQLite store.
  GraphSlice full_load();

 private:
  // The store's own connection; std::runtime_error for a store without one.
  util::sqlite::Connection& own_connection();
  std::vector<core::GraphNode> closure(const std::string& node_id, int depth, bool forward);
  Digraph load_full_digraph();

  core::GraphStore& store_;
  std::int64_t subgraph_max_;
};

// The transient graph of a node and edge list: nodes in list order, then
// missing edge endpoints as the edges first name them.
Digraph build_digraph(const std::vector<core::GraphNode>& nodes, const std::vector<core::GraphEdge>& edges);

}  // namespace tovik::graph
