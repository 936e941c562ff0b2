#pragma once
// The explicit ingest and query path of one vector collection: chunking,
// embedding and merge-insert in windows; a cached query with optional query
// expansion, hybrid or vector search and reranking; exact fetch and listing.

#include "tovik/core/chunk_rewrite.h"
#include "tovik/core/protocols.h"
#include "tovik/pipelines/query_expansion.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace tovik::pipelines {

struct DefaultPipelineOptions {
  int chunk_size = 512;
  int chunk_overlap = 64;
  std::shared_ptr<core::Reranker> reranker = nullptr;
  int rerank_fetch_k = 20;
  int ingest_batch_chunks = 512;  // raised to 1 when smaller
  double query_cache_ttl = 0.0;   // seconds; 0 or less switches the cache off
  std::shared_ptr<QueryExpander> expander = nullptr;
  // Called before the first write of this pipeline, once its first vectors were computed; a
  // throw stops the write (and the hook runs again before the next one).
  std::function<void()> before_first_write = nullptr;
};

class DefaultPipeline final : public core::RagPipeline,
                              public core::SupportsStoreAccess,
                              public core::SupportsChunkRewrite,
                              public core::SupportsExactGet,
                              public core::SupportsListing,
                              public core::SupportsIngestTotals {
 public:
  // Bounds the result cache; expired entries are purged before it grows past this.
  static constexpr std::size_t MAX_CACHE_ENTRIES = 4096;

  DefaultPipeline(std::shared_ptr<core::Embedder> embedder, std::shared_ptr<core::VectorStore> store,
                  DefaultPipelineOptions options);

  const std::shared_ptr<core::VectorStore>& store() const override { return store_; }
  const std::shared_ptr<core::Reranker>& reranker() const { return options_.reranker; }
  const std::shared_ptr<QueryExpander>& expander() const { return options_.expander; }

  using core::RagPipeline::ingest;
  void ingest(core::DocumentSource& documents) override;
  core::QueryResult query(const std::string& question, const core::SearchOptions& options = {}) override;
  // Embeds and writes the chunks in windows of ingest_batch_chunks, as ingest writes its own.
  void rewrite_chunks(std::vector<core::Chunk> chunks) override;
  // The whole document reassembled from its chunks in chunk order, or nothing.
  std::optional<core::QueryResult> get(const std::string& doc_id) override;
  // The store's own listing; NotImplementedError when the store cannot list.
  std::vector<core::Hit> list(const core::ListOptions& options = {}) override;

  std::size_t cache_size() const;

  // Documents and chunks this pipeline has written since it was made.
  core::IngestTotals ingest_totals() const override {
    return {documents_written_.load(), chunks_written_.load()};
  }

 private:
  using Clock = std::chrono::steady_clock;
  // (question, k, canonical text of the filter's entries sorted by key, or nothing)
  using CacheKey = std::tuple<std::string, int, std::optional<std::string>>;
  struct CacheEntry {
    core::QueryResult result;
    Clock::time_point expires;
    // The store's version before the result was computed; a later version makes it stale.
    std::optional<std::int64_t> version;
  };

  // Stores one window of chunks; the documents not in `replaced` yet have their old chunks
  // replaced in the same write, and join `replaced`.
  void flush(const std::vector<core::Chunk>& window, std::unordered_set<std::string>& replaced);
  std::optional<std::int64_t> store_version();
  std::optional<core::QueryResult> cached(const CacheKey& key, const std::optional<std::int64_t>& version);
  void remember(const CacheKey& key, core::QueryResult result, std::optional<std::int64_t> version);

  std::shared_ptr<core::Embedder> embedder_;
  std::shared_ptr<core::VectorStore> store_;
  DefaultPipelineOptions options_;
  mutable std::mutex cache_mutex_;
  std::map<CacheKey, CacheEntry> cache_;
  std::atomic<long long> documents_written_{0};
  std::atomic<long long> chunks_written_{0};
  std::once_flag first_write_;
};

}  // namespace tovik::pipelines
