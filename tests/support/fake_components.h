#pragma once
// Small in-memory doubles of the retrieval components, for pipeline and factory tests.

#include "tovik/core/protocols.h"
#include "tovik/pipelines/query_expansion.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::testing {

// Embeds each text as a one-hot of its length mod 8; counts calls. With `failing` set every
// call throws, as an embedding service that went away.
class CountingEmbedder : public core::Embedder {
 public:
  int dimension() override { return 8; }
  std::vector<core::Vector> embed(const std::vector<std::string>& texts) override {
    if (failing) throw std::runtime_error("embedding service unavailable");
    ++calls;
    batch_sizes.push_back(texts.size());
    std::vector<core::Vector> out;
    for (const auto& t : texts) {
      core::Vector v(8, 0.0f);
      v[t.size() % 8] = 1.0f;
      out.push_back(v);
    }
    return out;
  }
  int calls = 0;
  std::vector<std::size_t> batch_sizes;
  bool failing = false;
};

// A vector-only store keeping rows in insertion order; records each search's k.
class VectorOnlyStore : public core::VectorStore {
 public:
  void upsert(const std::vector<core::Chunk>& chunks, const std::vector<core::Vector>&) override {
    ++upserts;
    for (const auto& c : chunks) rows.push_back(c);
  }
  std::vector<core::Hit> search(const core::Vector&, const core::SearchOptions& options) override {
    requested_k.push_back(options.k);
    std::vector<core::Hit> hits;
    for (const auto& c : rows) {
      if (static_cast<int>(hits.size()) >= options.k) break;
      hits.push_back(core::Hit{c.id, c.doc_id, c.text, 0.5, c.metadata});
    }
    return hits;
  }
  std::vector<core::Chunk> rows;
  std::vector<int> requested_k;
  int upserts = 0;
};

// Adds hybrid search (records the full-text query) and listing.
class HybridListingStore : public VectorOnlyStore, public core::SupportsHybridSearch, public core::SupportsListing {
 public:
  std::vector<core::Hit> hybrid_search(const core::Vector& embedding, const std::string& query_text,
                                       const core::SearchOptions& options) override {
    text_queries.push_back(query_text);
    return search(embedding, options);
  }
  std::vector<core::Hit> list(const core::ListOptions& options) override {
    std::vector<core::Hit> hits;
    for (const auto& c : rows) {
      core::Metadata view = c.metadata;
      view["doc_id"] = c.doc_id;
      view["id"] = c.id;
      if (options.where && !options.where->empty() && !core::matches_where(view, *options.where)) continue;
      hits.push_back(core::Hit{c.id, c.doc_id, c.text, 0.0, c.metadata});
    }
    return hits;
  }
  std::vector<std::string> text_queries;
};

// Reverses the candidates and scores them 10, 9, 8 ...
class ReversingReranker : public core::Reranker {
 public:
  std::vector<core::Hit> rerank(const std::string&, const std::vector<core::Hit>& hits, int k) override {
    std::vector<core::Hit> out;
    for (auto it = hits.rbegin(); it != hits.rend() && static_cast<int>(out.size()) < k; ++it) {
      out.push_back(it->with_score(10.0 - static_cast<double>(out.size())));
    }
    return out;
  }
};

class FixedExpander : public QueryExpander {
 public:
  explicit FixedExpander(std::string words) : words_(std::move(words)) {}
  std::string expand_sync(const std::string&) override {
    ++calls;
    return words_;
  }
  std::string model_name() const override { return "fixed"; }
  int calls = 0;

 private:
  std::string words_;
};

}  // namespace tovik::testing
