#pragma once
// What an incremental run records after ingesting, whole, the one converted
// subtree of a staged axis, so that the next run can tell from a few status
// calls that neither the conversion, the manifest nor the store changed since:
// that run then needs neither a walk of the tree nor the manifest.
//
// The record lies beside the manifest as "<manifest stem>.tree.json". It only
// ever vouches for what it names: any other change shows as another stamp or
// store version, and every road that saves the manifest otherwise removes it first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovik::ingestion {

struct IngestedTree {
  std::string source_key;      // the axis's one registered source
  std::string conversion;      // stamps of the converter's own files for it, after its run
  std::string manifest;        // stamp of the manifest as the run left it
  std::int64_t store_version = 0;
  std::size_t files = 0;       // the manifest's entries

  bool operator==(const IngestedTree&) const = default;
};

std::filesystem::path ingested_tree_path(const std::filesystem::path& manifest_path);

// nullopt when the record is missing, unreadable or of another shape.
std::optional<IngestedTree> load_ingested_tree(const std::filesystem::path& manifest_path);

// Written atomically.
void save_ingested_tree(const std::filesystem::path& manifest_path, const IngestedTree& tree);

// Removes the record (none is fine); throws util::fs::FsError when it stays.
void forget_ingested_tree(const std::filesystem::path& manifest_path);

}  // namespace tovik::ingestion
