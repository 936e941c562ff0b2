#include "tovik/graph/sqlite_store.h"

#include "tovik/graph/adjacency.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/test_pause.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <unordered_map>

namespace tovik::graph {

namespace {

using core::GraphEdge;
using core::GraphNode;
using core::Value;
using util::sqlite::Connection;
using util::sqlite::Statement;
using util::sqlite::Transaction;

constexpr int kBusyTimeoutMs = 5000;
// Traversals jump around the whole file: reading it through a memory map
// spares a read call per page visited.
constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;
constexpr std::size_t kDeleteBatch = 200;

constexpr const char* kPragmaSync = "PRAGMA synchronous = NORMAL";
// A batch writes into three indexes at random places: with SQLite's small
// default cache it spills pages to the log and reads them back many times over.
constexpr const char* kPragmaWriterCache = "PRAGMA cache_size = -65536";

constexpr const char* kSchemaDdl[] = {
    "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, type TEXT NOT NULL, label TEXT, attrs TEXT)",
    "CREATE TABLE IF NOT EXISTS edges (from_id TEXT NOT NULL, to_id TEXT NOT NULL, type TEXT NOT NULL, attrs TEXT, "
    "PRIMARY KEY (from_id, to_id, type))",
    "CREATE INDEX IF NOT EXISTS idx_edges_from ON edges(from_id, type)",
    "CREATE INDEX IF NOT EXISTS idx_edges_to   ON edges(to_id,   type)",
    "CREATE INDEX IF NOT EXISTS idx_nodes_type ON nodes(type)",
    // Which document gave which node (with the label it gave) and which edge,
    // so re-ingesting one document takes back only its own share.
    "CREATE TABLE IF NOT EXISTS node_sources (node_id TEXT NOT NULL, source TEXT NOT NULL, label TEXT, "
    "PRIMARY KEY (node_id, source))",
    "CREATE INDEX IF NOT EXISTS idx_node_sources_source ON node_sources(source)",
    "CREATE TABLE IF NOT EXISTS edge_sources (from_id TEXT NOT NULL, to_id TEXT NOT NULL, type TEXT NOT NULL, "
    "source TEXT NOT NULL, PRIMARY KEY (from_id, to_id, type, source))",
    "CREATE INDEX IF NOT EXISTS idx_edge_sources_source ON edge_sources(source)",
};

// A later placeholder (type "Unknown" or "", empty label, "{}" attrs) never
// wipes what an earlier, richer record of the same node stored.
constexpr const char* kUpsertNode =
    "INSERT INTO nodes (id, type, label, attrs) VALUES (:id, :type, :label, :attrs) "
    "ON CONFLICT(id) DO UPDATE SET "
    "type = CASE WHEN excluded.type IN ('', 'Unknown') THEN nodes.type ELSE excluded.type END, "
    "label = CASE WHEN excluded.label IS NULL OR excluded.label = '' THEN nodes.label ELSE excluded.label END, "
    "attrs = CASE WHEN excluded.attrs IS NULL OR excluded.attrs = '{}' THEN nodes.attrs ELSE excluded.attrs END";

// A node given by another document fills only what is still empty: the
// document that owns a node decides its label and attributes.
constexpr const char* kFillNode =
    "INSERT INTO nodes (id, type, label, attrs) VALUES (:id, :type, :label, :attrs) "
    "ON CONFLICT(id) DO UPDATE SET "
    "type = CASE WHEN nodes.type IN ('', 'Unknown') AND excluded.type NOT IN ('', 'Unknown') "
    "THEN excluded.type ELSE nodes.type END, "
    "label = CASE WHEN nodes.label IS NULL OR nodes.label = '' THEN excluded.label ELSE nodes.label END, "
    "attrs = CASE WHEN nodes.attrs IS NULL OR nodes.attrs = '{}' THEN excluded.attrs ELSE nodes.attrs END";

constexpr const char* kAddNodeSource =
    "INSERT INTO node_sources (node_id, source, label) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(node_id, source) DO UPDATE SET label = excluded.label";
constexpr const char* kAddEdgeSource = "INSERT OR IGNORE INTO edge_sources (from_id, to_id, type, source) VALUES (?, ?, ?, ?)";

constexpr const char* kEdgesOfSource = "SELECT from_id, to_id, type FROM edge_sources WHERE source = ?";
constexpr const char* kDropEdgeSources = "DELETE FROM edge_sources WHERE source = ?";
constexpr const char* kEdgeStillGiven = "SELECT 1 FROM edge_sources WHERE from_id = ? AND to_id = ? AND type = ? LIMIT 1";
constexpr const char* kDropEdge = "DELETE FROM edges WHERE from_id = ? AND to_id = ? AND type = ?";
constexpr const char* kNodesOfSource = "SELECT node_id FROM node_sources WHERE source = ?";
constexpr const char* kDropNodeSources = "DELETE FROM node_sources WHERE source = ?";
constexpr const char* kNodeStillGiven = "SELECT 1 FROM node_sources WHERE node_id = ? LIMIT 1";
constexpr const char* kNodeTouched =
    "SELECT 1 FROM edges WHERE from_id = ?1 UNION ALL SELECT 1 FROM edges WHERE to_id = ?1 LIMIT 1";
constexpr const char* kNodeOwned = "SELECT 1 FROM node_sources WHERE node_id = ?1 AND source = ?1";
constexpr const char* kDropNode = "DELETE FROM nodes WHERE id = ?";
// A node whose owner is gone keeps the label the earliest remaining source gave it.
constexpr const char* kRelabelFromSources =
    "UPDATE nodes SET label = COALESCE((SELECT label FROM node_sources WHERE node_id = ?1 AND label <> '' "
    "ORDER BY rowid LIMIT 1), '') WHERE id = ?1";
constexpr const char* kClearAttrs = "UPDATE nodes SET attrs = '{}' WHERE id = ?";

constexpr const char* kEndpointTest = "SELECT 1 FROM nodes WHERE id = ? UNION ALL SELECT 1 FROM nodes WHERE id = ?";

constexpr const char* kUpsertEdge =
    "INSERT INTO edges (from_id, to_id, type, attrs) VALUES (:from_id, :to_id, :type, :attrs) "
    "ON CONFLICT(from_id, to_id, type) DO UPDATE SET attrs = excluded.attrs";

constexpr const char* kNodeById = "SELECT id, type, label, attrs FROM nodes WHERE id = ?";
constexpr const char* kNodeExists = "SELECT 1 FROM nodes WHERE id = ?";

constexpr const char* kEdgeBetween =
    "SELECT from_id, to_id, type, attrs FROM edges WHERE (from_id = ? AND to_id = ?) OR (from_id = ? AND to_id = ?) "
    "LIMIT 1";

// The ends of the edges at each id of a JSON array, either direction: (id, other end).
constexpr const char* kAdjacentEnds =
    "SELECT j.value, e.to_id FROM json_each(?1) j JOIN edges e ON e.from_id = j.value "
    "UNION ALL "
    "SELECT j.value, e.from_id FROM json_each(?1) j JOIN edges e ON e.to_id = j.value";

// The same restricted to ends that are stored nodes.
constexpr const char* kAdjacentNodes =
    "SELECT j.value, e.to_id FROM json_each(?1) j JOIN edges e ON e.from_id = j.value "
    "JOIN nodes n ON n.id = e.to_id "
    "UNION ALL "
    "SELECT j.value, e.from_id FROM json_each(?1) j JOIN edges e ON e.to_id = j.value "
    "JOIN nodes n ON n.id = e.from_id";

constexpr const char* kSubgraphNodes =
    "WITH RECURSIVE reachable(id, d) AS (VALUES(:seed, 0) "
    "UNION SELECT e.to_id, r.d + 1 FROM reachable r JOIN edges e ON e.from_id = r.id WHERE r.d < :depth "
    "UNION SELECT e.from_id, r.d + 1 FROM reachable r JOIN edges e ON e.to_id = r.id WHERE r.d < :depth) "
    "SELECT DISTINCT n.id, n.type, n.label, n.attrs FROM reachable r JOIN nodes n ON n.id = r.id";

// The node set is bound once as a JSON array, so no neighbourhood is too large
// for SQLite's limit on bound parameters. The "+" keeps the planner from
// probing the primary key with every pair of the two lists (quadratic); the
// second list becomes a lookup table instead.
constexpr const char* kSubgraphEdges =
    "SELECT from_id, to_id, type, attrs FROM edges "
    "WHERE from_id IN (SELECT value FROM json_each(?1)) AND +to_id IN (SELECT value FROM json_each(?1))";

util::log::Logger& sqlite_store_logger() { return util::log::get_logger("tovik.graph.sqlite_store"); }

int clamp(int value, int lo, int hi) { return std::min(std::max(value, lo), hi); }

// The ids as a JSON array for json_each. Only quotes, backslashes and control
// characters are escaped; every other byte goes through as it is, so an id
// that is not valid UTF-8 still matches itself (SQLite keeps the bytes).
std::string json_array(const std::vector<std::string>& ids) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : id) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string neighbors_sql(const std::string& direction, bool typed) {
  const std::string head = "WITH RECURSIVE traverse(id, d) AS (VALUES(:seed, 0) UNION";
  const std::string out_step =
      " SELECT e.to_id, t.d + 1 FROM traverse t JOIN edges e ON e.from_id = t.id WHERE t.d < :depth";
  const std::string in_step =
      " SELECT e.from_id, t.d + 1 FROM traverse t JOIN edges e ON e.to_id = t.id WHERE t.d < :depth";
  const std::string type_pred = typed ? " AND e.type = :etype" : "";
  const std::string tail =
      ") SELECT DISTINCT n.id, n.type, n.label, n.attrs FROM traverse t JOIN nodes n ON n.id = t.id WHERE t.id != :seed";
  if (direction == "out") return head + out_step + type_pred + tail;
  if (direction == "in") return head + in_step + type_pred + tail;
  return head + out_step + type_pred + " UNION" + in_step + type_pred + tail;
}

std::vector<GraphNode> read_nodes(Statement& statement) {
  std::vector<GraphNode> nodes;
  while (statement.step()) nodes.push_back(detail::row_to_node(statement));
  return nodes;
}

// Writes an edge whose ends are both stored nodes; false (and a warning) otherwise.
bool write_edge(Connection& db, const GraphEdge& e) {
  auto test = db.cached(kEndpointTest);
  test->bind(1, e.from_id).bind(2, e.to_id);
  int ends = 0;
  while (test->step()) ++ends;
  if (ends < 2) {
    sqlite_store_logger().warning("skipping edge %s -[%s]-> %s: one or both endpoints missing", e.from_id, e.type, e.to_id);
    return false;
  }
  const std::string attrs = detail::encode_attrs(e.attrs);
  auto upsert = db.cached(kUpsertEdge);
  upsert->bind(":from_id", e.from_id).bind(":to_id", e.to_id).bind(":type", e.type).bind(":attrs", attrs);
  upsert->run();
  return true;
}

// A cached statement with the texts bound to its parameters 1, 2, ...
template <class... Texts>
util::sqlite::Lease bound(Connection& db, const char* sql, const Texts&... texts) {
  auto statement = db.cached(sql);
  int index = 0;
  (statement->bind(++index, std::string_view(texts)), ...);
  return statement;
}

// Takes back the edges and nodes `source` gave: an edge goes when no other
// source gives it, a node when no other source gives it and no edge touches
// it; a surviving node loses what its owner gave (attributes, label).
void withdraw(Connection& db, const std::string& source) {
  std::vector<std::array<std::string, 3>> edges;
  {
    auto statement = db.cached(kEdgesOfSource);
    statement->bind(1, source);
    while (statement->step()) {
      edges.push_back({std::string(statement->text(0)), std::string(statement->text(1)),
                       std::string(statement->text(2))});
    }
  }
  bound(db, kDropEdgeSources, source)->run();
  for (const auto& [from, to, type] : edges) {
    if (!bound(db, kEdgeStillGiven, from, to, type)->step()) bound(db, kDropEdge, from, to, type)->run();
  }

  std::vector<std::string> nodes;
  {
    auto statement = db.cached(kNodesOfSource);
    statement->bind(1, source);
    while (statement->step()) nodes.emplace_back(statement->text(0));
  }
  bound(db, kDropNodeSources, source)->run();
  for (const auto& id : nodes) {
    if (!bound(db, kNodeStillGiven, id)->step() && !bound(db, kNodeTouched, id)->step()) {
      bound(db, kDropNode, id)->run();
      continue;
    }
    if (id == source) bound(db, kClearAttrs, id)->run();
    if (!bound(db, kNodeOwned, id)->step()) bound(db, kRelabelFromSources, id)->run();
  }
}

// Writes one document's nodes (its own as the owner, the others as fillers)
// and edges, each recorded as given by the document.
void add_contribution(Connection& db, const core::GraphContribution& c) {
  for (const auto& node : c.nodes) {
    const std::string attrs = detail::encode_attrs(node.attrs);
    auto statement = db.cached(node.id == c.source ? kUpsertNode : kFillNode);
    statement->bind(":id", node.id).bind(":type", node.type).bind(":label", node.label).bind(":attrs", attrs);
    statement->run();
    bound(db, kAddNodeSource, node.id, c.source, node.label)->run();
  }
  for (const auto& e : c.edges) {
    if (!write_edge(db, e)) continue;
    bound(db, kAddEdgeSource, e.from_id, e.to_id, e.type, c.source)->run();
  }
}

}  // namespace

