#pragma once
// The names of the files and folders Tovik owns: in its home folder, in the
// store folder (persist directory) and in the staging tree. Every owner asks
// here for where its file lives, so that a name is spelled once; what a file
// holds and how it is read stay with its owner.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::layout {

// --- the home folder ---------------------------------------------------------

// "<home>/.env", the per-machine dotenv file.
std::filesystem::path home_env_file(const std::filesystem::path& home);
// "<home>/data", the default store folder.
std::filesystem::path home_store_dir(const std::filesystem::path& home);
// "<home>/staging", the default staging root.
std::filesystem::path home_staging_root(const std::filesystem::path& home);
// "<home>/models", the downloaded model files.
std::filesystem::path home_models_dir(const std::filesystem::path& home);

// --- the store folder --------------------------------------------------------

// "vectors.db", the embedded vector database.
std::filesystem::path vectors_db(const std::filesystem::path& persist_dir);
// "projects.json", the project registry.
std::filesystem::path registry_file(const std::filesystem::path& persist_dir);
// "projects.json.before-restore", the registry a restore replaced.
std::filesystem::path registry_before_restore(const std::filesystem::path& persist_dir);
// "embeddings.json", the embedding model of each collection.
std::filesystem::path embed_models_file(const std::filesystem::path& persist_dir);
// "sources.json", the source bindings.
std::filesystem::path sources_file(const std::filesystem::path& persist_dir);
// ".sched.lock", held by the running scheduler.
std::filesystem::path scheduler_lock_file(const std::filesystem::path& persist_dir);
// "graph", the default parent of the per-project graph folders.
std::filesystem::path graph_root(const std::filesystem::path& persist_dir);
// The file name of a graph database inside its folder ("graph.db").
inline constexpr std::string_view GRAPH_DB_NAME = "graph.db";
// "<graph dir>/graph.db".
std::filesystem::path graph_db(const std::filesystem::path& graph_dir);
// ".code-pins", locked (util::fs::FileLock) over every check that pins a project's code folder.
std::filesystem::path code_pins_lock_target(const std::filesystem::path& persist_dir);
// "devops_mirror", the exported work items of the DevOps bindings.
std::filesystem::path devops_mirror_dir(const std::filesystem::path& persist_dir);
// "write_back/<state>/<axis>" (state "pending" or "promoted"), the write-back records of an axis.
std::filesystem::path write_back_dir(const std::filesystem::path& persist_dir, std::string_view state,
                                     std::string_view axis);
// "devops_write/pending", the DevOps work-item writes waiting for review.
std::filesystem::path devops_write_pending_dir(const std::filesystem::path& persist_dir);
// "code_manifest_<collection>.json", the code axis's record of ingested files.
std::string code_manifest_name(std::string_view collection);
// "md_manifest_<collection>.json", a staged axis's record of ingested files.
std::string staged_manifest_name(std::string_view collection);
// The tree a manifest's ingest saw, beside it: "<manifest less its extension>.tree.json".
std::filesystem::path ingested_tree_of(const std::filesystem::path& manifest);
// The graph step an axis still owes, beside its manifest: "<manifest less its extension>.graph-owed.json".
std::filesystem::path owed_graph_step_of(const std::filesystem::path& manifest);

// Names in the store folder that belong to the snapshot layer itself (its
// spool, its state, a restore's staging): never archived, never replaced by a
// restore.
inline constexpr std::string_view SNAPSHOT_PREFIX = ".snapshot-";
// ".snapshot-<name>".
std::string snapshot_internal_name(std::string_view name);
// ".snapshot-holds.json", the zones held back from a snapshot.
std::filesystem::path snapshot_holds_file(const std::filesystem::path& persist_dir);
// ".snapshot-rollbacks.json", rollbacks stopped half way.
std::filesystem::path snapshot_rollbacks_file(const std::filesystem::path& persist_dir);
// ".snapshot-owed.json", the zones whose publish failed or was stopped: owed to blob storage.
std::filesystem::path snapshot_owed_file(const std::filesystem::path& persist_dir);
// ".snapshot-registry-base.json", the registry this home last restored or
// published: what it changed in its registry since is what it publishes.
std::filesystem::path snapshot_registry_base_file(const std::filesystem::path& persist_dir);
// ".snapshot-stopped-runs.json", the drops, resets and flushes under way that
// runs in this home recorded: one stopped here and finished by a run elsewhere
// changed the registry copies as this home's registry says already.
std::filesystem::path snapshot_stopped_runs_file(const std::filesystem::path& persist_dir);
// ".snapshot-listed-projects.json", the identities of this home's projects that a registry copy in
// blob storage listed, as far as this home knows: one its registry base never took (its write
// stopped first) that no copy lists any more was dropped elsewhere.
std::filesystem::path snapshot_listed_projects_file(const std::filesystem::path& persist_dir);
// ".snapshot-bases.json", the version of each zone at each place in blob
// storage that this home last restored or published: a write starts from it.
std::filesystem::path snapshot_bases_file(const std::filesystem::path& persist_dir);
// ".snapshot-spool", the payloads a snapshot writes or reads.
std::filesystem::path snapshot_spool_dir(const std::filesystem::path& persist_dir);

// --- the staging tree --------------------------------------------------------

// "<root>/<project>/<axis>", an axis's staged files.
std::filesystem::path staging_axis_dir(const std::filesystem::path& root, std::string_view project,
                                       std::string_view axis);
// "<root>/<project>/<axis>/<key>", one source's staged files (the key is not checked here).
std::filesystem::path staging_source_dir(const std::filesystem::path& root, std::string_view project,
                                         std::string_view axis, std::string_view key);
// "<axis dir>.sources.json" beside an axis folder: the sources converted into it.
std::filesystem::path staging_source_index_of(const std::filesystem::path& axis_dir);
// "<root>/<project>/<axis>.sources.json".
std::filesystem::path staging_source_index(const std::filesystem::path& root, std::string_view project,
                                           std::string_view axis);
// "<root>/<project>/<axis>.<key>.manifest.json", or "<axis>.manifest.json" for an empty key.
std::filesystem::path staging_manifest(const std::filesystem::path& root, std::string_view project,
                                       std::string_view axis, std::string_view key);
// "<root>/<project>/<axis>.<key>.changes.json".
std::filesystem::path staged_changes_file(const std::filesystem::path& root, std::string_view project,
                                          std::string_view axis, std::string_view key);
// "<root>/<project>/<axis>.<key>.unread.json".
std::filesystem::path unread_sources_file(const std::filesystem::path& root, std::string_view project,
                                          std::string_view axis, std::string_view key);
// "<root>/<project>/<axis>.<key>.conversions.tsv".
std::filesystem::path conversions_record(const std::filesystem::path& root, std::string_view project,
                                         std::string_view axis, std::string_view key);

}  // namespace tovik::layout
