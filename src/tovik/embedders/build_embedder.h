#pragma once
// The embedder for a model id: the built-in weight-free model for its own id,
// the local ONNX embedder for every other id. Nothing is loaded here.

#include "tovik/core/protocols.h"

#include <memory>
#include <string>

namespace tovik::embedders {

struct EmbedderOptions {
  int batch_size = 64;  // texts per runtime batch (ONNX models only)
};

std::shared_ptr<core::Embedder> build_embedder(const std::string& model_name, const EmbedderOptions& options = {});

}  // namespace tovik::embedders
