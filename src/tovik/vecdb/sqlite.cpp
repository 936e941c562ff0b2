/*
 * Wraps SQLite's C interface in owning objects that report failures as VectorDbError. A Connection
 * opens the file in WAL mode and prepares Statements, which are bound, stepped and read column by
 * column. A Transaction begins in its constructor and rolls back in its destructor unless commit
 * succeeded. Statements and transactions use the connection's handle, so it must outlive them.
 */
#include "tovik/vecdb/sqlite.h"

#include "tovik/vecdb/errors.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace tovik::vecdb::sqlite {

namespace {

// Must run right after the failing call, as another call on the connection can replace the
// message.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw VectorDbError(message);
}

}  // namespace

Connection::Connection(const std::filesystem::path& file, int busy_timeout_ms) {
  // NOMUTEX turns off SQLite's own locking of the connection, so only one thread may use it at a
  // time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = "cannot open " + file.string() + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // A failed open can still leave a handle to release. The message is built first because
    // closing frees its text.
    sqlite3_close(db_);
    db_ = nullptr;
    throw VectorDbError(message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // Switching a new file to WAL needs a lock that SQLite does not wait for when another
  // connection is setting up the same file at that moment: try again until the busy time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    // The page size must be set before the switch to WAL, after which it can no longer change.
    try {
      // Large pages keep a row with its vector on one page (no-op for an existing file).
      exec("PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      break;
    } catch (...) {
      // Extended codes are on, so the primary code is in the low byte: 517 & 0xff is 5,
      // SQLITE_BUSY.
      const bool busy = (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY;
      if (busy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The destructor does not run when a constructor throws, so the handle is closed here.
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
}

Connection::~Connection() { sqlite3_close(db_); }

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    // SQLite allocated this text; it is freed only after being copied into message.
    sqlite3_free(error);
    throw VectorDbError(message);
  }
}

// Compiles only the first statement in sql. The length is passed along, so the view needs no
// terminating zero.
Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    fail(db_, "prepare");
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from statement holds null, which sqlite3_finalize ignores.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call. Parameter indexes start at 1.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail(db_, "bind");
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::byte empty{};
  const void* data = bytes.empty() ? &empty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::run() {
  while (step()) {
  }
}

// Resetting alone keeps the old bindings, so they are cleared separately and unbound parameters
// read as NULL. The result of sqlite3_reset only repeats an error step has already thrown.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  // Text is fetched before its size, because fetching may convert the value and change its length.
  // The view is valid only until the next step, reset or destruction.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::span<const std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // NULL and a zero-length blob both come back empty; is_null tells them apart.
  return data ? std::span<const std::byte>(data, static_cast<std::size_t>(size)) : std::span<const std::byte>();
}

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not at
  // the first write.
  connection_.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.exec("ROLLBACK");
  } catch (...) {
    // The transaction is gone already (SQLite rolls back on some errors by itself).
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  // Reached only if COMMIT succeeded; otherwise the destructor still attempts a rollback.
  open_ = false;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubles an inner quote, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tovik::vecdb::sqlite
