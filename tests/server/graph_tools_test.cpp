/*
 * Checks the graph tools against a real SQLite store with a small fixed graph. SetUp fills the
 * store before the server starts on it, and since fixture and server hold the same store object, a
 * test can add nodes later and the tools see them. Exact key lists and counts fix the shape of the
 * replies as well as their content. The depth limits differ by tool (five hops for neighbours, six
 * for paths, four for subgraphs), and the chain C0 to C7 is long enough to show each. Reply sizes
 * are tested on a large hub, missing statistics on a fake graph.
 */
#include "tovik/server/graph_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/temp_dir.h"
#include "tovik/graph/sqlite_store.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;

// Sorted, so the comparison does not depend on the order in which the store returns nodes.
std::vector<std::string> node_ids_of(const Json& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Label and attributes derive from the id, so a test can spell out the whole dump of a node.
core::GraphNode node(const std::string& id, const std::string& type = "WorkItem") {
  return core::GraphNode{id, type, id + " label", {{"k", id}}};
}
core::GraphEdge edge(const std::string& from, const std::string& to, const std::string& type) {
  return core::GraphEdge{from, to, type, core::empty_map()};
}

// A feature with two linked items, a file, a bug, a non-canonical node, and a chain of seven hops.
struct GraphToolsTest : ::testing::Test {
  tovik::testing::TempDir dir;
  std::shared_ptr<graph::SqliteGraphStore> store = std::make_shared<graph::SqliteGraphStore>(dir.path());
  std::unique_ptr<ServerState> state;
  mcp::RequestContext context = stdio_context();

  void SetUp() override {
    // X-1 has the type and the edge that graph_stats reports as non-canonical; LONE has no edges
    // at all.
    std::vector<core::GraphNode> nodes{node("WI-1"), node("WI-2"), node("WI-3"), node("FILE-src/a.cs", "File"),
                                       node("BUG-7", "Bug"), node("X-1", "Feature"), node("LONE")};
    std::vector<core::GraphEdge> edges{edge("WI-1", "WI-2", "parent_of"), edge("WI-1", "WI-3", "parent_of"),
                                       edge("WI-2", "WI-3", "blocks"),     edge("WI-2", "FILE-src/a.cs", "touches"),
                                       edge("BUG-7", "WI-2", "fixes"),     edge("X-1", "WI-1", "related_to")};
    // Makes C0 to C6, each with an edge to its successor. The last edge ends at C7, which is why
    // that node is added after the loop.
    for (int i = 0; i < 7; ++i) {
      nodes.push_back(node("C" + std::to_string(i)));
      edges.push_back(edge("C" + std::to_string(i), "C" + std::to_string(i + 1), "depends_on"));
    }
    nodes.push_back(node("C7"));
    store->upsert_nodes(nodes);
    store->upsert_edges(edges);
    state = started_state(make_settings(), std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(),
                          nullptr, Pipelines{.graph = store});
  }
};

TEST_F(GraphToolsTest, NeighborsByDirectionDepthAndEdgeType) {
  struct Case {
    std::string seed;
    std::optional<std::string> edge_type;
    std::string direction;
    std::int64_t depth;
    std::vector<std::string> expected;
  };
  // WI-2 has edges out to WI-3 and the file, and edges in from WI-1 and BUG-7. The seed itself is
  // not listed, and an unknown seed gives an empty list and no error.
  const Case cases[] = {
      {"WI-2", std::nullopt, "out", 1, {"FILE-src/a.cs", "WI-3"}},
      {"WI-2", std::nullopt, "in", 1, {"BUG-7", "WI-1"}},
      {"WI-2", std::nullopt, "both", 1, {"BUG-7", "FILE-src/a.cs", "WI-1", "WI-3"}},
      // Depths outside 1..5 are bounded by the store and echoed as asked.
      {"C0", std::nullopt, "out", 0, {"C1"}},
      {"C0", std::nullopt, "out", -3, {"C1"}},
      {"C0", std::nullopt, "out", 9, {"C1", "C2", "C3", "C4", "C5"}},
      {"C0", std::nullopt, "out", 99, {"C1", "C2", "C3", "C4", "C5"}},
      // The filter holds at every hop: WI-1 -parent_of-> WI-2 -touches-> FILE is not followed.
      {"WI-1", "parent_of", "out", 2, {"WI-2", "WI-3"}},
      {"WI-1", "touches", "out", 2, {}},
      {"LONE", std::nullopt, "both", 3, {}},
      {"NOPE", std::nullopt, "both", 1, {}},
  };
  for (const auto& c : cases) {
    const Json result = graph_neighbors(*state, context, c.seed, c.edge_type, c.direction, c.depth);
    // No truncated key is in the list: it appears only when a reply was cut.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"axis", "project", "environment", "seed", "edge_type_filter",
                                                         "direction", "depth", "count", "neighbors"}));
    EXPECT_EQ(node_ids_of(result["neighbors"]), c.expected) << c.seed << " " << c.direction << " " << c.depth;
    EXPECT_EQ(result["count"], c.expected.size());
    EXPECT_EQ(result["depth"], c.depth);
    EXPECT_EQ(result["edge_type_filter"], c.edge_type ? Json(*c.edge_type) : Json(nullptr));
    EXPECT_EQ(result["axis"], "graph");
  }
  const Json one = graph_neighbors(*state, context, "WI-3", std::nullopt, "in", 1);
  EXPECT_EQ(one["neighbors"][0].dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ(keys_of(one["neighbors"][0]), (std::vector<std::string>{"id", "type", "label", "attrs"}));
}