namespace detail {

void bootstrap(const std::filesystem::path& db_path) {
  Connection conn(db_path.string(), {.busy_timeout_ms = kBusyTimeoutMs, .pragmas = kPragmaSync, .wal = true});
  // Deferred: on an existing schema every statement is a no-op and no write lock is taken.
  Transaction tx(conn, Transaction::Kind::Read);
  for (const char* ddl : kSchemaDdl) conn.exec(ddl);
  tx.commit();
}

std::string encode_attrs(const Value& attrs) {
  if (attrs.is_null() || attrs.empty()) return "{}";
  return util::json::dumps(attrs);
}

Value safe_json_loads(std::string_view stored) {
  if (stored.empty() || stored == "{}") return core::empty_map();
  try {
    Value value = util::json::loads_ordered(stored);
    if (value.is_object()) return value;
  } catch (const std::exception&) {  // stored text that is not JSON reads as no attributes
  }
  return core::empty_map();
}

GraphNode row_to_node(const Statement& row) {
  return GraphNode{std::string(row.text(0)), std::string(row.text(1)), std::string(row.text(2)),
                   row.columns() > 3 ? safe_json_loads(row.text(3)) : core::empty_map()};
}

GraphEdge row_to_edge(const Statement& row) {
  return GraphEdge{std::string(row.text(0)), std::string(row.text(1)), std::string(row.text(2)),
                   row.columns() > 3 ? safe_json_loads(row.text(3)) : core::empty_map()};
}

}  // namespace detail

