/*
 * These tests run SqliteGraphStore on database files in temporary folders, covering writes,
 * contributions per source, read-only and corrupt databases, attribute decoding, threads and
 * traversals. Each builds nodes and edges with short helpers, passes them through the store, then
 * checks the outcome through the store's own reads or with plain SQL on the same connection.
 * Traversal results are mostly reduced to sorted strings, so row order does not matter. One
 * fixture starts empty; the other loads a small fixed graph whose hop counts the expectations rely
 * on, so a change to that graph means working them out again.
 */
#include "tovik/graph/sqlite_store.h"

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
using tovik::graph::SqliteGraphStore;
using tovik::graph::SqliteError;
using tovik::testing::TempDir;
using tovik::util::log::LogCapture;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The default attrs is an empty object, which is not the same as a null Value(); the placeholder
// test passes both.
GraphNode node(std::string id, std::string type = "WorkItem", std::string label = "", Value attrs = Value::object()) {
  return GraphNode{std::move(id), std::move(type), std::move(label), std::move(attrs)};
}

GraphEdge edge(std::string from, std::string to, std::string type = "references", Value attrs = Value::object()) {
  return GraphEdge{std::move(from), std::move(to), std::move(type), std::move(attrs)};
}

// Only the first column is read, so wider rows have to be joined with || in the SQL. Rows keep the
// order SQLite returns them in, so a query whose rows differ needs an ORDER BY.
Strings query_column(SqliteGraphStore& store, const std::string& sql) {
  Strings out;
  tovik::util::sqlite::Statement statement(store.conn(), sql);
  while (statement.step()) out.emplace_back(statement.text(0));
  return out;
}

// Duplicates are kept, so a node returned twice fails the comparison.
Strings sorted_ids(const std::vector<GraphNode>& nodes) {
  Strings ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Keys show the stored direction and leave the attributes out. Sorting loses the order of a path,
// so tests that care about it index into the result instead.
Strings edge_keys(const std::vector<GraphEdge>& edges) {
  Strings keys;
  for (const auto& e : edges) keys.push_back(e.from_id + ">" + e.to_id + ":" + e.type);
  std::sort(keys.begin(), keys.end());
  return keys;
}

class GraphStoreWrite : public ::testing::Test {
 protected:
  // dir has to be declared before store: members are built in this order, store needs the path,
  // and store is destroyed first.
  TempDir dir;
  SqliteGraphStore store{dir / "graph" / "001"};
};

TEST_F(GraphStoreWrite, CreatesWalDatabaseWithSchema) {
  EXPECT_TRUE(fs::exists(dir / "graph" / "001" / "graph.db"));
  EXPECT_EQ(query_column(store, "PRAGMA journal_mode"), Strings{"wal"});
  // The sqlite_autoindex_ names are the ones SQLite itself gives to indexes behind PRIMARY KEY and
  // UNIQUE constraints, so a changed key in the schema shows up here as well.
  EXPECT_EQ(query_column(store, "SELECT name FROM sqlite_master ORDER BY name"),
            (Strings{"edge_sources", "edges", "idx_edge_sources_source", "idx_edges_from", "idx_edges_to",
                     "idx_node_sources_source", "idx_nodes_type", "node_sources", "nodes",
                     "sqlite_autoindex_edge_sources_1", "sqlite_autoindex_edges_1", "sqlite_autoindex_node_sources_1",
                     "sqlite_autoindex_nodes_1"}));
  // A second writable store on the same folder runs the idempotent schema again.
  SqliteGraphStore again(dir / "graph" / "001");
  EXPECT_EQ(again.stats()["total_nodes"], 0);
}

TEST_F(GraphStoreWrite, PlaceholdersNeverWipeRicherStoredNodes) {
  store.upsert_nodes({node("WI-1", "WorkItem", "Login", Value::parse(R"({"state": "Active", "name": "é"})"))});
  // The raw column holds a spaced form with non-ASCII characters escaped, while dump() below gives
  // the compact form with the é decoded.
  EXPECT_EQ(query_column(store, "SELECT attrs FROM nodes"), Strings{R"({"state": "Active", "name": "\u00e9"})"});

  // Two shapes of placeholder: type "Unknown" with an empty object, and an empty type with null
  // attributes. Neither may touch the stored type, label or attributes.
  store.upsert_nodes({node("WI-1", "Unknown", "", Value::object()), node("WI-1", "", "", Value())});
  auto [nodes, edges] = store.subgraph("WI-1", {.depth = 0});
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].type, "WorkItem");
  EXPECT_EQ(nodes[0].label, "Login");
  EXPECT_EQ(nodes[0].attrs.dump(), R"({"state":"Active","name":"é"})");

  // Real values still replace, and the later record of one call wins.
  store.upsert_nodes({node("WI-1", "Bug", "First"), node("WI-1", "Spec", "Second", Value::parse(R"({"k": 1})"))});
  nodes = store.subgraph("WI-1", {.depth = 0}).first;
  EXPECT_EQ(nodes[0].type, "Spec");
  EXPECT_EQ(nodes[0].label, "Second");
  EXPECT_EQ(nodes[0].attrs.dump(), R"({"k":1})");
}

