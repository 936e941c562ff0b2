/*
 * Checks graph algorithms on Digraph, the planner that picks where a query runs, and the engine
 * that loads part of a store and applies the algorithms to it. The algorithms work on node
 * indexes, so helpers turn results back into ids before comparing. The planner needs no store: it
 * estimates the work from node and edge totals passed in. Engine tests use a SQLite store in a
 * temporary directory, or a recording store where the loaded neighbourhood must be fixed. Limits
 * are tested at each level, through a truncated flag, a degraded plan or a logged warning.
 */
#include "tovik/graph/nx_engine.h"

#include "support/recording_graph_store.h"
#include "support/temp_dir.h"
#include "tovik/core/errors.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
using tovik::testing::RecordingGraphStore;
using tovik::testing::TempDir;
using tovik::util::log::LogCapture;
using namespace tovik::graph;
using Strings = std::vector<std::string>;
using IdSets = std::set<std::set<std::string>>;

// Adds the listed nodes before the edges, which lets a test fix the index order and include nodes
// without edges.
Digraph digraph(const std::vector<std::pair<std::string, std::string>>& edges, const Strings& nodes = {}) {
  Digraph g;
  for (const auto& id : nodes) g.add_node(id);
  for (const auto& [from, to] : edges) g.add_edge(from, to);
  return g;
}

Strings ids(const Digraph& g, std::span<const Digraph::Index> list) {
  Strings out;
  for (auto v : list) out.push_back(g.id(v));
  return out;
}

// A cycle as a set of rotations-independent form: its ids starting at the smallest.
Strings canonical_cycle(Strings cycle) {
  // The ids in a simple cycle are distinct, so the smallest marks one starting point: C, A, B
  // becomes A, B, C. Direction is kept, so A, B, C and A, C, B remain two cycles.
  std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
  return cycle;
}

// The set makes the comparison independent of the order in which cycles are found. Tests that
// count cycles use the raw items instead.
std::set<Strings> cycles_of(const Digraph& g, std::size_t limit = 1000) {
  std::set<Strings> out;
  for (const auto& c : simple_cycles(g, limit).items) out.insert(canonical_cycle(ids(g, c)));
  return out;
}

// ---- algorithms ----

TEST(Digraph, NodesEdgesAndOrder) {
  Digraph g = digraph({{"A", "B"}, {"A", "B"}, {"Z", "A"}, {"B", "B"}}, {"B"});
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.id(0), "B");  // listed nodes first, then endpoints as edges name them
  EXPECT_EQ(g.id(1), "A");
  EXPECT_EQ(g.id(2), "Z");
  // The repeated edge from A to B counts once, and the self-loop on B counts like other edges,
  // which is why B is both its own successor and its own predecessor.
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(ids(g, g.successors(*g.find("B"))), Strings{"B"});
  Strings preds = ids(g, g.predecessors(*g.find("B")));
  std::sort(preds.begin(), preds.end());
  EXPECT_EQ(preds, (Strings{"A", "B"}));
  g.add_edge("B", "Z");  // changes after a read are seen by the next read
  EXPECT_EQ(g.edge_count(), 4u);
  EXPECT_EQ(ids(g, g.successors(*g.find("B"))).size(), 2u);
  EXPECT_FALSE(g.find("nope"));
}

TEST(Digraph, ClosuresLeaveTheSeedOut) {
  Digraph chain = digraph({{"A", "B"}, {"B", "C"}});
  EXPECT_EQ(ids(chain, ancestors(chain, *chain.find("B"))), Strings{"A"});
  EXPECT_EQ(ids(chain, descendants(chain, *chain.find("B"))), Strings{"C"});
  // On a loop the seed can reach itself but is still left out. Results come in index order, not in
  // order of distance: from B the walk meets C before A, yet A is listed first.
  Digraph loop = digraph({{"A", "B"}, {"B", "C"}, {"C", "A"}});
  EXPECT_EQ(ids(loop, ancestors(loop, *loop.find("B"))), (Strings{"A", "C"}));
  EXPECT_EQ(ids(loop, descendants(loop, *loop.find("B"))), (Strings{"A", "C"}));
}

