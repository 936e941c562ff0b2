/*
 * Reads the source folder of a prose axis into documents, or reports why it could not. A fixed
 * table pairs each axis with its loader; read_axis checks that the folder exists, walks it for
 * subfolders that cannot be listed, then runs the loader. Documents come back only when both
 * passes succeed.
 */
#include "tovik/commands/admin/source_axes.h"

#include <system_error>

#include "tovik/commands/admin/frame.h"
#include "tovik/ingestion/bugs_loader.h"
#include "tovik/ingestion/devops_loader.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::admin {

const std::array<SourceAxis, 3>& source_axes() {
  namespace ing = ingestion;
  // Built on the first call and shared afterwards. Loaders are matched to PROSE_AXES by index, so
  // reordering that array would hand a folder to the wrong loader.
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

void add_unlisted(UnreadPaths& unread, const std::filesystem::path& source, const ingestion::UnlistedFolders& folders) {
  for (const auto& folder : folders) {
    unread.push_back("cannot list " + util::text::py_repr(util::fs::shown_path(source / folder.relative).native()) + ": " +
                     folder.reason);
  }
}

// On success `status` is left as the caller passed it.
std::optional<std::vector<core::Document>> read_axis(const SourceAxis& axis, const config::Settings& settings,
                                                     std::string& status, UnreadPaths& unread) {
  const std::filesystem::path source = settings.*axis.axis.source_dir;
  std::error_code ec;
  // exists() returns false both for a missing folder and for a failed check; only `ec` tells them
  // apart.
  if (!std::filesystem::exists(source, ec)) {
    if (ec) {
      unread.push_back("cannot reach " + util::text::py_repr(source.native()) + ": " + ec.message());
      status = "error: cannot reach the folder";
      return std::nullopt;
    }
    logger().info("[skip] %s: source dir not found (%s)", axis.label(), source);
    status = "skipped (no source)";
    return std::nullopt;
  }
  try {
    // The loaders' walks pass over folders they cannot list: this one finds them.
    ingestion::UnlistedFolders unlisted;
    ingestion::walk_source(source, axis.label(), &unlisted);
    std::vector<core::Document> documents = axis.load(source);
    // One unlisted folder discards even the documents just loaded, so a partial set is not
    // mistaken for the whole source. An empty folder still gives an empty vector, not nullopt.
    if (unlisted.empty()) return documents;
    add_unlisted(unread, source, unlisted);
  } catch (const util::fs::FsError& e) {
    unread.emplace_back(e.what());
  } catch (const std::exception& e) {
    logger().warning("[skip] %s: loader failed (%s)", axis.label(), e.what());
    status = "error: " + std::string(util::text::truncate_cp(e.what(), 120));
    return std::nullopt;
  }
  // Reached from unlisted folders and from FsError alike.
  status = "error: cannot read all of its sources";
  return std::nullopt;
}

}  // namespace tovik::admin