TEST_F(GraphStoreWrite, EdgesNeedBothEndsAndAreKeyedByEndsAndType) {
  store.upsert_nodes({node("A"), node("B")});
  LogCapture capture;
  // Six edges go in and four rows come out: A>Z is skipped because Z is no node, and the second
  // A>B:x overwrites the first, leaving v at 2. The self-loop, the other type and the opposite
  // direction each get a row of their own.
  store.upsert_edges({edge("A", "B", "x", Value::parse(R"({"v": 1})")), edge("A", "Z", "x"), edge("A", "A", "self"),
                      edge("A", "B", "x", Value::parse(R"({"v": 2})")), edge("A", "B", "y"), edge("B", "A", "x")});
  EXPECT_EQ(capture.lines(), Strings{"WARNING tovik.graph.sqlite_store: skipping edge A -[x]-> Z: one or both "
                                     "endpoints missing"});
  EXPECT_EQ(query_column(store, "SELECT from_id || '>' || to_id || ':' || type || ' ' || attrs FROM edges ORDER BY 1"),
            (Strings{"A>A:self {}", R"(A>B:x {"v": 2})", "A>B:y {}", "B>A:x {}"}));
}

TEST_F(GraphStoreWrite, DeleteCountsNonEmptyIdsAndTakesEdgesAlong) {
  store.upsert_nodes({node("A"), node("B"), node("C")});
  store.upsert_edges({edge("A", "B"), edge("C", "A"), edge("B", "C")});
  // The result counts the non-empty ids passed in, not the rows removed: "A" twice gives 2
  // although one node goes. Likewise "nope" below counts as 1 without existing.
  EXPECT_EQ(store.delete_nodes({"A", "A", ""}), 2);
  EXPECT_EQ(query_column(store, "SELECT id FROM nodes ORDER BY id"), (Strings{"B", "C"}));
  EXPECT_EQ(query_column(store, "SELECT from_id || '>' || to_id FROM edges"), Strings{"B>C"});
  EXPECT_EQ(store.delete_nodes({}), 0);
  EXPECT_EQ(store.delete_nodes({"", "nope"}), 1);
}