TEST(Digraph, SimpleCycles) {
  // Two nodes pointing at each other and a self-loop both count as cycles. The third graph closes
  // only if direction is ignored, so it has none.
  EXPECT_EQ(cycles_of(digraph({{"A", "B"}, {"B", "A"}})), (std::set<Strings>{{"A", "B"}}));
  EXPECT_EQ(cycles_of(digraph({{"A", "A"}})), (std::set<Strings>{{"A"}}));
  EXPECT_TRUE(cycles_of(digraph({{"A", "B"}, {"B", "C"}, {"A", "C"}})).empty());
  // The complete directed graph on three nodes: three 2-cycles and both 3-cycles.
  EXPECT_EQ(cycles_of(digraph({{"A", "B"}, {"B", "A"}, {"B", "C"}, {"C", "B"}, {"A", "C"}, {"C", "A"}})),
            (std::set<Strings>{{"A", "B"}, {"B", "C"}, {"A", "C"}, {"A", "B", "C"}, {"A", "C", "B"}}));
  // Two cycles sharing a node, plus a self-loop and a tail.
  EXPECT_EQ(cycles_of(digraph({{"A", "B"}, {"B", "A"}, {"B", "C"}, {"C", "D"}, {"D", "B"}, {"D", "D"}, {"D", "E"}})),
            (std::set<Strings>{{"A", "B"}, {"B", "C", "D"}, {"D"}}));
}

TEST(Digraph, CycleEnumerationStopsAtItsLimit) {
  // A complete directed graph on 7 nodes has 2365 simple cycles.
  std::vector<std::pair<std::string, std::string>> edges;
  for (char a = 'A'; a < 'H'; ++a) {
    for (char b = 'A'; b < 'H'; ++b) {
      if (a != b) edges.emplace_back(std::string(1, a), std::string(1, b));
    }
  }
  const Digraph g = digraph(edges);
  const auto all = simple_cycles(g, 100000);
  // A set of k nodes can be ordered into (k-1)! different directed cycles. Over the sizes 2 to 7
  // that gives 21 + 70 + 210 + 504 + 840 + 720 = 2365.
  EXPECT_EQ(all.items.size(), 2365u);
  EXPECT_FALSE(all.truncated);
  const auto cut = simple_cycles(g, 50);
  EXPECT_EQ(cut.items.size(), 50u);
  EXPECT_TRUE(cut.truncated);
  // A limit equal to the number of cycles is not a truncation; the flag means that something was
  // left out.
  EXPECT_FALSE(simple_cycles(g, 2365).truncated);
}

TEST(Digraph, WeakComponentsInFirstNodeOrder) {
  // C and E are joined only through D, since direction is ignored here. The order follows the
  // indexes: X and A are listed up front, so their components come before that of C.
  const Digraph g = digraph({{"B", "A"}, {"C", "D"}, {"E", "D"}}, {"X", "A"});
  std::vector<Strings> components;
  for (const auto& c : weakly_connected_components(g)) components.push_back(ids(g, c));
  EXPECT_EQ(components, (std::vector<Strings>{{"X"}, {"A", "B"}, {"C", "D", "E"}}));
}

