#pragma once
// The local text embedder: a public text-embedding model run by the local
// ONNX runtime. Construction is cheap and never fails for a bad model id; the
// model loads on first use (embed, dimension or model()), under a lock, and a
// failed load is tried again by the next use.

#include "tovik/core/protocols.h"
#include "tovik/infer/lazy_model.h"
#include "tovik/infer/text_models.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::embedders {

struct FastEmbedOptions {
  int batch_size = 64;  // texts per runtime batch; below 1 counts as 1
  // Builds the runtime model from the model id; tests substitute their own.
  std::function<std::shared_ptr<infer::TextEmbeddingModel>(const std::string&)> loader = infer::load_text_embedding;
};

class FastEmbedEmbedder final : public core::Embedder {
 public:
  static constexpr std::string_view DEFAULT_MODEL = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

  explicit FastEmbedEmbedder(std::string model_name = std::string(DEFAULT_MODEL), FastEmbedOptions options = {});

  // The model id given at construction; never loads the model.
  const std::string& model_name() const noexcept { return model_name_; }
  int batch_size() const noexcept { return batch_size_; }

  // The vector width, found once by embedding the text "probe".
  int dimension() override;
  // One vector per text, in input order, as the model gives them. Loads the
  // model first, even for an empty input.
  std::vector<core::Vector> embed(const std::vector<std::string>& texts) override;

  // The loaded model, loading it on first use. The load's error (an
  // infer::ModelUnavailableError naming the model, its folder and how to
  // provide the files) passes through; nothing is kept and the next use retries.
  std::shared_ptr<infer::TextEmbeddingModel> model() { return model_.get(); }

 private:
  std::string model_name_;
  int batch_size_;
  infer::LazyModel<infer::TextEmbeddingModel> model_;
  std::mutex dimension_mutex_;
  std::optional<int> dimension_;
};

}  // namespace tovik::embedders
