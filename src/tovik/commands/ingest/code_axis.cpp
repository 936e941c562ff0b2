#include "tovik/commands/ingest/code_axis.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tovik/commands/frame/error_exits.h"
#include "tovik/commands/ingest/axis_graph.h"
#include "tovik/commands/ingest/model_check.h"
#include "tovik/commands/ingest/readers.h"
#include "tovik/commands/ingest/removal_guard.h"
#include "tovik/commands/ingest/skipped_files.h"
#include "tovik/commands/ingest/run_summary.h"
#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/code_loader.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/code_summary.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/snapshot/zones.h"
#include "tovik/sources/binding_store.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;
namespace manifest = ingestion::manifest;
namespace code_loader = ingestion::code_loader;

constexpr const char* kLabel = "code";
constexpr const char* kSetting = "TOVIK_CODE_SOURCE_DIR";
constexpr const char* kMissing = "code source not found: ";

// A code document's ids together with the ids of their model summaries, which
// describe the code and go with it.
std::vector<std::string> with_summaries(const std::vector<std::string>& ids) {
  std::vector<std::string> out = ids;
  for (const auto& id : ids) out.push_back(code_loader::summary_id(id));
  return out;
}

// Whether the file `id` of `root` gives no document now: it cannot be read or is blank. Only a
// question, asked before the plan's walk ends; nothing read here is stored.
bool gives_no_document(const stdfs::path& root, const std::string& id) {
  auto doc = code_loader::parse_code(root / id, root, std::nullopt);
  return !doc || code_loader::is_blank(doc->text);
}

// The document of the file `rel` of `root`, checked to be the file the walk found there, or
// nothing when it is blank or binary: such a file has none. Throws when the file cannot be read,
// was replaced since the walk, or cannot be decoded, which says nothing of what it holds.
std::optional<core::Document> read_nonblank(const stdfs::path& root, const std::string& rel,
                                            const ingestion::WalkedStatuses& walked) {
  auto doc = code_loader::read_code(root / rel, root, ingestion::walked_identity(walked, rel));
  if (!doc || code_loader::is_blank(doc->text)) return std::nullopt;
  return doc;
}

// How many of `ids` the collection holds; all of them when it cannot tell.
std::size_t stored_count(const manifest::StoredFn& stored, const std::vector<std::string>& ids) {
  if (!stored) return ids.size();
  return static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), stored));
}

// `sigs` with each unread file's signature taken from `earlier`, or left out when `earlier` has
// none, so that the next run reads the file again. Files in `sigs` order.
core::Metadata with_earlier_signatures(const core::Metadata& sigs, const UnreadFiles& unread,
                                       const core::Metadata& earlier) {
  core::Metadata out = core::empty_map();
  for (auto it = sigs.begin(); it != sigs.end(); ++it) {
    if (!unread.contains(it.key())) {
      core::append_new_member(out, it.key(), *it);
    } else if (const auto before = earlier.find(it.key()); before != earlier.end()) {
      core::append_new_member(out, it.key(), *before);
    }
  }
  return out;
}

// `sigs` with the entries of `files` as `earlier` records them (left out where it has none),
// the others as they are.
core::Metadata with_entries_of(const core::Metadata& sigs, const std::vector<std::string>& files,
                               const core::Metadata& earlier) {
  const std::unordered_set<std::string_view> named(files.begin(), files.end());
  core::Metadata out = core::empty_map();
  for (auto it = sigs.begin(); it != sigs.end(); ++it) {
    if (!named.contains(it.key())) core::append_new_member(out, it.key(), *it);
  }
  for (const auto& file : files) {
    if (const auto before = earlier.find(file); before != earlier.end() && !out.contains(file)) {
      core::append_new_member(out, file, *before);
    }
  }
  return out;
}

