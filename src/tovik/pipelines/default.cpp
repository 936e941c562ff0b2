/*
 * Writes documents to a vector store in batches and answers questions from it, with an optional
 * result cache. ingest and rewrite_chunks both write through flush, which embeds a window before
 * storing it; query looks in the cache, then embeds, searches, reranks and remembers the result.
 * What the store can do beyond the basics is found by dynamic_cast at run time, so a plain store
 * still serves ingest and query. The cache is guarded by cache_mutex_, which is not held during a
 * search, and the running totals are atomic.
 */
#include "tovik/pipelines/default.h"

#include "tovik/pipelines/chunking.h"
#include "tovik/core/errors.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovik::pipelines {

namespace {

util::log::Logger& default_logger() { return util::log::get_logger("tovik.pipelines.default"); }

// The filter's entries in ascending key order (nested maps too), so filters
// with the same entries in another order share a cache entry.
std::optional<std::string> canonical_filter(const std::optional<core::MetadataFilter>& where) {
  // An empty filter and no filter give the same key.
  if (!where || where->empty()) return std::nullopt;
  // nlohmann::json keeps object keys sorted, so parsing the dump again orders them: {"b":1,"a":2}
  // becomes {"a":2,"b":1}. Arrays keep their order.
  return nlohmann::json::parse(where->dump()).dump();
}

// A missing or non-numeric index counts as 0, so sorting by it never throws for lack of one.
long long chunk_index_of(const core::Hit& hit) {
  if (!hit.metadata.is_object()) return 0;
  auto found = hit.metadata.find("chunk_index");
  if (found == hit.metadata.end() || !found->is_number()) return 0;
  return found->get<long long>();
}

}  // namespace

DefaultPipeline::DefaultPipeline(std::shared_ptr<core::Embedder> embedder, std::shared_ptr<core::VectorStore> store,
                                 DefaultPipelineOptions options)
    : embedder_(std::move(embedder)), store_(std::move(store)), options_(std::move(options)) {
  // A step of 0 would keep the window loops of ingest and rewrite_chunks from ever ending.
  options_.ingest_batch_chunks = std::max(1, options_.ingest_batch_chunks);
}

void DefaultPipeline::flush(const std::vector<core::Chunk>& window, std::unordered_set<std::string>& replaced) {
  std::vector<std::string> texts;
  texts.reserve(window.size());
  for (const auto& chunk : window) texts.push_back(chunk.text);
  // Embedding comes first, so when it fails neither the hook nor the store has been touched.
  const std::vector<core::Vector> embeddings = embedder_->embed(texts);
  // Concurrent first writers wait here until the hook has returned.
  if (options_.before_first_write) std::call_once(first_write_, options_.before_first_write);
  auto* replacing = dynamic_cast<core::SupportsDocumentReplace*>(store_.get());
  if (replacing == nullptr) {
    store_->upsert(window, embeddings);
    return;
  }
  // A document's old chunks go in the same write as its first new ones, so readers never miss it.
  std::vector<std::string> first_seen;
  for (const auto& chunk : window) {
    // insert reports true only for an id new to this run. A document that spans two windows is
    // thus replaced with the first; replacing it again would remove the chunks just written.
    if (replaced.insert(chunk.doc_id).second) first_seen.push_back(chunk.doc_id);
  }
  replacing->replace_documents(first_seen, window, embeddings);
}