TEST(Digraph, AllShortestPaths) {
  // From A to D there are two routes of two edges and one of three through E and F; only the
  // shortest ones are returned.
  const Digraph g = digraph({{"A", "B"}, {"B", "D"}, {"A", "C"}, {"C", "D"}, {"A", "E"}, {"E", "F"}, {"F", "D"}, {"D", "A"}});
  auto paths = [&](const std::string& from, const std::string& to) {
    std::set<Strings> out;
    for (const auto& p : all_shortest_paths(g, *g.find(from), *g.find(to), 100).items) out.insert(ids(g, p));
    return out;
  };
  EXPECT_EQ(paths("A", "D"), (std::set<Strings>{{"A", "B", "D"}, {"A", "C", "D"}}));
  // A path from a node to itself is that node alone, even though A also lies on cycles.
  EXPECT_EQ(paths("A", "A"), (std::set<Strings>{{"A"}}));
  EXPECT_EQ(paths("D", "F"), (std::set<Strings>{{"D", "A", "E", "F"}}));
  const Digraph one_way = digraph({{"D", "A"}});
  EXPECT_TRUE(all_shortest_paths(one_way, *one_way.find("A"), *one_way.find("D"), 100).items.empty());
  const auto cut = all_shortest_paths(g, *g.find("A"), *g.find("D"), 1);
  EXPECT_EQ(cut.items.size(), 1u);
  EXPECT_TRUE(cut.truncated);
}

TEST(PageRank, PowerIterationFigures) {
  EXPECT_TRUE(pagerank(Digraph{}).empty());
  EXPECT_EQ(pagerank(digraph({}, {"A"})), std::vector<double>{1.0});

  const Digraph ab = digraph({{"A", "B"}});
  const auto converged = pagerank(ab);
  // With damping 0.85, B has no outgoing edge and shares its score among both nodes, so a = 0.075
  // + 0.425b. Together with a + b = 1 this gives 1.425a = 0.5, and b takes the rest.
  EXPECT_NEAR(converged[0], 0.5 / 1.425, 1e-6);
  EXPECT_NEAR(converged[1], 0.925 / 1.425, 1e-6);
  EXPECT_NEAR(converged[0], 0.350877, 5e-7);
  // It stops after 16 sweeps: a limit of 16 gives the same scores, 15 does not.
  EXPECT_EQ(pagerank(ab, {.max_iter = 16}), converged);
  EXPECT_NE(pagerank(ab, {.max_iter = 15}), converged);
  const auto one_sweep = pagerank(ab, {.max_iter = 1});
  // From the even start of 0.5 each, A gets 0.075 + 0.425 * 0.5 = 0.2875. B gets the same plus
  // 0.85 * 0.5 from A, which makes 0.7125.
  EXPECT_NEAR(one_sweep[0], 0.2875, 1e-12);
  EXPECT_NEAR(one_sweep[1], 0.7125, 1e-12);

  // On a plain cycle the even start is already the solution, so the first sweep changes nothing
  // and iteration ends there.
  for (const auto& g : {digraph({{"A", "B"}, {"B", "A"}}), digraph({{"A", "B"}, {"B", "C"}, {"C", "A"}})}) {
    const auto scores = pagerank(g, {.max_iter = 1});
    for (double s : scores) EXPECT_NEAR(s, 1.0 / static_cast<double>(g.size()), 1e-15);
    EXPECT_EQ(pagerank(g), scores);  // stopped after the first sweep
  }

  // B and C have no outgoing edges and spread their scores over the three nodes: a = 0.05 + 0.85(1
  // - a)/3, about 0.2597. Both then get that amount plus half of 0.85a, about 0.3701.
  const auto fan = pagerank(digraph({{"A", "B"}, {"A", "C"}}));
  EXPECT_NEAR(fan[0], 0.2597, 5e-5);
  EXPECT_NEAR(fan[1], 0.3701, 5e-5);
  EXPECT_NEAR(fan[2], 0.3701, 5e-5);
  EXPECT_NEAR(fan[0] + fan[1] + fan[2], 1.0, 1e-12);
}

// ---- planner ----

Value stats(double nodes, double edges) { return Value::object({{"total_nodes", nodes}, {"total_edges", edges}}); }