// The files of the tree that no code path reads: other types, generated or
// minified files, files over the size limit. Folders the loader never enters
// (dependencies, build output) are not walked, nor are other projects' pinned folders (`fenced`).
// Logged, and returned.
std::vector<stdfs::path> report_skipped_code(const stdfs::path& source, const ingestion::FencedFolders& fenced) {
  std::error_code ec;
  if (!stdfs::is_directory(source, ec)) return {};
  std::vector<stdfs::path> read = code_loader::iter_code_files(source, nullptr, nullptr, fenced).rest();
  std::sort(read.begin(), read.end());
  std::vector<stdfs::path> skipped;
  std::vector<std::string> other_mounts;
  std::vector<std::string> others_folders;
  for (const auto& path : ingestion::select_files(source, kLabel,
                                                  {.skip_dirs = code_loader::EXCLUDE_DIRS,
                                                   .other_mounts = &other_mounts,
                                                   .fenced = fenced,
                                                   .fenced_met = &others_folders})) {
    if (!std::binary_search(read.begin(), read.end(), path)) skipped.push_back(path);
  }
  report_skipped(kLabel, "source files of known languages up to 400 kB, not generated or minified", source, skipped);
  if (!other_mounts.empty()) {
    // What is mounted there is another file system's, maybe another project's checkout.
    logger().warning("Skipped %d folder(s) on which another file system is mounted, not entered: %s.",
                     other_mounts.size(), util::text::join(other_mounts, ", "));
  }
  if (!others_folders.empty()) {
    // Moved or exchanged in since the run's folder was checked: none of its files are this project's.
    logger().warning("Skipped %d folder(s) that are another project's pinned code folder, not entered: %s.",
                     others_folders.size(), util::text::join(others_folders, ", "));
  }
  return skipped;
}

// ".cs, .ts, ...": the suffixes of the files the code axis reads.
std::string code_suffixes() {
  std::vector<std::string> suffixes;
  for (const auto& [suffix, language] : code_loader::EXTENSION_LANGUAGE) suffixes.emplace_back(suffix);
  return util::text::join(suffixes, ", ");
}

// A tree without one file the code axis reads: nothing is ingested, and the run says why.
void report_no_code(const stdfs::path& source, const std::vector<stdfs::path>& skipped) {
  logger().warning("No code files found at %s — nothing to ingest.", util::fs::shown_path(source));
  const std::string found =
      skipped.empty() ? std::string("it holds no other file either")
                      : "it skipped " + std::to_string(skipped.size()) + " file(s): " + count_by_suffix(skipped);
  logger().error(
      "Nothing was ingested: the code axis reads only %s files up to 400 kB that are not generated or minified; %s.",
      code_suffixes(), found);
}

// The run's folder as a naming act (ingestion/code_pins.h, CodePinning): checked before anything
// is registered or read, the project registered for a first pin. A pin made anew with --repin, in
// place of one in force, is recorded only when the run goes through, and a run that stops (for
// --yes, or failing) leaves the pin where it was. The folder checked is the folder opened.
class RunPin {
 public:
  RunPin(const config::Settings& settings, const SourceFolder& source, const util::fs::OpenFolder& opened,
         const Args& args)
      : pinning_(settings, source.path,
                 {.act = ingestion::NamingAct::Run,
                  .repin = args.flag("repin"),
                  .origin = source.from_option ? "" : " (" + source.setting + ")",
                  .opened = util::fs::folder_identity_of(opened.fd())},
                 [settings] { snapshot::project_id(settings, /*auto_register=*/true); }) {
    if (!pinning_.held_back() && pinning_.pinned().to_record) tell(settings);
  }

  // The folder pinned before, when the run names another one or the pinned path anew (made again
  // there, replaced, mounted over): what it gave goes only once confirmed.
  std::string other_folder() const {
    const auto& replaced = pinning_.pinned().replaced;
    return replaced ? replaced->folder : std::string();
  }

  // The run went through: a pin made anew is recorded now.
  void went_through(const config::Settings& settings) {
    if (pinning_.went_through()) tell(settings);
  }