SqliteGraphStore::SqliteGraphStore(std::filesystem::path persist_dir, SqliteGraphStoreOptions options)
    : persist_dir_(std::move(persist_dir)),
      db_path_(layout::graph_db(persist_dir_)),
      read_only_(options.read_only),
      in_memory_reads_(options.in_memory_reads),
      write_gate_(std::move(options.write_gate)) {
  std::filesystem::create_directories(persist_dir_);
  if (!read_only_ || !std::filesystem::exists(db_path_)) {
    try {
      detail::bootstrap(db_path_);
    } catch (const util::sqlite::Error& e) {
      throw SqliteError(e.code(), "cannot open graph database " + db_path_.string() + ": " + e.what());
    }
  }
}

SqliteGraphStore::~SqliteGraphStore() = default;

std::unique_ptr<Connection> SqliteGraphStore::open_connection() const {
  // Reading the schema's version opens the file for real: one that cannot be read (a folder the
  // process may not write its WAL index into, say) fails here, and is named.
  const std::string opening = "PRAGMA mmap_size = " + std::to_string(kMmapBytes) + "; PRAGMA schema_version";
  try {
    if (read_only_) {
      return std::make_unique<Connection>(util::sqlite::file_uri(std::filesystem::absolute(db_path_)) + "?mode=ro",
                                          util::sqlite::Options{.access = util::sqlite::Access::ReadOnly,
                                                                .busy_timeout_ms = kBusyTimeoutMs,
                                                                .uri = true,
                                                                .pragmas = opening});
    }
    return std::make_unique<Connection>(
        db_path_.string(),
        util::sqlite::Options{.busy_timeout_ms = kBusyTimeoutMs,
                              .pragmas = opening + "; " + kPragmaSync + "; " + kPragmaWriterCache});
  } catch (const util::sqlite::Error& e) {
    if (e.call() != "open") throw;
    throw SqliteError(e.code(), "cannot open graph database " + db_path_.string() + ": " + e.what());
  }
}

