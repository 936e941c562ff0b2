#include "tovik/vecdb/database.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/log.h"
#include "tovik/util/sqlite.h"
#include "tovik/util/text.h"
#include "tovik/vecdb/errors.h"
#include "tovik/vecdb/index_file.h"
#include "tovik/vecdb/table_parts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tovik::vecdb {

namespace sqlite = util::sqlite;

namespace {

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
// Large pages keep a row with its vector on one page (no-op for an existing file).
const sqlite::Options kConnection = {.busy_timeout_ms = kBusyTimeoutMs,
                                     .pragmas = "PRAGMA page_size=16384; PRAGMA synchronous=NORMAL",
                                     .wal = true};
// Connections kept for reuse once the calls that needed them ended.
constexpr std::size_t kIdleConnections = 16;
// A new index file is written when this many rows are held privately, or a
// kFoldShare-th of the file's rows, whichever is more: files are rewritten
// rarely while a table grows, and private memory stays a fraction of the table.
constexpr std::size_t kFoldRows = 4096;
constexpr std::size_t kFoldShare = 4;
// Rows from which a hybrid query ranks by vector and by text on two threads.
constexpr std::size_t kConcurrentSidesRows = 65536;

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

// SQLite's failures as this database's errors, worded as they always were:
// the failed call before SQLite's message, except for plain SQL runs.
std::string describe(const std::exception& error) {
  const auto* failure = dynamic_cast<const sqlite::Error*>(&error);
  if (!failure || failure->call() == "exec") return error.what();
  return failure->call() + ": " + error.what();
}

// Runs one call of the public interface, SQLite's failures leaving it as VectorDbError.
template <class Body>
decltype(auto) guarded(Body&& body) {
  return sqlite::map_errors([](const sqlite::Error& error) { throw VectorDbError(describe(error)); },
                            std::forward<Body>(body));
}

std::string width_message(std::string_view what, std::size_t got, int dimension, std::string_view table) {
  return std::string(what) + " has " + std::to_string(got) + " values but table '" + std::string(table) +
         "' stores vectors of " + std::to_string(dimension);
}

}  // namespace

namespace detail {

util::log::Logger& database_logger() { return util::log::get_logger("tovik.vecdb.database"); }

// A table's searchable forms in this process. Queries share them under a
// shared lock; bringing them up to date takes the exclusive lock.
struct TableCache {
  std::shared_mutex mutex;
  VectorPart vectors;
  TextPart text;
  // Per index file: the file last looked at (to notice a replaced one) and
  // the version whose file could not be written (not tried again).
  struct FileSeen {
    std::optional<std::array<std::int64_t, 4>> identity;
    std::int64_t failed_version = -1;
  };
  FileSeen matrix_file, postings_file;
  bool written = false;  // this process wrote to the table
};

struct Shared;

// A connection of the pool, returned when the lease ends.
class Lease {
 public:
  Lease(Shared& shared, std::unique_ptr<sqlite::Connection> db) : shared_(shared), db_(std::move(db)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  sqlite::Connection& operator*() const { return *db_; }
  sqlite::Connection* operator->() const { return db_.get(); }

 private:
  Shared& shared_;
  std::unique_ptr<sqlite::Connection> db_;
};

struct Shared {
  explicit Shared(const std::filesystem::path& root) : file(layout::vectors_db(root)) { idle.push_back(open()); }

  std::filesystem::path file;
  std::string db_id;  // this database's identity, which index files carry

  // Each call works on a connection of its own, so queries run side by side.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<sqlite::Connection>> idle;
  // Writers of this process go one at a time (SQLite would make them wait anyway).
  std::mutex write_mutex;
  std::mutex caches_mutex;
  std::unordered_map<std::string, std::shared_ptr<TableCache>> caches;

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // A writer leaving brings the files of what it wrote close to the rows,
  // so the next process's first query reads few rows from the database.
  ~Shared() {
    for (auto& [table, cache] : caches) {
      if (!cache->written) continue;
      persist_if_worth(cache->vectors, cache->matrix_file, index_file::Kind::Matrix, table, kFoldRows);
      persist_if_worth(cache->text, cache->postings_file, index_file::Kind::Postings, table, kFoldRows);
    }
  }

