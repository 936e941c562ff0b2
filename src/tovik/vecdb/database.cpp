#include "tovik/vecdb/database.h"

#include "tovik/vecdb/errors.h"
#include "tovik/vecdb/flat_index.h"
#include "tovik/vecdb/fts_query.h"
#include "tovik/vecdb/sqlite.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tovik::vecdb {

namespace {

constexpr const char* kFileName = "vectors.db";
// Long enough for another process's full-text build of a large table.
constexpr int kBusyTimeoutMs = 120'000;
constexpr std::size_t kMaxNameLength = 128;
// Bound parameters per DELETE statement (SQLite allows far more; this keeps statements small).
constexpr std::size_t kDeleteChunk = 500;

using sqlite::quote_identifier;
using sqlite::Transaction;

// Every table is a set of SQLite objects named after it; the dots keep them
// apart from each other and from any valid table name.
struct Names {
  std::string rows, fts, fts_column, on_insert, on_delete, on_update, doc_index;

  explicit Names(std::string_view table) {
    const std::string t(table);
    rows = quote_identifier("rows." + t);
    fts_column = quote_identifier("fts." + t + ".");
    fts = fts_column;
    on_insert = quote_identifier("trg." + t + ".ai");
    on_delete = quote_identifier("trg." + t + ".ad");
    on_update = quote_identifier("trg." + t + ".au");
    doc_index = quote_identifier("idx." + t + ".doc_id");
  }
};

struct TableInfo {
  int dimension = 0;
  bool fts = false;
  std::int64_t version = 0;
};

void check_name(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= kMaxNameLength &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
                  });
  if (!ok) {
    throw VectorDbError("invalid table name '" + std::string(name) +
                        "': use 1-128 letters, digits, '_' or '-'");
  }
}

std::span<const std::byte> as_bytes(std::span<const float> vector) { return std::as_bytes(vector); }

std::vector<float> read_vector(std::span<const std::byte> blob, int dimension, std::string_view table) {
  if (blob.size() != static_cast<std::size_t>(dimension) * sizeof(float)) {
    throw VectorDbError("table '" + std::string(table) + "' holds a vector of " + std::to_string(blob.size()) +
                        " bytes; expected " + std::to_string(dimension) + " float32 values");
  }
  std::vector<float> vector(static_cast<std::size_t>(dimension));
  std::memcpy(vector.data(), blob.data(), blob.size());
  return vector;
}

std::string width_message(std::string_view what, std::size_t got, int dimension, std::string_view table) {
  return std::string(what) + " has " + std::to_string(got) + " values but table '" + std::string(table) +
         "' stores vectors of " + std::to_string(dimension);
}

}  // namespace

namespace detail {

// The rows' vectors as a matrix, valid for one version of the table.
struct VectorCache {
  std::int64_t version = -1;
  FlatIndex index{0};
  std::vector<std::int64_t> rowids;  // ascending, one per matrix row
};

struct Shared {
  explicit Shared(const std::filesystem::path& file) : db(file, kBusyTimeoutMs) {}

  std::mutex mutex;
  sqlite::Connection db;
  std::unordered_map<std::string, VectorCache> caches;

  std::optional<TableInfo> info(std::string_view table) {
    auto stmt = db.prepare("SELECT dimension, fts, version FROM vecdb_tables WHERE name = ?");
    stmt.bind(1, table);
    if (!stmt.step()) return std::nullopt;
    return TableInfo{static_cast<int>(stmt.column_int64(0)), stmt.column_int64(1) != 0, stmt.column_int64(2)};
  }

  TableInfo require(std::string_view table) {
    auto found = info(table);
    if (!found) throw TableNotFound("table '" + std::string(table) + "' was not found");
    return *found;
  }

  // Stamps the table with a version no table of this file ever had, so a
  // cache never mistakes a dropped and re-created table for the old one.
  std::int64_t bump_version(std::string_view table) {
    db.exec("UPDATE vecdb_clock SET tick = tick + 1");
    auto stmt = db.prepare(
        "UPDATE vecdb_tables SET version = (SELECT tick FROM vecdb_clock) WHERE name = ? RETURNING version");
    stmt.bind(1, table);
    if (!stmt.step()) throw TableNotFound("table '" + std::string(table) + "' was not found");
    return stmt.column_int64(0);
  }

