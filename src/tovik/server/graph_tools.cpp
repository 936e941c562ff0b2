/*
 * Turns reads of the project's graph store into JSON replies. Every tool starts in require_graph,
 * which checks the grant, loads the scope and fails if there is no graph; the store then answers,
 * and the helpers render what it gives. Where nodes are cut from a reply, their ids are collected
 * in a set, and edges touching one of them are left out too, so no kept edge leads to a node that
 * was cut.
 */
#include "tovik/server/graph_tools.h"

#include <algorithm>
#include <climits>
#include <set>
#include <stdexcept>
#include <vector>

#include "tovik/graph/canonicalize.h"
#include "tovik/server/grant_checks.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

using mcp::Json;

// The graph is reached through the scope's system, so the two travel together; do not keep the
// reference beyond the scope.
struct GraphScope {
  Scope scope;
  core::GraphStore& graph;
};

GraphScope require_graph(ServerState& state, const mcp::RequestContext& context) {
  require_graph_grant(state, context);
  Scope scope = state.require_loaded(context);
  if (!scope.system->graph) {
    // An unregistered project has no graph of its own, whether or not the layer is on.
    throw StateError(scope.unregistered_note ? *scope.unregistered_note : std::string(GRAPH_DISABLED_MESSAGE));
  }
  // Taken before the scope is moved from. It refers to the store itself, not to a part of the
  // Scope object, so it still holds after the move.
  core::GraphStore& graph = *scope.system->graph;
  return GraphScope{std::move(scope), graph};
}

