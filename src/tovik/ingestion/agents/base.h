#pragma once
// The ingestion-agent interface.

#include "tovik/core/models.h"

#include <filesystem>
#include <vector>

namespace tovik::ingestion::agents {

// Turns the files below a source folder into documents with a model's help.
class IngestionAgent {
 public:
  virtual ~IngestionAgent() = default;
  virtual std::vector<core::Document> ingest(const std::filesystem::path& source_dir) = 0;
};

}  // namespace tovik::ingestion::agents