  Lease lease() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto db = std::move(idle.back());
        idle.pop_back();
        return Lease(*this, std::move(db));
      }
    }
    return Lease(*this, open());
  }

  std::unique_ptr<sqlite::Connection> open() const {
    try {
      return std::make_unique<sqlite::Connection>(file.string(), kConnection);
    } catch (const sqlite::Error& error) {
      if (error.call() != "open") throw;
      throw VectorDbError("cannot open " + file.string() + ": " + error.what());
    }
  }

  void give_back(std::unique_ptr<sqlite::Connection> db) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kIdleConnections) idle.push_back(std::move(db));
  }

  std::shared_ptr<TableCache> cache(const std::string& table) {
    std::lock_guard lock(caches_mutex);
    auto& entry = caches[table];
    if (!entry) entry = std::make_shared<TableCache>();
    return entry;
  }

  void forget(const std::string& table) {
    std::lock_guard lock(caches_mutex);
    caches.erase(table);
  }

  static std::optional<TableInfo> info(sqlite::Connection& db, std::string_view table) {
    auto stmt = db.prepare(
        "SELECT dimension, fts, version, base_version, log_floor FROM vecdb_tables WHERE name = ?");
    stmt.bind(1, table);
    if (!stmt.step()) return std::nullopt;
    return TableInfo{static_cast<int>(stmt.int64(0)), stmt.int64(1) != 0, stmt.int64(2), stmt.int64(3), stmt.int64(4)};
  }

  static TableInfo require(sqlite::Connection& db, std::string_view table) {
    auto found = info(db, table);
    if (!found) throw TableNotFound("table '" + std::string(table) + "' was not found");
    return *found;
  }

  // Stamps the table with a version no table of this file ever had, so a
  // cache never mistakes a dropped and re-created table for the old one, and
  // records the rows this write replaced or removed for caches to follow.
  static void record_write(sqlite::Connection& db, std::string_view table,
                           const std::vector<std::int64_t>& changed_rowids) {
    db.exec("UPDATE vecdb_clock SET tick = tick + 1");
    auto stamp = db.prepare(
        "UPDATE vecdb_tables SET version = (SELECT tick FROM vecdb_clock), logged = logged + ? WHERE name = ?"
        " RETURNING version, logged");
    stamp.bind(1, static_cast<std::int64_t>(changed_rowids.size())).bind(2, table);
    stamp.step();
    const std::int64_t version = stamp.int64(0);
    const std::int64_t logged = stamp.int64(1);
    stamp.run();
    if (logged > kMaxLoggedChanges) {
      restart_history(db, table);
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
  static void restart_history(sqlite::Connection& db, std::string_view table) {
    auto forget = db.prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
    forget.bind(1, table).run();
    auto stamp = db.prepare(
        "UPDATE vecdb_tables SET base_version = version, log_floor = version, logged = 0 WHERE name = ?");
    stamp.bind(1, table).run();
  }

  static std::int64_t max_rowid(sqlite::Connection& db, const Names& names) {
    auto stmt = db.prepare("SELECT coalesce(max(rid), 0) FROM " + names.rows);
    stmt.step();
    return stmt.int64(0);
  }

  // Brings a part up to `info` inside the caller's read transaction on `db`.
  // A newer index file on disk than the part's base is taken as the new base
  // first. When the change log covers every change since the part's state,
  // only changed and new rows are read: `change` gets each replaced or
  // removed row id with the row as it is now (nullptr when removed), and
  // `append` each new row. Otherwise the part is emptied and every row read.
  // Afterwards the part is written out as a new file when that saves enough.
  template <class Part>
  void sync(sqlite::Connection& db, Part& part, TableCache::FileSeen& seen, index_file::Kind kind,
            const TableInfo& info, const std::string& table, const char* column, const std::function<void()>& reset,
            const std::function<void(const sqlite::Statement&)>& append,
            const std::function<void(std::int64_t rowid, const sqlite::Statement* now)>& change) {
    if (part.state.version == info.version) return;
    const auto path = index_file::path_for(file, table, kind);
    if (auto now = index_file::identity(path); now != seen.identity) {
      seen.identity = now;
      if (auto mapped = index_file::Mapped::open(path, kind, db_id, table)) {
        const auto& stamp = mapped->stamp();
        const bool follows = stamp.base_version == info.base_version && stamp.version <= info.version &&
                             (stamp.version == info.version || stamp.version >= info.log_floor);
        if (follows && stamp.version > part.base_file_version()) {
          const std::int64_t version = stamp.version;
          if (part.adopt(std::move(*mapped))) {
            database_logger().debug("mapped %s at version %s", path.string(), std::to_string(version));
          }
        }
      }
    }
    const Names names(table);
    const std::string columns = "rid, " + std::string(column);
    const bool reload = part.state.base_version != info.base_version || part.state.version < info.log_floor ||
                        part.state.version > info.version;
    if (reload) {
      reset();
    } else {
      auto changed = db.prepare(
          "SELECT DISTINCT rid FROM vecdb_changes WHERE tbl = ? AND version > ? AND rid <= ? ORDER BY rid");
      changed.bind(1, table).bind(2, part.state.version).bind(3, part.state.max_rid);
      auto now = db.prepare("SELECT " + columns + " FROM " + names.rows + " WHERE rid = ?");
      while (changed.step()) {
        now.bind(1, changed.int64(0));
        change(changed.int64(0), now.step() ? &now : nullptr);
        now.reset();
      }
    }
    auto rows = db.prepare("SELECT " + columns + " FROM " + names.rows + " WHERE rid > ? ORDER BY rid");
    rows.bind(1, part.state.max_rid);
    while (rows.step()) {
      append(rows);
      part.state.max_rid = rows.int64(0);
    }
    part.state.version = info.version;
    part.state.base_version = info.base_version;
    persist_if_worth(part, seen, kind, table, std::max(kFoldRows, part.base_rows() / kFoldShare));
  }

  // Writes the part as a new index file and maps it, when it has none or
  // holds more than `most_private` rows privately; a failure leaves the part
  // as it is. Never throws.
  template <class Part>
  void persist_if_worth(Part& part, TableCache::FileSeen& seen, index_file::Kind kind, const std::string& table,
                        std::size_t most_private) noexcept {
    const bool worth = part.state.version >= 0 && (part.base_file_version() < 0 || part.private_rows() > most_private);
    if (!worth || seen.failed_version == part.state.version) return;
    std::filesystem::path path;
    const index_file::Stamp stamp{db_id, table, part.state.version, part.state.base_version, part.state.max_rid};
    try {
      path = index_file::path_for(file, table, kind);
      part.write(path, stamp);
      seen.identity = index_file::identity(path);
      auto mapped = index_file::Mapped::open(path, kind, db_id, table);
      if (!mapped || !part.adopt(std::move(*mapped))) throw VectorDbError("the file just written does not read back");
    } catch (const std::exception& error) {
      seen.failed_version = part.state.version;
      database_logger().debug("cannot keep %s: %s", path.string(), describe(error));
    }
  }

  void sync_vectors(sqlite::Connection& db, TableCache& cache, const std::string& table, const TableInfo& info) {
    VectorPart& part = cache.vectors;
    const auto dimension = static_cast<std::size_t>(info.dimension);
    std::vector<float> buffer(dimension);
    auto read = [&](const sqlite::Statement& row) -> std::span<const float> {
      const auto blob = row.blob(1);
      if (blob.size() != dimension * sizeof(float)) (void)read_vector(blob, info.dimension, table);  // throws
      std::memcpy(buffer.data(), blob.data(), blob.size());
      return buffer;
    };
    if (part.state.version < 0) part.reset(dimension);
    sync(
        db, part, cache.matrix_file, index_file::Kind::Matrix, info, table, "vector", [&] { part.reset(dimension); },
        [&](const sqlite::Statement& row) { part.append(row.int64(0), read(row)); },
        [&](std::int64_t rowid, const sqlite::Statement* now) {
          part.change(rowid, now ? std::optional(read(*now)) : std::nullopt);
        });
  }

  void sync_text(sqlite::Connection& db, TableCache& cache, const std::string& table, const TableInfo& info) {
    TextPart& part = cache.text;
    sync(
        db, part, cache.postings_file, index_file::Kind::Postings, info, table, "text", [&] { part.reset(); },
        [&](const sqlite::Statement& row) { part.append(row.int64(0), row.text(1)); },
        [&](std::int64_t rowid, const sqlite::Statement* now) {
          part.change(rowid, now ? std::optional(now->text(1)) : std::nullopt);
        });
  }

  // Brings this process's forms of `table` up to date after a write, which
  // also keeps the index files current for every other process. The write
  // is committed already: a failure here is logged, never thrown.
  void refresh(sqlite::Connection& db, const std::string& table) {
    try {
      Transaction tx(db, Transaction::Kind::Read);
      const auto found = info(db, table);
      if (!found) return;
      auto entry = cache(table);
      std::unique_lock lock(entry->mutex);
      entry->written = true;
      sync_vectors(db, *entry, table, *found);
      if (found->fts) sync_text(db, *entry, table, *found);
      tx.commit();
    } catch (const std::exception& error) {
      database_logger().warning("cannot bring the index files of table '%s' up to date: %s", table, describe(error));
    }
  }

  static Row fetch(sqlite::Connection& db, const Names& names, std::int64_t rowid, int dimension,
                   std::string_view table) {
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
    row.id = stmt.text(0);
    row.doc_id = stmt.text(1);
    row.text = stmt.text(2);
    row.vector = read_vector(stmt.blob(3), dimension, table);
    row.metadata = stmt.text(4);
    return row;
  }
};

Lease::~Lease() {
  if (db_) shared_.give_back(std::move(db_));
}

}  // namespace detail

