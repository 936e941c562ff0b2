#include "tovik/commands/admin/source_axes.h"

#include "tovik/commands/admin/frame.h"
#include "tovik/ingestion/bugs_loader.h"
#include "tovik/ingestion/devops_loader.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/util/text.h"

namespace tovik::admin {

const std::array<SourceAxis, 3>& source_axes() {
  namespace ing = ingestion;
  static const std::array<SourceAxis, 3> axes = {{
      {config::PROSE_AXES[0],
       [](const std::filesystem::path& folder) { return ing::specs_loader::load_specs(folder).rest(); }},
      {config::PROSE_AXES[1],
       [](const std::filesystem::path& folder) { return ing::bugs_loader::load_bugs(folder).rest(); }},
      {config::PROSE_AXES[2],
       [](const std::filesystem::path& folder) { return ing::devops_loader::load_devops(folder); }},
  }};
  return axes;
}

std::optional<std::vector<core::Document>> read_axis(const SourceAxis& axis, const config::Settings& settings,
                                                     std::string& status) {
  const std::filesystem::path source = settings.*axis.axis.source_dir;
  if (!std::filesystem::exists(source)) {
    logger().info("[skip] %s: source dir not found (%s)", axis.label(), source);
    status = "skipped (no source)";
    return std::nullopt;
  }
  try {
    return axis.load(source);
  } catch (const std::exception& e) {
    logger().warning("[skip] %s: loader failed (%s)", axis.label(), e.what());
    status = "error: " + std::string(util::text::truncate_cp(e.what(), 120));
    return std::nullopt;
  }
}

}  // namespace tovik::admin