 private:
  void tell(const config::Settings& settings) const {
    const ingestion::PinnedFolder& pinned = pinning_.pinned();
    if (!pinned.changed) return;
    if (!pinned.replaced) {
      logger().info("Code folder of project %s pinned: %s.", settings.project, pinned.pin.folder);
    } else if (pinned.replaced->folder != pinned.pin.folder) {
      logger().info("Code folder of project %s pinned anew: %s (it was %s).", settings.project, pinned.pin.folder,
                    pinned.replaced->folder);
    } else {
      logger().info("Code folder of project %s pinned anew: %s, as it is now.", settings.project, pinned.pin.folder);
    }
  }

  ingestion::CodePinning pinning_;
};

struct CodeRun {
  const Args& args;
  config::Settings settings;
  stdfs::path source;
  factory::TovikSystem& system;
  AxisGraph& graph;
  stdfs::path manifest_path;
  // What the collection held before this run; a rebuild writes a manifest of its own.
  stdfs::path previous_manifest_path = manifest_path;
  std::vector<std::string> skipped{};  // files whose ids the store cannot hold
  std::vector<stdfs::path> not_read{};  // files of the tree that the code axis does not read
  UnreadFiles unread{source};           // files it reads that could not be read or decoded
  // Every file as the run's walk found it: a read, and a later walk's read, checks it opened that file.
  ingestion::WalkedStatuses walked{};
  // Other projects' pinned folders: no walk of the run enters one, wherever it meets it.
  ingestion::FencedFolders fenced = ingestion::others_pinned_identities(settings, settings.project);
  // What the manifests record as their source: resolved, so that one folder named two ways is one.
  std::string folder = util::fs::real_folder_path(source).string();
  // The folder pinned before, when this run pinned another one (--repin): what it gave is removed
  // only when confirmed, as what another folder gave is.
  std::string pinned_before{};
  // The pinned path itself named anew: an incremental run reads what the folder there holds now,
  // and only the removal of what its files no longer give waits for --yes.
  bool same_path_anew() const { return !pinned_before.empty() && stdfs::path(pinned_before) == stdfs::path(folder); }

  core::RagPipeline& pipeline() { return *system.code; }

  // The folder the collection's files were read from, when the last run read another one, or
  // the folder pinned before this run pinned another.
  stdfs::path other_source() const {
    if (!pinned_before.empty()) return pinned_before;
    const auto recorded = manifest::load_manifest_source(previous_manifest_path);
    return recorded && *recorded != folder ? stdfs::path(*recorded) : stdfs::path();
  }

  // Whether removing `removing` documents may go ahead while `files_found` files give one;
  // `files_there` of them are of files still there that give none now, the others' files are gone.
  bool may_remove(std::size_t files_found, std::size_t removing, std::size_t files_there = 0) const {
    return removal_confirmed({.label = kLabel,
                              .folder = source,
                              .setting = kSetting,
                              .files_found = files_found,
                              .removing = removing,
                              .files_there = files_there,
                              .ids_from_content = false,
                              .ingested_from = removing == 0 ? stdfs::path() : other_source(),
                              .yes = args.flag("yes"),
                              .yes_accepted = args.has("yes")});
  }

  void save(const stdfs::path& path, const core::Metadata& files) const { manifest::save_manifest(path, files, folder); }

  int incremental();
  int agentic(const RunnerPtr& runner);
  int full();
  // Hands every document of the tree to the graph, a batch at a time.
  void graph_every_document();
  void write_batch(std::vector<core::Document>& batch, std::vector<std::string>& stale_summaries);
  std::vector<std::string> vanished(const core::Metadata& current_sigs) const;
  // False (and nothing removed) when the removal needs a --yes it did not get.
  bool prune_vanished(const core::Metadata& current_sigs);
};