TEST(GraphPlanner, Estimates) {
  EXPECT_EQ(detail::avg_degree(Value::object()), 0.0);
  // A node count of zero is treated as one, which avoids a division by zero.
  EXPECT_EQ(detail::avg_degree(stats(0, 10)), 10.0);
  // An average degree of 1 adds one node per level, so depth 4 visits 1 + 4 = 5. Above 1 the
  // estimate is a power: 1.5 cubed is 3.375, cut to 3.
  EXPECT_EQ(detail::estimate_visited(1.0, 4), 5);
  EXPECT_EQ(detail::estimate_visited(1.5, 3), 3);
  // The power would not fit into an integer, so the estimate stops at 50001, one above the default
  // visit limit of 50000.
  EXPECT_EQ(detail::estimate_visited(1e200, 2), 50001);
  // Having a value under the name is not enough to count as fresh.
  EXPECT_FALSE(detail::is_fresh(Value::object({{"pagerank", 1}}), "pagerank"));
}

// Several rows sit right at a limit. A depth of 1.9 is cut to 1 and gives 50000, which is still
// allowed; rounding up to 2 would exceed it. The text "2" is read as a number and wins over
// max_depth 4, giving 200 * 200 = 40000. The components row lands on 20000 exactly and is not
// truncated. For cycles max_depth has no effect: its cap of 8000 comes from the default depth of
// 3.
TEST(GraphPlanner, OutcomesByOperationClass) {
  struct Case {
    std::string op;
    Value params;
    Value stats;
    bool interactive;
    Tier tier;
    std::string note;
    bool degraded;
    // Rows sent to GRAPH_ENGINE carry a subgraph_cap here: the estimated node count, held to 20000
    // at most. The other rows expect an empty object.
    Value extra;
    std::string log;  // "" when nothing is logged
  };
  const Value none = Value::object();
  // Estimates are the average degree raised to the depth. For neighbors 100 cubed is 1000000,
  // above 50000, so the depth is clamped but the tier stays. For ancestors 20 cubed is 8000 and
  // fits the engine. For descendants 30 cubed is 27000, above 20000: an interactive caller gets a
  // truncated result, another one is sent to the offline batch.
  const Case cases[] = {
      {"neighbors", none, none, true, Tier::SQLITE_CTE, "", false, none, ""},
      {"path", Value::object({{"max_depth", 4}}), stats(1000, 1000), true, Tier::SQLITE_CTE, "", false, none, ""},
      {"neighbors", Value::object({{"depth", 3}}), stats(1000, 100000), true, Tier::SQLITE_CTE,
       "depth clamped: estimated 1000000 nodes exceeds 50000", true, none,
       "WARNING graph planner: neighbors estimated 1000000 nodes (depth=3, avg_degree=100.0) > native_visit_max=50000 "
       "— clamping depth; result may be partial."},
      {"neighbors", Value::object({{"depth", "2"}, {"max_depth", 4}}), stats(1, 200), true, Tier::SQLITE_CTE, "", false,
       none, ""},
      {"subgraph", Value::object({{"depth", 1.9}}), stats(1, 50000), true, Tier::SQLITE_CTE, "", false, none, ""},
      {"ancestors", none, stats(1000, 20000), true, Tier::GRAPH_ENGINE, "", false,
       Value::object({{"subgraph_cap", 8000}}), ""},
      {"cycles", Value::object({{"max_depth", 1}}), stats(1000, 20000), true, Tier::GRAPH_ENGINE, "", false,
       Value::object({{"subgraph_cap", 8000}}), ""},
      {"descendants", none, stats(1000, 30000), true, Tier::GRAPH_ENGINE, "subgraph truncated to 20000 nodes", true,
       Value::object({{"subgraph_cap", 20000}}),
       "WARNING graph planner: descendants estimated 27000 nodes > nx_subgraph_max=20000 — result will be truncated."},
      {"descendants", none, stats(1000, 30000), false, Tier::OFFLINE_BATCH,
       "descendants: subgraph too large (27000 est.), defer offline", false, none, ""},
      {"components", Value::object({{"depth", 1}}), stats(1, 20000), true, Tier::GRAPH_ENGINE, "", false,
       Value::object({{"subgraph_cap", 20000}}), ""},
      {"pagerank", none, none, true, Tier::OFFLINE_BATCH, "pagerank: global-scope, must be run offline (batch=True)",
       false, none, ""},
      {"global_components", none, none, false, Tier::OFFLINE_BATCH, "global_components: global-scope offline batch",
       false, none, ""},
      {"shortest_path", none, none, true, Tier::SQLITE_CTE,
       "unclassified op 'shortest_path' narrowed to bounded traversal", false, none,
       "INFO graph planner: unclassified op 'shortest_path' — falling back to bounded SQLite traversal"},
  };
  const GraphQueryPlanner planner;
  for (const auto& c : cases) {
    LogCapture capture;
    const Plan plan = planner.plan(c.op, c.params, c.stats,
                                   {.interactive = c.interactive, .materialized_attrs = Value::object({{"x", 1}})});
    EXPECT_EQ(plan.tier, c.tier) << c.op << " " << to_string(plan.tier);
    EXPECT_EQ(plan.note, c.note) << c.op;
    EXPECT_EQ(plan.degraded, c.degraded) << c.op;
    EXPECT_EQ(plan.extra, c.extra) << c.op;
    Strings expected_log;
    if (!c.log.empty()) {
      // The log column holds the level and then the message, so the logger name is inserted after
      // the first word.
      const auto space = c.log.find(' ');
      expected_log.push_back(c.log.substr(0, space) + " tovik.graph.nx_engine: " + c.log.substr(space + 1));
    }
    EXPECT_EQ(capture.lines(), expected_log) << c.op;
  }
}

