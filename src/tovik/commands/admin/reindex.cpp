// reindex: the specs, bugs and DevOps collections of one project and
// environment are embedded again with the model configured now, from the same
// documents tovik-ingest stored: the staged files of the sources it registered,
// under the same ids. Documents no staged file gives (written by the server's
// tools or promoted from proposals) are embedded again from their stored
// chunks. Each axis is written into a fresh table beside the live one and
// takes its place only once complete, so an interrupted or failed run leaves
// the old collection answering.

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/commands/admin/collections.h"
#include "tovik/commands/admin/commands.h"
#include "tovik/commands/admin/confirm.h"
#include "tovik/commands/admin/publishing.h"
#include "tovik/config/axes.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/paths.h"
#include "tovik/config/project_holds.h"
#include "tovik/core/chunk_rewrite.h"
#include "tovik/core/zone_streaming.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/ingested_tree.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/ingestion/staged_documents.h"
#include "tovik/snapshot/pair.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace tovik::admin {
namespace {

// Removes the rebuild tables (and their model records) a run left behind.
void drop_rebuild_tables(const config::Settings& settings, const std::vector<std::string>& collections) {
  for (const auto& collection : collections) factory::discard_rebuild(settings, collection);
}

// Names shown of the documents an axis re-embeds from their stored text.
constexpr std::size_t kNamesShown = 10;

// The chunks `collection` holds of documents other than `reread`, as stored
// (without their vectors).
std::vector<core::Chunk> chunks_of_other_documents(const config::Settings& settings, const std::string& collection,
                                                   const std::set<std::string>& reread) {
  const auto store = factory::open_collection(settings, collection);
  auto* rows = dynamic_cast<core::SupportsZoneStreaming*>(store.get());
  if (rows == nullptr) throw std::runtime_error("the store of " + collection + " cannot list its chunks");
  std::vector<core::Chunk> chunks;
  rows->export_rows([&](core::ZoneRow& row) {
    const auto found = row.metadata.find("doc_id");
    std::string doc_id = found != row.metadata.end() && found->is_string() ? found->get<std::string>() : "";
    if (found != row.metadata.end()) row.metadata.erase(found);
    if (reread.count(doc_id) != 0) return;
    chunks.push_back({std::move(row.id), std::move(doc_id), std::move(row.document), std::move(row.metadata)});
  });
  return chunks;
}

// The distinct document ids of `chunks`, in order of first appearance.
std::vector<std::string> documents_of(const std::vector<core::Chunk>& chunks) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& chunk : chunks) {
    if (seen.insert(chunk.doc_id).second) ids.push_back(chunk.doc_id);
  }
  return ids;
}

