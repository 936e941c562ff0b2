/*
 * Wraps SQLite handles in owning objects and turns failing result codes into Error. A Connection
 * owns the database handle and a cache of statements; a Statement goes through bind, step and
 * column reads, then needs reset() before it is bound again, which a Lease does for cached ones.
 * Transaction sends its BEGIN, COMMIT and ROLLBACK through Connection::exec. Error messages are
 * read from the connection, so they must be fetched before another call on it replaces them.
 */
#include "tovik/util/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <thread>

namespace tovik::util::sqlite {

// The header spells these codes as plain numbers so that its users need not include sqlite3.h; a
// mismatch with the library stops the build here.
static_assert(BUSY == SQLITE_BUSY && READONLY == SQLITE_READONLY && CONSTRAINT == SQLITE_CONSTRAINT);

namespace {

int open_flags(const Options& options) {
  int flags = SQLITE_OPEN_NOMUTEX;  // see the threading rule in the header
  switch (options.access) {
    case Access::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Access::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Access::Create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  return flags;
}

}  // namespace

Connection::Connection(const std::string& file, const Options& options) {
  const int rc = sqlite3_open_v2(file.c_str(), &db_, open_flags(options), nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. It
    // is null only when SQLite could not allocate it, and closing null does nothing.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, "open", message);
  }
  // With extended codes on, a unique-key failure arrives as 2067, and Error::code() masks it with
  // 0xff to get 19, CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  // The destructor does not run for a constructor that throws, so both handlers have to close the
  // handle themselves.
  try {
    set_up(options);
  } catch (const Error& error) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // Set-up is part of opening: a file that cannot take its journal mode (read-only, say) is a
    // file this connection could not open, and callers name it as such.
    throw Error(error.extended_code(), "open", error.what());
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void Connection::set_up(const Options& options) {
  std::string sql = options.pragmas;
  if (options.wal) sql += (sql.empty() ? "" : ";") + std::string("PRAGMA journal_mode=WAL");
  if (sql.empty()) return;
  // Switching a new file to WAL needs a lock that SQLite does not wait for when
  // another connection is setting up the same file at that moment: try again
  // until the busy time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
  for (;;) {
    try {
      exec(sql);
      return;
    } catch (const Error& error) {
      if (error.code() != BUSY || std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Connection::~Connection() {
  cache_.clear();  // statements first: a connection closes only when they are gone
  sqlite3_close_v2(db_);
}

void Connection::fail(int code, const char* call) const { throw Error(code, call, sqlite3_errmsg(db_)); }

void Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw Error(rc, "exec", message);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

Lease Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  // The statement is prepared before the entry is added, so SQL that fails to compile leaves
  // nothing in the cache. The key is the exact text, and two leases for the same text share one
  // statement and its position, so they must not overlap.
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(*this, sql, true)).first;
  return Lease(*it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Lease::~Lease() {
  // A moved-from lease holds null and leaves the reset to its successor.
  if (statement_) statement_->reset();
}

Statement::Statement(Connection& connection, std::string_view sql, bool persistent) : connection_(&connection) {
  // The length is passed as an int, so a longer text must be refused before the cast. Unlike exec,
  // this compiles only the first statement in the text.
  if (sql.size() > INT_MAX) throw Error(SQLITE_TOOBIG, "prepare", "statement too long");
  const int rc = sqlite3_prepare_v3(connection.db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
  if (rc != SQLITE_OK) connection.fail(rc, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with null, which sqlite3_finalize ignores, so the handle is finalized once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) connection_->fail(rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) connection_->fail(rc, "bind");
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::byte empty{};
  const void* data = bytes.empty() ? &empty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) connection_->fail(rc, "bind");
  return *this;
}

int Statement::parameter_index(const char* name) const {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  // SQLite numbers parameters from 1 and returns 0 for an unknown name. That lookup sets no error
  // on the connection, so the message is built here instead of going through fail().
  if (index == 0) throw Error(SQLITE_RANGE, "bind", std::string("no such parameter: ") + name);
  return index;
}

Statement& Statement::bind(const char* name, std::string_view text) { return bind(parameter_index(name), text); }
Statement& Statement::bind(const char* name, std::int64_t value) { return bind(parameter_index(name), value); }
Statement& Statement::bind_blob(const char* name, std::span<const std::byte> bytes) {
  return bind_blob(parameter_index(name), bytes);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is copied before the reset, which may change it. The reset lets go of the
  // statement's locks; its bindings stay.
  const std::string message = sqlite3_errmsg(connection_->db_);
  sqlite3_reset(stmt_);
  throw Error(rc, "step", message);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats a failure that step() has already thrown. A
  // reset alone keeps the bound values, so they are cleared separately and the next run starts
  // with every parameter NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

// Ask this before text() or blob() on the same column: once those have converted the value, its
// reported type is undefined.
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::text(int column) const {
  // The text must be fetched before its length, since fetching may convert the value: an integer
  // 42 becomes "42", and the byte count is then 2.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!data) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::byte> Statement::blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  if (!data) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  // If BEGIN fails the constructor throws and no destructor runs, so no ROLLBACK is sent for a
  // transaction that never started.
  connection_.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (const std::exception&) {
    // The transaction is gone already (SQLite rolls back on some errors by itself).
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  // Reached only when COMMIT succeeded. After a failed one the flag stays set, so the destructor
  // still rolls back.
  open_ = false;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void Connection::copy_to(const std::filesystem::path& target) {
  Connection copy(target.string(), {.access = Access::Create, .busy_timeout_ms = 0});
  sqlite3_backup* backup = sqlite3_backup_init(copy.db_, "main", db_, "main");
  // SQLite stores a failure to start the backup on the destination connection, so the code and
  // message come from copy.
  if (backup == nullptr) copy.fail(sqlite3_errcode(copy.db_), "backup");
  // All pages in one step: one read transaction on the source, one committed state.
  const int rc = sqlite3_backup_step(backup, -1);
  // Finishing comes before the result check so that the backup is released on failure too, and
  // before copy closes. A full copy ends with SQLITE_DONE, not SQLITE_OK.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    throw Error(rc, "backup", rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? "database is locked" : sqlite3_errstr(rc));
  }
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

}  // namespace tovik::util::sqlite