// The store bounds depths itself; this only keeps a caller's 64-bit number from wrapping.
int as_depth(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

// Attributes that are null or of another kind become {}, so a reader can rely on an object.
Json attrs_copy(const core::Metadata& attrs) { return attrs.is_object() ? Json(attrs) : Json::object(); }

Json node_to_dict(const core::GraphNode& node) {
  return Json{{"id", node.id}, {"type", node.type}, {"label", node.label}, {"attrs", attrs_copy(node.attrs)}};
}

// Always in the stored direction, whichever way a traversal followed the edge.
Json edge_to_dict(const core::GraphEdge& edge) {
  return Json{{"from", edge.from_id}, {"to", edge.to_id}, {"type", edge.type}, {"attrs", attrs_copy(edge.attrs)}};
}

Json nodes_json(const std::vector<core::GraphNode>& nodes) {
  Json out = Json::array();
  for (const auto& node : nodes) out.push_back(node_to_dict(node));
  return out;
}

Json edges_json(const std::vector<core::GraphEdge>& edges) {
  Json out = Json::array();
  for (const auto& edge : edges) out.push_back(edge_to_dict(edge));
  return out;
}

// The first MAX_REPLY_NODES nodes in the order the store gives them; the ids of the
// others go to `cut`.
std::vector<core::GraphNode> first_nodes(std::vector<core::GraphNode> nodes, std::set<std::string>& cut) {
  // The ids must be noted before the resize drops their nodes. With 503 nodes, those at positions
  // 500 to 502 go to `cut` and 0 to 499 stay.
  for (std::size_t i = MAX_REPLY_NODES; i < nodes.size(); ++i) cut.insert(nodes[i].id);
  if (nodes.size() > MAX_REPLY_NODES) nodes.resize(MAX_REPLY_NODES);
  return nodes;
}

// The edges touching no `cut` node, at most MAX_REPLY_EDGES of them; `truncated` set when any
// edge is left out.
std::vector<core::GraphEdge> edges_kept(const std::vector<core::GraphEdge>& edges, const std::set<std::string>& cut,
                                        bool& truncated) {
  std::vector<core::GraphEdge> out;
  for (const auto& edge : edges) {
    // Edges that touch a cut node do not use up the limit. Exactly 1000 kept edges are no cut; the
    // next one sets the flag.
    if (cut.count(edge.from_id) > 0 || cut.count(edge.to_id) > 0 || out.size() == MAX_REPLY_EDGES) {
      // The flag is only ever raised here, so a true that the caller brings from its node cut
      // survives.
      truncated = true;
      continue;
    }
    out.push_back(edge);
  }
  return out;
}

// The statistics and the neighbours name the environment; the path, subgraph and node replies
// leave it out.
Json head(const Scope& scope, bool with_environment) {
  Json out{{"axis", "graph"}, {"project", scope.settings->project}};
  if (with_environment) out["environment"] = scope.settings->environment;
  return out;
}

// The per-type counts of the statistics, an empty map when missing.
Json counts(const core::Value& stats, const char* key) {
  // Each level is checked before it is read, so statistics of an unexpected shape give {} and the
  // loop in `outside` has nothing to visit.
  return stats.is_object() && stats.contains(key) && stats.at(key).is_object() ? Json(stats.at(key)) : Json::object();
}

// The names in `by_type` that `canonical` lacks, without their counts: {"A": 3, "B": 1} against a
// list holding only A gives ["B"]. N lets lists of different lengths share the code.
template <std::size_t N>
Json outside(const Json& by_type, const std::array<std::string_view, N>& canonical) {
  std::vector<std::string> names;
  for (const auto& [name, count] : by_type.items()) {
    if (std::find(canonical.begin(), canonical.end(), name) == canonical.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  return Json(names);
}

Json stat_or(const core::Value& stats, const char* key, Json fallback) {
  // Null counts as missing, but a stored 0 or false is kept.
  return stats.is_object() && stats.contains(key) && !stats.at(key).is_null() ? Json(stats.at(key)) : fallback;
}

}  // namespace

Json graph_neighbors(ServerState& state, const mcp::RequestContext& context, const std::string& node_id,
                     const std::optional<std::string>& edge_type, const std::string& direction, std::int64_t depth) {
  auto [scope, graph] = require_graph(state, context);
  // Checked after the grant, so a refused caller hears of that first, and before the store is
  // asked.
  if (direction != "out" && direction != "in" && direction != "both") {
    throw std::invalid_argument("direction must be one of out/in/both, got " + util::text::py_repr(direction));
  }
  std::set<std::string> cut;
  const auto nodes = first_nodes(
      graph.neighbors(node_id,
                      core::NeighborOptions{.edge_type = edge_type, .direction = direction, .depth = as_depth(depth)}),
      cut);
  // Only nodes are returned here, so the node cut alone decides; the key appears in the reply only
  // when true.
  const bool truncated = !cut.empty();
  Json out = head(scope, true);
  out["seed"] = node_id;
  out["edge_type_filter"] = edge_type ? Json(*edge_type) : Json(nullptr);
  out["direction"] = direction;
  out["depth"] = depth;
  out["count"] = nodes.size();
  out["neighbors"] = nodes_json(nodes);
  if (truncated) out["truncated"] = true;
  return out;
}

Json graph_path(ServerState& state, const mcp::RequestContext& context, const std::string& from_id,
                const std::string& to_id, std::int64_t max_depth) {
  auto [scope, graph] = require_graph(state, context);
  const auto edges = graph.path(from_id, to_id, core::PathOptions{.max_depth = as_depth(max_depth)});
  Json out = head(scope, false);
  out["from"] = from_id;
  out["to"] = to_id;
  out["max_depth"] = max_depth;
  // Tells no path from a path without edges: no value gives found false and no length, while an
  // empty list gives found true and length 0. Both show "edges" as [].
  out["found"] = edges.has_value();
  if (edges) out["length"] = edges->size();
  out["edges"] = edges ? edges_json(*edges) : Json::array();
  return out;
}

Json graph_subgraph(ServerState& state, const mcp::RequestContext& context, const std::string& node_id,
                    std::int64_t depth) {
  auto [scope, graph] = require_graph(state, context);
  auto [all_nodes, all_edges] = graph.subgraph(node_id, core::SubgraphOptions{.depth = as_depth(depth)});
  std::set<std::string> cut;
  const auto nodes = first_nodes(std::move(all_nodes), cut);
  bool truncated = !cut.empty();
  // Must follow the node cut, which fills `cut`. It may also raise the flag when all nodes fit but
  // the edges do not.
  const auto edges = edges_kept(all_edges, cut, truncated);
  Json out = head(scope, false);
  out["seed"] = node_id;
  out["depth"] = depth;
  out["nodes_count"] = nodes.size();
  out["edges_count"] = edges.size();
  out["nodes"] = nodes_json(nodes);
  out["edges"] = edges_json(edges);
  if (truncated) out["truncated"] = true;
  return out;
}

Json get_graph_node(ServerState& state, const mcp::RequestContext& context, const std::string& node_id) {
  auto [scope, graph] = require_graph(state, context);
  // One read at depth 1 brings the node, its neighbours and their edges together.
  const auto [nodes, edges] = graph.subgraph(node_id, core::SubgraphOptions{.depth = 1});
  Json out = head(scope, false);
  // An unknown id is an answer with found false, not a failed call.
  if (nodes.empty()) {
    out["id"] = node_id;
    out["found"] = false;
    return out;
  }
  // Looked up by id over all nodes, so its place in the store's order does not matter. If none
  // carries the id asked for, the first node is shown instead.
  const auto seed = std::find_if(nodes.begin(), nodes.end(), [&](const auto& node) { return node.id == node_id; });
  std::set<std::string> cut;
  Json neighbors = Json::array();
  for (const auto& node : nodes) {
    // The node itself takes no place among the neighbours, so 501 nodes with it included are not
    // cut. first_nodes is no use here, as it could cut the node asked for.
    if (node.id == node_id) continue;
    if (neighbors.size() < MAX_REPLY_NODES) {
      neighbors.push_back(node_to_dict(node));
    } else {
      cut.insert(node.id);
    }
  }
  bool truncated = !cut.empty();
  Json by_type = Json::object();
  // The edge limit holds for all types together, as the cut comes before the grouping; within a
  // type the store's order is kept.
  for (const auto& edge : edges_kept(edges, cut, truncated)) {
    if (!by_type.contains(edge.type)) by_type[edge.type] = Json::array();
    by_type[edge.type].push_back(edge_to_dict(edge));
  }
  out["found"] = true;
  out["node"] = node_to_dict(seed != nodes.end() ? *seed : nodes.front());
  // Counted before the array is moved into the reply.
  out["neighbors_count"] = neighbors.size();
  out["neighbors"] = std::move(neighbors);
  out["edges_by_type"] = std::move(by_type);
  if (truncated) out["truncated"] = true;
  return out;
}

Json graph_stats(ServerState& state, const mcp::RequestContext& context) {
  auto [scope, graph] = require_graph(state, context);
  // Read once, so the totals and the counts by type come from the same answer of the store.
  const core::Value stats = graph.stats();
  const Json nodes_by_type = counts(stats, "nodes_by_type");
  const Json edges_by_type = counts(stats, "edges_by_type");
  Json out = head(scope, true);
  out["db_path"] = stat_or(stats, "db_path", nullptr);
  out["read_only"] = stat_or(stats, "read_only", nullptr);
  out["total_nodes"] = stat_or(stats, "total_nodes", 0);
  out["total_edges"] = stat_or(stats, "total_edges", 0);
  out["nodes_by_type"] = nodes_by_type;
  out["edges_by_type"] = edges_by_type;
  // Shows the types in use that the seed lists do not name; [] means every type is a seed type.
  out["non_canonical_types"] = outside(nodes_by_type, graph::SEED_ENTITY_TYPES);
  out["non_canonical_edges"] = outside(edges_by_type, graph::SEED_EDGE_TYPES);
  return out;
}

}  // namespace tovik::server
