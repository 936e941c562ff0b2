/*
 * Clears, resets or moves what persist_dir and the staging root keep for a project. The functions
 * for collections reach the manifests, the graph steps owed beside them and the model records
 * through collection names, which axis_collections builds; forget_slug and move_slug go by the
 * slug instead. In drop_tables the order counts: tables go first, then the manifests and model
 * records of those that went, and the graph folder last, if nothing failed. The other functions
 * let errors propagate, so a throw leaves their earlier steps done.
 */
#include "tovik/ingestion/project_changes.h"

#include <filesystem>

#include "tovik/config/axes.h"
#include "tovik/config/embed_meta.h"
#include "tovik/config/paths.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/graph_location.h"
#include "tovik/ingestion/ingested_tree.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/ingestion/owed_graph_step.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/log.h"
#include "tovik/writeback/store.h"

namespace tovik::ingestion {

namespace stdfs = std::filesystem;

std::vector<std::string> axis_collections(const config::Settings& settings, const std::string& project_id,
                                          const std::string& environment) {
  std::vector<std::string> names;
  for (const auto& axis : config::AXES) names.push_back(config::axis_collection(settings, axis, project_id, environment));
  return names;
}

std::vector<std::string> forget_manifests(const config::Settings& settings,
                                          const std::vector<std::string>& collections) {
  std::vector<std::string> removed;
  for (const auto& collection : collections) {
    for (const auto& name : {ingestion::manifest::staging_manifest_name(collection),
                             ingestion::manifest::manifest_name(collection)}) {
      // remove gives false for a file that is not there, so the result names just the files
      // deleted. Any other error throws and leaves the remaining collections as they were.
      if (stdfs::remove(settings.persist_dir / name)) removed.push_back(name);
    }
    // What a run recorded of the staged manifest goes with it.
    ingestion::forget_ingested_tree(settings.persist_dir / ingestion::manifest::staging_manifest_name(collection));
  }
  return removed;
}

void reread_manifests(const config::Settings& settings, const std::vector<std::string>& collections) {
  for (const auto& collection : collections) {
    const stdfs::path staged = settings.persist_dir / manifest::staging_manifest_name(collection);
    if (stdfs::exists(staged)) {
      // An entry without a signature is read again; its id still names the document of a file gone since.
      std::vector<manifest::StagingEntry> entries;
      for (const auto& file : manifest::load_staging_ingest_manifest(staged).files) {
        // The empty signature forces the new read. A file recorded without a document id gets its
        // relative path as the id, so the entry can still be matched to a document.
        entries.push_back({file.relative, "", file.doc_id.value_or(file.relative), ""});
      }
      manifest::save_staging_ingest_manifest(staged, entries);
    }
    // Done even when no staged manifest exists, so a record left without one does not outlive this
    // call.
    ingestion::forget_ingested_tree(staged);
    const stdfs::path code = settings.persist_dir / manifest::manifest_name(collection);
    if (stdfs::exists(code)) {
      core::Metadata files = manifest::load_manifest(code);
      for (auto& [path, signature] : files.items()) signature = "";
      // The source is read from the old file before save_manifest overwrites it, as arguments are
      // evaluated first. A manifest that names no source is saved with an empty one.
      manifest::save_manifest(code, files, manifest::load_manifest_source(code).value_or(""));
    }
  }
}

void redo_graph_steps(const config::Settings& settings, const std::vector<std::string>& collections,
                      const std::string& why) {
  for (const auto& collection : collections) {
    for (const auto& name : {manifest::staging_manifest_name(collection), manifest::manifest_name(collection)}) {
      const stdfs::path manifest_path = settings.persist_dir / name;
      if (!stdfs::exists(manifest_path)) continue;
      // Loading first is what keeps withdrawals: a record {"x", [d1]} becomes {why, [d1]}. A fresh
      // record would lose d1, and its share would stay in the graph.
      OwedGraphStep step = load_owed_graph_step(manifest_path).value_or(OwedGraphStep{});
      step.failure = why;
      save_owed_graph_step(manifest_path, step);
    }
  }
}

TablesDropped drop_tables(const config::Settings& settings, const config::ProjectRecord& record,
                          const std::vector<std::string>& environments, bool whole_project) {
  TablesDropped result;
  std::vector<std::string> rebuilds;
  for (const auto& environment : environments) {
    for (const auto& name : axis_collections(settings, record.id, environment)) {
      // A rebuild stopped before its swap (killed, or refused as this drop began) left a table of its
      // own: named by the id, it would keep the id from the next project, or be found by it.
      const auto rebuilt = factory::rebuild_collections_of(name);
      // Noted before any drop is tried, so the manifests and model records under these names are
      // cleared below whether or not such a table was found.
      rebuilds.insert(rebuilds.end(), rebuilt.begin(), rebuilt.end());
      try {
        factory::drop_collection(settings, name);
        // Listed whatever the call returned, so manifests left without a table are forgotten too.
        // A rebuild is listed only when its drop returns true.
        result.dropped.push_back(name);
        for (const auto& rebuild : rebuilt) {
          if (factory::drop_collection(settings, rebuild)) result.dropped.push_back(rebuild);
        }
      } catch (const std::exception& e) {
        // One failure does not stop the other collections. When a rebuild's drop throws, the main
        // name is already in dropped, so it can stand in both lists.
        result.failures.emplace_back(name, e.what());
      }
    }
  }
  try {
    // A collection whose own drop threw is not in this list and keeps its manifests, as its table
    // may still be there. The four calls share one try: the first error skips the rest.
    forget_manifests(settings, result.dropped);
    forget_manifests(settings, rebuilds);
    config::embed_meta::forget(settings.persist_dir, result.dropped);
    config::embed_meta::forget(settings.persist_dir, rebuilds);
  } catch (const std::exception& e) {
    result.failures.emplace_back("(manifests and model records)", e.what());
  }
  // Any failure above keeps the graph folder, so a repeated drop still finds it beside the tables
  // that stayed.
  if (whole_project && result.failures.empty()) {
    const stdfs::path graph_folder = factory::graph_dir_in(settings.persist_dir, settings.graph_dir, record.id);
    std::error_code ec;
    stdfs::remove_all(graph_folder, ec);
    if (ec) result.failures.emplace_back("graph " + graph_folder.string(), ec.message());
  }
  return result;
}

std::vector<std::string> forget_slug(const config::Settings& settings, const std::string& slug,
                                     const std::optional<std::string>& environment) {
  std::vector<std::string> gone;
  if (!environment) {
    const stdfs::path staging = config::staging_root() / slug;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present. remove_all
    // then deletes such a link and not its target.
    if (stdfs::exists(stdfs::symlink_status(staging, ec))) {
      stdfs::remove_all(staging);
      gone.push_back("its staging tree (" + staging.string() + ")");
    }
    int bindings = 0;
    for (const auto& binding : sources::load_bindings(settings.persist_dir)) {
      if (binding.project == slug && sources::remove_binding(settings.persist_dir, slug, binding.kind)) ++bindings;
    }
    if (bindings > 0) gone.push_back(std::to_string(bindings) + " source binding(s)");
  }
  const int proposals = writeback::drop_pending_of(settings.persist_dir, slug, environment);
  if (proposals > 0) gone.push_back(std::to_string(proposals) + " pending proposal(s)");
  return gone;
}

std::vector<std::string> move_slug(const config::Settings& settings, const std::string& old_slug,
                                   const std::string& new_slug) {
  std::vector<std::string> moved;
  const stdfs::path old_staging = config::staging_root() / old_slug;
  const stdfs::path new_staging = config::staging_root() / new_slug;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(old_staging, ec))) {
    // Checked first because a POSIX rename silently replaces an empty folder at the target. A
    // dangling link under the new slug is in the way too.
    if (stdfs::exists(stdfs::symlink_status(new_staging, ec))) {
      util::log::get_logger("tovik.projects")
          .warning("the staging tree %s stays where it is: %s is in the way.", old_staging, new_staging);
    } else {
      stdfs::rename(old_staging, new_staging);
      moved.push_back("its staging tree (" + new_staging.string() + ")");
    }
  }
  // Bindings and proposals move even when the staging tree had to stay.
  if (const int bindings = sources::move_project(settings.persist_dir, old_slug, new_slug); bindings > 0) {
    moved.push_back(std::to_string(bindings) + " source binding(s)");
  }
  if (const int proposals = writeback::move_pending_owner(settings.persist_dir, old_slug, new_slug); proposals > 0) {
    moved.push_back(std::to_string(proposals) + " pending proposal(s)");
  }
  return moved;
}

}  // namespace tovik::ingestion
