/*
 * Builds paths and file names by joining strings and path parts alone: nothing here touches the
 * disk, so a returned path need not exist, and the functions hold no state and can be called in
 * any order. The files that describe an axis's staging lie beside its folder, not inside it, and
 * are told apart by suffix. Manifest companions are derived from the manifest's own path, so they
 * follow it wherever it lies, and the snapshot names go through one helper that gives them their
 * shared prefix.
 */
#include "tovik/layout/store_files.h"


namespace tovik::layout {

namespace stdfs = std::filesystem;

namespace {

// "<root>/<project>/<axis>[.<key>]<suffix>", with the key only when there is one.
stdfs::path beside_axis(const stdfs::path& root, std::string_view project, std::string_view axis,
                        std::string_view key, std::string_view suffix) {
  std::string name(axis);
  // The dot comes with the key, so an empty key leaves no doubled dot: axis "docs" with suffix
  // ".manifest.json" gives "docs.manifest.json", and with key "k1" it gives
  // "docs.k1.manifest.json".
  if (!key.empty()) name.append(".").append(key);
  name.append(suffix);
  return root / stdfs::path(project) / name;
}

}  // namespace

stdfs::path home_env_file(const stdfs::path& home) { return home / ".env"; }
stdfs::path home_store_dir(const stdfs::path& home) { return home / "data"; }
stdfs::path home_staging_root(const stdfs::path& home) { return home / "staging"; }
stdfs::path home_models_dir(const stdfs::path& home) { return home / "models"; }

stdfs::path vectors_db(const stdfs::path& persist_dir) { return persist_dir / "vectors.db"; }
stdfs::path registry_file(const stdfs::path& persist_dir) { return persist_dir / "projects.json"; }
stdfs::path registry_before_restore(const stdfs::path& persist_dir) {
  return persist_dir / "projects.json.before-restore";
}
stdfs::path embed_models_file(const stdfs::path& persist_dir) { return persist_dir / "embeddings.json"; }
stdfs::path sources_file(const stdfs::path& persist_dir) { return persist_dir / "sources.json"; }
stdfs::path scheduler_lock_file(const stdfs::path& persist_dir) { return persist_dir / ".sched.lock"; }
stdfs::path graph_root(const stdfs::path& persist_dir) { return persist_dir / "graph"; }
// Takes the graph folder itself, not the store folder: a path from graph_root is only the default
// parent of such folders.
stdfs::path graph_db(const stdfs::path& graph_dir) { return graph_dir / GRAPH_DB_NAME; }
stdfs::path code_pins_lock_target(const stdfs::path& persist_dir) { return persist_dir / ".code-pins"; }

stdfs::path devops_mirror_dir(const stdfs::path& persist_dir) { return persist_dir / "devops_mirror"; }

stdfs::path write_back_dir(const stdfs::path& persist_dir, std::string_view state, std::string_view axis) {
  return persist_dir / "write_back" / stdfs::path(state) / stdfs::path(axis);
}

stdfs::path devops_write_pending_dir(const stdfs::path& persist_dir) { return persist_dir / "devops_write" / "pending"; }

std::string code_manifest_name(std::string_view collection) {
  return "code_manifest_" + std::string(collection) + ".json";
}

std::string staged_manifest_name(std::string_view collection) {
  return "md_manifest_" + std::string(collection) + ".json";
}

stdfs::path ingested_tree_of(const stdfs::path& manifest) {
  stdfs::path path = manifest;
  // Edits in place, hence the copy. Only the last extension is replaced, so a dot in the
  // collection name survives: "code_manifest_a.b.json" becomes "code_manifest_a.b.tree.json".
  path.replace_extension(".tree.json");
  return path;
}

stdfs::path owed_graph_step_of(const stdfs::path& manifest) {
  stdfs::path path = manifest;
  // "md_manifest_a.json" gives "md_manifest_a.graph-owed.json", which cannot collide with the tree
  // file derived from the same manifest.
  path.replace_extension(".graph-owed.json");
  return path;
}

// The name is appended as given, with its extension if it has one: "holds.json" becomes
// ".snapshot-holds.json", while "spool" names a folder.
std::string snapshot_internal_name(std::string_view name) {
  std::string out(SNAPSHOT_PREFIX);
  out.append(name);
  return out;
}

stdfs::path snapshot_holds_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("holds.json");
}

stdfs::path snapshot_rollbacks_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("rollbacks.json");
}

stdfs::path snapshot_owed_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("owed.json");
}

stdfs::path snapshot_stopped_runs_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("stopped-runs.json");
}

stdfs::path snapshot_registry_base_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("registry-base.json");
}

stdfs::path snapshot_listed_projects_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("listed-projects.json");
}

stdfs::path snapshot_bases_file(const stdfs::path& persist_dir) {
  return persist_dir / snapshot_internal_name("bases.json");
}

stdfs::path snapshot_spool_dir(const stdfs::path& persist_dir) { return persist_dir / snapshot_internal_name("spool"); }

stdfs::path staging_axis_dir(const stdfs::path& root, std::string_view project, std::string_view axis) {
  return root / stdfs::path(project) / stdfs::path(axis);
}

stdfs::path staging_source_dir(const stdfs::path& root, std::string_view project, std::string_view axis,
                               std::string_view key) {
  return staging_axis_dir(root, project, axis) / stdfs::path(key);
}

// Finds the file of staging_source_index from the axis folder alone: "/s/p/docs" gives
// "/s/p/docs.sources.json". The path must not end in a separator: filename() would then be empty
// and the result "/s/p/docs/.sources.json", inside the folder.
stdfs::path staging_source_index_of(const stdfs::path& axis_dir) {
  return axis_dir.parent_path() / (axis_dir.filename().string() + ".sources.json");
}

stdfs::path staging_source_index(const stdfs::path& root, std::string_view project, std::string_view axis) {
  // The empty key makes this one index for the whole axis. The suffix must stay the same as in
  // staging_source_index_of, or the two would name different files.
  return beside_axis(root, project, axis, "", ".sources.json");
}

stdfs::path staging_manifest(const stdfs::path& root, std::string_view project, std::string_view axis,
                             std::string_view key) {
  return beside_axis(root, project, axis, key, ".manifest.json");
}

stdfs::path staged_changes_file(const stdfs::path& root, std::string_view project, std::string_view axis,
                                std::string_view key) {
  // Unlike in staging_manifest, the key's dot is written unconditionally, here and in the two
  // functions below, so a key is expected: an empty one gives "docs..changes.json".
  return root / stdfs::path(project) / (std::string(axis) + "." + std::string(key) + ".changes.json");
}

stdfs::path unread_sources_file(const stdfs::path& root, std::string_view project, std::string_view axis,
                                std::string_view key) {
  return root / stdfs::path(project) / (std::string(axis) + "." + std::string(key) + ".unread.json");
}

stdfs::path conversions_record(const stdfs::path& root, std::string_view project, std::string_view axis,
                               std::string_view key) {
  return root / stdfs::path(project) / (std::string(axis) + "." + std::string(key) + ".conversions.tsv");
}

}  // namespace tovik::layout
