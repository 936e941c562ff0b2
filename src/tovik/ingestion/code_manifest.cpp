/*
 * Writes a map of file signatures as JSON text and reads it back; text that does not parse raises
 * ManifestError, while parsed JSON of another shape yields a manifest with those parts left empty.
 */
#include "tovik/ingestion/code_manifest.h"

#include <utility>
#include <vector>

#include "tovik/util/json.h"

namespace tovik::ingestion::manifest {

std::string encode_code_manifest(const core::Metadata& files, const std::string& source) {
  // Named locals, because members holds only their addresses and dumps_object reads through them.
  const core::Metadata version_value = MANIFEST_VERSION;
  const core::Metadata source_value = source;
  std::vector<std::pair<std::string_view, const core::Metadata*>> members = {{"files", &files}};
  if (!source.empty()) members.emplace_back("source", &source_value);
  members.emplace_back("version", &version_value);
  return util::json::dumps_object(members, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

CodeManifest decode_code_manifest(std::string_view text) {
  core::Metadata data;
  try {
    data = util::json::loads_ordered(text);
  } catch (const util::json::JsonError& e) {
    throw ManifestError(e.what());
  }
  CodeManifest manifest;
  // Valid JSON such as [] ends here without an error.
  if (!data.is_object()) return manifest;
  const auto source = data.find("source");
  if (source != data.end() && source->is_string() && !source->get<std::string>().empty()) {
    manifest.source = source->get<std::string>();
  }
  // Checked after source is taken, so {"version": 2, "source": "a"} still gives source "a" but no
  // files.
  if (!data.contains("version") || !core::values_equal(data["version"], MANIFEST_VERSION)) return manifest;
  const auto files = data.find("files");
  // Moved out, not copied: a large manifest's copy costs as much as its parse.
  if (files != data.end() && files->is_object()) manifest.files = std::move(*files);
  return manifest;
}

}  // namespace tovik::ingestion::manifest