// Files that the last manifest names and the tree no longer holds: a run that
// reads the whole tree must not leave them searchable, and the manifest it
// saves will no longer name them.
std::vector<std::string> CodeRun::vanished(const core::Metadata& current_sigs) const {
  const core::Metadata previous = manifest::load_manifest(previous_manifest_path);
  std::unordered_set<std::string_view> current;
  current.reserve(current_sigs.size());
  for (auto it = current_sigs.begin(); it != current_sigs.end(); ++it) current.insert(it.key());
  std::vector<std::string> gone;
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    if (!current.contains(it.key())) gone.push_back(it.key());
  }
  return gone;
}

bool CodeRun::prune_vanished(const core::Metadata& current_sigs) {
  const std::vector<std::string> vanished = this->vanished(current_sigs);
  if (vanished.empty()) return true;
  if (!may_remove(current_sigs.size(), vanished.size())) return false;
  const int pruned = detail::_delete_docs(pipeline(), with_summaries(vanished));
  graph.prune(vanished);
  logger().info("--full: pruned %d stale doc(s).", pruned);
  return true;
}

int CodeRun::incremental() {
  const manifest::StoredFn in_store = detail::_stored_documents(pipeline());
  // A blank or unreadable file never has a document, so the store's lacking one says nothing.
  manifest::StoredFn stored;
  if (in_store) {
    stored = [this, in_store](const std::string& id) { return in_store(id) || gives_no_document(source, id); };
  }
  manifest::IncrementalPlan plan = manifest::plan_code_ingest(source, manifest_path, {.stored = stored, .fenced = fenced});
  walked = std::move(plan.walked);
  detail::_report_missing_from_store(plan, "Code axis");
  skipped = plan.skipped_files;
  unread.unlisted(kLabel, plan.unlisted_folders, plan.unlisted_files);
  if (plan.is_noop() && plan.total_files == 0) {
    report_no_code(source, not_read);
    return 1;
  }
  if (plan.is_noop()) {
    // A manifest that names no folder (written by an earlier version), or another folder with the
    // very same files, learns the folder it stands for.
    if (manifest::load_manifest_source(manifest_path) != folder) save(manifest_path, plan.next_manifest);
    logger().info("Code axis up to date — %d file(s), 0 changed.", plan.total_files);
    return unread.empty() ? 0 : unread.nothing_ingested(kLabel);
  }
  std::vector<core::Document> documents;
  std::vector<std::string> emptied;  // the ids of changed files that give no document now
  for (std::size_t i = 0; i < plan.changed_paths.size(); ++i) {
    const auto& path = plan.changed_paths[i];
    try {
      if (auto doc = read_nonblank(source, plan.changed_doc_ids[i], walked)) {
        documents.push_back(std::move(*doc));
      } else {
        emptied.push_back(plan.changed_doc_ids[i]);
      }
    } catch (const std::exception& e) {
      unread.skip(path, e);
    }
  }
  // A code document's id is its file's path: an unread file keeps its documents.
  std::vector<std::string> stale = plan.stale_doc_ids();
  std::erase_if(stale, [this](const std::string& id) { return unread.contains(id); });
  // Every document the run would remove, whatever the reason: the file gone, or blank now.
  const std::vector<std::string> removing = detail::_not_reingested(stale, documents);
  const bool confirmed = may_remove(plan.total_files - emptied.size(), stored_count(in_store, removing),
                                    stored_count(in_store, emptied));
  if (!confirmed && !same_path_anew()) return unconfirmed_status();
  int pruned = 0;
  if (confirmed) {
    pruned = detail::_delete_docs(pipeline(), detail::_not_reingested(with_summaries(stale), documents));
    graph.prune(stale);
  }
  logger().info("Incremental code ingest: %d changed, %d removed (of %d file(s)).", plan.changed_paths.size(),
                plan.deleted_doc_ids.size(), plan.total_files);
  int status = 0;
  if (!documents.empty()) status = detail::_ingest(pipeline(), documents, kLabel);
  if (status != 0) return status;
  graph.ingest(documents);
  const core::Metadata earlier = manifest::load_manifest(manifest_path);
  core::Metadata next = unread.empty() ? plan.next_manifest : with_earlier_signatures(plan.next_manifest, unread, earlier);
  // What was not removed stays recorded as it was, so the run that confirms it finds it again.
  if (!confirmed) next = with_entries_of(next, removing, earlier);
  save(manifest_path, next);
  if (!confirmed) return unconfirmed_status();
  logger().info("Manifest updated (%d stale doc(s) pruned).", pruned);
  return documents.empty() && !unread.empty() ? unread.nothing_ingested(kLabel) : 0;
}