TEST(GraphPlanner, LimitsAndBadInput) {
  const Value huge = stats(1, 1e200);
  // The estimate is held at 50001, which exceeds the default limit but not a limit of 50001, as
  // the next check shows.
  EXPECT_TRUE(GraphQueryPlanner().plan("neighbors", Value::object({{"depth", 2}}), huge).degraded);
  EXPECT_FALSE(GraphQueryPlanner({.native_visit_max = 50001}).plan("neighbors", Value::object({{"depth", 2}}), huge).degraded);
  // Text is accepted as a depth only if it reads as a number; "deep" throws instead of falling
  // back to the default.
  EXPECT_THROW(GraphQueryPlanner().plan("neighbors", Value::object({{"depth", "deep"}}), Value::object()),
               tovik::core::TypeError);
  EXPECT_THROW(GraphQueryPlanner().plan("neighbors", Value::object(), Value::object({{"total_edges", "many"}})),
               tovik::core::TypeError);
  // Every plan has its own extra map.
  Plan a = GraphQueryPlanner().plan("neighbors", Value::object(), Value::object());
  const Plan b = GraphQueryPlanner().plan("neighbors", Value::object(), Value::object());
  a.extra["k"] = 1;
  EXPECT_TRUE(b.extra.empty());
}

// ---- engine over the SQLite store ----

GraphNode engine_node(std::string id, std::string type = "WorkItem") {
  // The label is built from the id, so a test can tell a fully loaded node from a bare id.
  return GraphNode{id, std::move(type), "label " + id, Value::object()};
}

GraphEdge engine_edge(std::string from, std::string to, std::string type = "depends_on") {
  return GraphEdge{std::move(from), std::move(to), std::move(type), Value::object()};
}