Connection& SqliteGraphStore::conn() {
  return detail::as_graph_errors([this]() -> Connection& {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(connections_mutex_);
    auto& slot = connections_[self];
    if (!slot) slot = open_connection();
    return *slot;
  });
}

std::shared_ptr<const Adjacency> SqliteGraphStore::adjacency() {
  std::lock_guard lock(adjacency_mutex_);
  if (!watch_) watch_ = open_connection();
  // The watching connection never writes, so its data version moves with
  // every commit of any other connection, this process's writers included.
  std::int64_t version = 0;
  {
    auto pragma = watch_->cached("PRAGMA data_version");
    if (pragma->step()) version = pragma->int64(0);
  }
  if (!adjacency_ || version != adjacency_version_) {
    adjacency_ = Adjacency::load(*watch_);
    adjacency_version_ = version;
  }
  return adjacency_;
}

void SqliteGraphStore::close() {
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(connections_mutex_);
    auto it = connections_.find(std::this_thread::get_id());
    if (it == connections_.end()) return;
    conn = std::move(it->second);
    connections_.erase(it);
  }
}

void SqliteGraphStore::refuse_if_read_only() const {
  if (read_only_) throw SqliteError(util::sqlite::READONLY, "attempt to write a readonly database");
}

template <class Body>
void SqliteGraphStore::write_transaction(Body&& body) {
  // The test seam of a graph write (util/test_pause.h), keyed by the graph's folder name.
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "graph " + persist_dir_.filename().string());
  const auto held = write_gate_ ? write_gate_() : nullptr;
  std::lock_guard lock(write_lock_);
  Connection& db = conn();
  detail::as_graph_errors([&] {
    Transaction tx(db, Transaction::Kind::Write);
    body(db);
    tx.commit();
  });
}

