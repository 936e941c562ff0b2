#pragma once
// The second pipeline kind: plain vector retrieval over its own table, named
// exactly as the collection. No full-text half, no reranking, no expansion, no
// cache, no exact get; listing is refused.

#include "tovik/core/protocols.h"
#include "tovik/vecdb/database.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovik::pipelines {

struct LlamaIndexPipelineOptions {
  std::string embed_model;
  std::filesystem::path persist_dir;
  std::string collection;
  int chunk_size = 512;
  int chunk_overlap = 64;
};

class LlamaIndexPipeline final : public core::RagPipeline {
 public:
  static constexpr const char* LIST_UNSUPPORTED =
      "Metadata-only listing is not supported by the LlamaIndex pipeline. Use the default pipeline "
      "(TOVIK_PIPELINE=default) for list_devops / recent_devops MCP tools.";

  // `embedder` is the embedding model named by options.embed_model.
  LlamaIndexPipeline(LlamaIndexPipelineOptions options, std::shared_ptr<core::Embedder> embedder);

  const std::string& embed_model() const { return options_.embed_model; }

  using core::RagPipeline::ingest;
  // Splits and embeds the documents and stores their nodes; the nodes a document
  // had before are replaced, never duplicated.
  void ingest(core::DocumentSource& documents) override;
  core::QueryResult query(const std::string& question, const core::SearchOptions& options = {}) override;
  [[noreturn]] std::vector<core::Hit> list(const core::ListOptions& options = {});

 private:
  std::optional<vecdb::Table> open_table() const;

  LlamaIndexPipelineOptions options_;
  std::shared_ptr<core::Embedder> embedder_;
  vecdb::Database db_;
  std::mutex create_mutex_;
};

}  // namespace tovik::pipelines