void DefaultPipeline::ingest(core::DocumentSource& documents) {
  const std::size_t step = static_cast<std::size_t>(options_.ingest_batch_chunks);
  const ChunkOptions chunking{.chunk_size = options_.chunk_size, .chunk_overlap = options_.chunk_overlap};
  std::vector<core::Chunk> buffer;
  std::unordered_set<std::string> replaced;
  std::vector<std::string> emptied;  // documents that now have no chunks at all
  long long docs_done = 0;
  long long chunks_done = 0;
  long long batches_done = 0;
  // Documents are read one at a time, and fewer than `step` chunks are carried from one to the
  // next, so a window can mix documents.
  while (auto doc = documents.next()) {
    auto chunks = chunk_documents(std::span<const core::Document>(&*doc, 1), chunking);
    if (chunks.empty()) emptied.push_back(doc->id);
    std::move(chunks.begin(), chunks.end(), std::back_inserter(buffer));
    ++docs_done;
    // With a step of 512, 300 chunks waiting and 900 new ones make 1200: two windows are written
    // and 176 chunks stay in the buffer.
    while (buffer.size() >= step) {
      std::vector<core::Chunk> window(std::make_move_iterator(buffer.begin()),
                                      std::make_move_iterator(buffer.begin() + static_cast<std::ptrdiff_t>(step)));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step));
      flush(window, replaced);
      chunks_done += static_cast<long long>(step);
      ++batches_done;
      default_logger().info("ingest: batch %d \u2014 %d chunk(s) written", batches_done, chunks_done);
    }
  }
  bool flushed_remainder = false;
  if (!buffer.empty()) {
    flush(buffer, replaced);
    chunks_done += static_cast<long long>(buffer.size());
    flushed_remainder = true;
  }
  // These documents appear in no window, so flush never sees their ids; replacing them with
  // nothing clears their old chunks.
  if (auto* replacing = dynamic_cast<core::SupportsDocumentReplace*>(store_.get()); replacing && !emptied.empty()) {
    replacing->replace_documents(emptied, {}, {});
  }
  // Reached only when every write went through; an exception leaves the totals as they were.
  documents_written_ += docs_done;
  chunks_written_ += chunks_done;
  if (docs_done != 0) {
    std::string suffix;
    // Two full windows and a remainder read "in 3 batch(es)"; a run that never filled a window
    // gets no suffix.
    if (batches_done != 0) suffix = " in " + std::to_string(batches_done + (flushed_remainder ? 1 : 0)) + " batch(es)";
    default_logger().info("ingest: %d doc(s), %d chunk(s)%s", docs_done, chunks_done, suffix);
  }
}

void DefaultPipeline::rewrite_chunks(std::vector<core::Chunk> chunks) {
  const std::size_t step = static_cast<std::size_t>(options_.ingest_batch_chunks);
  std::unordered_set<std::string> replaced;
  // The last window may be shorter: 1200 chunks with a step of 512 start windows at 0, 512 and
  // 1024. The chunks are moved out, but the vector keeps its size, so the count added at the end
  // is still right.
  for (std::size_t from = 0; from < chunks.size(); from += step) {
    const auto begin = chunks.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = chunks.begin() + static_cast<std::ptrdiff_t>(std::min(chunks.size(), from + step));
    flush(std::vector<core::Chunk>(std::make_move_iterator(begin), std::make_move_iterator(end)), replaced);
  }
  documents_written_ += static_cast<long long>(replaced.size());
  chunks_written_ += static_cast<long long>(chunks.size());
}

// Without version support this is nothing for every call, so cached entries compare equal and only
// their lifetime limits them.
std::optional<std::int64_t> DefaultPipeline::store_version() {
  auto* versioned = dynamic_cast<core::SupportsVersion*>(store_.get());
  return versioned == nullptr ? std::nullopt : versioned->version();
}

std::optional<core::QueryResult> DefaultPipeline::cached(const CacheKey& key, const std::optional<std::int64_t>& version) {
  std::lock_guard lock(cache_mutex_);
  auto found = cache_.find(key);
  // Any difference in version is a miss, not just a higher number. A stale entry stays in the map
  // until remember overwrites or removes it.
  if (found == cache_.end() || Clock::now() >= found->second.expires || found->second.version != version) {
    return std::nullopt;
  }
  return found->second.result;
}

void DefaultPipeline::remember(const CacheKey& key, core::QueryResult result, std::optional<std::int64_t> version) {
  const auto expires =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.query_cache_ttl));
  std::lock_guard lock(cache_mutex_);
  // Overwriting a known key does not make the map grow, so room is made only for a new one.
  // Expired entries are cleared here and not on lookup, which keeps lookups cheap.
  if (cache_.size() >= MAX_CACHE_ENTRIES && !cache_.contains(key)) {
    const auto now = Clock::now();
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
    // Still full of live entries: drop the one closest to expiry.
    if (cache_.size() >= MAX_CACHE_ENTRIES) {
      auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      cache_.erase(soonest);
    }
  }
  cache_.insert_or_assign(key, CacheEntry{std::move(result), expires, version});
}