TEST_F(GraphStoreWrite, ContributionsAreReplacedAndWithdrawnPerSource) {
  using tovik::core::GraphContribution;
  // The first field is the source. Each source here has the id of the node it describes in full,
  // which makes it that node's owner; other sources name the node only so that their edges have an
  // end.
  const GraphContribution file{"FILE-a.py", {node("FILE-a.py", "File", "a.py", Value::parse(R"({"loc": 3})"))}, {}};
  const GraphContribution bug{"BUG-1",
                              {node("BUG-1", "Bug", "Crash"), node("FILE-a.py", "File", "src/a.py"), node("EPIC-7", "Epic")},
                              {edge("BUG-1", "FILE-a.py", "touches"), edge("BUG-1", "EPIC-7")}};
  const GraphContribution story{"US-1", {node("US-1", "UserStory", "Story"), node("EPIC-7", "Epic")},
                                {edge("US-1", "EPIC-7")}};
  // The bug comes before the file, so its placeholder label "src/a.py" is given first and must
  // still lose to the owner's "a.py".
  store.replace_contributions({bug, file, story});
  const std::string edges = "SELECT from_id || '>' || to_id || ':' || type FROM edges ORDER BY 1";
  // An empty label leaves two spaces, as in "EPIC-7  {}". A NULL label would turn the whole
  // concatenation into NULL, so this also shows that the label is stored as text.
  const std::string nodes = "SELECT id || ' ' || label || ' ' || attrs FROM nodes ORDER BY 1";
  // The owner's label wins over a placeholder's, whichever came first.
  EXPECT_EQ(query_column(store, nodes), (Strings{"BUG-1 Crash {}", "EPIC-7  {}", R"(FILE-a.py a.py {"loc": 3})",
                                                 "US-1 Story {}"}));

  // A changed file keeps the edges the bug gives it; the bug's new version
  // drops its epic link, which the story still gives to EPIC-7's node.
  store.replace_contributions({{"FILE-a.py", {node("FILE-a.py", "File", "a.py", Value::parse(R"({"loc": 4})"))}, {}},
                               {"BUG-1", {node("BUG-1", "Bug", "Crash"), node("FILE-a.py", "File", "src/a.py")},
                                {edge("BUG-1", "FILE-a.py", "touches")}}});
  EXPECT_EQ(query_column(store, edges), (Strings{"BUG-1>FILE-a.py:touches", "US-1>EPIC-7:references"}));
  EXPECT_EQ(query_column(store, nodes), (Strings{"BUG-1 Crash {}", "EPIC-7  {}", R"(FILE-a.py a.py {"loc": 4})",
                                                 "US-1 Story {}"}));

  // A vanished file leaves a placeholder for the bug's edge, with the bug's
  // label; a vanished story takes the epic along, which nothing else names.
  EXPECT_EQ(store.withdraw_contributions({"FILE-a.py", "US-1", ""}), 2);
  // The edge outlives the withdrawal of FILE-a.py because BUG-1 is the source that gave it, and an
  // edge needs both of its nodes.
  EXPECT_EQ(query_column(store, edges), Strings{"BUG-1>FILE-a.py:touches"});
  EXPECT_EQ(query_column(store, nodes), (Strings{"BUG-1 Crash {}", "FILE-a.py src/a.py {}"}));
  EXPECT_EQ(store.withdraw_contributions({"BUG-1"}), 1);
  EXPECT_EQ(store.stats()["total_nodes"], 0);
  // The bookkeeping tables must end up empty too; a row left there would still tie a node or edge
  // to a source that is gone.
  EXPECT_EQ(query_column(store, "SELECT count(*) FROM node_sources UNION ALL SELECT count(*) FROM edge_sources"),
            (Strings{"0", "0"}));
}

TEST_F(GraphStoreWrite, TraversalsFindIdsOfAnyBytes) {
  // Not valid UTF-8, a quote, a backslash and a control character.
  const std::string odd = "N-\xff\xfe";
  const std::string quoted = "Q-\"x\\y\x01";
  store.upsert_nodes({node(odd), node(quoted), node("C")});
  store.upsert_edges({edge(odd, quoted), edge(quoted, "C")});
  // C is two hops from odd by way of quoted, so both unusual ids have to survive being used as a
  // step of the walk and come back byte for byte.
  const auto [nodes, edges] = store.subgraph(odd, {.depth = 2});
  EXPECT_EQ(sorted_ids(nodes), (Strings{"C", odd, quoted}));
  EXPECT_EQ(edges.size(), 2u);
  const auto path = store.path(odd, "C", {.max_depth = 3});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->size(), 2u);
}