int CodeRun::agentic(const RunnerPtr& runner) {
  // The signatures are taken before the files are read, so a file changed
  // meanwhile is planned again by the next incremental run.
  ingestion::UnlistedFolders unlisted;
  const core::Metadata sigs = manifest::scan_signatures(source, false, &skipped, &unlisted, nullptr, &walked, fenced);
  if (sigs.empty()) report_no_code(source, not_read);
  // What lies in folders the walk could not list keeps its documents and manifest entries.
  std::vector<std::string> kept;
  const core::Metadata recorded = manifest::with_unlisted_entries(
      sigs, manifest::load_manifest(previous_manifest_path), unlisted, &kept);
  unread.unlisted(kLabel, unlisted, kept);
  // Asked before any model call is paid for.
  if (!may_remove(sigs.size(), vanished(recorded).size())) return unconfirmed_status();
  std::vector<core::Document> documents = code_loader::load_code(source, &walked, fenced);
  // Only the files the scan admitted: the others' ids cannot be stored.
  std::erase_if(documents, [&sigs](const core::Document& doc) { return !sigs.contains(doc.id); });
  const auto lang = args.text("summary_lang");
  const std::string language = lang && !lang->empty() ? *lang : settings.code_summary_language;
  std::vector<core::Document> summaries =
      ingestion::code_summary::summarize_code_docs(documents, *runner, {.language = language});
  std::vector<core::Document> all = documents;
  all.insert(all.end(), summaries.begin(), summaries.end());
  std::vector<std::string> ids;
  for (const auto& doc : documents) ids.push_back(doc.id);
  // The ingest replaces the old chunks of re-ingested documents, so none outlive a shortened file;
  // a summary not made again goes, so no old summary stands in for a failed one.
  if (!prune_vanished(recorded)) return unconfirmed_status();
  if (!ids.empty()) detail::_delete_docs(pipeline(), detail::_not_reingested(with_summaries(ids), all));
  if (summaries.size() < documents.size()) {
    logger().warning("%d of %d file(s) have no summary this run; their earlier summaries were removed.",
                     documents.size() - summaries.size(), documents.size());
  }
  const int status = detail::_ingest(pipeline(), all, kLabel);
  if (status != 0) return status;
  graph.ingest(documents);
  // Recorded like a full run, so that later incremental runs keep the
  // summaries of unchanged files and notice removed ones.
  save(manifest_path, recorded);
  return 0;
}

void CodeRun::write_batch(std::vector<core::Document>& batch, std::vector<std::string>& stale_summaries) {
  // A summary describes the content it was made from; the batch's own documents are replaced by the ingest.
  const std::vector<std::string> gone = detail::_not_reingested(stale_summaries, batch);
  if (!gone.empty()) detail::_delete_docs(pipeline(), gone);
  if (!batch.empty()) {
    pipeline().ingest(batch);
    graph.ingest(batch);
  }
  stale_summaries.clear();
}