TEST_F(GraphToolsTest, DirectionIsCheckedExactly) {
  // Near misses such as OUT and Both are refused too, and an empty text does not stand for a
  // default.
  for (const char* bad : {"OUT", "up", "", "Both"}) {
    EXPECT_EQ(failure_of([&] { graph_neighbors(*state, context, "WI-1", std::nullopt, bad, 1); }),
              "direction must be one of out/in/both, got '" + std::string(bad) + "'");
  }
}

TEST_F(GraphToolsTest, PathsInStoredDirectionWithinTheBound) {
  const Json found = graph_path(*state, context, "BUG-7", "WI-1", 3);
  EXPECT_EQ(keys_of(found),
            (std::vector<std::string>{"axis", "project", "from", "to", "max_depth", "found", "length", "edges"}));
  EXPECT_EQ(found["length"], 2);
  EXPECT_EQ(found["edges"][0].dump(), R"({"from":"BUG-7","to":"WI-2","type":"fixes","attrs":{}})");
  // The search follows edges either way but reports them as stored: the step from WI-2 to WI-1
  // appears as from WI-1 to WI-2.
  EXPECT_EQ(found["edges"][1].dump(), R"({"from":"WI-1","to":"WI-2","type":"parent_of","attrs":{}})");

  // A node reaches itself in zero hops, even under an id the store does not hold.
  const Json same = graph_path(*state, context, "NOPE", "NOPE", 3);
  EXPECT_EQ(same["found"], true);
  EXPECT_EQ(same["length"], 0);
  EXPECT_EQ(same["edges"], Json::array());

  // Seven hops apart: beyond the store's bound of six, whatever is asked.
  const Json far = graph_path(*state, context, "C0", "C7", 10);
  // length is left out when nothing was found, while max_depth keeps the number asked for and not
  // the bound used.
  EXPECT_EQ(keys_of(far), (std::vector<std::string>{"axis", "project", "from", "to", "max_depth", "found", "edges"}));
  EXPECT_EQ(far["found"], false);
  EXPECT_EQ(far["max_depth"], 10);
  EXPECT_EQ(graph_path(*state, context, "C0", "C6", 10)["length"], 6);
  // A bound below one still searches one hop.
  EXPECT_EQ(graph_path(*state, context, "C0", "C1", 0)["length"], 1);
  // C2 is two hops away, one more than the single hop that a bound of 0 is raised to.
  EXPECT_EQ(graph_path(*state, context, "C0", "C2", 0)["found"], false);
}