TEST_F(GraphStoreWrite, DeleteRunsInBatchesBeyondTheBatchSize) {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  Strings ids;
  // This builds a chain of 460 nodes and 459 edges and marks the first 450 for deletion. That
  // number has to stay above the store's batch size for the test to mean anything.
  for (int i = 0; i < 460; ++i) {
    nodes.push_back(node("N-" + std::to_string(i)));
    if (i > 0) edges.push_back(edge("N-" + std::to_string(i - 1), "N-" + std::to_string(i)));
    if (i < 450) ids.push_back("N-" + std::to_string(i));
  }
  store.upsert_nodes(nodes);
  store.upsert_edges(edges);
  EXPECT_EQ(store.delete_nodes(ids), 450);
  const auto stats = store.stats();
  EXPECT_EQ(stats["total_nodes"], 10);
  // N-450 to N-459 remain, joined by 9 edges. The edge from N-449 to N-450 crosses the cut and
  // goes with its deleted end.
  EXPECT_EQ(stats["total_edges"], 9);
}

TEST_F(GraphStoreWrite, FailedWriteRollsBackAndReleasesTheDatabase) {
  tovik::util::sqlite::Statement(store.conn(),
                                  "CREATE TRIGGER boom BEFORE INSERT ON nodes WHEN NEW.id = 'BOOM' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END")
      .run();
  // RAISE(ABORT) undoes only the failing statement and leaves the surrounding transaction open, so
  // the store has to roll back by itself. Without that, A could survive or the next write could
  // land in the stale transaction.
  EXPECT_THROW(store.upsert_nodes({node("A"), node("BOOM")}), SqliteError);
  store.upsert_nodes({node("B")});
  EXPECT_EQ(query_column(store, "SELECT id FROM nodes"), Strings{"B"});

  // An edge whose attributes cannot be encoded fails the call after earlier edges ran.
  store.upsert_nodes({node("C")});
  Value binary = Value::object({{"blob", Value::binary({1, 2, 3})}});
  // The valid edge B>C comes first on purpose: a total of 0 afterwards proves that it was undone
  // along with the failing one.
  EXPECT_ANY_THROW(store.upsert_edges({edge("B", "C"), edge("C", "B", "x", binary)}));
  EXPECT_EQ(store.stats()["total_edges"], 0);

  // Another connection can write at once: no transaction was left open.
  SqliteGraphStore other(dir / "graph" / "001");
  other.upsert_nodes({node("D")});
  // The three are B, C and D, so the first store also sees what the other connection committed.
  EXPECT_EQ(store.stats()["total_nodes"], 3);
}

TEST(GraphStoreReadOnly, MissingDatabaseIsCreatedEmptyAndWritesAreRefused) {
  TempDir dir;
  SqliteGraphStore store(dir / "new" / "folder", {.read_only = true});
  EXPECT_TRUE(fs::exists(dir / "new" / "folder" / "graph.db"));
  const auto stats = store.stats();
  // The whole text is compared, so the order of the keys is part of the expectation.
  EXPECT_EQ(stats.dump(), R"({"db_path":")" + (dir / "new" / "folder" / "graph.db").string() +
                              R"(","read_only":true,"nodes_by_type":{},"edges_by_type":{},"total_nodes":0,"total_edges":0})");
  // Five named indexes and four automatic ones: a read-only open of a missing database still
  // creates the full schema.
  EXPECT_EQ(query_column(store, "SELECT count(*) FROM sqlite_master WHERE type = 'index'"), Strings{"9"});

  // Four of the five calls pass empty input, so the refusal has to come before any shortcut for
  // having nothing to do.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { store.upsert_nodes({node("A")}); },
           [&] { store.upsert_edges({}); },
           [&] { store.delete_nodes({}); },
           [&] { store.replace_contributions({}); },
           [&] { store.withdraw_contributions({}); },
       }) {
    try {
      attempt();
      ADD_FAILURE() << "write on a read-only store succeeded";
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
  }
}

