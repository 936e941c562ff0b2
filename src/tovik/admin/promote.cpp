// promote-memory: staged proposals become documents of the configured
// project's collections, and their files move to the promoted folder.

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovik/admin/commands.h"
#include "tovik/admin/pending_store.h"
#include "tovik/cli/readers.h"
#include "tovik/factory/factory.h"
#include "tovik/writeback/store.h"

namespace tovik::admin {
namespace {

core::RagPipeline& pipeline_of(factory::TovikSystem& system, std::string_view axis) {
  if (axis == "bug_memory") return *system.bugs;
  if (axis == "devops") return *system.devops;
  return *system.specs;
}

// A record stamped with another project or environment than the configured
// pair belongs to that pair, and stays pending for it.
bool belongs_elsewhere(const core::Value& record, const config::Settings& settings) {
  for (const auto& [key, expected] : {std::pair{"project", settings.project}, std::pair{"environment", settings.environment}}) {
    if (record.contains(key) && record.at(key).is_string() && record.at(key).get<std::string>() != expected) return true;
  }
  return false;
}

}  // namespace

int detail::_cmd_promote_memory(const Args& args) {
  const auto settings = std::make_shared<const config::Settings>(config::load_settings());
  factory::TovikSystem system = factory::build_system(settings, {.auto_register = true});
  const auto only = args.text("axis");
  std::vector<std::string_view> axes;
  for (const auto axis : writeback::WRITEBACK_AXES) {  // in promotion order
    if (!only || *only == axis) axes.push_back(axis);
  }

  int total = 0;
  for (const auto axis : axes) {
    for (const auto& [file, record] : iter_pending(settings->persist_dir, axis)) {
      if (belongs_elsewhere(record, *settings)) {
        logger().info("left pending for another project or environment: %s", file);
        continue;
      }
      core::Document document = document_from_record(record);
      const std::string id = document.id;
      core::RagPipeline& pipeline = pipeline_of(system, axis);
      // A proposal promoted again replaces its earlier chunks.
      cli::detail::_delete_docs(pipeline, {id});
      pipeline.ingest(std::vector<core::Document>{std::move(document)});
      archive_promoted(settings->persist_dir, axis, file);
      std::cout << "promoted " << axis << "/" << id << '\n' << std::flush;
      ++total;
    }
  }
  std::cout << "Promoted " << total << " pending item(s).\n";
  return 0;
}

}  // namespace tovik::admin