TEST_F(GraphToolsTest, SubgraphAndNodeNeighbourhood) {
  // Depth 0 is valid here and gives the seed alone, unlike graph_neighbors, which raises it to one
  // hop.
  const Json alone = graph_subgraph(*state, context, "WI-2", 0);
  EXPECT_EQ(keys_of(alone), (std::vector<std::string>{"axis", "project", "seed", "depth", "nodes_count", "edges_count",
                                                      "nodes", "edges"}));
  EXPECT_EQ(node_ids_of(alone["nodes"]), std::vector<std::string>{"WI-2"});
  EXPECT_EQ(alone["edges_count"], 0);
  const Json wide = graph_subgraph(*state, context, "C0", 7);
  EXPECT_EQ(wide["depth"], 7);
  // C0 and the four nodes after it make five, although the depth is echoed as 7.
  EXPECT_EQ(wide["nodes_count"], 5);  // four hops at most
  const Json unknown = graph_subgraph(*state, context, "NOPE", 2);
  EXPECT_EQ(unknown["nodes_count"], 0);
  EXPECT_EQ(unknown["edges"], Json::array());

  const Json wi2 = get_graph_node(*state, context, "WI-2");
  EXPECT_EQ(keys_of(wi2), (std::vector<std::string>{"axis", "project", "found", "node", "neighbors_count", "neighbors",
                                                    "edges_by_type"}));
  EXPECT_EQ(wi2["node"].dump(), R"({"id":"WI-2","type":"WorkItem","label":"WI-2 label","attrs":{"k":"WI-2"}})");
  EXPECT_EQ(node_ids_of(wi2["neighbors"]), (std::vector<std::string>{"BUG-7", "FILE-src/a.cs", "WI-1", "WI-3"}));
  EXPECT_EQ(wi2["neighbors_count"], 4);
  // The link between two neighbours (WI-1 -> WI-3) stands beside the seed's own edges.
  ASSERT_TRUE(wi2["edges_by_type"].contains("parent_of"));
  EXPECT_EQ(wi2["edges_by_type"]["parent_of"].size(), 2u);
  EXPECT_EQ(wi2["edges_by_type"]["blocks"].size(), 1u);
  EXPECT_EQ(wi2["edges_by_type"]["fixes"].size(), 1u);

  // An unknown id is an answer with found false, not a failed call.
  EXPECT_EQ(get_graph_node(*state, context, "NOPE").dump(),
            R"({"axis":"graph","project":"alpha","id":"NOPE","found":false})");
}

// Whether every edge of `edges` joins two of `nodes` (plus the `seed`).
bool edges_within(const Json& edges, const Json& nodes, const std::string& seed = "") {
  // The neighbours of get_graph_node do not include the node itself, yet its edges end there;
  // without the seed in the set those edges would count as leading outside.
  std::set<std::string> ids{seed};
  for (const auto& node : nodes) ids.insert(node["id"].get<std::string>());
  return std::all_of(edges.begin(), edges.end(), [&](const Json& edge) {
    return ids.count(edge["from"].get<std::string>()) > 0 && ids.count(edge["to"].get<std::string>()) > 0;
  });
}

// Around a hub a traversal reaches most of the graph: every reply stays within its bounds, says it
// was cut, and holds no edge to a node it left out.
TEST_F(GraphToolsTest, RepliesAroundAHubAreBoundedAndSaySo) {
  std::vector<core::GraphNode> nodes{node("HUB"), node("A"), node("B")};
  std::vector<core::GraphEdge> edges;
  // 700 leaves one hop from HUB exceed the node limit. Neighbouring leaves are joined as well, so
  // cutting nodes leaves edges whose ends are gone and which the reply has to drop.
  for (int i = 0; i < 700; ++i) {
    const std::string leaf = "L" + std::to_string(i);
    nodes.push_back(node(leaf));
    edges.push_back(edge("HUB", leaf, "parent_of"));
    if (i > 0) edges.push_back(edge("L" + std::to_string(i - 1), leaf, "blocks"));
  }
  // Two nodes with 1200 edges reach the edge limit without the node limit. Each edge has its own
  // type, so no two are the same.
  for (int i = 0; i < 1200; ++i) edges.push_back(edge("A", "B", "rel_" + std::to_string(i)));
  store->upsert_nodes(nodes);
  store->upsert_edges(edges);

  const Json neighbors = graph_neighbors(*state, context, "HUB", std::nullopt, "both", 3);
  EXPECT_EQ(neighbors["neighbors"].size(), MAX_REPLY_NODES);
  EXPECT_EQ(neighbors["count"], MAX_REPLY_NODES);
  EXPECT_EQ(neighbors["truncated"], true);

  const Json subgraph = graph_subgraph(*state, context, "HUB", 4);
  EXPECT_EQ(subgraph["nodes"].size(), MAX_REPLY_NODES);
  // The counts describe what the reply holds after the cut, not what the store has.
  EXPECT_EQ(subgraph["nodes_count"], MAX_REPLY_NODES);
  EXPECT_EQ(subgraph["edges_count"], subgraph["edges"].size());
  EXPECT_LE(subgraph["edges"].size(), MAX_REPLY_EDGES);
  EXPECT_TRUE(edges_within(subgraph["edges"], subgraph["nodes"]));
  EXPECT_EQ(subgraph["truncated"], true);

  const Json many_edges = graph_subgraph(*state, context, "A", 1);
  // Both nodes fit, so truncated can come from the edge limit alone.
  EXPECT_EQ(many_edges["nodes_count"], 2);
  EXPECT_EQ(many_edges["edges"].size(), MAX_REPLY_EDGES);
  EXPECT_EQ(many_edges["truncated"], true);

  const Json hub = get_graph_node(*state, context, "HUB");
  EXPECT_EQ(hub["neighbors"].size(), MAX_REPLY_NODES);
  EXPECT_EQ(hub["neighbors_count"], MAX_REPLY_NODES);
  EXPECT_EQ(hub["truncated"], true);
  std::size_t edge_count = 0;
  // The edges are grouped by type, so their sum is taken: the limit holds for the whole reply and
  // not for each type.
  for (const auto& [type, listed] : hub["edges_by_type"].items()) {
    edge_count += listed.size();
    EXPECT_TRUE(edges_within(listed, hub["neighbors"], "HUB")) << type;
  }
  EXPECT_LE(edge_count, MAX_REPLY_EDGES);

  // A reply within the bounds is not marked.
  EXPECT_FALSE(graph_subgraph(*state, context, "WI-2", 2).contains("truncated"));
  EXPECT_FALSE(get_graph_node(*state, context, "WI-2").contains("truncated"));
}