TEST(GraphStoreReadOnly, ExistingDatabaseIsReadThroughAnEncodedUriAndLeftUnchanged) {
  TempDir dir;
  // In a URI, ? starts the query, # starts the fragment and %41 means A. Put in unencoded, this
  // name would open "odd " with mode=rwc and create a file there, which the last check rules out.
  const fs::path folder = dir / "odd ?mode=rwc#x%41";
  {
    // The inner scope closes the writer before the bytes are read. Closing the last connection to
    // a WAL database moves the log into graph.db, so the copy taken below holds the rows.
    SqliteGraphStore writer(folder);
    writer.upsert_nodes({node("WI-1", "WorkItem", "One"), node("WI-2")});
    writer.upsert_edges({edge("WI-1", "WI-2")});
  }
  const std::string before = tovik::util::fs::read_file(folder / "graph.db");
  {
    SqliteGraphStore reader(folder, {.read_only = true});
    EXPECT_EQ(sorted_ids(reader.neighbors("WI-1")), Strings{"WI-2"});
    EXPECT_EQ(query_column(reader, "PRAGMA synchronous"), Strings{"2"});  // the default: no pragma ran
    EXPECT_THROW(reader.upsert_nodes({node("WI-3")}), SqliteError);
  }
  EXPECT_EQ(tovik::util::fs::read_file(folder / "graph.db"), before);
  EXPECT_FALSE(fs::exists(dir / "odd "));
}

TEST(GraphStoreCorrupt, CorruptFileGivesAClearSqliteError) {
  TempDir dir;
  fs::create_directories(dir / "g");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the store opens it. They do not start with SQLite's header.
  std::ofstream(dir / "g" / "graph.db") << std::string(4096, 'x');
  try {
    SqliteGraphStore store(dir / "g");
    ADD_FAILURE() << "opened a corrupt database";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("graph.db"), std::string::npos) << e.what();
  }
  // Unlike the writable store above, which fails while being constructed, a read-only store opens
  // on the same file and reports the error at its first query.
  SqliteGraphStore reader(dir / "g", {.read_only = true});
  EXPECT_THROW(reader.stats(), SqliteError);
}

TEST(GraphStoreRows, AttributeTextsDecodeLeniently) {
  using tovik::graph::detail::safe_json_loads;
  // Valid JSON that is not an object is treated like broken or empty text: callers get an empty
  // object and no exception.
  for (const std::string stored : {"[1, 2]", "not json", "", "3", "\"x\"", "null"}) {
    EXPECT_EQ(safe_json_loads(stored), Value::object()) << stored;
  }
  EXPECT_EQ(safe_json_loads(R"({"a": [1]})").dump(), R"({"a":[1]})");
  EXPECT_EQ(tovik::graph::detail::encode_attrs(Value()), "{}");
  // Keys keep their order, b before a, and the é is escaped again on the way out.
  EXPECT_EQ(tovik::graph::detail::encode_attrs(Value::parse(R"({"b": 1, "a": "\u00e9"})")), R"({"b": 1, "a": "\u00e9"})");

  TempDir dir;
  SqliteGraphStore store(dir.path());
  // Plain SQL puts NULL and a JSON array straight into the columns, so the read has to cope with
  // them: A's NULL label becomes "" and its [1] becomes an empty object.
  tovik::util::sqlite::Statement(store.conn(),
                                  "INSERT INTO nodes VALUES ('A', 'T', NULL, '[1]'), ('B', 'T', 'b', NULL)")
      .run();
  const auto nodes = store.subgraph("A", {.depth = 0}).first;
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].label, "");
  EXPECT_EQ(nodes[0].attrs, Value::object());
}

TEST(GraphStoreThreads, EachThreadHasItsOwnConnectionAndCloseIsPerThread) {
  TempDir dir;
  SqliteGraphStore store(dir.path());
  store.upsert_nodes({node("A")});
  const auto* main_conn = &store.conn();
  const tovik::util::sqlite::Connection* worker_conn = nullptr;
  std::thread worker([&] {
    worker_conn = &store.conn();
    store.upsert_nodes({node("B")});
    store.close();
    store.close();  // nothing left to close
  });
  // The join must come before worker_conn is read, since the other thread writes it. The worker
  // closed its connection, so the pointer is only compared and not followed.
  worker.join();
  EXPECT_NE(main_conn, worker_conn);
  // The worker's close() calls left this thread's connection in place.
  EXPECT_EQ(&store.conn(), main_conn);
  store.close();
  EXPECT_EQ(store.stats()["total_nodes"], 2);  // a fresh connection after close
}

// ---- traversal ----

