#pragma once

// A thin RAII layer over the SQLite C API: connections with their open
// options, prepared statements with positional and named binds, a statement
// cache per connection, and transactions that roll back unless committed.
// Every failure is an Error carrying SQLite's result code and message; each
// user turns it into its own typed errors where its own interface ends.
//
// Threading: a connection and everything made from it (statements, leases,
// transactions) serve one thread at a time. SQLite takes no lock of its own
// for them, so an owner shared between threads serialises its calls or keeps
// one connection per thread. Connections to the same file, in one process or
// several, may be used side by side; SQLite's file locks order them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::util::sqlite {

// SQLite's primary result codes that callers test or raise themselves.
inline constexpr int BUSY = 5;
inline constexpr int READONLY = 8;
inline constexpr int CONSTRAINT = 19;

// An error reported by SQLite; what() is SQLite's own message ("database is
// locked", "attempt to write a readonly database", ...).
class Error : public std::runtime_error {
 public:
  Error(int extended_code, std::string call, const std::string& message)
      : std::runtime_error(message), extended_code_(extended_code), call_(std::move(call)) {}
  // The primary result code (BUSY, READONLY, ...).
  int code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  // The call that failed: "open", "exec", "prepare", "bind" or "step".
  const std::string& call() const { return call_; }

 private:
  int extended_code_;
  std::string call_;
};

enum class Access { ReadOnly, ReadWrite, Create };

struct Options {
  Access access = Access::Create;
  // How long a call waits for another connection's lock before failing with BUSY.
  int busy_timeout_ms = 5000;
  // The name is a "file:" URI (see file_uri), whose query may add parameters.
  bool uri = false;
  // Statements run once at opening, before the switch to WAL (page size,
  // synchronous, cache or memory-map size).
  std::string pragmas = {};
  // Switches the file to the WAL journal, which lets readers and a writer
  // work at once.
  bool wal = false;
};

class Statement;
class Lease;

class Connection {
 public:
  // Opens `file` (or the URI) as `options` say and runs its set-up. Throws
  // Error (call "open" when the file cannot be opened, or set up as asked).
  Connection(const std::string& file, const Options& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters or results (several statements allowed).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // The statement for `sql` kept on this connection, prepared on first use;
  // the lease resets it when it ends, so no finished read keeps a snapshot open.
  Lease cached(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Writes a consistent copy of this connection's main database, what its WAL
  // holds included, as the single file `target` (created or replaced). The
  // copy is read in one read transaction, so writers of other connections go
  // on meanwhile and the copy holds exactly one committed state.
  void copy_to(const std::filesystem::path& target);

 private:
  friend class Statement;
  void set_up(const Options& options);
  // Throws the Error of this connection's last failure in `call`.
  [[noreturn]] void fail(int code, const char* call) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

class Statement {
 public:
  // A persistent statement is one kept for many runs (the cache's).
  Statement(Connection& connection, std::string_view sql, bool persistent = false);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Positional parameters are numbered from 1; named ones are spelt as in
  // the SQL (":id"). Bound bytes are copied.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, std::span<const std::byte> bytes);
  Statement& bind(const char* name, std::string_view text);
  Statement& bind(const char* name, std::int64_t value);
  Statement& bind_blob(const char* name, std::span<const std::byte> bytes);

  // Advances to the next row: true when one is ready, false when done. A
  // failure resets the statement before it is thrown.
  bool step();
  // Steps to completion, for statements that return no rows.
  void run();
  // Makes the statement ready to run again, its bindings dropped.
  void reset();

  int columns() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  // Views stay valid until the next step, reset or destruction; NULL reads as empty.
  std::string_view text(int column) const;
  std::span<const std::byte> blob(int column) const;

 private:
  int parameter_index(const char* name) const;

  Connection* connection_;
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

// BEGIN on construction, ROLLBACK on destruction unless commit() ran.
// A Read transaction is deferred: it reads one snapshot and takes the write
// lock only when it first writes. A Write transaction (BEGIN IMMEDIATE) takes
// the write lock at once, waiting up to the busy time-out, so a writer never
// fails half-way on a lock upgrade.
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

// Runs `body`; an Error from it goes to `raise`, which throws the caller's own
// error in its place (each user of this layer maps SQLite's failures where its
// own interface ends).
template <class Raise, class Body>
decltype(auto) map_errors(Raise&& raise, Body&& body) {
  try {
    return body();
  } catch (const Error& error) {
    raise(error);
    throw;
  }
}

// `name` as a double-quoted SQL identifier (inner quotes doubled).
std::string quote_identifier(std::string_view name);

// The "file:" URI of an absolute path, every byte that a URI path does not
// allow percent-encoded, so that "?", "#" and "%" in folder names stay part of
// the path.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace tovik::util::sqlite