// "'a', 'b' and 3 more" for a log line.
std::string some_names(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) shown.push_back(util::text::py_repr(names[i]));
  std::string text = util::text::join(shown, ", ");
  if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return text;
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
  if (!registered_project(settings, settings.project, RUN_INGEST_FIRST)) return 2;
  // Only an environment the project holds is rebuilt: a misspelt --env would otherwise be
  // registered and filled with the project's sources.
  const auto record = registered_pair(settings, settings.project, settings.environment);
  if (!record) return 2;
  util::pause_at("TOVIK_TEST_WRITE_PAUSE", "reindex of " + settings.project + " checked");
  // The new vectors are published: refused first when they cannot be.
  const config::Settings configured = config::load_settings();
  if (snapshots_enabled() && !snapshots_addressable(settings, configured, "nothing was reindexed")) return 2;
  const std::string& environment = settings.environment;
  if (!args.flag("force") && !confirmed("Reindex will DROP and re-ingest specs/bugs/devops for " + settings.project +
                                        "/" + environment + ". Proceed? [y/N] ")) {
    std::cout << "Aborted.\n";
    return 0;
  }

  // It rebuilds what the collections hold, so from what blob storage holds of them.
  const auto write = begin_write(settings, configured, config::names_of(config::PROSE_AXES));

  // The rebuild writes through a system whose prose collections are the
  // rebuild tables. The code collection is not rebuilt here, so its own model
  // check must not stop the prose axes.
  config::Settings rebuild = settings;
  std::vector<std::string> live, fresh;
  for (const auto& axis : config::PROSE_AXES) {
    live.push_back(config::axis_collection(settings, axis, record->id, environment));
    rebuild.*axis.collection = settings.*axis.collection + std::string(factory::REINDEX_SUFFIX);
    fresh.push_back(config::axis_collection(rebuild, axis, record->id, environment));
  }
  drop_rebuild_tables(settings, fresh);
  factory::TovikSystem system =
      factory::build_system(std::make_shared<const config::Settings>(rebuild),
                            {.unchecked_axes = {"code"}});

  std::map<std::string, std::string> status;
  bool complete = true;
  for (std::size_t i = 0; i < config::PROSE_AXES.size(); ++i) {
    const std::string label(config::PROSE_AXES[i].name);
    std::optional<std::vector<core::Document>> documents;
    try {
      documents = ingestion::staged_documents(settings, label);
    } catch (const std::exception& e) {
      logger().warning("[skip] %s: loader failed (%s)", label, e.what());
      status[label] = "error: " + std::string(util::text::truncate_cp(e.what(), 120));
      complete = false;
      continue;
    }
    // What no staged file gives again is carried over from the stored chunks,
    // so the swap loses no document.
    std::set<std::string> reread;
    if (documents) {
      for (const auto& doc : *documents) reread.insert(doc.id);
    }
    std::vector<core::Chunk> kept = chunks_of_other_documents(settings, live[i], reread);
    const std::vector<std::string> kept_ids = documents_of(kept);
    auto* rewriter = dynamic_cast<core::SupportsChunkRewrite*>(system.pipeline(label).get());
    if (!kept.empty() && rewriter == nullptr) {
      logger().error("[skip] %s: %d document(s) have no staged file and this pipeline cannot embed them again from "
                     "their stored text: %s; the collection keeps what it holds",
                     label, kept_ids.size(), some_names(kept_ids));
      status[label] = "error: " + std::to_string(kept_ids.size()) + " document(s) without a staged file";
      complete = false;
      continue;
    }
    if (!documents && kept.empty()) {
      logger().info("[skip] %s: no registered source in the staging tree (%s)", label,
                    config::staging_axis_dir(settings.project, label));
      status[label] = "skipped (no source)";
    }
    const std::size_t count = (documents ? documents->size() : 0) + kept_ids.size();
    if (documents && !documents->empty()) system.pipeline(label)->ingest(std::move(*documents));
    if (!kept.empty()) {
      rewriter->rewrite_chunks(std::move(kept));
      logger().info("%s: %d document(s) without a staged file re-embedded from their stored text: %s", label,
                    kept_ids.size(), some_names(kept_ids));
    }
    if (count != 0 && holds_documents(settings, fresh[i])) {
      const auto held = factory::swap_in_rebuild(settings, *record, fresh[i], live[i], settings.embed_model);
      // The collection holds every document it held, so its manifest still
      // speaks for it: the next ingest prunes what a vanished file gave.
      ingestion::forget_ingested_tree(settings.persist_dir / ingestion::manifest::staging_manifest_name(live[i]));
      logger().info("dropped collection %s", live[i]);
      status[label] = std::to_string(count) + " docs";
      continue;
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
    {
      // The collection is the project's only while it is registered as it was when the run began.
      const auto held = config::hold_for_write(settings.persist_dir, *record);
      detail::_drop_collection(settings, live[i]);
      forget_manifests(settings, {live[i]});
      config::embed_meta::forget(settings.persist_dir, {live[i]});
    }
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
  // The registry too: the run registers the environment when it was not yet.
  std::vector<std::string> zones = {std::string(snapshot::META_ZONE)};
  for (const auto& axis : config::PROSE_AXES) zones.emplace_back(axis.name);
  if (snapshots_enabled() && !snapshot::backup_pair(zones, settings, configured)) {
    report_local_only("the reindex of " + settings.project + "/" + environment + " was stored",
                      "bring back the vectors it replaced");
    return 1;
  }
  return complete ? 0 : 1;
}

}  // namespace tovik::admin