  // The vector matrix of `table` at `info.version` (reloaded when stale).
  // Call inside a transaction, so the rows match the version read.
  VectorCache& vectors(const std::string& table, const TableInfo& info) {
    VectorCache& cache = caches[table];
    if (cache.version == info.version && cache.index.dimension() == static_cast<std::size_t>(info.dimension)) {
      return cache;
    }
    const Names names(table);
    VectorCache fresh;
    fresh.index = FlatIndex(static_cast<std::size_t>(info.dimension));
    auto count = db.prepare("SELECT count(*) FROM " + names.rows);
    count.step();
    const auto rows = static_cast<std::size_t>(count.column_int64(0));
    fresh.index.reserve(rows);
    fresh.rowids.reserve(rows);
    auto scan = db.prepare("SELECT rid, vector FROM " + names.rows + " ORDER BY rid");
    std::vector<float> buffer(static_cast<std::size_t>(info.dimension));
    const std::size_t bytes = buffer.size() * sizeof(float);
    while (scan.step()) {
      const auto blob = scan.column_blob(1);
      if (blob.size() != bytes) (void)read_vector(blob, info.dimension, table);  // throws with the details
      std::memcpy(buffer.data(), blob.data(), bytes);
      fresh.index.append(buffer);
      fresh.rowids.push_back(scan.column_int64(0));
    }
    fresh.version = info.version;
    cache = std::move(fresh);
    return cache;
  }

  Row fetch(const Names& names, std::int64_t rowid, int dimension, std::string_view table) {
    auto stmt = db.prepare("SELECT id, doc_id, text, vector, metadata FROM " + names.rows + " WHERE rid = ?");
    stmt.bind(1, rowid);
    if (!stmt.step()) throw VectorDbError("row vanished from table '" + std::string(table) + "'");
    return row_from(stmt, dimension, table);
  }

  static Row row_from(const sqlite::Statement& stmt, int dimension, std::string_view table) {
    for (int column = 0; column < 3; ++column) {
      if (stmt.is_null(column)) throw VectorDbError("table '" + std::string(table) + "' holds a row without id, doc_id or text");
    }
    Row row;
    row.id = stmt.column_text(0);
    row.doc_id = stmt.column_text(1);
    row.text = stmt.column_text(2);
    row.vector = read_vector(stmt.column_blob(3), dimension, table);
    row.metadata = stmt.column_text(4);
    return row;
  }
};

}  // namespace detail

Database Database::connect(const std::filesystem::path& root) {
  auto shared = std::make_shared<detail::Shared>(root / kFileName);
  Transaction tx(shared->db, Transaction::Kind::Write);
  shared->db.exec(
      "CREATE TABLE IF NOT EXISTS vecdb_tables ("
      "  name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, fts INTEGER NOT NULL DEFAULT 0,"
      "  version INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS vecdb_clock (id INTEGER PRIMARY KEY CHECK (id = 1), tick INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO vecdb_clock VALUES (1, 0);");
  tx.commit();
  return Database(std::move(shared));
}

std::vector<std::string> Database::table_names() const {
  std::lock_guard lock(shared_->mutex);
  auto stmt = shared_->db.prepare("SELECT name FROM vecdb_tables ORDER BY name");
  std::vector<std::string> names;
  while (stmt.step()) names.emplace_back(stmt.column_text(0));
  return names;
}

Table Database::open_table(std::string_view name) const {
  check_name(name);
  std::lock_guard lock(shared_->mutex);
  shared_->require(name);
  return Table(shared_, std::string(name));
}

Table Database::create_table(std::string_view name, int dimension) const {
  check_name(name);
  if (dimension < 1) throw VectorDbError("vector width must be at least 1, got " + std::to_string(dimension));
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  if (shared_->info(name)) throw TableExists("table '" + std::string(name) + "' already exists");
  const Names names(name);
  db.exec("CREATE TABLE " + names.rows +
          " (rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, doc_id TEXT, text TEXT, vector BLOB,"
          " metadata TEXT);"
          "CREATE INDEX " + names.doc_index + " ON " + names.rows + " (doc_id);");
  auto insert = db.prepare("INSERT INTO vecdb_tables (name, dimension) VALUES (?, ?)");
  insert.bind(1, name).bind(2, std::int64_t{dimension}).run();
  shared_->bump_version(name);
  tx.commit();
  return Table(shared_, std::string(name));
}

