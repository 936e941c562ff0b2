#pragma once
// The text of a code manifest: {"files": {path: signature}, "source": folder,
// "version": 1}, two spaces per level, sorted keys, ASCII escapes; "source"
// only when the folder is known. One writer and one reader.

#include <optional>
#include <string>
#include <string_view>

#include "tovik/core/models.h"
#include "tovik/ingestion/manifest_error.h"

namespace tovik::ingestion::manifest {

inline constexpr int MANIFEST_VERSION = 1;

struct CodeManifest {
  // Relative path -> signature, members in file order; empty for another version or shape.
  core::Metadata files = core::empty_map();
  // The folder the files were read from; nothing when the text names none (whatever its version).
  std::optional<std::string> source{};
};

std::string encode_code_manifest(const core::Metadata& files, const std::string& source = "");

// Throws ManifestError for text that is no JSON.
CodeManifest decode_code_manifest(std::string_view text);

}  // namespace tovik::ingestion::manifest