core::QueryResult DefaultPipeline::query(const std::string& question, const core::SearchOptions& options) {
  std::optional<CacheKey> cache_key;
  std::optional<std::int64_t> version;
  if (options_.query_cache_ttl > 0) {
    cache_key = CacheKey{question, options.k, canonical_filter(options.where)};
    // Taken before the search: a write during it leaves the result tagged with the older version.
    version = store_version();
    if (auto hit = cached(*cache_key, version)) return *hit;
  }
  // at() throws if the embedder returns no vector, where an index would read out of bounds.
  const core::Vector embedding = embedder_->embed({question}).at(0);
  // The reranker needs more candidates than it returns: k = 5 with rerank_fetch_k = 20 fetches 20
  // and keeps 5, while k = 50 fetches 50.
  const int fetch_k = options_.reranker ? std::max(options.k, options_.rerank_fetch_k) : options.k;
  // Expansion widens only the keyword side; the embedding and the reranker use the question as
  // asked.
  std::string bm25_text = question;
  if (options_.expander) {
    const std::string expansion = options_.expander->expand_sync(question);
    if (!expansion.empty()) {
      bm25_text = question + " " + expansion;
      default_logger().debug("query_expansion: %r \u2192 %r", question, bm25_text);
    }
  }
  const core::SearchOptions fetch{.k = fetch_k, .where = options.where};
  std::vector<core::Hit> hits;
  if (auto* hybrid = dynamic_cast<core::SupportsHybridSearch*>(store_.get())) {
    hits = hybrid->hybrid_search(embedding, bm25_text, fetch);
  } else {
    hits = store_->search(embedding, fetch);
  }
  if (options_.reranker) hits = options_.reranker->rerank(question, hits, options.k);
  core::QueryResult result{question, std::move(hits)};
  // Stores a copy, as the result is also returned. A result without hits is remembered too.
  if (cache_key) remember(*cache_key, result, version);
  return result;
}

std::vector<core::Hit> DefaultPipeline::list(const core::ListOptions& options) {
  auto* listing = dynamic_cast<core::SupportsListing*>(store_.get());
  if (listing == nullptr) throw core::NotImplementedError("Underlying store does not expose a `list` method.");
  return listing->list(options);
}

// Gives nothing for a blank id, an unknown document or a store that cannot list; other exceptions
// pass through.
std::optional<core::QueryResult> DefaultPipeline::get(const std::string& doc_id) {
  const std::string id(util::text::strip(doc_id));
  if (id.empty()) return std::nullopt;
  std::vector<core::Hit> hits;
  try {
    core::MetadataFilter where = core::MetadataFilter::object();
    where["doc_id"] = id;
    // No limit is passed, because every chunk of the document is needed.
    hits = list({.where = where, .limit = std::nullopt});
  } catch (const core::NotImplementedError&) {
    return std::nullopt;
  }
  if (hits.empty()) return std::nullopt;
  // The listing's order is not relied on. Indexes are compared as numbers, and chunks with equal
  // ones keep the order they were listed in.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const core::Hit& a, const core::Hit& b) { return chunk_index_of(a) < chunk_index_of(b); });
  std::vector<std::string_view> texts;
  for (const auto& hit : hits) texts.push_back(hit.text);
  // The first chunk's metadata stands for the document; chunk_index is removed, as it describes a
  // single chunk.
  core::Metadata meta = hits.front().metadata.is_object() ? hits.front().metadata : core::empty_map();
  meta.erase("chunk_index");
  // The id fills both id fields, since the text belongs to no single chunk, and the score is a
  // fixed 1.0 because nothing was ranked.
  return core::QueryResult{id, {core::Hit{id, id, util::text::join(texts, "\n\n"), 1.0, std::move(meta)}}};
}

// Counts expired entries that have not been cleared yet.
std::size_t DefaultPipeline::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

}  // namespace tovik::pipelines
