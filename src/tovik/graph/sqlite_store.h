#pragma once
// The project's property graph in one SQLite file (WAL journal). Each thread
// talks to the database through its own connection; write calls are serialised
// by one lock per store and are each exactly one transaction, rolled back when
// the call fails. Several processes may read while one writes. Traversals run
// over an in-memory copy of the graph held per process, reloaded when any
// connection (of this process or another) committed a change.

#include "tovik/core/protocols.h"
#include "tovik/util/sqlite.h"
#include "tovik/util/write_gate.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovik::graph {

// A failure of the graph database; what() is SQLite's own message ("attempt
// to write a readonly database", "database is locked", ...).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's primary result code (util::sqlite::BUSY, util::sqlite::READONLY, ...).
  int code() const { return code_; }

 private:
  int code_;
};

struct SqliteGraphStoreOptions {
  bool read_only = false;
  // Traversals (neighbors, path, subgraph) run over an in-memory copy of the
  // graph, loaded on first use and again whenever the database changed;
  // false runs them as SQL on the database itself. Both answer alike.
  bool in_memory_reads = true;
  // Asked before every write transaction, outside it (util/write_gate.h): it keeps the project the
  // graph belongs to from going meanwhile. None for a graph nothing gates.
  util::WriteGate write_gate{};
};

class Adjacency;

class SqliteGraphStore : public core::GraphStore, public core::SupportsOwnConnection {
 public:
  // Creates `persist_dir` (with parents) and, for a writable store or a missing
  // database file, the database with its schema. A read-only store never
  // touches an existing file. Throws SqliteError or
  // std::filesystem::filesystem_error when the folder or database cannot be made.
  explicit SqliteGraphStore(std::filesystem::path persist_dir, SqliteGraphStoreOptions options = {});
  ~SqliteGraphStore() override;
  SqliteGraphStore(const SqliteGraphStore&) = delete;
  SqliteGraphStore& operator=(const SqliteGraphStore&) = delete;

  // Inserts or updates by id. A stored type, label or attribute map is never
  // replaced by an empty placeholder ("Unknown" or "", "", {}).
  void upsert_nodes(const std::vector<core::GraphNode>& nodes) override;
  // Inserts or updates attrs by (from_id, to_id, type); an edge whose ends are
  // not both stored nodes is skipped with a warning.
  void upsert_edges(const std::vector<core::GraphEdge>& edges) override;
  // Deletes the nodes and every edge touching them; returns the number of
  // non-empty ids given (duplicates counted).
  int delete_nodes(const std::vector<std::string>& ids) override;
  // Per contribution, in one transaction for all: what its source gave before
  // is withdrawn, then its own node is written as by upsert_nodes, every other
  // node only fills what the stored one lacks, and its edges are written as by
  // upsert_edges; each written node and edge is recorded as given by the source.
  void replace_contributions(const std::vector<core::GraphContribution>& contributions) override;
  // An edge goes when no other source gives it; a node when no other source
  // gives it and no edge touches it. A surviving node of a withdrawn source
  // loses its attributes; a node left without its owner takes the label the
  // earliest remaining source gave. One transaction.
  int withdraw_contributions(const std::vector<std::string>& sources) override;

  // Stored nodes 1..depth hops away (depth clamped to 1..5), never the seed;
  // with edge_type every hop follows that type only; direction "out", "in",
  // anything else both ways. No defined order.
  std::vector<core::GraphNode> neighbors(const std::string& node_id, const core::NeighborOptions& options = {}) override;
  // The stored edges along one shortest undirected path of at most max_depth
  // hops (clamped to 1..6), each as stored; nothing when there is none; an
  // empty list when both ids are equal.
  std::optional<std::vector<core::GraphEdge>> path(const std::string& from_id, const std::string& to_id,
                                                   const core::PathOptions& options = {}) override;
  // The seed and every stored node within depth hops either way (depth clamped
  // to 0..4), with every edge among them; two empty lists for an unknown seed.
  std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> subgraph(
      const std::string& node_id, const core::SubgraphOptions& options = {}) override;
  // db_path, read_only, nodes_by_type, edges_by_type, total_nodes, total_edges.
  core::Value stats() override;

  // Closes the calling thread's connection; its next call opens a new one.
  void close() override;

  const std::filesystem::path& db_path() const { return db_path_; }
  bool read_only() const { return read_only_; }
  // The calling thread's connection, opened on first use. For readers that run
  // their own queries over the tables (the in-memory engine).
  util::sqlite::Connection& conn() override;

 private:
  template <class Body>
  void write_transaction(Body&& body);
  void refuse_if_read_only() const;
  // The node ids of one shortest undirected path of at most max_depth hops,
  // following every edge, or only edges whose ends are stored nodes.
  std::optional<std::vector<std::string>> shortest_sequence(const std::string& from_id, const std::string& to_id,
                                                            int max_depth, bool stored_ends_only);
  bool node_exists(const std::string& id);
  std::unique_ptr<util::sqlite::Connection> open_connection() const;
  // The in-memory graph as of the database's last commit.
  std::shared_ptr<const Adjacency> adjacency();

  std::filesystem::path persist_dir_;
  std::filesystem::path db_path_;
  bool read_only_;
  bool in_memory_reads_;
  util::WriteGate write_gate_;
  // A connection that only watches for commits (PRAGMA data_version) and
  // loads the in-memory graph; with the graph it loaded and that version.
  std::mutex adjacency_mutex_;
  std::unique_ptr<util::sqlite::Connection> watch_;
  std::shared_ptr<const Adjacency> adjacency_;
  std::int64_t adjacency_version_ = -1;
  std::mutex connections_mutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<util::sqlite::Connection>> connections_;
  std::mutex write_lock_;
};

namespace detail {

// Runs `body`, SQLite's failures leaving it as SqliteError.
template <class Body>
decltype(auto) as_graph_errors(Body&& body) {
  return util::sqlite::map_errors(
      [](const util::sqlite::Error& error) { throw SqliteError(error.code(), error.what()); },
      std::forward<Body>(body));
}

// Schema of a possibly new writable database file: WAL, tables, indexes.
void bootstrap(const std::filesystem::path& db_path);

// An attribute map as stored: one-line JSON with ", " and ": ", keys in map
// order, non-ASCII escaped; an empty or absent map as "{}".
std::string encode_attrs(const core::Value& attrs);
// A stored attribute text as a map; anything that is not a JSON object reads
// as an empty map. Never throws.
core::Value safe_json_loads(std::string_view stored);

// Rows (id, type, label[, attrs]) and (from_id, to_id, type, attrs) as records.
core::GraphNode row_to_node(const util::sqlite::Statement& row);
core::GraphEdge row_to_edge(const util::sqlite::Statement& row);

}  // namespace detail

}  // namespace tovik::graph