void SqliteGraphStore::upsert_nodes(const std::vector<GraphNode>& nodes) {
  refuse_if_read_only();
  std::vector<std::string> encoded;
  encoded.reserve(nodes.size());
  for (const auto& node : nodes) encoded.push_back(detail::encode_attrs(node.attrs));
  if (nodes.empty()) return;

  write_transaction([&](Connection& db) {
    auto statement = db.cached(kUpsertNode);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      statement->reset();
      statement->bind(":id", nodes[i].id).bind(":type", nodes[i].type).bind(":label", nodes[i].label);
      statement->bind(":attrs", encoded[i]);
      statement->run();
    }
  });
}

void SqliteGraphStore::upsert_edges(const std::vector<GraphEdge>& edges) {
  refuse_if_read_only();
  if (edges.empty()) return;
  write_transaction([&](Connection& db) {
    for (const auto& e : edges) write_edge(db, e);
  });
}

void SqliteGraphStore::replace_contributions(const std::vector<core::GraphContribution>& contributions) {
  refuse_if_read_only();
  if (contributions.empty()) return;
  write_transaction([&](Connection& db) {
    for (const auto& c : contributions) {
      withdraw(db, c.source);
      add_contribution(db, c);
    }
  });
}

int SqliteGraphStore::withdraw_contributions(const std::vector<std::string>& sources) {
  refuse_if_read_only();
  int given = 0;
  for (const auto& s : sources) given += s.empty() ? 0 : 1;
  if (given == 0) return 0;
  write_transaction([&](Connection& db) {
    for (const auto& s : sources) {
      if (!s.empty()) withdraw(db, s);
    }
  });
  return given;
}

int SqliteGraphStore::delete_nodes(const std::vector<std::string>& ids) {
  refuse_if_read_only();
  std::vector<std::string> clean;
  for (const auto& id : ids) {
    if (!id.empty()) clean.push_back(id);
  }
  if (clean.empty()) return 0;

  write_transaction([&](Connection& db) {
    for (std::size_t start = 0; start < clean.size(); start += kDeleteBatch) {
      const std::size_t count = std::min(kDeleteBatch, clean.size() - start);
      std::string ph;
      for (std::size_t i = 0; i < count; ++i) ph += i == 0 ? "?" : ",?";
      Statement edges(db, "DELETE FROM edges WHERE from_id IN (" + ph + ") OR to_id IN (" + ph + ")");
      for (std::size_t i = 0; i < count; ++i) {
        edges.bind(static_cast<int>(i + 1), clean[start + i]);
        edges.bind(static_cast<int>(count + i + 1), clean[start + i]);
      }
      edges.run();
      Statement edge_sources(db, "DELETE FROM edge_sources WHERE from_id IN (" + ph + ") OR to_id IN (" + ph + ")");
      for (std::size_t i = 0; i < count; ++i) {
        edge_sources.bind(static_cast<int>(i + 1), clean[start + i]);
        edge_sources.bind(static_cast<int>(count + i + 1), clean[start + i]);
      }
      edge_sources.run();
      for (const char* table : {"nodes WHERE id", "node_sources WHERE node_id"}) {
        Statement nodes(db, std::string("DELETE FROM ") + table + " IN (" + ph + ")");
        for (std::size_t i = 0; i < count; ++i) nodes.bind(static_cast<int>(i + 1), clean[start + i]);
        nodes.run();
      }
    }
  });
  return static_cast<int>(std::min<std::size_t>(clean.size(), std::numeric_limits<int>::max()));
}

