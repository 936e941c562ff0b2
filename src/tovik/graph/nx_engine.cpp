/*
 * Sorts graph operations into execution tiers by an estimate of how many nodes they visit, and
 * runs directed-graph algorithms in memory. The planner turns node and edge counts into an average
 * degree, raises it to the requested depth and compares the result with its limits; it returns a
 * Plan and runs nothing itself. The engine's local calls load a bounded neighbourhood from the
 * store, build a Digraph from it, compute on node indices and translate those back into ids or
 * node records. The global calls read the whole graph over the store's own SQLite connection, so
 * they have no node cap.
 */
#include "tovik/graph/nx_engine.h"

#include "tovik/core/errors.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/regex.h"
#include "tovik/util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tovik::graph {

namespace {

using core::GraphEdge;
using core::GraphNode;
using core::Value;

// plan() tests the global names first, then these, then the engine names. A name found in none of
// the three lists gets the bounded store traversal.
constexpr std::string_view kNativeOps[] = {"neighbors", "path", "subgraph", "stats"};
constexpr std::string_view kEngineOps[] = {"ancestors",  "descendants", "all_paths",
                                           "cycles",     "components",  "local_centrality"};
constexpr std::string_view kGlobalOps[] = {"pagerank", "global_centrality", "global_components"};

constexpr std::string_view kEngineName = "the built-in digraph engine";

util::log::Logger& nx_engine_logger() { return util::log::get_logger("tovik.graph.nx_engine"); }

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view op) {
  return std::find(std::begin(set), std::end(set), op) != std::end(set);
}

// Python's int() of a JSON value: integers as they are, reals truncated,
// booleans 0/1, decimal texts parsed; anything else is a TypeError.
std::int64_t int_of(const Value& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values are tested before the general integer case so that one above the int64 maximum
  // is clamped to that maximum instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies just below 2^63 (about 9.223e18), so the cast that follows stays within
    // int64. NaN and the infinities are stopped by isfinite.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw core::TypeError(std::string(what) + " out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string_view text = util::text::strip(v.get_ref<const std::string&>());
    // Underscores are accepted only singly and between digits, as in Python literals: "1_000"
    // matches, "1__0" and "_1" do not.
    static const util::regex::Regex decimal(R"(^[+-]?[0-9]+(?:_[0-9]+)*$)");
    std::int64_t out = 0;
    if (decimal.search(text)) {
      // from_chars rejects a leading plus sign but reads a minus, so only the plus is cut off.
      // "+1_000" becomes "1000" and gives 1000. A literal too large for int64 fails in from_chars
      // and ends in the TypeError below.
      std::string digits(text.substr(text.front() == '+' ? 1 : 0));
      std::erase(digits, '_');
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      if (ec == std::errc()) return out;
    }
    throw core::TypeError("invalid literal for int() with base 10: " + util::text::py_repr(text));
  }
  throw core::TypeError(std::string(what) + " must be a number, got " + util::json::py_repr(v));
}

// Returns null both for a missing key and for a value that is not an object, so callers handle the
// two alike. The pointer refers into `map` and must not outlive it.
const Value* member(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Stricter than int_of: booleans count as 1 or 0, but numeric texts raise the TypeError.
double number_of(const Value& v, std::string_view what) {
  if (v.is_number() || v.is_boolean()) return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  throw core::TypeError(std::string(what) + " must be a number, got " + util::json::py_repr(v));
}

Plan make_plan(Tier tier, std::string note = {}, bool degraded = false, Value extra = core::empty_map()) {
  return Plan{tier, std::move(note), degraded, std::move(extra)};
}

// Copies the ids out of the graph, because the callers' Digraph is a local that is gone when the
// result is used.
IdLists id_lists(const Digraph& g, const std::vector<NodeList>& lists) {
  IdLists out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto v : list) ids.push_back(g.id(v));
    out.push_back(std::move(ids));
  }
  return out;
}

// The stable sort leaves components of equal size in the order they were found.
IdLists largest_first(const Digraph& g, std::vector<NodeList> components) {
  std::stable_sort(components.begin(), components.end(),
                   [](const NodeList& a, const NodeList& b) { return a.size() > b.size(); });
  return id_lists(g, components);
}