void Database::drop_table(std::string_view name) const {
  check_name(name);
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  shared_->require(name);
  const Names names(name);
  db.exec("DROP TABLE IF EXISTS " + names.fts + "; DROP TABLE IF EXISTS " + names.rows + ";");
  auto remove = db.prepare("DELETE FROM vecdb_tables WHERE name = ?");
  remove.bind(1, name).run();
  tx.commit();
  shared_->caches.erase(std::string(name));
}

int Table::dimension() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->require(name_).dimension;
}

std::int64_t Table::count_rows() const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  shared_->require(name_);
  auto stmt = shared_->db.prepare("SELECT count(*) FROM " + Names(name_).rows);
  stmt.step();
  const auto count = stmt.column_int64(0);
  tx.commit();
  return count;
}

void Table::merge_insert(const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  const TableInfo info = shared_->require(name_);
  for (const Row& row : rows) {
    if (row.vector.size() != static_cast<std::size_t>(info.dimension)) {
      throw WidthMismatch(width_message("the vector of row '" + row.id + "'", row.vector.size(), info.dimension, name_));
    }
  }
  const Names names(name_);
  auto upsert = db.prepare("INSERT INTO " + names.rows +
                           " (id, doc_id, text, vector, metadata) VALUES (?, ?, ?, ?, ?)"
                           " ON CONFLICT (id) DO UPDATE SET doc_id = excluded.doc_id, text = excluded.text,"
                           " vector = excluded.vector, metadata = excluded.metadata RETURNING rid");
  std::vector<std::pair<std::int64_t, const Row*>> written;
  written.reserve(rows.size());
  for (const Row& row : rows) {
    upsert.bind(1, row.id).bind(2, row.doc_id).bind(3, row.text).bind_blob(4, as_bytes(row.vector)).bind(5, row.metadata);
    if (!upsert.step()) throw VectorDbError("merge-insert returned no row id");
    written.emplace_back(upsert.column_int64(0), &row);
    upsert.run();
    upsert.reset();
  }
  const std::int64_t version = shared_->bump_version(name_);
  tx.commit();

  // Keep a current matrix current instead of reloading it: replaced rows keep
  // their row id, new rows get larger ones than any before.
  auto found = shared_->caches.find(name_);
  if (found == shared_->caches.end()) return;
  detail::VectorCache& cache = found->second;
  if (cache.version != info.version) return;
  for (const auto& [rowid, row] : written) {
    auto at = std::lower_bound(cache.rowids.begin(), cache.rowids.end(), rowid);
    if (at != cache.rowids.end() && *at == rowid) {
      cache.index.assign(static_cast<std::size_t>(at - cache.rowids.begin()), row->vector);
    } else {
      cache.index.append(row->vector);
      cache.rowids.push_back(rowid);
    }
  }
  cache.version = version;
}

void Table::create_fts_index(bool replace) {
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  const TableInfo info = shared_->require(name_);
  if (info.fts) {
    if (!replace) throw VectorDbError("table '" + name_ + "' already has a full-text index");
    // Every write since the build updated the index in its own transaction.
    tx.commit();
    return;
  }
  const Names n(name_);
  const std::string content = "'" + ("rows." + name_) + "'";  // names hold no quote
  db.exec("CREATE VIRTUAL TABLE " + n.fts + " USING fts5(text, content=" + content +
          ", content_rowid='rid', tokenize='unicode61');"
          "INSERT INTO " + n.fts + " (" + n.fts_column + ") VALUES ('rebuild');"
          "CREATE TRIGGER " + n.on_insert + " AFTER INSERT ON " + n.rows + " BEGIN"
          "  INSERT INTO " + n.fts + " (rowid, text) VALUES (new.rid, new.text); END;"
          "CREATE TRIGGER " + n.on_delete + " AFTER DELETE ON " + n.rows + " BEGIN"
          "  INSERT INTO " + n.fts + " (" + n.fts_column + ", rowid, text) VALUES ('delete', old.rid, old.text); END;"
          "CREATE TRIGGER " + n.on_update + " AFTER UPDATE ON " + n.rows + " BEGIN"
          "  INSERT INTO " + n.fts + " (" + n.fts_column + ", rowid, text) VALUES ('delete', old.rid, old.text);"
          "  INSERT INTO " + n.fts + " (rowid, text) VALUES (new.rid, new.text); END;");
  auto mark = db.prepare("UPDATE vecdb_tables SET fts = 1 WHERE name = ?");
  mark.bind(1, name_).run();
  tx.commit();
}