int CodeRun::full() {
  logger().info("Full code ingest: streaming from %s", util::fs::shown_path(source));
  ingestion::UnlistedFolders unlisted;
  const core::Metadata all_sigs =
      manifest::scan_signatures(source, false, &skipped, &unlisted, nullptr, &walked, fenced);
  const core::Metadata previous = manifest::load_manifest(previous_manifest_path);
  // A rebuild writes a new table, which holds nothing of the old one to keep or to remove.
  const bool rebuilding = manifest_path != previous_manifest_path;
  // What lies in folders the walk could not list keeps its documents and manifest entries.
  std::vector<std::string> kept;
  const core::Metadata recorded = manifest::with_unlisted_entries(all_sigs, previous, unlisted, &kept);
  unread.unlisted(kLabel, unlisted, kept);
  if (rebuilding && !kept.empty()) {
    // The new table replaces the old one whole: it would hold nothing of those files.
    logger().error("The code collection cannot be rebuilt while %d folder(s) that held ingested files cannot be "
                   "listed; nothing was changed.",
                   unread.folders());
    return 1;
  }
  if (all_sigs.empty()) {
    if (!unread.empty()) return unread.nothing_ingested(kLabel);
    report_no_code(source, not_read);
    return 1;
  }
  const std::vector<std::string> gone = vanished(recorded);
  // Asked before the tree is read; what the files read give to remove is asked again at the end.
  if (!may_remove(all_sigs.size(), gone.size())) return unconfirmed_status();
  const manifest::StoredFn in_store = detail::_stored_documents(pipeline());

  const std::size_t total = all_sigs.size();
  logger().info("Source tree: %d file(s) to embed (checkpoint every %d)", total, CODE_BATCH);
  core::Metadata checkpoint_sigs = core::empty_map();
  core::Metadata batch_sigs = core::empty_map();
  std::vector<core::Document> batch;
  std::vector<std::string> emptied;  // blank or binary files, whose earlier documents go at the end
  std::vector<std::string> stale_summaries;
  std::size_t files_done = 0;
  // Until the run has removed a file's documents, or for good when it keeps them (it cannot read
  // the file), a checkpoint lists the file as the last manifest did, so that a stopped run leaves
  // it planned. Every key is new to these maps (the scan lists each file once, apart from the
  // vanished ones), so members are appended rather than looked up.
  const auto as_before = [&](const std::string& rel) {
    const auto before = previous.find(rel);
    if (rebuilding || before == previous.end()) return false;
    core::append_new_member(checkpoint_sigs, rel, *before);
    return true;
  };
  for (const auto& rel : gone) as_before(rel);
  for (const auto& rel : kept) as_before(rel);
  auto finish = [&checkpoint_sigs](core::Metadata& sigs) {
    for (auto it = sigs.begin(); it != sigs.end(); ++it) core::append_new_member(checkpoint_sigs, it.key(), *it);
    sigs = core::empty_map();
  };
  for (auto it = all_sigs.begin(); it != all_sigs.end(); ++it) {
    const std::string& rel = it.key();
    std::optional<core::Document> doc;
    try {
      doc = read_nonblank(source, rel, walked);
    } catch (const std::exception& e) {
      unread.skip(source / rel, e);
      as_before(rel);
      continue;
    }
    if (!doc) {
      emptied.push_back(rel);
      if (!as_before(rel)) core::append_new_member(checkpoint_sigs, rel, *it);
      continue;
    }
    // A summary describes the content it was made from: a changed file's goes.
    const auto before = previous.find(rel);
    if (before == previous.end() || *before != *it) stale_summaries.push_back(code_loader::summary_id(rel));
    batch.push_back(std::move(*doc));
    core::append_new_member(batch_sigs, rel, *it);
    if (batch.size() >= CODE_BATCH) {
      write_batch(batch, stale_summaries);
      finish(batch_sigs);
      save(manifest_path, checkpoint_sigs);
      files_done += batch.size();
      logger().info("Checkpoint: %d/%d file(s) ingested", files_done, total);
      batch.clear();
    }
  }
  if (!batch.empty() || !stale_summaries.empty()) {
    write_batch(batch, stale_summaries);
    finish(batch_sigs);
    files_done += batch.size();
  }
  // Every document the run would remove, whatever the reason: the file gone, or blank now.
  std::vector<std::string> removing = gone;
  removing.insert(removing.end(), emptied.begin(), emptied.end());
  if (!may_remove(files_done + unread.size(), stored_count(in_store, removing), stored_count(in_store, emptied))) {
    save(manifest_path, checkpoint_sigs);
    return unconfirmed_status();
  }
  if (!removing.empty()) {
    const int pruned = detail::_delete_docs(pipeline(), with_summaries(removing));
    graph.prune(removing);
    logger().info("--full: pruned %d stale doc(s).", pruned);
  }
  const core::Metadata before = rebuilding ? core::empty_map() : previous;
  save(manifest_path,
       manifest::with_unlisted_entries(with_earlier_signatures(all_sigs, unread, before), before, unlisted));
  logger().info("Done: %d/%d file(s) ingested, manifest saved.", files_done, total);
  return files_done == 0 && !unread.empty() ? unread.nothing_ingested(kLabel) : 0;
}

