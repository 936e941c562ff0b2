#pragma once
// The three prose axes as the rebuild commands read them: a label, the
// settings fields naming the source folder and the collection, the loader of
// the folder and the system's pipeline.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/factory/factory.h"

namespace tovik::admin {

struct SourceAxis {
  std::string label;  // "specs", "bugs", "devops"
  std::filesystem::path config::Settings::*source_dir;
  std::string config::Settings::*collection;
  // Every document of the folder; errors of the loader propagate.
  std::function<std::vector<core::Document>(const std::filesystem::path&)> load;
  std::function<core::RagPipeline&(factory::TovikSystem&)> pipeline;
};

// specs, bugs, devops, in that order.
const std::array<SourceAxis, 3>& source_axes();

// Every document of the axis's source folder, or nullopt after logging why
// not ("[skip] <label>: source dir not found (...)" or "[skip] <label>:
// loader failed (...)"); `status` then says the same in a few words.
std::optional<std::vector<core::Document>> read_axis(const SourceAxis& axis, const config::Settings& settings,
                                                     std::string& status);

}  // namespace tovik::admin
