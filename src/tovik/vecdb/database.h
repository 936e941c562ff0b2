#pragma once
// The embedded vector database: named tables of chunk rows (id, doc_id, text,
// a fixed-width float32 vector, metadata JSON text) in one SQLite file,
// "vectors.db", under a root folder. Each table has an exact cosine vector
// query, a BM25 full-text index on `text` that is missing until first built,
// and a hybrid query fusing both rankings by reciprocal rank. Both searches
// run over in-memory forms of the table (a float32 matrix, an inverted
// index) built on first use and brought up to date from the file before
// every query, reading only the new rows when rows were only added.
//
// Several processes may read and write the same file at once: every call is
// one transaction, writers wait for each other (busy time-out), and a query
// sees every row committed before it started, from any process.
//
// A Database and the Tables opened from it share one connection and are safe
// to use from several threads (calls are serialised on the connection).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::vecdb {

// Reciprocal-rank fusion constant: a row ranked r (from 1) on one side adds 1 / (K + r).
inline constexpr double kRrfK = 60.0;

// One stored row. `metadata` is JSON text as the writer gave it.
struct Row {
  std::string id;
  std::string doc_id;
  std::string text;
  std::vector<float> vector;
  std::string metadata;

  bool operator==(const Row& other) const = default;
};

// A row returned by a query, with the score column of that query.
struct ScoredRow {
  Row row;
  std::optional<double> distance;         // vector query: cosine distance (1 - similarity)
  std::optional<double> relevance_score;  // hybrid query: fused reciprocal-rank score
};

namespace detail {
struct Shared;
struct TableCache;
}

class Table {
 public:
  const std::string& name() const { return name_; }
  // The vector width fixed when the table was created.
  int dimension() const;
  std::int64_t count_rows() const;

  // Writes `rows` in one transaction keyed on `id`: a stored id has every
  // column replaced, a new id is inserted, other rows stay. Within the batch
  // a repeated id keeps its last row. A vector of the wrong width throws
  // WidthMismatch and nothing is written.
  void merge_insert(const std::vector<Row>& rows);
  // In one transaction: deletes the rows of `doc_ids`, then merges `rows` as merge_insert does.
  // A reader sees either the old documents or the new ones, never neither; a failing insert
  // leaves the old rows. Returns the rows deleted.
  std::int64_t replace_documents(std::span<const std::string> doc_ids, const std::vector<Row>& rows);
  // Changes with every write to the table, from any connection or process.
  // Never repeats within the file; a file made anew starts its count at random.
  std::int64_t version() const;

  // Builds the full-text index on `text` (no stemming, no stop words); from
  // then on it covers every row, including rows written later. With
  // `replace` false an existing index is an error.
  void create_fts_index(bool replace = true);
  bool has_fts_index() const;

  // Deletes the rows whose doc_id is one of `doc_ids` (bound as parameters);
  // returns how many rows went. Ids without rows are not an error.
  std::int64_t delete_by_doc_ids(std::span<const std::string> doc_ids);
  // The same delete, counting also the documents that had rows.
  struct Deleted {
    std::int64_t rows = 0;
    std::int64_t documents = 0;
  };
  Deleted delete_documents(std::span<const std::string> doc_ids);
  // Deletes every row; the table, its width and its index stay.
  std::int64_t delete_all();

  // The distinct document ids of the rows.
  std::vector<std::string> doc_ids() const;
  // The document id and metadata text of each row, in insertion order, from one read transaction;
  // neither text nor vector is read.
  void scan_metadata(const std::function<void(const std::string& doc_id, const std::string& metadata)>& visit) const;
  // Every row, in insertion order (a replaced row keeps its place).
  std::vector<Row> scan() const;
  // The same rows handed to `visit` one at a time, all from one read
  // transaction, so a whole table never has to fit in memory.
  void scan_each(const std::function<void(Row&)>& visit) const;

  // Merges `rows` as merge_insert does, and marks the table full-text
  // searchable when `full_text`, but leaves this process's searchable forms
  // as they are: for filling a table that nobody queries yet (one that
  // replace_table later puts in place); its first query builds them.
  void load(const std::vector<Row>& rows, bool full_text);

  // The `limit` rows nearest to `query` by cosine distance, nearest first,
  // ties in scan order. A query of the wrong width throws WidthMismatch.
  std::vector<ScoredRow> vector_query(std::span<const float> query, int limit) const;

  // The vector top `limit` and the BM25 top `limit` (every word of `text`
  // may match; the text is never read as query syntax) fused by reciprocal
  // rank, best first, ties in scan order, cut to `limit`. Throws
  // FtsIndexMissing when the full-text index was never built.
  std::vector<ScoredRow> hybrid_query(std::span<const float> query, std::string_view text, int limit) const;

 private:
  friend class Database;
  // A search result before its row is read: the row id and its score.
  struct Scored {
    std::int64_t rowid;
    std::optional<double> distance;
    std::optional<double> relevance_score;
  };
  // Runs `search` over this process's forms of the table, brought up to date
  // with the read transaction it runs in, and reads the rows it names.
  template <class Search>
  std::vector<ScoredRow> query(bool needs_text, std::span<const float> query, Search&& search) const;

  Table(std::shared_ptr<detail::Shared> shared, std::string name) : shared_(std::move(shared)), name_(std::move(name)) {}
  std::shared_ptr<detail::Shared> shared_;
  std::string name_;
};

class Database {
 public:
  // Opens "vectors.db" in `root` (an existing folder), creating the file.
  static Database connect(const std::filesystem::path& root);

  // Names of the existing tables, sorted.
  std::vector<std::string> table_names() const;
  // Throws TableNotFound when there is no such table.
  Table open_table(std::string_view name) const;
  // Creates an empty table; throws TableExists when the name is taken (an
  // existing table is never replaced). Names are 1-128 characters of
  // letters, digits, "_" and "-"; others throw VectorDbError.
  Table create_table(std::string_view name, int dimension) const;
  // Removes the table, its rows and its index; throws TableNotFound.
  void drop_table(std::string_view name) const;
  // Moves table `source` (rows, width, index state) to the name `target` in
  // one transaction, replacing a table of that name: readers see the old
  // target or the new one, never neither. Throws TableNotFound for a
  // missing source.
  void replace_table(std::string_view source, std::string_view target) const;

 private:
  explicit Database(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace tovik::vecdb