namespace {

std::int64_t layout_version(sqlite::Connection& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  stmt.step();
  return stmt.int64(0);
}

std::optional<std::string> stored_db_id(sqlite::Connection& db) {
  auto exists = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vecdb_meta'");
  exists.step();
  if (exists.int64(0) == 0) return std::nullopt;
  auto stmt = db.prepare("SELECT value FROM vecdb_meta WHERE key = 'db_id'");
  if (!stmt.step()) return std::nullopt;
  return std::string(stmt.text(0));
}

std::string random_id() {
  std::random_device random;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const unsigned value = random();
    for (int nibble = 0; nibble < 4; ++nibble) id += kHex[(value >> (nibble * 4)) & 0xF];
  }
  return id;
}

// A start for a new file's version clock: random, below 2^62, so it never runs out.
std::int64_t random_clock_start() {
  std::random_device random;
  const std::uint64_t high = random(), low = random();
  return static_cast<std::int64_t>(((high << 32) | low) >> 2);
}

// Gives an older file its identity; files made here get one at creation.
void ensure_db_id(sqlite::Connection& db) {
  db.exec("CREATE TABLE IF NOT EXISTS vecdb_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  auto insert = db.prepare("INSERT OR IGNORE INTO vecdb_meta (key, value) VALUES ('db_id', ?)");
  insert.bind(1, random_id()).run();
}

}  // namespace

