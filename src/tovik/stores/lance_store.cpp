#include "tovik/stores/lance_store.h"

#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"
#include "tovik/vecdb/errors.h"

#include <algorithm>
#include <stdexcept>

namespace tovik::stores {

namespace {

using core::Hit;
using core::Metadata;
using detail::ScoreKey;
using detail::to_hits;

util::log::Logger& lance_store_logger() { return util::log::get_logger("tovik.stores.lance_store"); }

vecdb::Database connect_in(const std::filesystem::path& persist_dir) {
  std::filesystem::create_directories(persist_dir);
  return vecdb::Database::connect(persist_dir);
}


Metadata parse_metadata(const std::string& text, const std::string& id) {
  if (text.empty()) return core::empty_map();
  Metadata parsed = util::json::loads_ordered(text);
  if (parsed.is_null()) return core::empty_map();
  if (!parsed.is_object()) throw std::runtime_error("metadata of row '" + id + "' is not a JSON object");
  return parsed;
}

// The map a filter is tested against: the metadata, with the hit's own
// document and chunk ids over any stored keys of those names when `with_ids`.
bool passes(const Hit& hit, const core::MetadataFilter& where, bool with_ids) {
  if (!with_ids) return core::matches_where(hit.metadata, where);
  Metadata view = hit.metadata;
  view["doc_id"] = hit.doc_id;
  view["id"] = hit.chunk_id;
  return core::matches_where(view, where);
}

int fetch_size(const core::SearchOptions& options) {
  return options.where ? std::max(4 * options.k, 20) : options.k;
}

std::vector<Hit> filter_and_cut(std::vector<Hit> hits, const std::optional<core::MetadataFilter>& where,
                                std::size_t limit, bool ids_in_filter) {
  if (where && !where->empty()) {
    std::erase_if(hits, [&](const Hit& hit) { return !passes(hit, *where, ids_in_filter); });
  }
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::size_t cut_size(int k) { return k > 0 ? static_cast<std::size_t>(k) : 0; }

vecdb::Row make_row(std::string id, std::string doc_id, std::string text, const core::Vector& vector,
                    const Metadata& metadata) {
  return vecdb::Row{std::move(id), std::move(doc_id), std::move(text), vector, util::json::dumps(metadata)};
}

// A bundle's document id as text: numbers in their Python text form.
std::string doc_id_text(const Metadata& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return util::json::py_str(value);
}

}  // namespace

TableBinding chunks_table(const std::string& collection) {
  return {.name = collection + "_" + LanceStore::TABLE_SUFFIX, .ids_in_filter = true, .full_text = true};
}

TableBinding plain_table(std::string name) {
  return {.name = std::move(name), .ids_in_filter = false, .full_text = false};
}

LanceStore::LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, core::Dimension dimension)
    : LanceStore(persist_dir, chunks_table(collection), std::move(dimension)) {}

LanceStore::LanceStore(const std::filesystem::path& persist_dir, TableBinding table, core::Dimension dimension)
    : db_(connect_in(persist_dir)),
      dimension_(std::move(dimension)),
      table_name_(std::move(table.name)),
      ids_in_filter_(table.ids_in_filter),
      full_text_(table.full_text) {
  current_table();
}

LanceStore::LanceStore(const std::filesystem::path& persist_dir, const std::string& collection, OpenOnly)
    : db_(connect_in(persist_dir)), table_name_(chunks_table(collection).name) {
  current_table();
}

int LanceStore::resolve_dimension() const {
  if (!dimension_) throw std::logic_error("an open-only store has no dimension of its own");
  if (const auto* fn = std::get_if<std::function<int()>>(&*dimension_)) return (*fn)();
  return std::get<int>(*dimension_);
}

vecdb::Table LanceStore::ensure_table(std::optional<int> width) {
  try {
    return db_.open_table(table_name_);
  } catch (const std::exception&) {
    // Missing (or unreadable): create it below.
  }
  const int dimension = width ? *width : resolve_dimension();
  try {
    return db_.create_table(table_name_, dimension);
  } catch (const std::exception&) {
    // Someone else created it meanwhile: use theirs.
    return db_.open_table(table_name_);
  }
}

std::optional<vecdb::Table>& LanceStore::current_table() {
  if (!table_) {
    try {
      table_ = db_.open_table(table_name_);
    } catch (const vecdb::TableNotFound&) {
    }
  }
  return table_;
}

std::optional<vecdb::Table> LanceStore::table_for_query() {
  std::lock_guard lock(lock_);
  return current_table();
}

vecdb::Table& LanceStore::writable_table(int width) {
  if (!current_table()) table_ = ensure_table(width);
  return *table_;
}

std::int64_t LanceStore::count_rows() {
  std::lock_guard lock(lock_);
  auto& table = current_table();
  return table ? table->count_rows() : 0;
}

std::optional<int> LanceStore::table_dimension() {
  std::lock_guard lock(lock_);
  auto& table = current_table();
  return table ? std::optional<int>(table->dimension()) : std::nullopt;
}

std::shared_ptr<void> LanceStore::begin_write() const {
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", table_name_);
  return gate_ ? gate_() : nullptr;
}

void LanceStore::merge_and_index(const std::vector<vecdb::Row>& rows, const std::vector<std::string>& replaced_doc_ids) {
  const auto held = begin_write();
  std::lock_guard lock(lock_);
  const auto width = static_cast<int>(rows.front().vector.size());
  if (!current_table() && std::any_of(rows.begin(), rows.end(), [&](const vecdb::Row& row) {
        return row.vector.size() != rows.front().vector.size();
      })) {
    throw vecdb::WidthMismatch("the vectors of one write differ in width");
  }
  vecdb::Table* table = &writable_table(width);
  // A table without rows takes the width of its first vectors, so a collection that never held
  // any may change its embedding model.
  if (table->dimension() != width && table->count_rows() == 0) {
    db_.drop_table(table_name_);
    table_.reset();
    table = &writable_table(width);
  }
  table->replace_documents(replaced_doc_ids, rows);
  if (!full_text_) return;
  try {
    table->create_fts_index(/*replace=*/true);
  } catch (const std::exception& error) {
    lance_store_logger().warning("FTS index creation failed \u2014 hybrid search unavailable: %s", error.what());
  }
}

void LanceStore::upsert(const std::vector<core::Chunk>& chunks, const std::vector<core::Vector>& embeddings) {
  replace_documents({}, chunks, embeddings);
}

namespace {

void check_doc_ids(const std::vector<std::string>& doc_ids) {
  for (const auto& id : doc_ids) {
    if (!core::is_valid_doc_id(id)) {
      throw std::invalid_argument("invalid doc_id in delete_docs: " + util::text::py_repr(id));
    }
  }
}

}  // namespace

void LanceStore::replace_documents(const std::vector<std::string>& doc_ids, const std::vector<core::Chunk>& chunks,
                                   const std::vector<core::Vector>& embeddings) {
  if (chunks.size() != embeddings.size()) throw std::invalid_argument("chunks and embeddings length mismatch");
  check_doc_ids(doc_ids);
  if (chunks.empty()) {
    delete_docs(doc_ids);
    return;
  }
  std::vector<vecdb::Row> rows;
  rows.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    rows.push_back(make_row(chunk.id, chunk.doc_id, chunk.text, embeddings[i], chunk.metadata));
  }
  merge_and_index(rows, doc_ids);
}

