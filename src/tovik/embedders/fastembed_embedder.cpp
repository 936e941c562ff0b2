/*
 * Turns texts into vectors with a model that is loaded late: the constructor only stores a loading
 * closure, and embed and dimension both reach the model through model(), which runs it.
 */
#include "tovik/embedders/fastembed_embedder.h"

#include "tovik/embedders/build_embedder.h"

#include <algorithm>
#include <stdexcept>

namespace tovik::embedders {

FastEmbedEmbedder::FastEmbedEmbedder(std::string model_name, FastEmbedOptions options)
    : model_name_(std::move(model_name)),
      batch_size_(std::max(1, options.batch_size)),
      model_([loader = std::move(options.loader), name = model_name_] {
        // The closure owns its copies; name comes from model_name_, since the parameter was
        // already moved from.
        try {
          return loader(name);
        } catch (const infer::ModelUnavailableError& e) {
          throw with_builtin_remedy(e);
        }
      }) {}

int FastEmbedEmbedder::dimension() {
  // Held through the probe, so concurrent first calls embed it once.
  std::lock_guard lock(dimension_mutex_);
  if (!dimension_) {
    const auto vectors = model()->embed({"probe"});
    if (vectors.empty()) {
      throw std::runtime_error("Embedding model '" + model_name_ + "' returned no vector for the probe text");
    }
    dimension_ = static_cast<int>(vectors.front().size());
  }
  return *dimension_;
}

std::vector<core::Vector> FastEmbedEmbedder::embed(const std::vector<std::string>& texts) {
  const auto loaded = model();
  return loaded->embed(texts, static_cast<std::size_t>(batch_size_));
}

}  // namespace tovik::embedders