Database Database::connect(const std::filesystem::path& root) {
  return guarded([&]() -> Database {
    auto shared = std::make_shared<detail::Shared>(root);
    auto db = shared->lease();
    // An initialised file needs no write lock, so opening never waits for a writer.
    if (layout_version(*db) == kLayoutVersion) {
      if (auto id = stored_db_id(*db)) {
        shared->db_id = *id;
        return Database(std::move(shared));
      }
    }
    Transaction tx(*db, Transaction::Kind::Write);
    const std::int64_t version = layout_version(*db);
    auto objects = db->prepare("SELECT count(*) FROM sqlite_master");
    objects.step();
    const bool fresh = objects.int64(0) == 0;
    if (version != kLayoutVersion && !(version == 0 && fresh)) {
      throw VectorDbError(layout::vectors_db(root).string() + " has an unknown layout (version " +
                          std::to_string(version) +
                          "); it was not written by this version of the vector database");
    }
    if (fresh) {
      db->exec(
          "CREATE TABLE vecdb_tables ("
          "  name TEXT PRIMARY KEY, dimension INTEGER NOT NULL, fts INTEGER NOT NULL DEFAULT 0,"
          "  version INTEGER NOT NULL DEFAULT 0, base_version INTEGER NOT NULL DEFAULT 0,"
          "  log_floor INTEGER NOT NULL DEFAULT 0, logged INTEGER NOT NULL DEFAULT 0);"
          "CREATE TABLE vecdb_changes (tbl TEXT NOT NULL, version INTEGER NOT NULL, rid INTEGER NOT NULL);"
          "CREATE INDEX vecdb_changes_by_table ON vecdb_changes (tbl, version);"
          "CREATE TABLE vecdb_clock (id INTEGER PRIMARY KEY CHECK (id = 1), tick INTEGER NOT NULL);"
          "PRAGMA user_version = " + std::to_string(kLayoutVersion) + ";");
      // Versions outlive the file in records kept beside it: a file made anew must not
      // count through the versions of the one it replaces.
      auto clock = db->prepare("INSERT INTO vecdb_clock VALUES (1, ?)");
      clock.bind(1, random_clock_start()).run();
    }
    ensure_db_id(*db);
    shared->db_id = stored_db_id(*db).value_or("");
    tx.commit();
    return Database(std::move(shared));
  });
}

