#pragma once
// Optional capability of a pipeline: chunks stored again as they are, with
// vectors of the embedding model configured now. What a re-embedding takes
// for documents whose source cannot be read again.

#include <vector>

#include "tovik/core/models.h"

namespace tovik::core {

class SupportsChunkRewrite {
 public:
  virtual ~SupportsChunkRewrite() = default;
  // Stores the chunks under their own ids, texts and metadata with vectors
  // the pipeline's embedder computes from their texts; each document's other
  // chunks go in the same write.
  virtual void rewrite_chunks(std::vector<Chunk> chunks) = 0;
};

}  // namespace tovik::core
