#pragma once
// A thin RAII layer over the SQLite C API for the graph store: one
// connection, prepared statements with bound parameters, typed errors.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::graph::sqlite {

// An error reported by SQLite; what() is SQLite's own message
// ("attempt to write a readonly database", "database is locked", ...).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_READONLY, ...).
  int code() const { return code_; }

 private:
  int code_;
};

// SQLite's SQLITE_READONLY result code, for callers that throw it themselves.
int readonly_code();

class Statement;
class Lease;

// One open database connection. Usable from any thread, one at a time.
class Connection {
 public:
  // Opens `path_or_uri` (a URI when `uri` is set) read-only or read-write
  // (creating a missing file), with a busy time-out of `busy_timeout_ms`.
  // With `mmap_bytes` > 0 up to that much of the file is read through a
  // memory map instead of read calls.
  Connection(const std::string& path_or_uri, bool read_only, bool uri, int busy_timeout_ms,
             std::int64_t mmap_bytes = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without results.
  void exec(std::string_view sql);
  // A prepared statement cached on this connection, ready to bind; the lease
  // resets it when it goes away, so no finished read keeps a snapshot open.
  Lease cached(const std::string& sql);

  sqlite3* handle() const { return db_; }
  // A SqliteError for this connection's last failure.
  [[noreturn]] void fail(int code) const;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(const char* name, std::string_view text);
  Statement& bind(const char* name, std::int64_t value);

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement without results to completion.
  void run();
  // Makes the statement ready for another run, dropping bindings.
  void reset();

  int columns() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  // The column as text; "" for NULL.
  std::string_view text(int col) const;

 private:
  int parameter_index(const char* name) const;
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Borrowed use of a cached statement.
class Lease {
 public:
  explicit Lease(Statement& statement) : statement_(&statement) {}
  ~Lease();
  Lease(Lease&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

// The "file:" URI of an absolute path, every byte that a URI path does not
// allow percent-encoded, so that "?", "#" and "%" in folder names stay part of
// the path.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace tovik::graph::sqlite
