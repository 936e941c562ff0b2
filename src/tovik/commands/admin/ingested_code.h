#pragma once
// What the last code ingest of a project and environment read, as its manifest records it: the
// folder and the files it listed. The graph rebuild extracts the code axis from these alone, so a
// project's graph holds the files its code collection holds, and never another project's.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "tovik/config/settings.h"
#include "tovik/util/fs.h"

namespace tovik::admin {

struct IngestedCode {
  // None when nothing of the project's own can be read; `why` then says why, in a few words.
  // A path through the folder held open (`held`), by which its files are read.
  std::optional<std::filesystem::path> folder{};
  std::shared_ptr<const util::fs::OpenFolder> held{};
  std::unordered_set<std::string> files{};  // relative paths, as the manifest lists them
  std::string why{};
  // The recorded folder is there but cannot be reached: "cannot reach '<folder>': <why>".
  std::string unread{};
  bool ingested = false;  // whether a code ingest left a manifest at all
};

// The code of `collection` (the code collection of the settings' project and environment). A
// recorded folder is read only while it is the project's pinned code folder, unchanged, and no
// other project's pinned folder overlaps it (ingestion/code_pins.h): otherwise it could make
// another project's files this project's.
IngestedCode ingested_code(const config::Settings& settings, const std::string& collection);

}  // namespace tovik::admin
