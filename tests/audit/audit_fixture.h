#pragma once
// Helpers for the drift-audit tests: spec chunks as a store would return them, and a code tree
// written into a temporary folder.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/util/fs.h"
#include "support/temp_dir.h"

namespace tovik::audit::testing {

inline core::Hit spec_chunk(const std::string& doc_id, core::Metadata metadata, int index = 0) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%04d", index);
  return core::Hit{doc_id + "::chunk-" + suffix, doc_id, "text of " + doc_id, 0.5, std::move(metadata)};
}

// A temporary code tree; files are written with their folders.
class CodeTree {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  CodeTree& file(const std::string& relative, const std::string& content) {
    const auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    util::fs::write_file(path, content);
    return *this;
  }

 private:
  tovik::testing::TempDir dir_;
};

}  // namespace tovik::audit::testing