void CodeRun::graph_every_document() {
  auto documents = code_loader::iter_code_docs(source, &walked, fenced);
  std::vector<core::Document> batch;
  while (auto doc = documents.next()) {
    // Files whose ids (and summary ids) the store cannot hold have no documents.
    if (!core::is_valid_doc_id(code_loader::summary_id(doc->id))) continue;
    batch.push_back(std::move(*doc));
    if (batch.size() < CODE_BATCH) continue;
    graph.ingest(batch);
    batch.clear();
  }
  graph.ingest(batch);
}

// A code collection whose vectors come from another model than the one now
// configured: a run that reads every file writes a new table with the new model
// and swaps it in whole, so the old collection answers until then.
struct Rebuild {
  config::ProjectRecord project;  // the project both collections are of
  std::string live;               // the collection that answers now
  std::string fresh;              // where the rebuild writes
  std::string recorded;           // the model of the live vectors
  std::string model;              // the model of the rebuild
};

std::optional<Rebuild> plan_rebuild(const config::Settings& settings) {
  const auto record = config::open_registry(settings.persist_dir).get(settings.project);
  if (!record) return std::nullopt;
  const config::Axis& axis = config::axis_named(kLabel);
  const std::string live = config::axis_collection(settings, axis, record->id, settings.environment);
  const std::string& model = config::embed_model_of(settings, axis);
  const auto recorded = factory::replaced_model(settings.persist_dir, live, model);
  if (!recorded) return std::nullopt;
  config::Settings fresh = settings;
  fresh.code_collection += factory::CODE_REBUILD_SUFFIX;
  return Rebuild{*record, live, config::axis_collection(fresh, axis, record->id, settings.environment), *recorded,
                 model};
}

void discard(const config::Settings& settings, const Rebuild& rebuild) {
  factory::discard_rebuild(settings, rebuild.fresh);
  std::error_code ignored;
  stdfs::remove(settings.persist_dir / manifest::manifest_name(rebuild.fresh), ignored);
}

// Model summaries are made by --agentic runs only; a plain rebuild cannot carry
// the old ones over, since their vectors belong to the old model.
void warn_of_dropped_summaries(const config::Settings& settings, const Rebuild& rebuild) {
  const auto all = factory::stored_doc_ids(settings, rebuild.live);
  const auto summaries = std::count_if(all.begin(), all.end(), [](const std::string& id) {
    return id.ends_with(code_loader::SUMMARY_ID_SUFFIX);
  });
  if (summaries > 0) {
    logger().warning("The rebuilt code collection has none of the %d model summaries of the old one; run with "
                     "--agentic to make them again.",
                     static_cast<long long>(summaries));
  }
}

// Swaps the finished rebuild in: its table, its model and its manifest become the collection's.
void swap_in(const config::Settings& settings, const Rebuild& rebuild) {
  const auto held = factory::swap_in_rebuild(settings, rebuild.project, rebuild.fresh, rebuild.live, rebuild.model);
  stdfs::rename(settings.persist_dir / manifest::manifest_name(rebuild.fresh),
                settings.persist_dir / manifest::manifest_name(rebuild.live));
  logger().info("Code collection %s rebuilt with %s and swapped in (was %s).", rebuild.live, rebuild.model,
                rebuild.recorded);
}

}  // namespace

