#pragma once
// The local inference runtime's two text models, as the embedder and the
// reranker see them. Both are built from a public model id; the files come
// from the model folder (model_files.h).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovik::infer {

// Texts to dense vectors. Implementations are safe to call from several threads.
class TextEmbeddingModel {
 public:
  virtual ~TextEmbeddingModel() = default;
  // One vector per text, in input order; the texts are run through the model
  // in batches of `batch_size` (the model's own default when absent).
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                                std::optional<std::size_t> batch_size = std::nullopt) const = 0;
};

// Scores (query, document) pairs. Implementations are safe to call from several threads.
class TextCrossEncoderModel {
 public:
  virtual ~TextCrossEncoderModel() = default;
  // One relevance score per document, in document order; higher is better.
  virtual std::vector<double> rerank(const std::string& query, const std::vector<std::string>& documents) const = 0;
};

// The text-embedding model of `model_id`. Throws ModelUnavailableError when
// its files cannot be had or the runtime cannot load them.
std::shared_ptr<TextEmbeddingModel> load_text_embedding(const std::string& model_id);

// Puts the files of the text-embedding model `model_id` on disk, fetching the
// missing ones, without loading the model. Throws ModelUnavailableError like
// load_text_embedding when they cannot be had.
void fetch_text_embedding(const std::string& model_id);

// The cross-encoder of `model_id`. Throws ModelUnavailableError like load_text_embedding.
std::shared_ptr<TextCrossEncoderModel> load_text_cross_encoder(const std::string& model_id);

}  // namespace tovik::infer