std::vector<std::string> LanceStore::doc_ids() {
  std::lock_guard lock(lock_);
  auto& table = current_table();
  return table ? table->doc_ids() : std::vector<std::string>{};
}

void LanceStore::visit_metadata(const std::function<void(const core::Metadata&)>& visit) {
  std::optional<vecdb::Table> table;
  {
    std::lock_guard lock(lock_);
    table = current_table();
  }
  if (!table) return;
  table->scan_metadata([&](const std::string& doc_id, const std::string& text) {
    Metadata metadata = parse_metadata(text, doc_id);
    metadata["doc_id"] = doc_id;
    visit(metadata);
  });
}

std::optional<std::int64_t> LanceStore::version() {
  std::lock_guard lock(lock_);
  auto& table = current_table();
  if (!table) return std::nullopt;
  return table->version();
}

int LanceStore::delete_docs(const std::vector<std::string>& doc_ids) {
  delete_stored_docs(doc_ids);
  return static_cast<int>(doc_ids.size());
}

int LanceStore::delete_stored_docs(const std::vector<std::string>& doc_ids) {
  check_doc_ids(doc_ids);
  if (doc_ids.empty()) return 0;
  const auto held = begin_write();
  std::lock_guard lock(lock_);
  std::int64_t stored = 0;
  if (auto& table = current_table()) {
    const std::span<const std::string> all(doc_ids);
    for (std::size_t start = 0; start < all.size(); start += DELETE_BATCH) {
      stored += table->delete_documents(all.subspan(start, std::min(DELETE_BATCH, all.size() - start))).documents;
    }
  }
  return static_cast<int>(stored);
}

