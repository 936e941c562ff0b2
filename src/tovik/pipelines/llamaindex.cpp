#include "tovik/pipelines/llamaindex.h"

#include "tovik/pipelines/chunking.h"
#include "tovik/core/errors.h"
#include "tovik/util/json.h"
#include "tovik/vecdb/errors.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tovik::pipelines {
namespace {

// A random (version 4) UUID, as node ids are.
std::string new_node_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a node id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

core::Hit to_hit(const vecdb::ScoredRow& scored) {
  core::Hit hit;
  hit.chunk_id = scored.row.id;
  hit.text = scored.row.text;
  hit.metadata = scored.row.metadata.empty() ? core::Metadata::object()
                                             : core::Metadata::parse(scored.row.metadata);
  if (hit.metadata.is_object() && hit.metadata.contains("doc_id")) {
    hit.doc_id = util::json::py_str(hit.metadata["doc_id"]);
  } else {
    hit.doc_id = scored.row.doc_id;  // the source document's id, possibly ""
  }
  hit.score = scored.distance ? 1.0 - *scored.distance : 0.0;
  return hit;
}

}  // namespace

LlamaIndexPipeline::LlamaIndexPipeline(LlamaIndexPipelineOptions options, std::shared_ptr<core::Embedder> embedder)
    : options_(std::move(options)),
      embedder_(std::move(embedder)),
      db_((std::filesystem::create_directories(options_.persist_dir), vecdb::Database::connect(options_.persist_dir))) {
  // The splitter refuses bad sizes now rather than at the first ingest.
  build_splitter({.chunk_size = options_.chunk_size, .chunk_overlap = options_.chunk_overlap});
}

std::optional<vecdb::Table> LlamaIndexPipeline::open_table() const {
  try {
    return db_.open_table(options_.collection);
  } catch (const vecdb::TableNotFound&) {
    return std::nullopt;
  }
}

void LlamaIndexPipeline::ingest(core::DocumentSource& documents) {
  const RecursiveTokenSplitter splitter =
      build_splitter({.chunk_size = options_.chunk_size, .chunk_overlap = options_.chunk_overlap});
  std::vector<vecdb::Row> rows;
  std::vector<std::string> texts;
  std::set<std::string> doc_ids;
  while (auto document = documents.next()) {
    doc_ids.insert(document->id);
    const std::string metadata = document->metadata.dump();
    for (std::string& piece : splitter.split_text(document->text)) {
      rows.push_back({.id = new_node_id(), .doc_id = document->id, .text = piece, .vector = {}, .metadata = metadata});
      texts.push_back(std::move(piece));
    }
  }
  if (doc_ids.empty()) return;
  const std::vector<core::Vector> vectors = texts.empty() ? std::vector<core::Vector>{} : embedder_->embed(texts);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].vector = vectors.at(i);

  std::lock_guard lock(create_mutex_);
  std::optional<vecdb::Table> table = open_table();
  if (!table) {
    try {
      table = db_.create_table(options_.collection, embedder_->dimension());
    } catch (const vecdb::TableExists&) {
      table = db_.open_table(options_.collection);
    }
  }
  // Re-ingesting a document replaces its nodes instead of adding a second
  // set, in one transaction: a failed insert keeps the old ones.
  const std::vector<std::string> ids(doc_ids.begin(), doc_ids.end());
  table->replace_documents(ids, rows);
}

core::QueryResult LlamaIndexPipeline::query(const std::string& question, const core::SearchOptions& options) {
  core::QueryResult result{.question = question, .hits = {}};
  const int k = options.k;
  const int fetch = options.where ? std::max(4 * k, 20) : k;
  std::optional<vecdb::Table> table = open_table();
  if (!table || fetch <= 0) return result;
  const std::vector<core::Vector> query_vectors = embedder_->embed({question});
  for (const vecdb::ScoredRow& row : table->vector_query(query_vectors.at(0), fetch)) {
    core::Hit hit = to_hit(row);
    if (options.where && !options.where->empty() && !core::matches_where(hit.metadata, *options.where)) continue;
    result.hits.push_back(std::move(hit));
    if (static_cast<int>(result.hits.size()) >= k) break;
  }
  return result;
}

std::vector<core::Hit> LlamaIndexPipeline::list(const core::ListOptions&) {
  throw core::NotImplementedError(LIST_UNSUPPORTED);
}

}  // namespace tovik::pipelines