// Filters the loaded records rather than walking `chosen`, which keeps the loaded order. A chosen
// vertex that came from an edge endpoint alone has no record and drops out.
std::vector<GraphNode> records_in(const std::vector<GraphNode>& loaded, const Digraph& g, const NodeList& chosen) {
  std::unordered_set<std::string_view> ids;
  for (const auto v : chosen) ids.insert(g.id(v));
  std::vector<GraphNode> out;
  for (const auto& n : loaded) {
    if (ids.contains(n.id)) out.push_back(n);
  }
  return out;
}

}  // namespace

std::string_view to_string(Tier tier) {
  // Without a default case, a compiler with switch warnings can point out a new tier that has no
  // name here.
  switch (tier) {
    case Tier::SQLITE_CTE:
      return "sqlite_cte";
    case Tier::GRAPH_ENGINE:
      return "graph_engine";
    case Tier::SERVE_MATERIALIZED:
      return "serve_materialized";
    case Tier::OFFLINE_BATCH:
      return "offline_batch";
  }
  return "unknown";
}

namespace detail {

// 300 nodes and 900 edges give 3.0. Without a usable node count the divisor stays 1.0, so the
// result is then the edge count itself; without an edge count it is 0.
double avg_degree(const Value& stats) {
  double nodes = 1.0;
  if (const Value* n = member(stats, "total_nodes"); n && util::json::py_truthy(*n)) nodes = number_of(*n, "total_nodes");
  double edges = 0.0;
  if (const Value* e = member(stats, "total_edges")) edges = number_of(*e, "total_edges");
  return edges / nodes;
}

std::int64_t estimate_visited(double avg_degree, std::int64_t depth) {
  // At a degree of 1 or less the power would not grow with depth, so the graph is taken as a
  // chain: the start plus one node per level. Above 1, degree 3.0 at depth 4 gives 81.
  if (avg_degree <= 1.0) return depth + 1;
  const double estimate = std::pow(avg_degree, static_cast<double>(depth));
  if (std::isinf(estimate)) return GRAPH_NATIVE_VISIT_MAX + 1;
  // Keeps the cast below in range for huge estimates that are still finite.
  if (estimate >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(estimate);
}

bool is_fresh(const Value&, std::string_view) { return false; }

}  // namespace detail

GraphQueryPlanner::GraphQueryPlanner(GraphQueryPlannerOptions options)
    : native_max_(options.native_visit_max), nx_max_(options.nx_subgraph_max) {}

Plan GraphQueryPlanner::plan(std::string_view op, const Value& params, const Value& stats,
                             const PlanOptions& options) const {
  const std::string name(op);
  if (contains(kGlobalOps, op)) {
    const auto& materialized = options.materialized_attrs;
    // is_fresh returns false for all input at present, so global operations go on to OFFLINE_BATCH
    // even when attributes are supplied. The interactive flag then changes only the note, not the
    // tier.
    if (materialized && util::json::py_truthy(*materialized) && detail::is_fresh(*materialized, op)) {
      return make_plan(Tier::SERVE_MATERIALIZED, name + ": serving precomputed attrs");
    }
    if (options.interactive) {
      return make_plan(Tier::OFFLINE_BATCH, name + ": global-scope, must be run offline (batch=True)");
    }
    return make_plan(Tier::OFFLINE_BATCH, name + ": global-scope offline batch");
  }

  if (contains(kNativeOps, op)) {
    // "depth" wins over "max_depth" when both are present; with neither, one level is assumed.
    std::int64_t depth = 1;
    if (const Value* d = member(params, "depth")) {
      depth = int_of(*d, "depth");
    } else if (const Value* md = member(params, "max_depth")) {
      depth = int_of(*md, "max_depth");
    }
    const double avg = detail::avg_degree(stats);
    const std::int64_t est = detail::estimate_visited(avg, depth);
    // An estimate equal to the limit still counts as fitting. With the default limit of 50000 and
    // an average degree of 10, depth 4 gives 10000 and a plain plan, while depth 5 gives 100000
    // and a degraded one.
    if (est <= native_max_) return make_plan(Tier::SQLITE_CTE);
    nx_engine_logger().warning(
        "graph planner: %s estimated %d nodes (depth=%d, avg_degree=%.1f) > native_visit_max=%d — clamping depth; "
        "result may be partial.",
        name, est, depth, avg, native_max_);
    return make_plan(Tier::SQLITE_CTE,
                     "depth clamped: estimated " + std::to_string(est) + " nodes exceeds " + std::to_string(native_max_),
                     true);
  }

  if (contains(kEngineOps, op)) {
    // Engine operations assume depth 3 and read "depth" alone.
    std::int64_t depth = 3;
    if (const Value* d = member(params, "depth")) depth = int_of(*d, "depth");
    const std::int64_t est = detail::estimate_visited(detail::avg_degree(stats), depth);
    // With the default cap of 20000, degree 30 at depth 3 is estimated at 27000 nodes. A
    // non-interactive caller is then sent offline, while an interactive one gets a degraded engine
    // plan whose subgraph_cap is 20000.
    if (est > nx_max_) {
      if (!options.interactive) {
        return make_plan(Tier::OFFLINE_BATCH,
                         name + ": subgraph too large (" + std::to_string(est) + " est.), defer offline");
      }
      nx_engine_logger().warning("graph planner: %s estimated %d nodes > nx_subgraph_max=%d — result will be truncated.", name,
                       est, nx_max_);
      return make_plan(Tier::GRAPH_ENGINE, "subgraph truncated to " + std::to_string(nx_max_) + " nodes", true,
                       Value::object({{"subgraph_cap", nx_max_}}));
    }
    // Within the limit the estimate itself becomes the cap, so degree 3 at depth 3 yields a
    // subgraph_cap of 27.
    return make_plan(Tier::GRAPH_ENGINE, "", false, Value::object({{"subgraph_cap", est}}));
  }

  // Neither the parameters nor the statistics are read on this path, so a malformed depth raises
  // no error for an unknown operation.
  nx_engine_logger().info("graph planner: unclassified op %r — falling back to bounded SQLite traversal", name);
  return make_plan(Tier::SQLITE_CTE, "unclassified op " + util::text::py_repr(name) + " narrowed to bounded traversal");
}

Value CentralityEntry::to_value() const {
  Value out = core::empty_map();
  out["id"] = id;
  out["type"] = type;
  out["label"] = label;
  out["score"] = score;
  return out;
}

// Only the endpoints of an edge are passed on; its type and attributes do not reach the
// algorithms.
Digraph build_digraph(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  Digraph g;
  g.reserve(nodes.size(), edges.size());
  for (const auto& n : nodes) g.add_node(n.id);
  for (const auto& e : edges) g.add_edge(e.from_id, e.to_id);
  return g;
}

GraphNxEngine::GraphNxEngine(core::GraphStore& store, GraphNxEngineOptions options)
    : store_(store), subgraph_max_(options.subgraph_max) {}

GraphSlice GraphNxEngine::load_subgraph(const std::string& node_id, int depth) {
  // A depth above 4 is lowered without a warning, so asking for 10 gives the same neighbourhood as
  // 4.
  auto [nodes, edges] = store_.subgraph(node_id, {.depth = std::min(depth, 4)});
  if (static_cast<std::int64_t>(nodes.size()) <= subgraph_max_) return {std::move(nodes), std::move(edges)};

  nx_engine_logger().warning("nx_engine: subgraph around %s has %d nodes > subgraph_max=%d — truncating. Result may be partial.",
                   node_id, nodes.size(), subgraph_max_);
  // A negative cap would turn into a huge size when cast, hence the lower bound of 0. The head of
  // the list survives, so the store's order decides which nodes are kept.
  nodes.resize(static_cast<std::size_t>(std::max<std::int64_t>(subgraph_max_, 0)));
  std::unordered_set<std::string_view> kept;
  for (const auto& n : nodes) kept.insert(n.id);
  // Edges touching a cut node have to go too, or build_digraph would add the missing endpoint
  // again and exceed the cap. With a cap of 2, nodes A, B, C and edges A->B, B->C leave A, B and
  // A->B. The set holds views into `nodes`, so it is filled after the resize and used before the
  // move.
  std::erase_if(edges, [&](const GraphEdge& e) { return !kept.contains(e.from_id) || !kept.contains(e.to_id); });
  return {std::move(nodes), std::move(edges)};
}

util::sqlite::Connection& GraphNxEngine::own_connection() {
  // SupportsOwnConnection is a separate interface, so the cast yields null for a store that does
  // not implement it.
  auto* own = dynamic_cast<core::SupportsOwnConnection*>(&store_);
  if (!own) throw std::runtime_error("global_pagerank / global_components require SqliteGraphStore backend");
  return own->conn();
}

GraphSlice GraphNxEngine::full_load() {
  // The inner scope ends the node read before the edge read begins. Neither query has an ORDER BY,
  // so callers must not rely on the row order.
  return detail::as_graph_errors([&]() -> GraphSlice {
    auto& db = own_connection();
    GraphSlice out;
    {
      auto rows = db.cached("SELECT id, type, label, attrs FROM nodes");
      while (rows->step()) out.first.push_back(detail::row_to_node(*rows));
    }
    auto rows = db.cached("SELECT from_id, to_id, type, attrs FROM edges");
    while (rows->step()) out.second.push_back(detail::row_to_edge(*rows));
    return out;
  });
}

// The graph build_digraph makes of full_load(), read without the labels and
// attributes, which no algorithm looks at.
Digraph GraphNxEngine::load_full_digraph() {
  return detail::as_graph_errors([&]() -> Digraph {
    auto& db = own_connection();
    Digraph g;
    {
      // The largest row ids bound the row counts without a scan.
      auto sizes = db.cached("SELECT (SELECT max(rowid) FROM nodes), (SELECT max(rowid) FROM edges)");
      // max() over an empty table is NULL, which SQLite reads as the integer 0. Deleted rows leave
      // gaps in the row ids, so the reservation may be larger than needed.
      if (sizes->step()) {
        g.reserve(static_cast<std::size_t>(std::max<std::int64_t>(sizes->int64(0), 0)),
                  static_cast<std::size_t>(std::max<std::int64_t>(sizes->int64(1), 0)));
      }
    }
    {
      auto rows = db.cached("SELECT id FROM nodes");
      while (rows->step()) g.add_node(rows->text(0));
    }
    auto rows = db.cached("SELECT from_id, to_id FROM edges");
    // Rows of one source usually come together: look its id up once.
    std::string source;
    Digraph::Index source_index = 0;
    // Tells "no source read yet" apart from a real id, so that `source` is not compared before it
    // has been set.
    bool have_source = false;
    while (rows->step()) {
      const std::string_view from = rows->text(0);
      // For the rows (A,B), (A,C), (D,A) the source is looked up twice, for A and for D. If the
      // rows came unsorted the graph would be the same, just with more lookups. The id is copied
      // into `source` because the column text does not last beyond the next step.
      if (!have_source || from != source) {
        source_index = g.add_node(from);
        source.assign(from);
        have_source = true;
      }
      g.add_edge(source_index, g.add_node(rows->text(1)));
    }
    return g;
  });
}

std::vector<GraphNode> GraphNxEngine::closure(const std::string& node_id, int depth, bool forward) {
  const auto [nodes, edges] = load_subgraph(node_id, depth);
  const Digraph g = build_digraph(nodes, edges);
  const auto seed = g.find(node_id);
  // The seed is absent when the store returned no record or edge for it, or when the cut to
  // subgraph_max removed it; both give an empty result.
  if (!seed) return {};
  // The graph:: qualifier is needed because the member functions of the same names hide the free
  // ones.
  return records_in(nodes, g, forward ? graph::descendants(g, *seed) : graph::ancestors(g, *seed));
}

std::vector<GraphNode> GraphNxEngine::ancestors(const std::string& node_id, const ClosureOptions& options) {
  return closure(node_id, options.depth, /*forward=*/false);
}

std::vector<GraphNode> GraphNxEngine::descendants(const std::string& node_id, const ClosureOptions& options) {
  return closure(node_id, options.depth, /*forward=*/true);
}

IdLists GraphNxEngine::find_cycles(const std::string& node_id, const NeighbourhoodOptions& options) {
  const auto [nodes, edges] = load_subgraph(node_id, options.depth);
  const Digraph g = build_digraph(nodes, edges);
  // The search covers the entire loaded neighbourhood, so a listed cycle need not pass through
  // node_id. A cycle that leaves the loaded nodes is not found.
  const Enumeration cycles = simple_cycles(g, GRAPH_ENUMERATION_MAX);
  if (cycles.truncated) {
    nx_engine_logger().warning("nx_engine: more than %d cycles around %s — listing the first %d only. Result is partial.",
                     GRAPH_ENUMERATION_MAX, node_id, GRAPH_ENUMERATION_MAX);
  }
  return id_lists(g, cycles.items);
}

IdLists GraphNxEngine::local_components(const std::string& node_id, const NeighbourhoodOptions& options) {
  const auto [nodes, edges] = load_subgraph(node_id, options.depth);
  const Digraph g = build_digraph(nodes, edges);
  // After a truncated load, a component may appear as several, because the nodes that joined its
  // parts were dropped.
  return largest_first(g, weakly_connected_components(g));
}

IdLists GraphNxEngine::all_shortest_paths(const std::string& from_id, const std::string& to_id,
                                          const ShortestPathsOptions& options) {
  const auto [nodes, edges] = load_subgraph(from_id, options.depth);
  const Digraph g = build_digraph(nodes, edges);
  const auto source = g.find(from_id);
  const auto target = g.find(to_id);
  // A target further away than the loaded depth is not in the graph, so the caller cannot tell
  // that case from an absent path.
  if (!source || !target) return {};
  const Enumeration paths = graph::all_shortest_paths(g, *source, *target, GRAPH_ENUMERATION_MAX);
  if (paths.truncated) {
    nx_engine_logger().warning("nx_engine: more than %d shortest paths from %s to %s — listing the first %d only. Result is "
                     "partial.",
                     GRAPH_ENUMERATION_MAX, from_id, to_id, GRAPH_ENUMERATION_MAX);
  }
  return id_lists(g, paths.items);
}

std::vector<CentralityEntry> GraphNxEngine::local_centrality(const std::string& node_id,
                                                             const CentralityOptions& options) {
  const auto [nodes, edges] = load_subgraph(node_id, options.depth);
  const Digraph g = build_digraph(nodes, edges);
  if (g.size() == 0) return {};
  // The scores are computed within the loaded neighbourhood alone, so they are not comparable with
  // those of global_pagerank or of another seed.
  const std::vector<double> scores = pagerank(g, {.alpha = 0.85});

  // Holds pointers into `nodes`, which stays alive and unchanged to the end of the method.
  std::unordered_map<std::string_view, const GraphNode*> records;
  for (const auto& n : nodes) records[n.id] = &n;
  std::vector<Digraph::Index> order(g.size());
  // Indices are sorted instead of scores so that each position still leads to its id. Equal scores
  // keep the graph's node order.
  std::iota(order.begin(), order.end(), Digraph::Index{0});
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });

  // A negative top_k counts as 0 and gives an empty list; a top_k of 10 on a graph of 4 nodes
  // gives 4 entries.
  const auto count = std::min<std::size_t>(order.size(), static_cast<std::size_t>(std::max(options.top_k, 0)));
  std::vector<CentralityEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = order[i];
    const auto it = records.find(g.id(v));
    const GraphNode* record = it == records.end() ? nullptr : it->second;
    // Rounds to six decimals, so 0.12345678 is reported as 0.123457. Ranking used the full values,
    // so neighbouring entries can show the same score. A vertex without a record gets an empty
    // type and label.
    out.push_back(CentralityEntry{g.id(v), record ? record->type : "", record ? record->label : "",
                                  std::round(scores[v] * 1e6) / 1e6});
  }
  return out;
}

IdLists GraphNxEngine::global_weakly_connected_components() {
  // Uses the id-only load, since components need neither labels nor attributes.
  const Digraph g = load_full_digraph();
  return largest_first(g, weakly_connected_components(g));
}

ScoreList GraphNxEngine::global_pagerank() {
  const Value stats = store_.stats();
  std::int64_t total = 0;
  // The count serves the log message alone and falls back to 0 when the statistics lack a number;
  // the graph that follows does not depend on it.
  if (const Value* n = member(stats, "total_nodes"); n && n->is_number()) total = n->get<std::int64_t>();
  nx_engine_logger().info("global_pagerank: loading %d nodes into %s", total, kEngineName);
  const Digraph g = load_full_digraph();
  const std::vector<double> scores = pagerank(g, {.alpha = 0.85});
  // Unlike local_centrality, the scores are neither sorted nor rounded nor limited in number.
  ScoreList out;
  out.reserve(g.size());
  for (Digraph::Index v = 0; v < g.size(); ++v) out.emplace_back(g.id(v), scores[v]);
  return out;
}

}  // namespace tovik::graph
