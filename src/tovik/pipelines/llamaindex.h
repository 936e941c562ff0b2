#pragma once
// The second pipeline kind: plain vector retrieval over its own table, named
// exactly as the collection. No full-text half, no reranking, no expansion, no
// cache, no exact get; listing is refused.

#include "tovik/core/protocols.h"

#include <memory>
#include <string>

namespace tovik::pipelines {

struct LlamaIndexPipelineOptions {
  std::string embed_model;
  int chunk_size = 512;
  int chunk_overlap = 64;
};

class LlamaIndexPipeline final : public core::RagPipeline, public core::SupportsListing {
 public:
  static constexpr const char* LIST_UNSUPPORTED =
      "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
      "(TOVIK_PIPELINE=default) for list_devops / recent_devops MCP tools.";

  // `embedder` is the embedding model named by options.embed_model; `store` holds the nodes and
  // must replace whole documents (std::invalid_argument otherwise).
  LlamaIndexPipeline(std::shared_ptr<core::Embedder> embedder, std::shared_ptr<core::VectorStore> store,
                     LlamaIndexPipelineOptions options);

  const std::string& embed_model() const { return options_.embed_model; }

  using core::RagPipeline::ingest;
  // Splits and embeds the documents and stores their nodes; the nodes a document
  // had before are replaced, never duplicated.
  void ingest(core::DocumentSource& documents) override;
  // A node whose metadata names a "doc_id" reports that id as its document.
  core::QueryResult query(const std::string& question, const core::SearchOptions& options = {}) override;
  // Always NotImplementedError(LIST_UNSUPPORTED).
  [[noreturn]] std::vector<core::Hit> list(const core::ListOptions& options = {}) override;

 private:
  std::shared_ptr<core::Embedder> embedder_;
  std::shared_ptr<core::VectorStore> store_;
  core::SupportsDocumentReplace* replacing_;  // the store's own, never null
  LlamaIndexPipelineOptions options_;
};

}  // namespace tovik::pipelines