std::vector<std::string> Database::table_names() const {
  return guarded([&]() -> std::vector<std::string> {
    auto db = shared_->lease();
    auto stmt = db->prepare("SELECT name FROM vecdb_tables ORDER BY name");
    std::vector<std::string> names;
    while (stmt.step()) names.emplace_back(stmt.text(0));
    return names;
  });
}

Table Database::open_table(std::string_view name) const {
  return guarded([&]() -> Table {
    check_name(name);
    auto db = shared_->lease();
    detail::Shared::require(*db, name);
    return Table(shared_, std::string(name));
  });
}

Table Database::create_table(std::string_view name, int dimension) const {
  return guarded([&]() -> Table {
    check_name(name);
    if (dimension < 1) throw VectorDbError("vector width must be at least 1, got " + std::to_string(dimension));
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Write);
    if (detail::Shared::info(*db, name)) throw TableExists("table '" + std::string(name) + "' already exists");
    const Names names(name);
    db->exec("CREATE TABLE " + names.rows +
             " (rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, doc_id TEXT, text TEXT, vector BLOB,"
             " metadata TEXT);"
             "CREATE INDEX " + names.doc_index + " ON " + names.rows + " (doc_id);");
    auto insert = db->prepare("INSERT INTO vecdb_tables (name, dimension) VALUES (?, ?)");
    insert.bind(1, name).bind(2, std::int64_t{dimension}).run();
    detail::Shared::record_write(*db, name, {});
    detail::Shared::restart_history(*db, name);
    tx.commit();
    return Table(shared_, std::string(name));
  });
}

void Database::drop_table(std::string_view name) const {
  return guarded([&]() -> void {
    check_name(name);
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Write);
    detail::Shared::require(*db, name);
    const Names names(name);
    db->exec("DROP TABLE IF EXISTS " + names.rows);
    auto remove = db->prepare("DELETE FROM vecdb_tables WHERE name = ?");
    remove.bind(1, name).run();
    auto forget = db->prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
    forget.bind(1, name).run();
    tx.commit();
    shared_->forget(std::string(name));
    // The index files would never be used again (a new table gets new versions).
    for (const auto kind : {index_file::Kind::Matrix, index_file::Kind::Postings}) {
      std::error_code ignored;
      std::filesystem::remove(index_file::path_for(shared_->file, name, kind), ignored);
    }
  });
}

void Database::replace_table(std::string_view source, std::string_view target) const {
  return guarded([&]() -> void {
    check_name(source);
    check_name(target);
    if (source == target) return;
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    {
      Transaction tx(*db, Transaction::Kind::Write);
      detail::Shared::require(*db, source);
      const Names from(source);
      const Names to(target);
      db->exec("DROP TABLE IF EXISTS " + to.rows);
      db->exec("DROP INDEX IF EXISTS " + from.doc_index);
      db->exec("ALTER TABLE " + from.rows + " RENAME TO " + to.rows);
      db->exec("CREATE INDEX " + to.doc_index + " ON " + to.rows + " (doc_id)");
      auto remove = db->prepare("DELETE FROM vecdb_tables WHERE name = ?");
      remove.bind(1, target).run();
      auto rename = db->prepare("UPDATE vecdb_tables SET name = ? WHERE name = ?");
      rename.bind(1, target).bind(2, source).run();
      auto forget = db->prepare("DELETE FROM vecdb_changes WHERE tbl = ?");
      forget.bind(1, source).run();
      // A fresh version: caches of the old target (here or in other processes) reload.
      detail::Shared::record_write(*db, target, {});
      detail::Shared::restart_history(*db, target);
      tx.commit();
    }
    shared_->forget(std::string(source));
    shared_->forget(std::string(target));
    // Index files of either name describe rows that are gone; they are rebuilt from the table.
    for (const auto name : {source, target}) {
      for (const auto kind : {index_file::Kind::Matrix, index_file::Kind::Postings}) {
        std::error_code ignored;
        std::filesystem::remove(index_file::path_for(shared_->file, name, kind), ignored);
      }
    }
  });
}

