/*
 * Saves, loads and removes a small JSON record that belongs to a manifest. The three operations
 * derive its path from the manifest path through one function, so they meet on the same file.
 * Loading turns trouble into "no record", while saving and removing let their errors reach the
 * caller.
 */
#include "tovik/ingestion/ingested_tree.h"

#include <nlohmann/json.hpp>

#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"

namespace tovik::ingestion {

namespace stdfs = std::filesystem;

stdfs::path ingested_tree_path(const stdfs::path& manifest_path) { return layout::ingested_tree_of(manifest_path); }

std::optional<IngestedTree> load_ingested_tree(const stdfs::path& manifest_path) {
  try {
    const auto json = nlohmann::json::parse(util::state_file::read_bytes(ingested_tree_path(manifest_path)));
    // A missing key or a value of the wrong type throws, so a record is taken whole or not at all.
    return IngestedTree{.source_key = json.at("source_key").get<std::string>(),
                        .conversion = json.at("conversion").get<std::string>(),
                        .manifest = json.at("manifest").get<std::string>(),
                        .store_version = json.at("store_version").get<std::int64_t>(),
                        .files = json.at("files").get<std::size_t>()};
  } catch (const std::exception&) {
    // Missing or damaged, it vouches for nothing: the run checks the tree instead.
    return std::nullopt;
  }
}

void save_ingested_tree(const stdfs::path& manifest_path, const IngestedTree& tree) {
  // The keys must match those read in load_ingested_tree, or later loads find no record.
  const nlohmann::json json = {{"source_key", tree.source_key},
                               {"conversion", tree.conversion},
                               {"manifest", tree.manifest},
                               {"store_version", tree.store_version},
                               {"files", tree.files}};
  // dump throws on text that is not valid UTF-8, before the old record is touched.
  util::fs::atomic_write(ingested_tree_path(manifest_path), json.dump(2));
}

void forget_ingested_tree(const stdfs::path& manifest_path) {
  util::state_file::remove(ingested_tree_path(manifest_path));
}

}  // namespace tovik::ingestion
