/*
 * Computes the per-project graph directory and inspects its parent for files left by a flat
 * layout. The check reports through the log alone, and filesystem errors while probing or opening
 * the parent do not throw.
 */
#include "tovik/factory/graph_location.h"

#include "tovik/layout/store_files.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <system_error>

namespace tovik::factory {

std::filesystem::path graph_dir_in(const std::filesystem::path& persist_dir,
                                   const std::optional<std::filesystem::path>& graph_dir, const std::string& project_id) {
  // A configured graph_dir replaces the whole base, not just its last part.
  const std::filesystem::path base = graph_dir ? *graph_dir : layout::graph_root(persist_dir);
  return base / project_id;
}

void warn_on_legacy_graph_layout(const std::filesystem::path& project_graph_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::exists(project_graph_dir, error)) return;
  const fs::path base = project_graph_dir.parent_path();
  bool former_engine_files = false;
  bool flat_graph = false;
  fs::directory_iterator entries(base, error);
  // A base that is missing or unreadable ends the check without a warning.
  if (error) return;
  for (const auto& entry : entries) {
    std::error_code status_error;
    // Skips subdirectories, such as the directories of other projects.
    if (!entry.is_regular_file(status_error)) continue;
    const std::string name = entry.path().filename().string();
    // Matches anywhere in the name, so "graph.kz.wal" counts as well as "graph.kz".
    if (name.find(".kz") != std::string::npos) former_engine_files = true;
    if (name == layout::GRAPH_DB_NAME) flat_graph = true;
  }
  if (!former_engine_files && !flat_graph) return;
  util::log::get_logger("tovik.factory")
      .warning(
          "Found legacy graph files (%s) directly in %s. The graph is now namespaced per project (%s) and old files "
          "are NOT migrated — a flat graph carries no project attribution. Run `tovik-admin rebuild-graph --force` "
          "to rebuild this project's graph from its sources, then delete the stale files.",
          former_engine_files ? "*.kz" : std::string(layout::GRAPH_DB_NAME), base.string(), project_graph_dir.string());
}

bool detail::_truthy(const std::optional<std::string>& value) { return value && util::text::is_truthy(*value); }

}  // namespace tovik::factory