bool Table::has_fts_index() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->require(name_).fts;
}

std::int64_t Table::delete_by_doc_ids(std::span<const std::string> doc_ids) {
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  shared_->require(name_);
  const Names names(name_);
  std::int64_t deleted = 0;
  for (std::size_t start = 0; start < doc_ids.size(); start += kDeleteChunk) {
    const std::size_t count = std::min(kDeleteChunk, doc_ids.size() - start);
    std::string sql = "DELETE FROM " + names.rows + " WHERE doc_id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto stmt = db.prepare(sql);
    for (std::size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 1), doc_ids[start + i]);
    stmt.run();
    deleted += db.changes();
  }
  if (deleted > 0) shared_->bump_version(name_);
  tx.commit();
  return deleted;
}

std::int64_t Table::delete_all() {
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  shared_->require(name_);
  db.exec("DELETE FROM " + Names(name_).rows);
  const std::int64_t deleted = db.changes();
  shared_->bump_version(name_);
  tx.commit();
  return deleted;
}

std::vector<Row> Table::scan() const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  const TableInfo info = shared_->require(name_);
  auto stmt = shared_->db.prepare("SELECT id, doc_id, text, vector, metadata FROM " + Names(name_).rows +
                                  " ORDER BY rid");
  std::vector<Row> rows;
  while (stmt.step()) rows.push_back(detail::Shared::row_from(stmt, info.dimension, name_));
  tx.commit();
  return rows;
}

std::vector<ScoredRow> Table::vector_query(std::span<const float> query, int limit) const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  const TableInfo info = shared_->require(name_);
  if (query.size() != static_cast<std::size_t>(info.dimension)) {
    throw WidthMismatch(width_message("the query vector", query.size(), info.dimension, name_));
  }
  std::vector<ScoredRow> out;
  if (limit > 0) {
    auto& cache = shared_->vectors(name_, info);
    const Names names(name_);
    for (const auto& hit : cache.index.nearest(query, static_cast<std::size_t>(limit))) {
      out.push_back({shared_->fetch(names, cache.rowids[hit.row], info.dimension, name_), hit.distance, std::nullopt});
    }
  }
  tx.commit();
  return out;
}

std::vector<ScoredRow> Table::hybrid_query(std::span<const float> query, std::string_view text, int limit) const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  const TableInfo info = shared_->require(name_);
  if (!info.fts) {
    throw FtsIndexMissing("Cannot run a full-text query on table '" + name_ +
                          "': no INVERTED index has been built on its column 'text'");
  }
  if (query.size() != static_cast<std::size_t>(info.dimension)) {
    throw WidthMismatch(width_message("the query vector", query.size(), info.dimension, name_));
  }
  std::vector<ScoredRow> out;
  if (limit <= 0) {
    tx.commit();
    return out;
  }
  auto& cache = shared_->vectors(name_, info);
  const Names names(name_);

  struct Fused {
    std::int64_t rowid;
    double score;
  };
  std::vector<Fused> fused;
  auto add = [&fused](std::int64_t rowid, std::size_t rank) {
    const double share = 1.0 / (kRrfK + static_cast<double>(rank));
    for (auto& entry : fused) {
      if (entry.rowid == rowid) {
        entry.score += share;
        return;
      }
    }
    fused.push_back({rowid, share});
  };
  const auto nearest = cache.index.nearest(query, static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < nearest.size(); ++i) add(cache.rowids[nearest[i].row], i + 1);
  const std::string expression = fts_match_expression(text);
  if (!expression.empty()) {
    auto stmt = shared_->db.prepare("SELECT rowid FROM " + names.fts + " WHERE " + names.fts +
                                    " MATCH ? ORDER BY rank LIMIT ?");
    stmt.bind(1, expression).bind(2, std::int64_t{limit});
    for (std::size_t rank = 1; stmt.step(); ++rank) add(stmt.column_int64(0), rank);
  }
  std::sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
    return a.score != b.score ? a.score > b.score : a.rowid < b.rowid;
  });
  if (fused.size() > static_cast<std::size_t>(limit)) fused.resize(static_cast<std::size_t>(limit));
  out.reserve(fused.size());
  for (const auto& entry : fused) {
    out.push_back({shared_->fetch(names, entry.rowid, info.dimension, name_), std::nullopt, entry.score});
  }
  tx.commit();
  return out;
}

}  // namespace tovik::vecdb