Strings node_ids(const std::vector<GraphNode>& nodes) {
  Strings out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Member order matters: the store opens the directory's path and the engine is given the store, so
// they are built in this order and destroyed in reverse.
class GraphEngine : public ::testing::Test {
 protected:
  TempDir dir;
  SqliteGraphStore store{dir.path()};
  GraphNxEngine engine{store};
};

TEST_F(GraphEngine, ClosuresCyclesComponentsAndPaths) {
  store.upsert_nodes({engine_node("A"), engine_node("B"), engine_node("C"), engine_node("D")});
  // Two routes lead from A to C, through B and through D. A and B are also linked under a second
  // type, which adds no further path because Digraph keeps one edge per pair.
  store.upsert_edges({engine_edge("A", "B"), engine_edge("B", "C"), engine_edge("A", "B", "references"), engine_edge("A", "D"), engine_edge("D", "C")});
  EXPECT_EQ(node_ids(engine.ancestors("B")), Strings{"A"});
  EXPECT_EQ(node_ids(engine.descendants("B")), Strings{"C"});
  EXPECT_EQ(engine.ancestors("B")[0].label, "label A");
  EXPECT_TRUE(engine.find_cycles("A").empty());
  const IdLists found = engine.all_shortest_paths("A", "C");
  const std::set<Strings> paths(found.begin(), found.end());
  EXPECT_EQ(paths, (std::set<Strings>{{"A", "B", "C"}, {"A", "D", "C"}}));
  EXPECT_EQ(engine.all_shortest_paths("A", "A"), IdLists{{"A"}});
  EXPECT_TRUE(engine.all_shortest_paths("C", "A").empty());

  const auto components = engine.local_components("A");
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(std::set<std::string>(components[0].begin(), components[0].end()), (std::set<std::string>{"A", "B", "C", "D"}));
  // Depth 0 loads the seed alone, so its links are not seen.
  EXPECT_EQ(engine.local_components("A", {.depth = 0}), IdLists{{"A"}});

  // The new edge closes both routes into loops. D now reaches B through C and A, so it joins the
  // ancestors.
  store.upsert_edges({engine_edge("C", "A")});
  const Strings reach = node_ids(engine.ancestors("B"));
  EXPECT_EQ(std::set<std::string>(reach.begin(), reach.end()), (std::set<std::string>{"A", "C", "D"}));
  // One of the two cycles is A, D, C, which does not contain B: the search covers the whole
  // subgraph loaded around the seed, not just cycles through it.
  EXPECT_EQ(engine.find_cycles("B").size(), 2u);
}

// An id the store does not know is an ordinary case: the calls neither throw nor log.
TEST_F(GraphEngine, UnknownIdsGiveEmptyResults) {
  store.upsert_nodes({engine_node("A")});
  LogCapture capture;
  EXPECT_TRUE(engine.ancestors("NOPE").empty());
  EXPECT_TRUE(engine.descendants("NOPE").empty());
  EXPECT_TRUE(engine.find_cycles("NOPE").empty());
  EXPECT_TRUE(engine.local_components("NOPE").empty());
  EXPECT_TRUE(engine.all_shortest_paths("NOPE", "A").empty());
  EXPECT_TRUE(engine.all_shortest_paths("A", "NOPE").empty());
  EXPECT_TRUE(engine.local_centrality("NOPE").empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(GraphEngine, CentralityEntries) {
  store.upsert_nodes({engine_node("A", "Epic"), engine_node("B"), engine_node("C")});
  store.upsert_edges({engine_edge("A", "B"), engine_edge("A", "C")});
  const auto top = engine.local_centrality("A");
  ASSERT_EQ(top.size(), 3u);
  // B and C tie for first place, so the test asks only that A is not on top.
  EXPECT_NE(top[0].id, "A");
  EXPECT_NEAR(top[0].score, 0.370130, 2e-6);
  EXPECT_EQ(top[0].score, top[1].score);
  EXPECT_EQ(top[2].id, "A");
  EXPECT_EQ(top[2].type, "Epic");
  EXPECT_EQ(top[2].label, "label A");
  // Scores are rounded to six decimals, which this confirms by rounding again; it is also why the
  // check above allows a small tolerance.
  EXPECT_EQ(top[2].score, std::round(top[2].score * 1e6) / 1e6);
  Strings keys;
  const Value entry = top[0].to_value();
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"id", "type", "label", "score"}));
  // A top_k of 0 means no entries, not no limit.
  EXPECT_TRUE(engine.local_centrality("A", {.top_k = 0}).empty());
  EXPECT_EQ(engine.local_centrality("A", {.top_k = 1}).size(), 1u);
}

