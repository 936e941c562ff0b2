// The store's traversals over its in-memory graph answer exactly as the SQL
// traversals over the database do, on generated graphs, and follow writes
// of this process and of other connections.

#include "tovik/graph/sqlite_store.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <string>
#include <vector>

namespace {

using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
using tovik::graph::SqliteGraphStore;
using tovik::testing::TempDir;

std::vector<GraphNode> sorted(std::vector<GraphNode> nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const GraphNode& a, const GraphNode& b) { return a.id < b.id; });
  return nodes;
}

std::vector<GraphEdge> sorted(std::vector<GraphEdge> edges) {
  std::sort(edges.begin(), edges.end(), [](const GraphEdge& a, const GraphEdge& b) {
    return std::tie(a.from_id, a.to_id, a.type) < std::tie(b.from_id, b.to_id, b.type);
  });
  return edges;
}

std::string id_of(int i) { return "n" + std::to_string(i); }

// A random graph: `nodes` stored nodes (some without edges), `edges` edges of
// three types, parallel and opposite edges included, and a few edges whose
// far end was never stored as a node (written by something else).
void generate(SqliteGraphStore& store, unsigned seed, int nodes, int edges) {
  std::mt19937 rng(seed);
  const char* types[] = {"references", "implements", "blocks"};
  std::vector<GraphNode> node_rows;
  for (int i = 0; i < nodes; ++i) {
    Value attrs = Value::object();
    if (i % 3 == 0) attrs["weight"] = i;
    node_rows.push_back({id_of(i), i % 2 ? "WorkItem" : "Spec", "label " + std::to_string(i), attrs});
  }
  store.upsert_nodes(node_rows);
  std::vector<GraphEdge> edge_rows;
  for (int e = 0; e < edges; ++e) {
    const int a = static_cast<int>(rng() % static_cast<unsigned>(nodes)), b = static_cast<int>(rng() % static_cast<unsigned>(nodes));
    Value attrs = Value::object();
    if (e % 4 == 0) attrs["n"] = e;
    edge_rows.push_back({id_of(a), id_of(b), types[rng() % 3], attrs});
  }
  store.upsert_edges(edge_rows);
  for (int i = 0; i < 5; ++i) {
    tovik::util::sqlite::Statement dangling(
        store.conn(), "INSERT OR IGNORE INTO edges (from_id, to_id, type, attrs) VALUES (?, ?, 'references', '{}')");
    dangling.bind(1, id_of(static_cast<int>(rng() % static_cast<unsigned>(nodes)))).bind(2, "ghost" + std::to_string(i));
    dangling.run();
  }
}

void expect_same_answers(SqliteGraphStore& memory, SqliteGraphStore& sql, int nodes, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::optional<std::string>> types = {std::nullopt, "references", "blocks"};
  for (int q = 0; q < 60; ++q) {
    const std::string a = q % 10 == 0 ? "ghost0" : id_of(static_cast<int>(rng() % static_cast<unsigned>(nodes)));
    const std::string b = q % 15 == 0 ? "missing" : id_of(static_cast<int>(rng() % static_cast<unsigned>(nodes)));
    for (const char* direction : {"out", "in", "both"}) {
      for (const auto& type : types) {
        for (int depth : {1, 2, 3}) {
          const tovik::core::NeighborOptions options{.edge_type = type, .direction = direction, .depth = depth};
          EXPECT_EQ(sorted(memory.neighbors(a, options)), sorted(sql.neighbors(a, options)))
              << a << " " << direction << " " << type.value_or("-") << " " << depth;
        }
      }
    }
    for (int depth : {1, 2, 4, 6}) {
      EXPECT_EQ(memory.path(a, b, {.max_depth = depth}), sql.path(a, b, {.max_depth = depth})) << a << " " << b << " " << depth;
    }
    for (int depth : {0, 1, 2}) {
      auto [memory_nodes, memory_edges] = memory.subgraph(a, {.depth = depth});
      auto [sql_nodes, sql_edges] = sql.subgraph(a, {.depth = depth});
      EXPECT_EQ(sorted(memory_nodes), sorted(sql_nodes)) << a << " " << depth;
      EXPECT_EQ(sorted(memory_edges), sorted(sql_edges)) << a << " " << depth;
    }
  }
}

TEST(GraphAdjacency, TraversalsAnswerAsTheSqlTraversalsOnGeneratedGraphs) {
  struct Shape {
    int nodes, edges;
  };
  // Sparse (long paths, many unreachable pairs), medium, and dense (many
  // equally short paths, where the choice among them must match too).
  for (const Shape shape : {Shape{200, 180}, Shape{150, 400}, Shape{40, 400}}) {
    SCOPED_TRACE(std::to_string(shape.nodes) + " nodes, " + std::to_string(shape.edges) + " edges");
    TempDir dir;
    SqliteGraphStore memory(dir.path());
    SqliteGraphStore sql(dir.path(), {.in_memory_reads = false});
    generate(memory, static_cast<unsigned>(shape.nodes * 7 + shape.edges), shape.nodes, shape.edges);
    expect_same_answers(memory, sql, shape.nodes, 3);
  }
}

TEST(GraphAdjacency, FollowsWritesOfThisStoreAndOfOtherConnections) {
  TempDir dir;
  SqliteGraphStore memory(dir.path());
  SqliteGraphStore sql(dir.path(), {.in_memory_reads = false});
  generate(memory, 5, 60, 120);
  expect_same_answers(memory, sql, 60, 1);

  // Through the same store, then through another one (another connection, as another process would).
  memory.upsert_nodes({{"late", "Spec", "late node", Value::object()}});
  memory.upsert_edges({{"n1", "late", "references", Value::object()}});
  EXPECT_EQ(sorted(memory.neighbors("late")), sorted(sql.neighbors("late")));
  ASSERT_EQ(memory.neighbors("late").size(), 1u);
  sql.delete_nodes({"n1", "n2", "n3"});
  sql.upsert_edges({{"n4", "late", "blocks", Value::object()}});
  EXPECT_EQ(sorted(memory.neighbors("late")), sorted(sql.neighbors("late")));
  EXPECT_EQ(memory.neighbors("late")[0].id, "n4");
  expect_same_answers(memory, sql, 60, 2);

  // A read-only store of another process sees the same.
  SqliteGraphStore reader(dir.path(), {.read_only = true});
  expect_same_answers(reader, sql, 60, 4);
}

}  // namespace