void LanceStore::clear_zone() {
  const auto held = begin_write();
  std::lock_guard lock(lock_);
  auto& table = current_table();
  if (!table) return;
  try {
    table->delete_all();
    return;
  } catch (const std::exception&) {
    // Fall through: replace the table by an empty one of the same width.
  }
  std::optional<int> width;
  try {
    width = table->dimension();
  } catch (const std::exception&) {
  }
  try {
    db_.drop_table(table_name_);
  } catch (const std::exception&) {
  }
  table_.reset();
  if (width || dimension_) {
    table_ = ensure_table(width);
  } else {
    current_table();
  }
}

namespace {

// A zone row as the table keeps it: "doc_id" moves out of the metadata into the row.
vecdb::Row row_of(core::ZoneRow& row) {
  Metadata metadata = row.metadata.is_object() ? std::move(row.metadata) : core::empty_map();
  std::string doc_id;
  if (auto found = metadata.find("doc_id"); found != metadata.end()) {
    doc_id = doc_id_text(*found);
    metadata.erase(found);
  }
  return vecdb::Row{std::move(row.id), std::move(doc_id), std::move(row.document), std::move(row.embedding),
                    util::json::dumps(metadata)};
}

}  // namespace

void LanceStore::export_rows(const std::function<void(core::ZoneRow&)>& sink) {
  std::optional<vecdb::Table> table;
  {
    std::lock_guard lock(lock_);
    table = current_table();
  }
  if (!table) return;
  table->scan_each([&](vecdb::Row& stored) {
    Metadata metadata = parse_metadata(stored.metadata, stored.id);
    metadata["doc_id"] = std::move(stored.doc_id);
    core::ZoneRow row{std::move(stored.id), std::move(stored.vector), std::move(stored.text), std::move(metadata)};
    sink(row);
  });
}

void LanceStore::replace_rows(int width, const std::function<bool(std::vector<core::ZoneRow>&)>& next) {
  const auto held = begin_write();
  const std::string staging = table_name_ + "-restore";
  const auto drop_staging = [&] {
    try {
      db_.drop_table(staging);
    } catch (const vecdb::TableNotFound&) {
    }
  };
  drop_staging();
  vecdb::Table table = db_.create_table(staging, width);
  try {
    std::vector<core::ZoneRow> batch;
    std::vector<vecdb::Row> rows;
    while (true) {
      batch.clear();
      const bool more = next(batch);
      rows.clear();
      rows.reserve(batch.size());
      for (auto& row : batch) rows.push_back(row_of(row));
      table.load(rows, full_text_);
      if (!more) break;
    }
    std::lock_guard lock(lock_);
    db_.replace_table(staging, table_name_);
    table_.reset();
  } catch (...) {
    try {
      drop_staging();
    } catch (const std::exception& error) {
      lance_store_logger().warning("cannot drop %s after a failed restore: %s", staging, error.what());
    }
    throw;
  }
}

core::ZoneBundle LanceStore::export_zone() {
  core::ZoneBundle bundle;
  export_rows([&bundle](core::ZoneRow& row) {
    bundle.ids.push_back(std::move(row.id));
    bundle.embeddings.push_back(std::move(row.embedding));
    bundle.documents.push_back(std::move(row.document));
    bundle.metadatas.push_back(std::move(row.metadata));
  });
  return bundle;
}

