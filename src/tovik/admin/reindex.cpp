// reindex: the specs, bugs and DevOps collections of one project and
// environment are embedded again with the model configured now, from the same
// documents tovik-ingest stored: the staged files of the sources it registered,
// under the same ids. Each axis is written into a fresh table beside the live
// one and takes its place only once complete, so an interrupted or failed run
// leaves the old collection answering.

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/admin/collections.h"
#include "tovik/admin/commands.h"
#include "tovik/admin/confirm.h"
#include "tovik/cli/staged_axes.h"
#include "tovik/config/axes.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/paths.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/factory.h"
#include "tovik/stores/rebuild.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

// The axis part of the table a rebuild writes before the swap.
constexpr std::string_view kRebuildSuffix = "_reindex";

// Removes the rebuild tables (and their model records) a run left behind.
void drop_rebuild_tables(const config::Settings& settings, const std::vector<std::string>& collections) {
  for (const auto& collection : collections) stores::discard_rebuild(settings.persist_dir, collection);
}

// Whether the collection holds any document; true when its store cannot say,
// so nothing is taken for empty on a guess.
bool holds_documents(const config::Settings& settings, const std::string& collection) {
  const auto store = factory::open_collection(settings, collection);
  auto* listed = dynamic_cast<core::SupportsDocumentIds*>(store.get());
  return listed == nullptr || !listed->doc_ids().empty();
}

}  // namespace

int detail::_cmd_reindex(const Args& args) {
  const config::Settings settings = config::load_settings(detail::_scope_values(args));
  if (settings.project == HELP_PROJECT) {
    // Its content is the bundled guide, not the configured sources.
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
  // rebuild tables. The code collection is not rebuilt here, so its own model
  // check must not stop the prose axes.
  config::Settings rebuild = settings;
  std::vector<std::string> live, fresh;
  for (const auto& axis : config::PROSE_AXES) {
    live.push_back(config::axis_collection(settings, axis, record->id, environment));
    rebuild.*axis.collection = settings.*axis.collection + std::string(kRebuildSuffix);
    fresh.push_back(config::axis_collection(rebuild, axis, record->id, environment));
  }
  drop_rebuild_tables(settings, fresh);
  factory::TovikSystem system =
      factory::build_system(std::make_shared<const config::Settings>(rebuild),
                            {.auto_register = true, .unchecked_axes = {"code"}});

  std::map<std::string, std::string> status;
  bool complete = true;
  for (std::size_t i = 0; i < config::PROSE_AXES.size(); ++i) {
    const std::string label(config::PROSE_AXES[i].name);
    std::optional<std::vector<core::Document>> documents;
    try {
      documents = cli::staged_documents(settings, label);
    } catch (const std::exception& e) {
      logger().warning("[skip] %s: loader failed (%s)", label, e.what());
      status[label] = "error: " + std::string(util::text::truncate_cp(e.what(), 120));
      complete = false;
      continue;
    }
    if (!documents) {
      logger().info("[skip] %s: no registered source in the staging tree (%s)", label,
                    config::staging_axis_dir(settings.project, label));
      status[label] = "skipped (no source)";
    } else if (!documents->empty()) {
      const std::size_t count = documents->size();
      system.pipeline(label)->ingest(std::move(*documents));
      if (holds_documents(settings, fresh[i])) {
        stores::swap_in_rebuild(settings.persist_dir, fresh[i], live[i], settings.embed_model);
        forget_manifests(settings, {live[i]});
        logger().info("dropped collection %s", live[i]);
        status[label] = std::to_string(count) + " docs";
        continue;
      }
      documents->clear();  // documents without text: nothing was written
    }
    // Nothing to rebuild from. An empty collection starts afresh, free of the
    // old model's record; one that holds documents keeps them.
    if (holds_documents(settings, live[i])) {
      if (documents) {
        logger().warning("[skip] %s: its staged sources hold no documents; the collection keeps what it holds", label);
        status[label] = "skipped (no documents)";
      }
      complete = false;
      continue;
    }
    detail::_drop_collection(settings, live[i]);
    forget_manifests(settings, {live[i]});
    config::embed_meta::forget(settings.persist_dir, {live[i]});
    logger().info("dropped collection %s", live[i]);
    if (documents) status[label] = "0 docs";
  }
  drop_rebuild_tables(settings, fresh);

  std::cout << "Reindex complete for " << settings.project << "/" << environment << ":\n";
  for (const auto& axis : config::PROSE_AXES) {
    std::cout << "  " << util::text::ljust(axis.name, 8) << ' ' << status[std::string(axis.name)] << '\n';
  }
  if (!complete) {
    std::cout << "Axes not rebuilt keep their previous collection; fix their source and run reindex again.\n";
  }
  return complete ? 0 : 1;
}

}  // namespace tovik::admin
