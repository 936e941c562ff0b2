#pragma once
// The embedder for a model id: the built-in weight-free model for its own id,
// the local ONNX embedder for every other id. Nothing is loaded here.

#include "tovik/core/protocols.h"
#include "tovik/infer/model_files.h"

#include <memory>
#include <string>

namespace tovik::embedders {

struct EmbedderOptions {
  int batch_size = 64;  // texts per runtime batch (ONNX models only)
};

std::shared_ptr<core::Embedder> build_embedder(const std::string& model_name, const EmbedderOptions& options = {});

// Puts the files of the embedding model `model_name` on disk (fetching the
// missing ones once) without loading it; nothing for the built-in model.
// Throws infer::ModelUnavailableError, its message naming every way to
// provide the model, when they cannot be had.
void require_available(const std::string& model_name);

// `error` with its remedies completed by the built-in model, which needs no
// files (an embedding model's alternative; a reranker has none).
infer::ModelUnavailableError with_builtin_remedy(const infer::ModelUnavailableError& error);

}  // namespace tovik::embedders
