/*
 * Chooses between the hashed and the ONNX embedder by model id. HashedEmbedder::handles decides
 * both for building and for the file check, so the two agree on which ids need files.
 */
#include "tovik/embedders/build_embedder.h"

#include "tovik/embedders/fastembed_embedder.h"
#include "tovik/embedders/hashed_embedder.h"
#include "tovik/infer/text_models.h"

namespace tovik::embedders {

std::shared_ptr<core::Embedder> build_embedder(const std::string& model_name, const EmbedderOptions& options) {
  // batch_size has no effect on this branch.
  if (HashedEmbedder::handles(model_name)) return std::make_shared<HashedEmbedder>();
  return std::make_shared<FastEmbedEmbedder>(model_name, FastEmbedOptions{.batch_size = options.batch_size});
}

// The model id and folder are carried over, so a handler can still tell which model was
// unavailable.
infer::ModelUnavailableError with_builtin_remedy(const infer::ModelUnavailableError& error) {
  return infer::ModelUnavailableError(
      std::string(error.what()) + " Or select the built-in model " + std::string(HashedEmbedder::MODEL_ID) +
          ", which needs no files: set TOVIK_EMBED_MODEL (and TOVIK_CODE_EMBED_MODEL for the code axis) to it.",
      error.model_id(), error.folder());
}

void require_available(const std::string& model_name) {
  if (HashedEmbedder::handles(model_name)) return;
  try {
    infer::fetch_text_embedding(model_name);
  } catch (const infer::ModelUnavailableError& e) {
    throw with_builtin_remedy(e);
  }
}

}  // namespace tovik::embedders
