#pragma once
// A thin RAII layer over the SQLite C API for the vector database: one
// connection, prepared statements with bound parameters, and transactions
// that roll back unless committed. Every failure is a VectorDbError carrying
// SQLite's message. Not thread-safe: the owner serialises access.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::vecdb::sqlite {

class Statement;

class Connection {
 public:
  // Opens (creating when missing) the database file, in WAL mode with the
  // given busy time-out, so other processes may read and write it meanwhile.
  Connection(const std::filesystem::path& file, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters (several statements allowed).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1. Bound bytes are copied.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, std::span<const std::byte> bytes);

  // Advances to the next row: true when one is ready, false when done.
  bool step();
  // Steps to completion, for statements that return no rows.
  void run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // Views stay valid until the next step, reset or destruction.
  std::string_view column_text(int column) const;
  std::span<const std::byte> column_blob(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// BEGIN on construction, ROLLBACK on destruction unless commit() ran.
// Immediate transactions take the write lock at once (waiting up to the busy
// time-out), so a writer never fails half-way on a lock upgrade.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(Connection& connection, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// `name` as a double-quoted SQL identifier (inner quotes doubled).
std::string quote_identifier(std::string_view name);

}  // namespace tovik::vecdb::sqlite