TEST_F(GraphEngine, GlobalOperations) {
  {
    LogCapture capture;
    EXPECT_TRUE(engine.global_pagerank().empty());
    // The message is written before the size matters, so even an empty store produces it.
    EXPECT_EQ(capture.messages(), Strings{"global_pagerank: loading 0 nodes into the built-in digraph engine"});
  }
  EXPECT_TRUE(engine.global_weakly_connected_components().empty());

  store.upsert_nodes({engine_node("A"), engine_node("B"), engine_node("C"), engine_node("D"), engine_node("E")});
  store.upsert_edges({engine_edge("A", "B"), engine_edge("C", "D"), engine_edge("E", "D")});
  const auto components = engine.global_weakly_connected_components();
  ASSERT_EQ(components.size(), 2u);
  // The larger component comes first although A was stored before C, unlike
  // weakly_connected_components, which goes by first node.
  EXPECT_EQ(components[0].size(), 3u);
  EXPECT_EQ(components[1].size(), 2u);
  const auto scores = engine.global_pagerank();
  ASSERT_EQ(scores.size(), 5u);
  double total = 0;
  for (const auto& [id, score] : scores) total += score;
  EXPECT_NEAR(total, 1.0, 1e-9);

  const auto [nodes, edges] = engine.full_load();
  EXPECT_EQ(nodes.size(), 5u);
  EXPECT_EQ(edges.size(), 3u);
}

TEST(GraphEngineOtherStore, GlobalOperationsNeedTheSqliteStore) {
  RecordingGraphStore store;
  GraphNxEngine engine(store);
  // Wrapping both calls in std::function lets one loop body check that they fail with the same
  // text.
  for (const auto& call : {std::function<void()>([&] { engine.global_pagerank(); }),
                           std::function<void()>([&] { engine.global_weakly_connected_components(); })}) {
    try {
      call();
      // Reached only if the call returns normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "global_pagerank / global_components require SqliteGraphStore backend");
    }
  }
}

TEST(GraphEngineOtherStore, SubgraphsAboveTheCapAreCut) {
  RecordingGraphStore store;
  store.neighbourhood.first = {engine_node("A"), engine_node("B"), engine_node("S"), engine_node("C")};
  store.neighbourhood.second = {engine_edge("A", "B"), engine_edge("B", "S"), engine_edge("S", "C"), engine_edge("A", "C")};
  {
    GraphNxEngine engine(store, {.subgraph_max = 4});
    LogCapture capture;
    // Four nodes equal the cap, so nothing is cut and no warning appears. The requested depth of 9
    // reaches the store as 4.
    EXPECT_EQ(engine.load_subgraph("S", 9).first.size(), 4u);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(store.subgraph_depths.back(), 4);
  }
  GraphNxEngine engine(store, {.subgraph_max = 2});
  LogCapture capture;
  const auto [nodes, edges] = engine.load_subgraph("S", 2);
  // The cut keeps the first nodes in the order the store returned them, and the seed S, third in
  // the list, gets no special place. Edges that lost an end go too, so only the one from A to B is
  // left of four.
  EXPECT_EQ(node_ids(nodes), (Strings{"A", "B"}));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].to_id, "B");
  EXPECT_EQ(capture.lines(), Strings{"WARNING tovik.graph.nx_engine: nx_engine: subgraph around S has 4 nodes > "
                                     "subgraph_max=2 — truncating. Result may be partial."});
  // The cut removed the seed: the closures find nothing.
  EXPECT_TRUE(engine.ancestors("S").empty());
  EXPECT_TRUE(engine.descendants("S").empty());
}

}  // namespace
