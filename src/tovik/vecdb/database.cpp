#include "tovik/vecdb/database.h"

#include "tovik/util/text.h"
#include "tovik/vecdb/errors.h"
#include "tovik/vecdb/flat_index.h"
#include "tovik/vecdb/sqlite.h"
#include "tovik/vecdb/text_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tovik::vecdb {

namespace {

constexpr const char* kFileName = "vectors.db";
// The file's layout, kept in SQLite's user_version; another value is refused.
constexpr std::int64_t kLayoutVersion = 1;
// Long enough for another process's merge of a whole zone.
constexpr int kBusyTimeoutMs = 120'000;
constexpr std::size_t kMaxNameLength = 128;
// Bound parameters per DELETE statement (SQLite allows far more; this keeps statements small).
constexpr std::size_t kDeleteChunk = 500;
// Replaced or removed row ids remembered per table so that caches can follow
// them; past this many, caches elsewhere reload the table instead.
constexpr std::int64_t kMaxLoggedChanges = 100'000;

using sqlite::quote_identifier;
using sqlite::Transaction;

// A table's rows live in "rows.<name>"; the dot keeps it apart from the
// catalogue and from any valid table name.
struct Names {
  std::string rows, doc_index;

  explicit Names(std::string_view table) {
    const std::string t(table);
    rows = quote_identifier("rows." + t);
    doc_index = quote_identifier("idx." + t + ".doc_id");
  }
};

struct TableInfo {
  int dimension = 0;
  bool fts = false;
  std::int64_t version = 0;       // changes with every write
  std::int64_t base_version = 0;  // changes when a write cannot be followed row by row
  std::int64_t log_floor = 0;     // the change log holds every replaced or removed row after this version
};

void check_name(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= kMaxNameLength &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
                  });
  if (!ok) {
    throw VectorDbError("invalid table name " + util::text::py_repr(name) +
                        ": use 1-128 letters, digits, '_' or '-'");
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

// What a cached part of a table has loaded: rows up to `max_rid` as of `version`.
struct LoadState {
  std::int64_t version = -1;
  std::int64_t base_version = -1;
  std::int64_t max_rid = 0;
};

struct VectorPart {
  LoadState state;
  FlatIndex index{0};
  std::vector<std::int64_t> rowids;  // ascending, one per matrix row
};

struct TextPart {
  LoadState state;
  TextIndex index;
  std::vector<std::int64_t> rowids;                       // one per index row
  std::unordered_map<std::int64_t, std::size_t> row_of;  // row id -> index row
};

struct TableCache {
  VectorPart vectors;
  TextPart text;
};

// A cache that has more removed than live rows in it is better reloaded.
bool worth_keeping(std::size_t removed, std::size_t rows) { return removed * 4 <= rows; }

struct Shared {
  explicit Shared(const std::filesystem::path& file) : db(file, kBusyTimeoutMs) {}

  std::mutex mutex;
  sqlite::Connection db;
  std::unordered_map<std::string, TableCache> caches;

  std::optional<TableInfo> info(std::string_view table) {
    auto stmt = db.prepare(
        "SELECT dimension, fts, version, base_version, log_floor FROM vecdb_tables WHERE name = ?");
    stmt.bind(1, table);
    if (!stmt.step()) return std::nullopt;
    return TableInfo{static_cast<int>(stmt.column_int64(0)), stmt.column_int64(1) != 0, stmt.column_int64(2),
                     stmt.column_int64(3), stmt.column_int64(4)};
  }

  TableInfo require(std::string_view table) {
    auto found = info(table);
    if (!found) throw TableNotFound("table '" + std::string(table) + "' was not found");
    return *found;
  }

  // Stamps the table with a version no table of this file ever had, so a
  // cache never mistakes a dropped and re-created table for the old one, and
  // records the rows this write replaced or removed for caches to follow.
  void record_write(std::string_view table, const std::vector<std::int64_t>& changed_rowids) {
    db.exec("UPDATE vecdb_clock SET tick = tick + 1");
    auto stamp = db.prepare(
        "UPDATE vecdb_tables SET version = (SELECT tick FROM vecdb_clock), logged = logged + ? WHERE name = ?"
        " RETURNING version, logged");
    stamp.bind(1, static_cast<std::int64_t>(changed_rowids.size())).bind(2, table);
    stamp.step();
    const std::int64_t version = stamp.column_int64(0);
    const std::int64_t logged = stamp.column_int64(1);
    stamp.run();
    if (logged > kMaxLoggedChanges) {
      restart_history(table);
      return;
    }
    auto log = db.prepare("INSERT INTO vecdb_changes (tbl, version, rid) VALUES (?, ?, ?)");
    for (const std::int64_t rowid : changed_rowids) {
      log.bind(1, table).bind(2, version).bind(3, rowid).run();
      log.reset();
    }
  }

  // After a write no cache can follow row by row (creation, delete-all, a
  // full log): forget the log; caches reload the table.
  void restart_history(std::string_view table) {
    auto forget = db.prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
    forget.bind(1, table).run();
    auto stamp = db.prepare(
        "UPDATE vecdb_tables SET base_version = version, log_floor = version, logged = 0 WHERE name = ?");
    stamp.bind(1, table).run();
  }

  std::int64_t max_rowid(const Names& names) {
    auto stmt = db.prepare("SELECT coalesce(max(rid), 0) FROM " + names.rows);
    stmt.step();
    return stmt.column_int64(0);
  }

  // Brings a cached part up to `info` inside the caller's transaction. When
  // the log covers every change since the part loaded, only changed rows are
  // read: `change` gets each replaced or removed row id it may hold with the
  // row as it is now (nullptr when removed) and says whether the part is
  // still worth keeping; `append` gets each new row. Otherwise `reset`
  // empties the part and every row is appended.
  void sync(LoadState& state, const TableInfo& info, const std::string& table, const char* column,
            const std::function<void(std::int64_t expected_rows)>& reset,
            const std::function<void(const sqlite::Statement&)>& append,
            const std::function<bool(std::int64_t rowid, const sqlite::Statement* now)>& change) {
    if (state.version == info.version) return;
    const Names names(table);
    const std::string columns = "rid, " + std::string(column);
    bool reload = state.base_version != info.base_version || state.version < info.log_floor;
    if (!reload) {
      auto changed = db.prepare(
          "SELECT DISTINCT rid FROM vecdb_changes WHERE tbl = ? AND version > ? AND rid <= ? ORDER BY rid");
      changed.bind(1, table).bind(2, state.version).bind(3, state.max_rid);
      auto now = db.prepare("SELECT " + columns + " FROM " + names.rows + " WHERE rid = ?");
      while (!reload && changed.step()) {
        const std::int64_t rowid = changed.column_int64(0);
        now.bind(1, rowid);
        reload = !change(rowid, now.step() ? &now : nullptr);
        now.reset();
      }
    }
    if (reload) {
      auto count = db.prepare("SELECT count(*) FROM " + names.rows);
      count.step();
      reset(count.column_int64(0));
      state = LoadState{};
    }
    auto rows = db.prepare("SELECT " + columns + " FROM " + names.rows + " WHERE rid > ? ORDER BY rid");
    rows.bind(1, state.max_rid);
    while (rows.step()) {
      append(rows);
      state.max_rid = rows.column_int64(0);
    }
    state.version = info.version;
    state.base_version = info.base_version;
  }

  const VectorPart& vectors(const std::string& table, const TableInfo& info) {
    VectorPart& part = caches[table].vectors;
    const auto dimension = static_cast<std::size_t>(info.dimension);
    std::vector<float> buffer(dimension);
    auto read = [&](const sqlite::Statement& row) -> const std::vector<float>& {
      const auto blob = row.column_blob(1);
      if (blob.size() != dimension * sizeof(float)) (void)read_vector(blob, info.dimension, table);  // throws
      std::memcpy(buffer.data(), blob.data(), blob.size());
      return buffer;
    };
    sync(
        part.state, info, table, "vector",
        [&](std::int64_t expected) {
          part.index = FlatIndex(dimension);
          part.index.reserve(static_cast<std::size_t>(expected));
          part.rowids.clear();
        },
        [&](const sqlite::Statement& row) {
          part.index.append(read(row));
          part.rowids.push_back(row.column_int64(0));
        },
        [&](std::int64_t rowid, const sqlite::Statement* now) {
          const auto at = std::lower_bound(part.rowids.begin(), part.rowids.end(), rowid);
          if (at == part.rowids.end() || *at != rowid) return true;
          const auto row = static_cast<std::size_t>(at - part.rowids.begin());
          if (now) {
            part.index.assign(row, read(*now));  // replaced rows keep their place
          } else {
            part.index.remove(row);
          }
          return worth_keeping(part.index.removed(), part.index.size());
        });
    return part;
  }

  const TextPart& text(const std::string& table, const TableInfo& info) {
    TextPart& part = caches[table].text;
    auto add = [&](std::int64_t rowid, std::string_view text) {
      part.row_of[rowid] = part.index.size();
      part.index.add(text);
      part.rowids.push_back(rowid);
    };
    sync(
        part.state, info, table, "text",
        [&](std::int64_t) {
          part.index = TextIndex();
          part.rowids.clear();
          part.row_of.clear();
        },
        [&](const sqlite::Statement& row) { add(row.column_int64(0), row.column_text(1)); },
        [&](std::int64_t rowid, const sqlite::Statement* now) {
          const auto found = part.row_of.find(rowid);
          if (found == part.row_of.end()) return true;
          part.index.remove(found->second);
          part.row_of.erase(found);
          if (now) add(rowid, now->column_text(1));  // a replaced row comes back at the end
          return worth_keeping(part.index.removed(), part.index.size());
        });
    return part;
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

namespace {

std::int64_t layout_version(sqlite::Connection& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  stmt.step();
  return stmt.column_int64(0);
}

}  // namespace

Database Database::connect(const std::filesystem::path& root) {
  auto shared = std::make_shared<detail::Shared>(root / kFileName);
  auto& db = shared->db;
  // An initialised file needs no write lock, so opening never waits for a writer.
  if (layout_version(db) == kLayoutVersion) return Database(std::move(shared));
  Transaction tx(db, Transaction::Kind::Write);
  const std::int64_t version = layout_version(db);
  auto objects = db.prepare("SELECT count(*) FROM sqlite_master");
  objects.step();
  const bool fresh = objects.column_int64(0) == 0;
  if (version != kLayoutVersion && !(version == 0 && fresh)) {
    throw VectorDbError((root / kFileName).string() + " has an unknown layout (version " + std::to_string(version) +
                        "); it was not written by this version of the vector database");
  }
  if (fresh) {
    db.exec(
        "CREATE TABLE vecdb_tables ("
        "  name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, fts INTEGER NOT NULL DEFAULT 0,"
        "  version INTEGER NOT NULL DEFAULT 0, base_version INTEGER NOT NULL DEFAULT 0,"
        "  log_floor INTEGER NOT NULL DEFAULT 0, logged INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE vecdb_changes (tbl TEXT NOT NULL, version INTEGER NOT NULL, rid INTEGER NOT NULL);"
        "CREATE INDEX vecdb_changes_by_table ON vecdb_changes (tbl, version);"
        "CREATE TABLE vecdb_clock (id INTEGER PRIMARY KEY CHECK (id = 1), tick INTEGER NOT NULL);"
        "INSERT INTO vecdb_clock VALUES (1, 0);"
        "PRAGMA user_version = " + std::to_string(kLayoutVersion) + ";");
  }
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
  shared_->record_write(name, {});
  shared_->restart_history(name);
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
  db.exec("DROP TABLE IF EXISTS " + names.rows);
  auto remove = db.prepare("DELETE FROM vecdb_tables WHERE name = ?");
  remove.bind(1, name).run();
  auto forget = db.prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
  forget.bind(1, name).run();
  tx.commit();
  shared_->caches.erase(std::string(name));
}

void Database::replace_table(std::string_view source, std::string_view target) const {
  check_name(source);
  check_name(target);
  if (source == target) return;
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  shared_->require(source);
  const Names from(source);
  const Names to(target);
  db.exec("DROP TABLE IF EXISTS " + to.rows);
  db.exec("DROP INDEX IF EXISTS " + from.doc_index);
  db.exec("ALTER TABLE " + from.rows + " RENAME TO " + to.rows);
  db.exec("CREATE INDEX " + to.doc_index + " ON " + to.rows + " (doc_id)");
  auto remove = db.prepare("DELETE FROM vecdb_tables WHERE name = ?");
  remove.bind(1, target).run();
  auto rename = db.prepare("UPDATE vecdb_tables SET name = ? WHERE name = ?");
  rename.bind(1, target).bind(2, source).run();
  auto forget = db.prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
  forget.bind(1, source).run();
  // A fresh version: caches of the old target (here or in other processes) reload.
  shared_->record_write(target, {});
  shared_->restart_history(target);
  tx.commit();
  shared_->caches.erase(std::string(source));
  shared_->caches.erase(std::string(target));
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

void Table::merge_insert(const std::vector<Row>& rows) { replace_documents({}, rows); }

std::int64_t Table::replace_documents(std::span<const std::string> doc_ids, const std::vector<Row>& rows) {
  if (rows.empty() && doc_ids.empty()) return 0;
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Write);
  shared_->require(name_);
  const std::vector<std::int64_t> deleted = delete_rows_of(doc_ids);
  if (!rows.empty()) upsert_rows(rows);
  tx.commit();
  return static_cast<std::int64_t>(deleted.size());
}

void Table::upsert_rows(const std::vector<Row>& rows) {
  auto& db = shared_->db;
  const TableInfo info = shared_->require(name_);
  for (const Row& row : rows) {
    if (row.vector.size() != static_cast<std::size_t>(info.dimension)) {
      throw WidthMismatch(width_message("the vector of row '" + row.id + "'", row.vector.size(), info.dimension, name_));
    }
  }
  const Names names(name_);
  const std::int64_t newest = shared_->max_rowid(names);
  auto upsert = db.prepare("INSERT INTO " + names.rows +
                           " (id, doc_id, text, vector, metadata) VALUES (?, ?, ?, ?, ?)"
                           " ON CONFLICT (id) DO UPDATE SET doc_id = excluded.doc_id, text = excluded.text,"
                           " vector = excluded.vector, metadata = excluded.metadata RETURNING rid");
  // New rows get larger row ids than any before; a smaller one means a stored row was replaced.
  std::vector<std::int64_t> replaced;
  for (const Row& row : rows) {
    upsert.bind(1, row.id).bind(2, row.doc_id).bind(3, row.text).bind_blob(4, as_bytes(row.vector)).bind(5, row.metadata);
    if (!upsert.step()) throw VectorDbError("merge-insert returned no row id");
    if (const std::int64_t rowid = upsert.column_int64(0); rowid <= newest) replaced.push_back(rowid);
    upsert.run();
    upsert.reset();
  }
  shared_->record_write(name_, replaced);
}

std::vector<std::string> Table::doc_ids() const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  shared_->require(name_);
  auto stmt = shared_->db.prepare("SELECT DISTINCT doc_id FROM " + Names(name_).rows);
  std::vector<std::string> ids;
  while (stmt.step()) ids.emplace_back(stmt.column_text(0));
  tx.commit();
  return ids;
}

std::int64_t Table::version() const {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Read);
  const std::int64_t version = shared_->require(name_).version;
  tx.commit();
  return version;
}

void Table::create_fts_index(bool replace) {
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  const TableInfo info = shared_->require(name_);
  if (info.fts && !replace) throw VectorDbError("table '" + name_ + "' already has a full-text index");
  // The index itself is derived from the rows' text when a query first needs
  // it, and follows every later write; building marks the table searchable.
  if (!info.fts) {
    auto mark = db.prepare("UPDATE vecdb_tables SET fts = 1 WHERE name = ?");
    mark.bind(1, name_).run();
  }
  tx.commit();
}

bool Table::has_fts_index() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->require(name_).fts;
}

