/*
 * Wraps SQLite connections and prepared statements so that handles are released by destructors and
 * a failed open, prepare, bind or step becomes a SqliteError. A connection keeps one prepared
 * statement per SQL text and lends it out through a Lease. The caller binds values, steps through
 * the rows and reads columns; when the lease ends, the statement is reset for the next borrower.
 */
#include "tovik/graph/sqlite_db.h"

#include <sqlite3.h>

#include <climits>

namespace tovik::graph::sqlite {

int readonly_code() { return SQLITE_READONLY; }

Connection::Connection(const std::string& path_or_uri, bool read_only, bool uri, int busy_timeout_ms,
                       std::int64_t mmap_bytes) {
  int flags = SQLITE_OPEN_FULLMUTEX | (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path_or_uri.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it must be closed. The message
    // belongs to that handle, so it is copied first.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // The low byte of a result code is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
    // (SQLITE_BUSY).
    throw SqliteError(rc & 0xff, message);
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (mmap_bytes > 0) {
    try {
      exec("PRAGMA mmap_size = " + std::to_string(mmap_bytes));
    } catch (...) {
      // The destructor does not run for a constructor that throws, so the handle is closed here.
      sqlite3_close_v2(db_);
      throw;
    }
  }
}

Connection::~Connection() {
  cache_.clear();  // statements first: a connection closes only when they are gone
  sqlite3_close_v2(db_);
}

void Connection::fail(int code) const { throw SqliteError(code & 0xff, sqlite3_errmsg(db_)); }

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(rc & 0xff, message);
  }
}

Lease Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  // If preparing fails, nothing is cached. The unique_ptr keeps a statement's address stable when
  // the map grows. Two leases for the same text share one statement, so finish the first before
  // taking the second.
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(*this, sql)).first;
  return Lease(*it->second);
}

Lease::~Lease() {
  if (statement_) statement_->reset();
}

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
  if (sql.size() > INT_MAX) throw SqliteError(SQLITE_TOOBIG, "statement too long");
  const int rc = sqlite3_prepare_v3(conn.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  if (text.size() > INT_MAX) throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step. Indexes start at 1.
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn_.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) conn_.fail(rc);
  return *this;
}

int Statement::parameter_index(const char* name) const {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) throw SqliteError(SQLITE_RANGE, std::string("no such parameter: ") + name);
  return index;
}

Statement& Statement::bind(const char* name, std::string_view text) { return bind(parameter_index(name), text); }
Statement& Statement::bind(const char* name, std::int64_t value) { return bind(parameter_index(name), value); }

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which may change the connection's error state.
  const std::string message = sqlite3_errmsg(conn_.handle());
  sqlite3_reset(stmt_);
  throw SqliteError(rc & 0xff, message);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::text(int col) const {
  // The text is fetched before its byte count, because fetching may convert the value. The view
  // holds only until the next step or reset.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!data) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : absolute_path.generic_string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace tovik::graph::sqlite