std::vector<GraphNode> SqliteGraphStore::neighbors(const std::string& node_id, const core::NeighborOptions& options) {
  return detail::as_graph_errors([&]() -> std::vector<GraphNode> {
    const int depth = clamp(options.depth, 1, 5);
    if (in_memory_reads_) return adjacency()->neighbors(node_id, options.edge_type, options.direction, depth);
    auto statement = conn().cached(neighbors_sql(options.direction, options.edge_type.has_value()));
    statement->bind(":seed", node_id).bind(":depth", std::int64_t{depth});
    if (options.edge_type) statement->bind(":etype", *options.edge_type);
    return read_nodes(*statement);
  });
}

bool SqliteGraphStore::node_exists(const std::string& id) {
  auto statement = conn().cached(kNodeExists);
  statement->bind(1, id);
  return statement->step();
}

std::optional<std::vector<std::string>> SqliteGraphStore::shortest_sequence(const std::string& from_id,
                                                                          const std::string& to_id, int max_depth,
                                                                          bool stored_ends_only) {
  // Bidirectional breadth-first search, one level of the smaller side at a
  // time; each side maps a reached node to the node it came from. The first
  // node both sides reach lies on a shortest path: every node of the other
  // side is then exactly as far from its end as that side has searched.
  std::unordered_map<std::string, std::string> via[2];
  std::vector<std::string> frontier[2] = {{from_id}, {to_id}};
  int radius[2] = {0, 0};
  via[0].emplace(from_id, "");
  via[1].emplace(to_id, "");

  std::optional<std::string> meeting;
  while (!meeting && radius[0] + radius[1] < max_depth && !frontier[0].empty() && !frontier[1].empty()) {
    const int s = frontier[1].size() < frontier[0].size() ? 1 : 0;
    std::vector<std::string> next;
    auto statement = conn().cached(stored_ends_only ? kAdjacentNodes : kAdjacentEnds);
    statement->bind(1, json_array(frontier[s]));
    while (!meeting && statement->step()) {
      std::string id(statement->text(1));
      if (via[s].contains(id)) continue;
      via[s].emplace(id, statement->text(0));
      if (via[1 - s].contains(id)) {
        meeting = std::move(id);
      } else {
        next.push_back(std::move(id));
      }
    }
    frontier[s] = std::move(next);
    ++radius[s];
  }
  if (!meeting) return std::nullopt;

  std::deque<std::string> sequence{*meeting};
  for (std::string at = *meeting; at != from_id;) sequence.push_front(at = via[0].at(at));
  for (std::string at = *meeting; at != to_id;) sequence.push_back(at = via[1].at(at));
  return std::vector<std::string>(sequence.begin(), sequence.end());
}