int detail::_cmd_code(const Args& args) {
  const auto started = RunSummary::Clock::now();
  // A source that is no folder is refused before the project is registered.
  const auto path = args.text("path");
  if (path) require_folder({.path = *path, .from_option = true}, kMissing);
  require_embedding_model(config::axis_named(kLabel));
  config::Settings settings = detail::_settings_for(args);
  const SourceFolder folder{.path = path ? stdfs::path(*path) : settings.code_source_dir,
                            .from_option = path.has_value(),
                            .setting = kSetting};
  require_folder(folder, kMissing);
  const util::fs::OpenFolder opened = open_run_folder(folder, kMissing);
  RunPin pin(settings, folder, opened, args);
  const stdfs::path source = opened.through();
  const bool reads_every_file = args.flag("full") || args.text("agentic").has_value();
  const std::optional<Rebuild> rebuild = reads_every_file ? plan_rebuild(settings) : std::nullopt;
  config::Settings target = settings;
  factory::BuildOptions options{.auto_register = true, .claim_id = snapshot::project_id_claim()};
  if (rebuild) {
    discard(settings, *rebuild);
    target.code_collection += factory::CODE_REBUILD_SUFFIX;
    // The prose collections are not written; their own model check must not stop this one.
    options.unchecked_axes = config::names_of(config::PROSE_AXES);
  }
  factory::TovikSystem system = factory::build_system(std::make_shared<const config::Settings>(target), options);
  const std::string collection =
      config::axis_collection(settings, config::axis_named(kLabel), system.effective_prefix());
  logger().info("Target: project=%s (id=%s) env=%s collection=%s store=%s", settings.project, system.project_id,
                system.environment, collection, stdfs::absolute(settings.persist_dir));
  if (rebuild) {
    logger().info("The code collection holds vectors of %s; rebuilding it with %s into %s, swapped in when complete.",
                  rebuild->recorded, rebuild->model, rebuild->fresh);
  }
  const RunnerPtr runner = detail::_build_agentic_runner(args, settings);
  const stdfs::path manifest_path = settings.persist_dir / manifest::manifest_name(collection);
  AxisGraph graph(system, settings, kLabel, manifest_path);
  CodeRun run{args, settings, source, system, graph, manifest_path};
  run.not_read = report_skipped_code(source, run.fenced);
  run.pinned_before = pin.other_folder();
  if (rebuild) run.manifest_path = settings.persist_dir / manifest::manifest_name(rebuild->fresh);
  RunSummary summary(kLabel, run.pipeline(), started);
  int status = 0;
  if (runner) {
    status = run.agentic(runner);
  } else if (args.flag("full")) {
    status = run.full();
  } else {
    status = run.incremental();
  }
  if (rebuild) {
    // A run that wrote no vectors has no table to swap in.
    const bool written = factory::rebuild_written(settings, rebuild->fresh);
    if (status == 0 && !written) status = 1;
    if (status == 0) {
      if (!runner) warn_of_dropped_summaries(settings, *rebuild);
      swap_in(settings, *rebuild);
    } else {
      discard(settings, *rebuild);
      logger().warning("Rebuild of %s not finished; the collection keeps its %s vectors.", rebuild->live,
                       rebuild->recorded);
    }
  }
  // A full or agentic run hands the graph every document it writes.
  if (status == 0) graph.settle(runner || args.flag("full"), [&run] { run.graph_every_document(); });
  if (status == 0) pin.went_through(settings);
  summary.note_skipped(run.skipped.size());
  summary.note_unread(run.unread.size());
  summary.note_unlisted(run.unread.folders());
  summary.log();
  graph.report();
  return status;
}

}  // namespace tovik::cli
