#include "tovik/embedders/build_embedder.h"

#include "tovik/embedders/fastembed_embedder.h"
#include "tovik/embedders/hashed_embedder.h"

namespace tovik::embedders {

std::shared_ptr<core::Embedder> build_embedder(const std::string& model_name, const EmbedderOptions& options) {
  if (HashedEmbedder::handles(model_name)) return std::make_shared<HashedEmbedder>();
  return std::make_shared<FastEmbedEmbedder>(model_name, FastEmbedOptions{.batch_size = options.batch_size});
}

}  // namespace tovik::embedders
