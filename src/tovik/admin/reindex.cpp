// reindex: the specs, bugs and DevOps collections of one project and
// environment are embedded again from their source folders with the model
// configured now. Each axis is written into a fresh table beside the live one
// and takes its place only once complete, so an interrupted or failed run
// leaves the old collection answering.

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovik/admin/collections.h"
#include "tovik/admin/commands.h"
#include "tovik/admin/confirm.h"
#include "tovik/admin/source_axes.h"
#include "tovik/config/embed_meta.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/text.h"
#include "tovik/vecdb/database.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;

// The axis part of the table a rebuild writes before the swap.
constexpr std::string_view kRebuildSuffix = "_reindex";

std::string table_of(const std::string& collection) {
  return collection + "_" + stores::LanceStore::TABLE_SUFFIX;
}

// Removes the rebuild tables (and their model records) a run left behind.
void drop_rebuild_tables(const config::Settings& settings, const std::vector<std::string>& collections) {
  for (const auto& collection : collections) detail::_drop_collection(settings, collection);
  config::embed_meta::forget(settings.persist_dir, collections);
}

}  // namespace

int detail::_cmd_reindex(const Args& args) {
  const config::Settings settings = config::load_settings(detail::_scope_values(args));
  if (settings.project == HELP_PROJECT) {
    // Its content is the bundled guide, not the configured source folders.
    logger().error(
        "%r holds the bundled user guide, not the configured sources: re-embed it with `tovik-admin drop-project "
        "tovik-help` then `tovik-admin seed-help`.",
        settings.project);
    return 2;
  }
  const auto record = registered_project(settings, settings.project, RUN_INGEST_FIRST);
  if (!record) return 2;
  const std::string& environment = settings.environment;
  if (!args.flag("force") && !confirmed("Reindex will DROP and re-ingest specs/bugs/devops for " + settings.project +
                                        "/" + environment + ". Proceed? [y/N] ")) {
    std::cout << "Aborted.\n";
    return 0;
  }

  // The rebuild writes through a system whose prose collections are the
  // rebuild tables; the code collection is the live one, checked as usual.
  config::Settings rebuild = settings;
  std::vector<std::string> live, fresh;
  for (const auto& axis : config::PROSE_AXES) {
    live.push_back(config::axis_collection(settings, axis, record->id, environment));
    rebuild.*axis.collection = settings.*axis.collection + std::string(kRebuildSuffix);
    fresh.push_back(config::axis_collection(rebuild, axis, record->id, environment));
  }
  drop_rebuild_tables(settings, fresh);
  factory::TovikSystem system =
      factory::build_system(std::make_shared<const config::Settings>(rebuild), {.auto_register = true});

  std::map<std::string, std::string> status;
  std::vector<std::string> leftover;  // rebuild tables that replace nothing
  bool complete = true;
  const auto db = vecdb::Database::connect(settings.persist_dir);
  for (std::size_t i = 0; i < source_axes().size(); ++i) {
    const SourceAxis& axis = source_axes()[i];
    auto documents = read_axis(axis, settings, status[axis.label()]);
    if (!documents) {
      complete = false;
      leftover.push_back(fresh[i]);
      continue;
    }
    const std::size_t count = documents->size();
    axis.pipeline(system).ingest(std::move(*documents));
    db.replace_table(table_of(fresh[i]), table_of(live[i]));
    forget_manifests(settings, {live[i]});
    config::embed_meta::forget(settings.persist_dir, {live[i], fresh[i]});
    config::embed_meta::verify(settings.persist_dir, {{live[i], settings.embed_model}}, {.record = true});
    logger().info("dropped collection %s", live[i]);
    status[axis.label()] = std::to_string(count) + " docs";
  }
  drop_rebuild_tables(settings, leftover);

  std::cout << "Reindex complete for " << settings.project << "/" << environment << ":\n";
  for (const auto& axis : source_axes()) {
    std::cout << "  " << util::text::ljust(axis.label(), 8) << ' ' << status[axis.label()] << '\n';
  }
  if (!complete) {
    std::cout << "Axes not rebuilt keep their previous collection; fix their source and run reindex again.\n";
  }
  return complete ? 0 : 1;
}

}  // namespace tovik::admin