int Table::dimension() const {
  return guarded([&]() -> int {
    auto db = shared_->lease();
    return detail::Shared::require(*db, name_).dimension;
  });
}

std::int64_t Table::count_rows() const {
  return guarded([&]() -> std::int64_t {
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Read);
    detail::Shared::require(*db, name_);
    auto stmt = db->prepare("SELECT count(*) FROM " + Names(name_).rows);
    stmt.step();
    const auto count = stmt.int64(0);
    tx.commit();
    return count;
  });
}

namespace {

// Deletes the rows of `doc_ids` inside the caller's write transaction; the row ids deleted, and the
// number of documents that had rows in `documents_out` when given.
std::vector<std::int64_t> delete_rows_of(sqlite::Connection& db, const std::string& table,
                                         std::span<const std::string> doc_ids, std::size_t* documents_out = nullptr) {
  const Names names(table);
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
      deleted.push_back(stmt.int64(0));
      documents.emplace(stmt.text(1));
    }
  }
  if (!deleted.empty()) detail::Shared::record_write(db, table, deleted);
  if (documents_out) *documents_out = documents.size();
  return deleted;
}

// Merge-inserts `rows` inside the caller's write transaction; a vector of the wrong width
// throws WidthMismatch before anything is written.
void upsert_rows(sqlite::Connection& db, const std::string& table, const std::vector<Row>& rows) {
  const TableInfo info = detail::Shared::require(db, table);
  for (const Row& row : rows) {
    if (row.vector.size() != static_cast<std::size_t>(info.dimension)) {
      throw WidthMismatch(width_message("the vector of row '" + row.id + "'", row.vector.size(), info.dimension, table));
    }
  }
  const Names names(table);
  const std::int64_t newest = detail::Shared::max_rowid(db, names);
  auto upsert = db.prepare("INSERT INTO " + names.rows +
                           " (id, doc_id, text, vector, metadata) VALUES (?, ?, ?, ?, ?)"
                           " ON CONFLICT (id) DO UPDATE SET doc_id = excluded.doc_id, text = excluded.text,"
                           " vector = excluded.vector, metadata = excluded.metadata RETURNING rid");
  // New rows get larger row ids than any before; a smaller one means a stored row was replaced.
  std::vector<std::int64_t> replaced;
  for (const Row& row : rows) {
    upsert.bind(1, row.id).bind(2, row.doc_id).bind(3, row.text).bind_blob(4, as_bytes(row.vector)).bind(5, row.metadata);
    if (!upsert.step()) throw VectorDbError("merge-insert returned no row id");
    if (const std::int64_t rowid = upsert.int64(0); rowid <= newest) replaced.push_back(rowid);
    upsert.run();
    upsert.reset();
  }
  detail::Shared::record_write(db, table, replaced);
}

}  // namespace

void Table::merge_insert(const std::vector<Row>& rows) { replace_documents({}, rows); }

std::int64_t Table::replace_documents(std::span<const std::string> doc_ids, const std::vector<Row>& rows) {
  return guarded([&]() -> std::int64_t {
    if (rows.empty() && doc_ids.empty()) return 0;
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    std::vector<std::int64_t> deleted;
    {
      Transaction tx(*db, Transaction::Kind::Write);
      detail::Shared::require(*db, name_);
      deleted = delete_rows_of(*db, name_, doc_ids);
      if (!rows.empty()) upsert_rows(*db, name_, rows);
      tx.commit();
    }
    shared_->refresh(*db, name_);
    return static_cast<std::int64_t>(deleted.size());
  });
}

