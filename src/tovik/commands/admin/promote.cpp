// promote-memory: staged proposals become documents of the configured
// project's collections, and their files move to the promoted folder.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/commands/admin/collections.h"
#include "tovik/commands/admin/commands.h"
#include "tovik/commands/admin/publishing.h"
#include "tovik/config/axes.h"
#include "tovik/factory/factory.h"
#include "tovik/snapshot/pair.h"
#include "tovik/writeback/store.h"

namespace tovik::admin {

int detail::_cmd_promote_memory(const Args& args) {
  const auto settings = std::make_shared<const config::Settings>(config::load_settings());
  // Promotion writes under the project's id: it never invents a project, so
  // a misspelt TOVIK_PROJECT cannot become a new, empty one.
  if (!registered_project(*settings, settings->project, registered_projects_hint(*settings))) return 2;
  const auto write = begin_write(*settings, *settings, config::names_of(config::WRITEBACK_AXES));
  factory::TovikSystem system = factory::build_system(settings, {.auto_register = true});
  const auto only = args.text("axis");

  int total = 0;
  std::vector<std::string> zones = {std::string(snapshot::META_ZONE)};  // the run may register the environment
  // Each proposal stays pending until blob storage holds its promotion: a run that does not get
  // that far leaves it for its re-run, which promotes it again on the version blob storage holds.
  std::vector<std::pair<std::string_view, std::filesystem::path>> promoted;
  for (const auto& target : config::WRITEBACK_AXES) {  // in promotion order
    const std::string_view axis = target.tool_name;
    if (only && *only != axis) continue;
    core::RagPipeline& pipeline = *system.pipeline(target.name);
    for (const auto& [file, record] : writeback::iter_pending(settings->persist_dir, axis)) {
      if (!writeback::belongs_to(record, settings->project, settings->environment)) {
        logger().info("left pending for another project or environment: %s", file);
        continue;
      }
      core::Document document = writeback::to_document(record);
      const std::string id = document.id;
      if (zones.back() != target.name) {
        // Owed before it changes: a run stopped from here on leaves its publish to the next backup.
        snapshot::owe_pair({std::string(target.name)}, *settings, *settings);
        zones.emplace_back(target.name);
      }
      // The ingest replaces an earlier promotion's chunks in the same write.
      pipeline.ingest(std::vector<core::Document>{std::move(document)});
      promoted.emplace_back(axis, file);
      std::cout << "promoted " << axis << "/" << id << '\n' << std::flush;
      ++total;
    }
  }
  const auto archive = [&] {
    for (const auto& [axis, file] : promoted) writeback::archive_promoted(settings->persist_dir, axis, file);
  };
  std::cout << "Promoted " << total << " pending item(s).\n";
  if (!snapshots_enabled()) {
    archive();
    return 0;
  }
  // A restore brings back the zones as their snapshots hold them: the promoted items go there too.
  if (total > 0 && !snapshot::backup_pair(zones, *settings, *settings)) {
    report_local_only(std::to_string(total) + " promoted item(s) were stored", "lack them");
    return 1;
  }
  archive();
  // With nothing new, what an earlier run could not publish goes out now.
  return total > 0 || publish_what_is_owed(*settings) ? 0 : 1;
}

}  // namespace tovik::admin
