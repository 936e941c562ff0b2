#pragma once
// The three prose axes as the rebuild commands read them: the axis and the
// loader of its source folder.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/axes.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::admin {

struct SourceAxis {
  const config::Axis& axis;
  // Every document of the folder; errors of the loader propagate.
  std::function<std::vector<core::Document>(const std::filesystem::path&)> load;

  std::string label() const { return std::string(axis.name); }  // "specs", "bugs", "devops"
  core::RagPipeline& pipeline(const factory::TovikSystem& system) const { return *system.pipeline(axis.name); }
};

// specs, bugs, devops, in that order.
const std::array<SourceAxis, 3>& source_axes();

// What a rebuild could not read of its sources, one entry a file or folder: "cannot read '<file>':
// <why>", "cannot list '<folder>': <why>".
using UnreadPaths = std::vector<std::string>;

// Adds the folders below `source` that a walk could not list.
void add_unlisted(UnreadPaths& unread, const std::filesystem::path& source, const ingestion::UnlistedFolders& folders);

// Every document of the axis's source folder, or nullopt after logging why
// not ("[skip] <label>: source dir not found (...)" or "[skip] <label>:
// loader failed (...)"); `status` then says the same in a few words. A folder or file of it that
// cannot be listed or read gives nullopt too, and goes to `unread` instead of the log.
std::optional<std::vector<core::Document>> read_axis(const SourceAxis& axis, const config::Settings& settings,
                                                     std::string& status, UnreadPaths& unread);

}  // namespace tovik::admin