void LanceStore::import_zone(const core::ZoneBundle& data) {
  const std::size_t count = data.ids.size();
  if (count == 0) return;
  if (data.embeddings.size() != count || data.documents.size() != count || data.metadatas.size() != count) {
    throw std::invalid_argument("zone bundle lists differ in length: ids " + std::to_string(count) + ", embeddings " +
                                std::to_string(data.embeddings.size()) + ", documents " +
                                std::to_string(data.documents.size()) + ", metadatas " +
                                std::to_string(data.metadatas.size()));
  }
  std::vector<vecdb::Row> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::ZoneRow row{data.ids[i], data.embeddings[i], data.documents[i], data.metadatas[i]};
    rows.push_back(row_of(row));
  }
  merge_and_index(rows);
}

std::vector<Hit> detail::to_hits(const std::vector<vecdb::ScoredRow>& rows, ScoreKey key, bool invert_distance) {
  std::vector<Hit> hits;
  hits.reserve(rows.size());
  for (const auto& scored : rows) {
    const auto& value = key == ScoreKey::distance ? scored.distance : scored.relevance_score;
    const double raw = value.value_or(0.0);
    const auto& row = scored.row;
    hits.push_back(Hit{row.id, row.doc_id, row.text, invert_distance ? 1.0 - raw : raw,
                       parse_metadata(row.metadata, row.id)});
  }
  return hits;
}

namespace {

// The rows `query` finds; none when the table holds no rows and was made for vectors of another
// width (a model that never wrote, whose collection another model may take over).
template <class Query>
auto unless_empty_of_another_width(const vecdb::Table& table, Query&& query) -> decltype(query()) {
  try {
    return query();
  } catch (const vecdb::WidthMismatch&) {
    if (table.count_rows() == 0) return {};
    throw;
  }
}

}  // namespace

std::vector<Hit> LanceStore::search(const core::Vector& embedding, const core::SearchOptions& options) {
  std::vector<vecdb::ScoredRow> rows;
  if (const auto table = table_for_query()) {
    rows = unless_empty_of_another_width(*table, [&] { return table->vector_query(embedding, fetch_size(options)); });
  }
  return filter_and_cut(to_hits(rows, ScoreKey::distance, true), options.where, cut_size(options.k), ids_in_filter_);
}

std::vector<Hit> LanceStore::hybrid_search(const core::Vector& embedding, const std::string& query_text,
                                           const core::SearchOptions& options) {
  const int fetch_k = fetch_size(options);
  std::vector<Hit> hits;
  if (const auto table = table_for_query()) {
    try {
      hits = to_hits(
          unless_empty_of_another_width(*table, [&] { return table->hybrid_query(embedding, query_text, fetch_k); }),
          ScoreKey::relevance_score, false);
    } catch (const vecdb::FtsIndexMissing& error) {
      lance_store_logger().warning("FTS index not found, falling back to vector-only search: %s", error.what());
      hits = to_hits(unless_empty_of_another_width(*table, [&] { return table->vector_query(embedding, fetch_k); }),
                     ScoreKey::distance, true);
    }
  }
  return filter_and_cut(std::move(hits), options.where, cut_size(options.k), ids_in_filter_);
}

std::vector<Hit> LanceStore::list(const core::ListOptions& options) {
  std::vector<vecdb::Row> rows;
  {
    std::lock_guard lock(lock_);
    if (auto& table = current_table()) rows = table->scan();
  }
  std::vector<Hit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    Metadata metadata = parse_metadata(row.metadata, row.id);
    hits.push_back(Hit{std::move(row.id), std::move(row.doc_id), std::move(row.text), 0.0, std::move(metadata)});
  }
  const std::size_t limit = options.limit && *options.limit > 0 ? static_cast<std::size_t>(*options.limit) : hits.size();
  return filter_and_cut(std::move(hits), options.where, limit, ids_in_filter_);
}

}  // namespace tovik::stores