class GraphStoreRead : public ::testing::Test {
 protected:
  // LONE has no edges, so no path reaches it, and an empty type, which the stats list under
  // "<null>".
  void SetUp() override {
    // A -x-> B -y-> C -x-> D -x-> E, plus B -x-> A and C -x-> C.
    store.upsert_nodes({node("A"), node("B"), node("C"), node("D"), node("E"), node("LONE", "")});
    store.upsert_edges({edge("A", "B", "x"), edge("B", "C", "y"), edge("C", "D", "x"), edge("D", "E", "x"),
                        edge("B", "A", "x"), edge("C", "C", "x")});
  }
  TempDir dir;
  SqliteGraphStore store{dir.path()};
};

TEST_F(GraphStoreRead, NeighborsDepthTypeAndDirection) {
  struct Case {
    std::string seed;
    tovik::core::NeighborOptions options;
    Strings expected;
  };
  // Depths 0 and -3 act like 1, and the seed is left out even when an edge leads back to it. An
  // unset edge_type means no filter, while "" matches only edges of that type, and there are none.
  // Unknown directions count as both: from C, "sideways" finds B and D at one hop, then A and E at
  // two. With type x, A stops at B because B>C is a y edge.
  const Case cases[] = {
      {"A", {}, {"B"}},
      {"A", {.depth = 0}, {"B"}},
      {"A", {.depth = -3}, {"B"}},
      {"A", {.depth = 2}, {"B", "C"}},
      {"A", {.depth = 9}, {"B", "C", "D", "E"}},
      {"A", {.edge_type = "x", .depth = 2}, {"B"}},
      {"A", {.edge_type = "", .depth = 2}, {}},
      {"C", {.direction = "out"}, {"D"}},
      {"C", {.direction = "in"}, {"B"}},
      {"C", {.direction = "BOTH"}, {"B", "D"}},
      {"C", {.direction = "sideways", .depth = 2}, {"A", "B", "D", "E"}},
      {"NOPE", {.depth = 5}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_ids(store.neighbors(c.seed, c.options)), c.expected)
        << c.seed << " depth " << c.options.depth << " dir " << c.options.direction;
  }
}

TEST_F(GraphStoreRead, PathIsShortestUndirectedAndReturnsEdgesAsStored) {
  // X is not in the graph, yet equal ends give an empty path. That differs from nullopt, which
  // means no route was found.
  EXPECT_EQ(store.path("X", "X"), std::vector<GraphEdge>{});
  EXPECT_EQ(store.path("A", "LONE"), std::nullopt);
  EXPECT_EQ(store.path("A", "NOPE"), std::nullopt);

  const auto back = store.path("E", "D");
  ASSERT_TRUE(back);
  EXPECT_EQ(edge_keys(*back), Strings{"D>E:x"});

  // A..E is four hops: out of reach at the default depth 3, found at 4 and at 10 (clamped to 6).
  EXPECT_EQ(store.path("A", "E"), std::nullopt);
  for (int max_depth : {4, 10}) {
    const auto found = store.path("E", "A", {.max_depth = max_depth});
    ASSERT_TRUE(found) << max_depth;
    ASSERT_EQ(found->size(), 4u);
    EXPECT_EQ((*found)[0].from_id, "D");  // stored direction, against the walk
    // A>B and B>A are both x edges between the same pair, so either is a correct last step.
    EXPECT_EQ((*found)[3].to_id == "A" || (*found)[3].from_id == "A", true);
  }
  EXPECT_EQ(store.path("A", "E", {.max_depth = 0}), std::nullopt);
}

TEST_F(GraphStoreRead, PathFindsTheShortestOfSeveralRoutes) {
  // A long detour and a short way from P to Q.
  std::vector<GraphNode> nodes = {node("P"), node("Q"), node("M")};
  // The short route follows P>M forwards and Q>M backwards, so it exists only for a search that
  // ignores direction.
  std::vector<GraphEdge> edges = {edge("P", "M"), edge("Q", "M")};
  std::string prev = "P";
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(node("L" + std::to_string(i)));
  }
  store.upsert_nodes(nodes);
  for (int i = 0; i < 4; ++i) {
    edges.push_back(edge(prev, "L" + std::to_string(i)));
    prev = "L" + std::to_string(i);
  }
  edges.push_back(edge(prev, "Q"));
  store.upsert_edges(edges);
  // The detour P, L0, L1, L2, L3, Q has five edges and also fits within 6, so length alone decides
  // between the routes.
  const auto found = store.path("P", "Q", {.max_depth = 6});
  ASSERT_TRUE(found);
  EXPECT_EQ(edge_keys(*found), (Strings{"P>M:references", "Q>M:references"}));
}

