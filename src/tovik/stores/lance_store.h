#pragma once
// The system's vector store: one object per collection, bound to the table
// "<collection>_chunks" of the embedded vector database in the persist folder
// (or to a plain table of the alternative pipeline, see TableBinding).
// Writes merge chunks by id and keep the full-text index built; reads answer
// vector, hybrid (vector + full text, reciprocal-rank fused) and metadata-only
// queries with an in-memory metadata filter; a whole collection moves out and
// in as a zone bundle without re-embedding.
//
// Writes and the lookup of the table run under the object's re-entrant lock;
// queries then run side by side on a handle of their own. Several objects
// (in one process or several) may share a table; the database orders their
// work.

#include "tovik/core/dimension.h"
#include "tovik/core/protocols.h"
#include "tovik/core/zone_streaming.h"
#include "tovik/util/write_gate.h"
#include "tovik/vecdb/database.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovik::stores {

// The table a store is bound to, and how it reads it.
struct TableBinding {
  std::string name;
  // A filter's "doc_id" and "id" read the row's own ids over metadata keys of those names; off,
  // a filter reads the stored metadata only.
  bool ids_in_filter = true;
  // Every write keeps the full-text index built, which hybrid search needs.
  bool full_text = true;
};

// The system's own table of a collection: "<collection>_chunks", ids filterable, full text kept.
TableBinding chunks_table(const std::string& collection);
// A plain vector table named exactly `name`, as the alternative pipeline keeps its nodes:
// filters read the metadata only and no full-text index is built.
TableBinding plain_table(std::string name);

namespace detail {

// Which score column of a result row becomes the hit's score.
enum class ScoreKey { distance, relevance_score };

// Result rows as hits, in row order: score from `key` (absent reads 0.0),
// inverted (1 - value) when `invert_distance`; metadata parsed from JSON
// (empty text reads as {}).
std::vector<core::Hit> to_hits(const std::vector<vecdb::ScoredRow>& rows, ScoreKey key, bool invert_distance);

}  // namespace detail

// Selects the constructor for handles that only clear, export or count.
struct OpenOnly {
  explicit OpenOnly() = default;
};
inline constexpr OpenOnly open_only{};

