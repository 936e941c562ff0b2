#pragma once
// What one conversion of a source changed in its staged subtree, kept beside
// the tree so that the ingest that follows reads only those files instead of
// the whole subtree. Each record names the conversion states it leads from
// and to, as stamps of the converter's own files (the reuse record and the
// staging manifest): a conversion that changes the subtree rewrites them, one
// that leaves it as it was leaves them alone. A reader uses a record only when
// it leads from the state it last ingested to the state it finds now.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/paths.h"

namespace tovik::preingest {

// The files a clean run wrote into the subtree and those of the earlier tree it
// left out, by path relative to the subtree ("/" between components). `known`
// is false when the earlier tree is not known (no usable record of it): then
// any file may have changed.
struct StagedChanges {
  bool known = false;
  std::vector<std::string> written{};
  std::vector<std::string> removed{};
};

// A saved change: from and to conversion states (conversion_stamp).
struct SavedChanges {
  std::string from;
  std::string to;
  std::vector<std::string> written{};
  std::vector<std::string> removed{};
};

// <staging root>/<project>/<axis>.<key>.changes.json
std::filesystem::path staged_changes_path(const std::string& project, const std::string& axis, const std::string& key,
                                          const std::filesystem::path& root = config::staging_root());

// The state of a source's conversion: the status stamps ("<size>:<mtime in ns>:<inode>") of
// its reuse record and its staging manifest; "" when either is missing.
std::string conversion_stamp(const std::string& project, const std::string& axis, const std::string& key,
                             const std::filesystem::path& root = config::staging_root());

// After a run of the converter that started in state `before`: records its changes when it
// changed the state and they are known, and removes an older record when they are not (a record
// left in place could otherwise describe another change).
void note_staged_changes(const std::string& project, const std::string& axis, const std::string& key,
                         const std::filesystem::path& root, const std::string& before, const StagedChanges& changes);

// nullopt when missing, unreadable or of another shape.
std::optional<SavedChanges> load_staged_changes(const std::filesystem::path& file);

}  // namespace tovik::preingest