std::vector<std::string> Table::doc_ids() const {
  return guarded([&]() -> std::vector<std::string> {
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Read);
    detail::Shared::require(*db, name_);
    auto stmt = db->prepare("SELECT DISTINCT doc_id FROM " + Names(name_).rows);
    std::vector<std::string> ids;
    while (stmt.step()) ids.emplace_back(stmt.text(0));
    tx.commit();
    return ids;
  });
}

void Table::scan_metadata(const std::function<void(const std::string&, const std::string&)>& visit) const {
  return guarded([&]() -> void {
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Read);
    detail::Shared::require(*db, name_);
    auto stmt = db->prepare("SELECT doc_id, metadata FROM " + Names(name_).rows + " ORDER BY rid");
    while (stmt.step()) visit(std::string(stmt.text(0)), std::string(stmt.text(1)));
    tx.commit();
  });
}

std::int64_t Table::version() const {
  return guarded([&]() -> std::int64_t {
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Read);
    const std::int64_t version = detail::Shared::require(*db, name_).version;
    tx.commit();
    return version;
  });
}

void Table::create_fts_index(bool replace) {
  return guarded([&]() -> void {
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    {
      Transaction tx(*db, Transaction::Kind::Write);
      const TableInfo info = detail::Shared::require(*db, name_);
      if (info.fts && !replace) throw VectorDbError("table '" + name_ + "' already has a full-text index");
      // The index itself is derived from the rows' text, follows every later
      // write and is kept as a file beside the database; building marks the
      // table searchable.
      if (info.fts) return;
      auto mark = db->prepare("UPDATE vecdb_tables SET fts = 1 WHERE name = ?");
      mark.bind(1, name_).run();
      tx.commit();
    }
    shared_->refresh(*db, name_);
  });
}

bool Table::has_fts_index() const {
  return guarded([&]() -> bool {
    auto db = shared_->lease();
    return detail::Shared::require(*db, name_).fts;
  });
}

std::int64_t Table::delete_by_doc_ids(std::span<const std::string> doc_ids) { return delete_documents(doc_ids).rows; }

Table::Deleted Table::delete_documents(std::span<const std::string> doc_ids) {
  return guarded([&]() -> Table::Deleted {
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    std::size_t documents = 0;
    std::vector<std::int64_t> deleted;
    {
      Transaction tx(*db, Transaction::Kind::Write);
      detail::Shared::require(*db, name_);
      deleted = delete_rows_of(*db, name_, doc_ids, &documents);
      tx.commit();
    }
    if (!deleted.empty()) shared_->refresh(*db, name_);
    return {static_cast<std::int64_t>(deleted.size()), static_cast<std::int64_t>(documents)};
  });
}

std::int64_t Table::delete_all() {
  return guarded([&]() -> std::int64_t {
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    std::int64_t deleted = 0;
    {
      Transaction tx(*db, Transaction::Kind::Write);
      detail::Shared::require(*db, name_);
      db->exec("DELETE FROM " + Names(name_).rows);
      deleted = db->changes();
      detail::Shared::record_write(*db, name_, {});
      detail::Shared::restart_history(*db, name_);
      tx.commit();
    }
    shared_->refresh(*db, name_);
    return deleted;
  });
}

std::vector<Row> Table::scan() const {
  std::vector<Row> rows;
  scan_each([&rows](Row& row) { rows.push_back(std::move(row)); });
  return rows;
}

void Table::scan_each(const std::function<void(Row&)>& visit) const {
  return guarded([&]() -> void {
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Read);
    const TableInfo info = detail::Shared::require(*db, name_);
    auto stmt = db->prepare("SELECT id, doc_id, text, vector, metadata FROM " + Names(name_).rows + " ORDER BY rid");
    while (stmt.step()) {
      Row row = detail::Shared::row_from(stmt, info.dimension, name_);
      visit(row);
    }
    tx.commit();
  });
}

void Table::load(const std::vector<Row>& rows, bool full_text) {
  return guarded([&]() -> void {
    if (rows.empty() && !full_text) return;
    std::lock_guard lock(shared_->write_mutex);
    auto db = shared_->lease();
    Transaction tx(*db, Transaction::Kind::Write);
    detail::Shared::require(*db, name_);
    if (!rows.empty()) upsert_rows(*db, name_, rows);
    if (full_text) {
      auto mark = db->prepare("UPDATE vecdb_tables SET fts = 1 WHERE name = ?");
      mark.bind(1, name_).run();
    }
    tx.commit();
  });
}