std::int64_t Table::delete_by_doc_ids(std::span<const std::string> doc_ids) { return delete_documents(doc_ids).rows; }

Table::Deleted Table::delete_documents(std::span<const std::string> doc_ids) {
  std::lock_guard lock(shared_->mutex);
  Transaction tx(shared_->db, Transaction::Kind::Write);
  std::size_t documents = 0;
  const std::vector<std::int64_t> deleted = delete_rows_of(doc_ids, &documents);
  tx.commit();
  return {static_cast<std::int64_t>(deleted.size()), static_cast<std::int64_t>(documents)};
}

std::vector<std::int64_t> Table::delete_rows_of(std::span<const std::string> doc_ids, std::size_t* documents_out) {
  auto& db = shared_->db;
  shared_->require(name_);
  const Names names(name_);
  std::vector<std::int64_t> deleted;
  std::set<std::string> documents;
  for (std::size_t start = 0; start < doc_ids.size(); start += kDeleteChunk) {
    const std::size_t count = std::min(kDeleteChunk, doc_ids.size() - start);
    std::string sql = "DELETE FROM " + names.rows + " WHERE doc_id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
    sql += ") RETURNING rid, doc_id";
    auto stmt = db.prepare(sql);
    for (std::size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 1), doc_ids[start + i]);
    while (stmt.step()) {
      deleted.push_back(stmt.column_int64(0));
      documents.emplace(stmt.column_text(1));
    }
  }
  if (!deleted.empty()) shared_->record_write(name_, deleted);
  if (documents_out) *documents_out = documents.size();
  return deleted;
}

std::int64_t Table::delete_all() {
  std::lock_guard lock(shared_->mutex);
  auto& db = shared_->db;
  Transaction tx(db, Transaction::Kind::Write);
  shared_->require(name_);
  db.exec("DELETE FROM " + Names(name_).rows);
  const std::int64_t deleted = db.changes();
  shared_->record_write(name_, {});
  shared_->restart_history(name_);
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
    const auto& cache = shared_->vectors(name_, info);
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
  const auto& vectors = shared_->vectors(name_, info);
  const auto& words = shared_->text(name_, info);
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
  const auto wanted = static_cast<std::size_t>(limit);
  const auto nearest = vectors.index.nearest(query, wanted);
  for (std::size_t i = 0; i < nearest.size(); ++i) add(vectors.rowids[nearest[i].row], i + 1);
  const auto matches = words.index.best(text, wanted);
  for (std::size_t i = 0; i < matches.size(); ++i) add(words.rowids[matches[i].row], i + 1);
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