std::optional<std::vector<GraphEdge>> SqliteGraphStore::path(const std::string& from_id, const std::string& to_id,
                                                             const core::PathOptions& options) {
  return detail::as_graph_errors([&]() -> std::optional<std::vector<GraphEdge>> {
    if (from_id == to_id) return std::vector<GraphEdge>{};
    const int max_depth = clamp(options.max_depth, 1, 6);
    if (in_memory_reads_) {
      const auto graph = adjacency();
      if (!graph->node_exists(from_id) || !graph->node_exists(to_id)) return std::nullopt;
      auto sequence = graph->shortest_sequence(from_id, to_id, max_depth, /*stored_ends_only=*/false);
      if (!sequence) return std::nullopt;
      if (!std::all_of(sequence->begin(), sequence->end(), [&](const std::string& id) { return graph->node_exists(id); })) {
        sequence = graph->shortest_sequence(from_id, to_id, max_depth, /*stored_ends_only=*/true);
        if (!sequence) return std::nullopt;
      }
      std::vector<GraphEdge> edges;
      for (std::size_t i = 0; i + 1 < sequence->size(); ++i) {
        if (auto edge = graph->edge_between((*sequence)[i], (*sequence)[i + 1])) edges.push_back(std::move(*edge));
      }
      if (edges.empty()) return std::nullopt;
      return edges;
    }
    if (!node_exists(from_id) || !node_exists(to_id)) return std::nullopt;

    // The store keeps both ends of every edge as nodes, so searching the edges
    // alone is enough; a path through an edge end without a node row (written
    // by something else) is searched again among stored nodes only.
    auto sequence = shortest_sequence(from_id, to_id, max_depth, /*stored_ends_only=*/false);
    if (!sequence) return std::nullopt;
    if (!std::all_of(sequence->begin(), sequence->end(), [this](const std::string& id) { return node_exists(id); })) {
      sequence = shortest_sequence(from_id, to_id, max_depth, /*stored_ends_only=*/true);
      if (!sequence) return std::nullopt;
    }

    std::vector<GraphEdge> edges;
    auto statement = conn().cached(kEdgeBetween);
    for (std::size_t i = 0; i + 1 < sequence->size(); ++i) {
      const std::string& u = (*sequence)[i];
      const std::string& v = (*sequence)[i + 1];
      statement->reset();
      statement->bind(1, u).bind(2, v).bind(3, v).bind(4, u);
      if (statement->step()) edges.push_back(detail::row_to_edge(*statement));
    }
    if (edges.empty()) return std::nullopt;
    return edges;
  });
}

std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> SqliteGraphStore::subgraph(
    const std::string& node_id, const core::SubgraphOptions& options) {
  return detail::as_graph_errors([&]() -> std::pair<std::vector<GraphNode>, std::vector<GraphEdge>> {
    const int depth = clamp(options.depth, 0, 4);
    if (depth == 0) {
      auto statement = conn().cached(kNodeById);
      statement->bind(1, node_id);
      return {read_nodes(*statement), {}};
    }
    if (in_memory_reads_) return adjacency()->subgraph(node_id, depth);

    std::vector<GraphNode> nodes;
    {
      auto statement = conn().cached(kSubgraphNodes);
      statement->bind(":seed", node_id).bind(":depth", std::int64_t{depth});
      nodes = read_nodes(*statement);
    }
    if (nodes.empty()) return {};

    std::vector<std::string> ids;
    ids.reserve(nodes.size());
    for (const auto& n : nodes) ids.push_back(n.id);
    std::vector<GraphEdge> edges;
    auto statement = conn().cached(kSubgraphEdges);
    statement->bind(1, json_array(ids));
    while (statement->step()) edges.push_back(detail::row_to_edge(*statement));
    return {std::move(nodes), std::move(edges)};
  });
}

Value SqliteGraphStore::stats() {
  return detail::as_graph_errors([&]() -> Value {
    auto count_by_type = [this](const char* sql, std::int64_t& total) {
      Value by_type = core::empty_map();
      auto statement = conn().cached(sql);
      while (statement->step()) {
        const std::string type = statement->is_null(0) || statement->text(0).empty() ? "<null>"
                                                                                    : std::string(statement->text(0));
        const std::int64_t count = statement->int64(1);
        by_type[type] = by_type.value(type, std::int64_t{0}) + count;
        total += count;
      }
      return by_type;
    };
    std::int64_t total_nodes = 0;
    std::int64_t total_edges = 0;
    Value nodes_by_type = count_by_type("SELECT type, COUNT(*) AS c FROM nodes GROUP BY type", total_nodes);
    Value edges_by_type = count_by_type("SELECT type, COUNT(*) AS c FROM edges GROUP BY type", total_edges);

    Value out = core::empty_map();
    out["db_path"] = db_path_.string();
    out["read_only"] = read_only_;
    out["nodes_by_type"] = std::move(nodes_by_type);
    out["edges_by_type"] = std::move(edges_by_type);
    out["total_nodes"] = total_nodes;
    out["total_edges"] = total_edges;
    return out;
  });
}

}  // namespace tovik::graph