TEST_F(GraphToolsTest, StatsWithTheNonCanonicalDriftSignal) {
  const Json stats = graph_stats(*state, context);
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"axis", "project", "environment", "db_path", "read_only",
                                                      "total_nodes", "total_edges", "nodes_by_type", "edges_by_type",
                                                      "non_canonical_types", "non_canonical_edges"}));
  // Seven named nodes and the eight of the chain, C0 to C7.
  EXPECT_EQ(stats["total_nodes"], 15);
  EXPECT_EQ(stats["nodes_by_type"]["Feature"], 1);
  EXPECT_EQ(stats["non_canonical_types"], Json::array({"Feature"}));
  EXPECT_EQ(stats["non_canonical_edges"], Json::array({"related_to"}));
  EXPECT_EQ(stats["read_only"], false);

  auto empty = std::make_shared<FakeGraph>();
  auto bare = started_state(make_settings(), std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(),
                            nullptr, Pipelines{.graph = empty});
  // Incomplete on purpose: a missing db_path becomes null, a missing total 0 although the types
  // add up to 6, and a null edges_by_type an empty object. Spec is canonical and so is not
  // reported; the other two come in alphabetical order.
  empty->stats_value = {{"nodes_by_type", {{"Zeta", 1}, {"Alpha", 2}, {"Spec", 3}}}, {"edges_by_type", nullptr}};
  const Json partial = graph_stats(*bare, context);
  EXPECT_EQ(partial["db_path"], nullptr);
  EXPECT_EQ(partial["total_nodes"], 0);
  EXPECT_EQ(partial["edges_by_type"], Json::object());
  EXPECT_EQ(partial["non_canonical_types"], Json::array({"Alpha", "Zeta"}));
  EXPECT_EQ(partial["non_canonical_edges"], Json::array());
}

TEST_F(GraphToolsTest, WithoutAGraphEveryToolFailsWithTheSameMessageFirst) {
  // A registered project without a graph has the layer off; an unregistered one has no graph of
  // its own, and is told so with the projects there are.
  const struct {
    // Projects the server knows. Its settings name alpha, so the second case leaves the current
    // project unregistered.
    std::vector<std::string> registered;
    std::string message;
  } cases[] = {
      {{"alpha"}, std::string(GRAPH_DISABLED_MESSAGE)},
      {{"beta", "gamma"}, unregistered_project_note("alpha", {"beta", "gamma"})},
  };
  for (const auto& c : cases) {
    auto no_graph = started_state(make_settings(), std::make_shared<std::vector<std::string>>(c.registered),
                                  std::make_shared<BuildLog>());
    // OUT is itself invalid, so this also shows that the missing graph is reported before the
    // direction is checked.
    EXPECT_EQ(failure_of([&] { graph_neighbors(*no_graph, context, "WI-1", std::nullopt, "OUT", 1); }), c.message);
    EXPECT_EQ(failure_of([&] { graph_path(*no_graph, context, "a", "b", 3); }), c.message);
    EXPECT_EQ(failure_of([&] { graph_subgraph(*no_graph, context, "a", 2); }), c.message);
    EXPECT_EQ(failure_of([&] { get_graph_node(*no_graph, context, "a"); }), c.message);
    EXPECT_EQ(failure_of([&] { graph_stats(*no_graph, context); }), c.message);
  }
  // The expected note is built by a call to unregistered_project_note, so the comparisons above do
  // not show what it says; these two lines check its wording.
  EXPECT_NE(cases[1].message.find("'alpha' is not registered"), std::string::npos);
  EXPECT_NE(cases[1].message.find("['beta', 'gamma']"), std::string::npos);
}

}  // namespace
}  // namespace tovik::server