class LanceStore final : public core::VectorStore,
                         public core::SupportsDocumentReplace,
                         public core::SupportsVersion,
                         public core::SupportsHybridSearch,
                         public core::SupportsZoneSnapshot,
                         public core::SupportsZoneStreaming,
                         public core::SupportsListing,
                         public core::SupportsDocumentDelete,
                         public core::SupportsDocumentIds,
                         public core::SupportsVectorWidth {
 public:
  static constexpr const char* TABLE_SUFFIX = "chunks";
  // Document ids per delete statement.
  static constexpr std::size_t DELETE_BATCH = 200;
  static constexpr std::size_t MAX_DOC_ID_LENGTH = core::MAX_DOC_ID_LENGTH;

  // Creates `persist_dir` when missing and opens the collection's table when
  // it exists, whatever its width. A missing table is created by the first
  // write, with the width of the vectors written, never by a read; `dimension`
  // is asked only to re-create a table that clearing had to drop.
  LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, core::Dimension dimension);
  // The same over the table `table` names.
  LanceStore(const std::filesystem::path& persist_dir, TableBinding table, core::Dimension dimension);

  // Opens the collection's table when it exists and never creates one with a
  // guessed width: while it is missing, reads and exports are empty and
  // clearing does nothing; the first write creates it with the width of the
  // vectors written.
  LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, OpenOnly);

  const std::string& table_name() const { return table_name_; }
  // Every later write first passes `gate` (util/write_gate.h). Set before the store is shared.
  void gate_writes(util::WriteGate gate) { gate_ = std::move(gate); }
  // Rows in the table (0 for a missing table in open-only mode).
  std::int64_t count_rows();
  // The table's vector width; nullopt while it is missing (open-only mode).
  std::optional<int> table_dimension() override;

  // Merges one row per chunk and its embedding, keyed on the chunk id, then
  // builds the full-text index where the binding keeps one (a failure there
  // is logged; the rows stay).
  // Throws std::invalid_argument "chunks and embeddings length mismatch".
  void upsert(const std::vector<core::Chunk>& chunks, const std::vector<core::Vector>& embeddings) override;

  // Deletes every row of the given documents in batches of DELETE_BATCH ids
  // (bound as parameters) and returns how many ids were given. An empty id,
  // one over 256 characters or one holding a control character throws
  // std::invalid_argument "invalid doc_id in delete_docs: <repr>" before
  // anything is deleted.
  int delete_docs(const std::vector<std::string>& doc_ids);
  // delete_docs, returning how many of the documents had rows (what a run
  // reports as removed).
  int delete_stored_docs(const std::vector<std::string>& doc_ids) override;
  // delete_docs and upsert in one transaction (same checks), then the full-text index as upsert.
  void replace_documents(const std::vector<std::string>& doc_ids, const std::vector<core::Chunk>& chunks,
                         const std::vector<core::Vector>& embeddings) override;
  // The distinct document ids stored (none for a missing table).
  std::vector<std::string> doc_ids() override;
  // The metadata of every row, with its "doc_id", in table order (none for a missing table); the
  // rows' texts and vectors are not read.
  void visit_metadata(const std::function<void(const core::Metadata&)>& visit);
  // The table's version; none while it does not exist.
  std::optional<std::int64_t> version() override;

  // Empties the table. When the delete fails, the table is dropped and
  // re-created empty with the width it had.
  void clear_zone() override;

  // Every row as a bundle; ids, vectors, texts, metadata with "doc_id" set.
  core::ZoneBundle export_zone() override;
  // Merges the bundle's rows by id ("doc_id" moves out of each metadata map
  // into the row) and builds the full-text index; an empty `ids` does
  // nothing. Lists of different lengths throw std::invalid_argument and
  // write nothing.
  void import_zone(const core::ZoneBundle& data) override;

  // export_zone one row at a time, read in one transaction.
  void export_rows(const std::function<void(core::ZoneRow&)>& sink) override;
  // Fills "<table>-restore" (dropping one a killed run left) and puts it in
  // the table's place in one transaction; on any error the table stays as it
  // was and the new one is dropped. The rows are merged by id as import_zone
  // merges them; no searchable form is built here, the first query does.
  void replace_rows(int width, const std::function<bool(std::vector<core::ZoneRow>&)>& next) override;

  // Nearest rows first, scored 1 - cosine distance. With a filter, the
  // larger of 4k and 20 candidates are fetched and filtered in memory.
  std::vector<core::Hit> search(const core::Vector& embedding, const core::SearchOptions& options = {}) override;
  // Vector and full-text rankings fused by reciprocal rank, scored by the
  // fused score; without a full-text index, the vector search (with a
  // warning). Fetching and filtering as in search.
  std::vector<core::Hit> hybrid_search(const core::Vector& embedding, const std::string& query_text,
                                       const core::SearchOptions& options = {}) override;
  // Every row (score 0.0) in table order, filtered, cut to `limit` when
  // given and positive.
  std::vector<core::Hit> list(const core::ListOptions& options = {}) override;

 private:
  int resolve_dimension() const;
  // The start of every write: the test seam TOVIK_TEST_WRITE_PAUSE (util/test_pause.h, keyed by the
  // table's name), then the gate; the hold lasts for the write.
  std::shared_ptr<void> begin_write() const;
  // Opens the table, or creates it with `width` (default: the store's
  // dimension); a lost creation race opens the winner's table.
  vecdb::Table ensure_table(std::optional<int> width = std::nullopt);
  // The open table, re-trying the open while it is missing in open-only mode.
  std::optional<vecdb::Table>& current_table();
  // The table to write vectors of `width` into, created in open-only mode.
  vecdb::Table& writable_table(int width);
  // A handle of the table for one query (none while it does not exist).
  std::optional<vecdb::Table> table_for_query();
  void merge_and_index(const std::vector<vecdb::Row>& rows, const std::vector<std::string>& replaced_doc_ids = {});

  vecdb::Database db_;
  std::optional<core::Dimension> dimension_;  // absent in open-only mode
  std::string table_name_;
  bool ids_in_filter_ = true;
  bool full_text_ = true;
  std::optional<vecdb::Table> table_;
  util::WriteGate gate_;
  std::recursive_mutex lock_;
};

}  // namespace tovik::stores