template <class Search>
std::vector<ScoredRow> Table::query(bool needs_text, std::span<const float> query, Search&& search) const {
  return guarded([&]() -> std::vector<ScoredRow> {
    auto db = shared_->lease();
    for (int attempt = 0;; ++attempt) {
      Transaction tx(*db, Transaction::Kind::Read);
      const TableInfo info = detail::Shared::require(*db, name_);
      if (needs_text && !info.fts) {
        throw FtsIndexMissing("Cannot run a full-text query on table '" + name_ +
                              "': no INVERTED index has been built on its column 'text'");
      }
      if (query.size() != static_cast<std::size_t>(info.dimension)) {
        throw WidthMismatch(width_message("the query vector", query.size(), info.dimension, name_));
      }
      auto cache = shared_->cache(name_);
      auto current = [&] {
        return cache->vectors.state.version == info.version && (!needs_text || cache->text.state.version == info.version);
      };
      auto run = [&] {
        const Names names(name_);
        std::vector<ScoredRow> out;
        for (const auto& [rowid, distance, score] : search(*cache)) {
          out.push_back({detail::Shared::fetch(*db, names, rowid, info.dimension, name_), distance, score});
        }
        tx.commit();
        return out;
      };
      {
        std::shared_lock reading(cache->mutex);
        if (current()) return run();
      }
      std::unique_lock updating(cache->mutex);
      // Another query brought the forms past what this transaction sees: look again with a newer view.
      const bool ahead = cache->vectors.state.version > info.version || cache->text.state.version > info.version;
      if (ahead && attempt == 0) continue;
      shared_->sync_vectors(*db, *cache, name_, info);
      if (needs_text) shared_->sync_text(*db, *cache, name_, info);
      return run();
    }
  });
}

std::vector<ScoredRow> Table::vector_query(std::span<const float> query, int limit) const {
  const auto wanted = static_cast<std::size_t>(std::max(limit, 0));
  return this->query(false, query, [&](const detail::TableCache& cache) {
    std::vector<Scored> out;
    if (wanted == 0) return out;
    for (const auto& hit : cache.vectors.nearest(query, wanted)) out.push_back({hit.key, hit.distance, std::nullopt});
    return out;
  });
}

std::vector<ScoredRow> Table::hybrid_query(std::span<const float> query, std::string_view text, int limit) const {
  const auto wanted = static_cast<std::size_t>(std::max(limit, 0));
  return this->query(true, query, [&](const detail::TableCache& cache) {
    std::vector<Scored> fused;
    if (wanted == 0) return fused;
    auto add = [&fused](std::int64_t rowid, std::size_t rank) {
      const double share = 1.0 / (kRrfK + static_cast<double>(rank));
      for (auto& entry : fused) {
        if (entry.rowid == rowid) {
          *entry.relevance_score += share;
          return;
        }
      }
      fused.push_back({rowid, std::nullopt, share});
    };
    // On a large table the two rankings are computed side by side.
    std::future<std::vector<NearestRows::Hit>> vector_side;
    if (cache.vectors.base_rows() >= kConcurrentSidesRows) {
      vector_side = std::async(std::launch::async, [&] { return cache.vectors.nearest(query, wanted); });
    }
    const auto matches = cache.text.best(text, wanted);
    const auto nearest = vector_side.valid() ? vector_side.get() : cache.vectors.nearest(query, wanted);
    for (std::size_t i = 0; i < nearest.size(); ++i) add(nearest[i].key, i + 1);
    for (std::size_t i = 0; i < matches.size(); ++i) add(matches[i].key, i + 1);
    std::sort(fused.begin(), fused.end(), [](const Scored& a, const Scored& b) {
      return *a.relevance_score != *b.relevance_score ? *a.relevance_score > *b.relevance_score : a.rowid < b.rowid;
    });
    if (fused.size() > wanted) fused.resize(wanted);
    return fused;
  });
}

}  // namespace tovik::vecdb
