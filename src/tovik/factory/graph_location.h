#pragma once
// Where a project's graph lives, and the warning about graphs from before
// graphs were kept per project.

#include <filesystem>
#include <optional>
#include <string>

namespace tovik::factory {

// `<graph_dir or persist_dir/graph>/<project_id>`; nothing is created.
std::filesystem::path graph_dir_in(const std::filesystem::path& persist_dir,
                                   const std::optional<std::filesystem::path>& graph_dir, const std::string& project_id);

// Warns once, before a project's graph directory first exists, when its base still
// holds files of a flat graph ("*.kz*" or a regular "graph.db"). Moves and deletes nothing.
void warn_on_legacy_graph_layout(const std::filesystem::path& project_graph_dir);

namespace detail {

// "1", "true", "yes", "on" (trimmed, any case); absent is false.
bool _truthy(const std::optional<std::string>& value);

}  // namespace detail

}  // namespace tovik::factory