TEST_F(GraphStoreRead, PathNeverRunsThroughAnEdgeEndThatIsNotANode) {
  // Edges written behind the store's back: a short way through X, which has no node row.
  tovik::util::sqlite::Statement(store.conn(),
                                  "INSERT INTO edges VALUES ('A', 'X', 'x', '{}'), ('X', 'E', 'x', '{}')")
      .run();
  // Through X the way would take two hops; through real nodes it takes four. Finding four here and
  // nothing at a limit of 3 shows that X is not stepped on, and the last check that it is no valid
  // target either.
  const auto found = store.path("A", "E", {.max_depth = 6});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 4u);
  EXPECT_EQ(store.path("A", "E", {.max_depth = 3}), std::nullopt);
  EXPECT_EQ(store.path("A", "X", {.max_depth = 6}), std::nullopt);
}

TEST_F(GraphStoreRead, SubgraphDepthsAndEdgesAmongTheNodes) {
  // At depth 0 C's self-loop is left out, although both of its ends are in the result; it appears
  // from depth 1 on.
  auto [alone, no_edges] = store.subgraph("C", {.depth = 0});
  EXPECT_EQ(sorted_ids(alone), Strings{"C"});
  EXPECT_TRUE(no_edges.empty());

  auto [nodes, edges] = store.subgraph("C", {.depth = 1});
  EXPECT_EQ(sorted_ids(nodes), (Strings{"B", "C", "D"}));
  EXPECT_EQ(edge_keys(edges), (Strings{"B>C:y", "C>C:x", "C>D:x"}));

  // Edges between nodes at the outer hop count are included too.
  auto [wide, wide_edges] = store.subgraph("C", {.depth = -1});
  EXPECT_EQ(sorted_ids(wide), Strings{"C"});
  // A is three hops from D, so it stays outside the default depth, and A>B and B>A with it.
  EXPECT_EQ(store.subgraph("D").second.size(), 4u);  // B>C, C>C, C>D, D>E at depth 2

  for (int depth : {0, 1, 4}) {
    auto [n, e] = store.subgraph("NOPE", {.depth = depth});
    EXPECT_TRUE(n.empty());
    EXPECT_TRUE(e.empty());
  }
}

TEST_F(GraphStoreRead, StatsCountByTypeWithEmptyTypesUnderNull) {
  const auto stats = store.stats();
  EXPECT_EQ(stats["nodes_by_type"].dump(), R"({"<null>":1,"WorkItem":5})");
  // The five x edges include the self-loop C>C and count A>B and B>A separately.
  EXPECT_EQ(stats["edges_by_type"].dump(), R"({"x":5,"y":1})");
  EXPECT_EQ(stats["total_nodes"], 6);
  EXPECT_EQ(stats["total_edges"], 6);
  EXPECT_EQ(stats["read_only"], false);
}

TEST(GraphStoreLarge, SubgraphOfAHubBeyondTheParameterLimit) {
  TempDir dir;
  SqliteGraphStore store(dir.path());
  std::vector<GraphNode> nodes{node("HUB", "Epic")};
  std::vector<GraphEdge> edges;
  for (int i = 0; i < 20000; ++i) {
    nodes.push_back(node("WI-" + std::to_string(i)));
    edges.push_back(edge("WI-" + std::to_string(i), "HUB"));
  }
  store.upsert_nodes(nodes);
  store.upsert_edges(edges);
  // Binding all 20001 ids once for each edge end would take 40002 parameters, above SQLite's
  // default limit of 32766, so the edges have to be selected in some other way.
  auto [sub_nodes, sub_edges] = store.subgraph("HUB", {.depth = 1});
  EXPECT_EQ(sub_nodes.size(), 20001u);
  EXPECT_EQ(sub_edges.size(), 20000u);
}

}  // namespace
