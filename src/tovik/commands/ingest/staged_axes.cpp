#include "tovik/commands/ingest/staged_axes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "tovik/commands/ingest/axis_graph.h"
#include "tovik/commands/ingest/model_check.h"
#include "tovik/commands/ingest/readers.h"
#include "tovik/commands/ingest/removal_guard.h"
#include "tovik/commands/ingest/skipped_files.h"
#include "tovik/commands/ingest/run_summary.h"
#include "tovik/commands/ingest/staging_guard.h"
#include "tovik/config/axes.h"
#include "tovik/config/paths.h"
#include "tovik/factory/factory.h"
#include "tovik/ingestion/bugs_loader.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/devops_loader.h"
#include "tovik/ingestion/ingested_tree.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/ingestion/staged_documents.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/staging.h"
#include "tovik/preingest/unread_sources.h"
#include "tovik/snapshot/project_ids.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/credentials.h"
#include "tovik/util/file_stamp.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;
namespace manifest = ingestion::manifest;

using LoadFn = std::function<std::vector<core::Document>(const stdfs::path& source, const RunnerPtr& runner,
                                                         const PathFilter& path_filter, const ingestion::SkipFn& skip,
                                                         const ingestion::WalkedStatuses* first)>;

// What sets one staged axis apart from the others.
struct StagedAxis {
  const config::Axis& base;
  bool builds_runner;  // devops never reads with a model
  const ingestion::StagedReading& reading;  // its files and their ids
  PathFilter reads;      // the files of the axis's type
  std::string reads_text;  // the same, for people
  LoadFn load;           // every file of a full run

  std::string label() const { return std::string(base.name); }   // "specs", "bugs", "devops"
  std::string title() const { return std::string(base.label); }  // of the up-to-date line: "Specs", ...
  core::RagPipeline& pipeline(const factory::TovikSystem& system) const { return *system.pipeline(base.name); }
  // What the plan of the files `registered` admits looks at.
  PathFilter plan_filter(PathFilter registered) const {
    return reading.plan_filter(std::move(registered));
  }
};

// What a run leaves of the files it could not read or parse: their earlier documents (by the id
// the manifest recorded and the id the plan gave them now) and their earlier manifest entries; a
// file the manifest did not know is recorded without a signature. Either way the next run reads
// them again.
struct KeptUnread {
  std::unordered_set<std::string> ids{};

  KeptUnread(const UnreadFiles& unread, const stdfs::path& manifest_path, std::vector<manifest::StagingEntry>& entries) {
    if (unread.empty()) return;
    const manifest::RecordedFiles previous = manifest::load_staging_ingest_manifest(manifest_path);
    for (auto& entry : entries) {
      if (!unread.contains(entry.relative)) continue;
      ids.insert(entry.doc_id);
      const auto earlier = previous.by_path.find(entry.relative);
      if (earlier == previous.by_path.end() || !earlier->second->is_object) {
        entry.sig.clear();
        continue;
      }
      const manifest::RecordedFile& old = *earlier->second;
      entry = {entry.relative, old.sig.value_or(""), old.doc_id.value_or(entry.relative), old.stat.value_or("")};
      ids.insert(entry.doc_id);
    }
  }

  // `doc_ids` without the ones kept.
  std::vector<std::string> others(const std::vector<std::string>& doc_ids) const {
    std::vector<std::string> out;
    for (const auto& id : doc_ids) {
      if (!ids.contains(id)) out.push_back(id);
    }
    return out;
  }
};

// The manifest entries of staged sources that the source index does not list while their subtrees
// are still there. Forgetting a source removes its subtree; a subtree that is still there belongs
// to a source the run cannot see (an index that was lost, or could not be read and was set
// aside), whose documents are not this run's to remove.
std::function<bool(std::string_view)> unseen_sources(const stdfs::path& axis_root, const std::set<std::string>& keys) {
  return [axis_root, keys = std::set<std::string, std::less<>>(keys.begin(), keys.end()),
          present = std::map<std::string, bool, std::less<>>()](std::string_view relative) mutable {
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view key = relative.substr(0, slash);
    if (keys.contains(key) || !preingest::is_valid_key(key)) return false;
    auto [known, fresh] = present.try_emplace(std::string(key), false);
    if (fresh) {
      std::error_code ec;
      known->second = stdfs::is_directory(axis_root / known->first, ec);
    }
    return known->second;
  };
}

// Says whose documents a run kept because the source index does not list their sources, and how
// to have the index list them again.
void report_unseen(const std::vector<std::string>& files, const stdfs::path& axis_root, const std::string& project,
                   const std::string& axis) {
  std::set<std::string> keys;
  for (const auto& file : files) keys.insert(file.substr(0, file.find('/')));
  const stdfs::path index = preingest::index_path(project, axis);
  const auto aside = util::state_file::latest_kept_aside(index);
  const std::string convert = "convert each of those sources again (tovik-ingest " + axis + " --project " + project +
                              " --path <its folder>)";
  const std::string restore =
      aside ? "It could not be read and was set aside as " + aside->string() +
                  "; to restore it, repair that copy (it names each source's folder) and move it back to " +
                  index.string() + ", or " + convert
            : "To restore them, " + convert;
  logger().warning(
      "The staging source index %s does not list %d staged source(s) still under %s (%s): this run removed none of "
      "their %d document(s). %s; if they are gone for good, remove their staged files (tovik-convert --axis %s "
      "--project %s --prune-orphans) and the next run removes their documents.",
      index, keys.size(), axis_root, util::text::join(keys, ", "), files.size(), restore, axis, project);
}

PathFilter name_ends_with(std::string suffix) {
  return [suffix = std::move(suffix)](const stdfs::path& path) { return path.filename().native().ends_with(suffix); };
}

// The files of the walk of `source` that the axis does not read; files another
// staged source owns are not the axis's business here.
void report_skipped(const StagedAxis& axis, const stdfs::path& source, const std::vector<util::fs::WalkEntry>& walked,
                    const PathFilter& staged_filter) {
  std::vector<stdfs::path> skipped;
  for (const auto& entry : walked) {
    if (!axis.reads(entry.path) && (!staged_filter || staged_filter(entry.path))) skipped.push_back(entry.path);
  }
  cli::report_skipped(axis.label(), axis.reads_text, source, skipped);
}

using ingestion::report_duplicates;
using ingestion::text_files_only;
using ingestion::without_duplicates;

const StagedAxis& specs_axis() {
  static const StagedAxis axis{
      .base = config::PROSE_AXES[0],
      .builds_runner = true,
      .reading = ingestion::staged_reading("specs"),
      .reads = ingestion::specs_loader::is_spec_file,
      .reads_text = "Markdown (.md) and extension-less text files",
      .load = detail::_load_specs,
  };
  return axis;
}

const StagedAxis& bugs_axis() {
  static const StagedAxis axis{
      .base = config::PROSE_AXES[1],
      .builds_runner = true,
      .reading = ingestion::staged_reading("bugs"),
      .reads = name_ends_with(".json"),
      .reads_text = "JSON bug records (.json)",
      .load = detail::_load_bugs,
  };
  return axis;
}

const StagedAxis& devops_axis() {
  static const StagedAxis axis{
      .base = config::PROSE_AXES[2],
      .builds_runner = false,
      .reading = ingestion::staged_reading("devops"),
      .reads = name_ends_with(".md"),
      .reads_text = "Markdown work items (.md)",
      .load = [](const stdfs::path& source, const RunnerPtr&, const PathFilter& filter, const ingestion::SkipFn& skip,
                 const ingestion::WalkedStatuses* first) {
        return ingestion::staged_reading("devops").load(source, filter, skip, first);
      },
  };
  return axis;
}

// What the last run recorded of the converted subtree `key`, while it still describes the manifest.
struct LastRun {
  ingestion::IngestedTree tree;
  bool store_unchanged;  // nothing has written to the store since
};

std::optional<LastRun> last_run_of(const stdfs::path& manifest_path, const std::string& key,
                                   const std::string& conversion, core::RagPipeline& pipeline) {
  if (conversion.empty()) return std::nullopt;
  auto last = ingestion::load_ingested_tree(manifest_path);
  if (!last || last->source_key != key || last->manifest != util::file_stamp::status_stamp_of(manifest_path)) {
    return std::nullopt;
  }
  const auto version = detail::_store_version(pipeline);
  const bool store_unchanged = version && *version == last->store_version;
  return LastRun{std::move(*last), store_unchanged};
}

// The files of the registered subtrees of a staging axis folder, as a walk of the whole folder
// lists them, without entering anything else there: a tree a conversion left for removal, an
// orphan. nullopt when a subtree is no plain folder, which that walk alone judges.
std::optional<std::vector<util::fs::WalkEntry>> walk_registered(const stdfs::path& axis_root,
                                                                const std::set<std::string>& keys,
                                                                const std::string& axis,
                                                                ingestion::UnlistedFolders& unlisted) {
  std::vector<util::fs::WalkEntry> all;
  unlisted.clear();
  for (const auto& key : keys) {
    const stdfs::path subtree = axis_root / key;
    struct stat status {};
    if (::lstat(subtree.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode)) return std::nullopt;
    ingestion::UnlistedFolders folders;
    std::vector<util::fs::WalkEntry> files = ingestion::walk_source(subtree, axis, &folders);
    all.reserve(all.size() + files.size());
    for (auto& file : files) all.push_back({std::move(file.path), key + "/" + file.relative, file.status});
    for (auto& folder : folders) unlisted.push_back({key + "/" + folder.relative, std::move(folder.reason)});
  }
  return all;
}

// The converter's list of what it changed in the subtree `key`, when it leads from the conversion
// the last run ingested to the one found now and names only files of the subtree that the axis
// reads (a file it does not read is reported on every run, which takes the walk).
std::optional<preingest::SavedChanges> usable_changes(const StagedAxis& axis, const stdfs::path& axis_root,
                                                      const std::string& project, const std::string& key,
                                                      const LastRun& last, const std::string& conversion) {
  auto changes = preingest::load_staged_changes(preingest::staged_changes_path(project, axis.label(), key));
  if (!changes || changes->from != last.tree.conversion || changes->to != conversion) return std::nullopt;
  // A name that would lead out of the subtree is no name the converter wrote.
  const auto inside = [](const std::string& name) {
    const auto outward = [](const stdfs::path& part) { return part == ".." || part.empty(); };
    return !name.empty() && name.front() != '/' && std::ranges::none_of(stdfs::path(name), outward);
  };
  const bool read_inside = std::ranges::all_of(changes->written, [&](const std::string& name) {
    return inside(name) && axis.reads(axis_root / key / name);
  });
  if (!read_inside || !std::ranges::all_of(changes->removed, inside)) return std::nullopt;
  return changes;
}

// What a run looks at: every file of the registered subtrees (or of the folder), or with a usable
// list of changes only the files it names as written, and those it names as removed.
struct Listing {
  std::vector<util::fs::WalkEntry> files;
  std::optional<std::vector<std::string>> removed;  // relative to the folder; only with a list
  ingestion::UnlistedFolders unlisted{};  // folders the walk could not list
};

Listing listing_of(const StagedAxis& axis, const GuardResult& guard, const std::set<std::string>& keys,
                   const ingestion::FencedFolders& fenced,
                   const std::optional<preingest::SavedChanges>& changes) {
  Listing listing;
  if (changes) {
    const std::string& key = guard.converted_key;
    listing.files.reserve(changes->written.size());
    for (const auto& name : changes->written) {
      std::string relative = key + "/" + name;
      listing.files.push_back({.path = guard.ingest_source / relative, .relative = std::move(relative)});
    }
    listing.removed.emplace();
    for (const auto& name : changes->removed) listing.removed->push_back(key + "/" + name);
    return listing;
  }
  auto registered =
      guard.staged ? walk_registered(guard.ingest_source, keys, axis.label(), listing.unlisted) : std::nullopt;
  listing.files = registered ? std::move(*registered)
                             : ingestion::walk_source(guard.ingest_source, axis.label(), &listing.unlisted, fenced);
  return listing;
}

// The registered sources, but `converted_key`, of which the manifest at `manifest_path` recorded
// files that `listing` lacks: their staged copies were deleted from the tree, or a conversion of
// their own since left those files out (converting them again then changes nothing).
std::set<std::string> sources_lacking_files(const stdfs::path& manifest_path, const Listing& listing,
                                            const std::set<std::string>& keys, const std::string& converted_key) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(listing.files.size());
  for (const auto& file : listing.files) listed.insert(file.relative);
  std::set<std::string> lacking;
  for (const auto& recorded : manifest::load_staging_ingest_manifest(manifest_path).files) {
    const std::string_view relative = recorded.relative;
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos || listed.contains(relative) ||
        ingestion::lies_below(listing.unlisted, relative)) {
      continue;
    }
    const std::string key(relative.substr(0, slash));
    if (key != converted_key && keys.contains(key)) lacking.insert(key);
  }
  return lacking;
}

// One run of a staged axis, after the preamble.
struct StagedRun {
  const StagedAxis& axis;
  const Args& args;
  config::Settings settings;
  stdfs::path ingest_source;
  PathFilter registered;     // files inside registered sources' subtrees (by path)
  PathFilter fit;            // text files within the size cap (by content)
  PathFilter staged_filter;  // both
  factory::TovikSystem& system;
  AxisGraph& graph;
  stdfs::path manifest_path;
  std::vector<util::fs::WalkEntry> walked;  // every file of ingest_source, walked once for the run's report and plan
  ingestion::UnlistedFolders unlisted{};    // the folders that walk could not list
  std::vector<std::string> skipped{};  // files whose ids the store cannot hold
  std::vector<manifest::DuplicateId> duplicates{};  // ids that several files give
  // With one registered source, just converted by this run: its key, the conversion's stamps
  // (preingest::conversion_stamp) and the files of its subtree; empty otherwise.
  std::string converted_key{};
  std::string conversion{};
  std::size_t files_in_source = 0;
  // With the converter's list of what it changed since the last run: `walked` holds only the
  // files it wrote, and these (relative to ingest_source) are gone; the manifest stands for the rest.
  std::optional<std::vector<std::string>> removed{};
  bool store_unchanged = false;  // the manifest's documents are all in the store
  UnreadFiles unread{ingest_source};  // files this run could not read or parse
  // Manifest entries of sources the run cannot see (unseen_sources); empty when not staged.
  std::function<bool(std::string_view)> unseen{};
  // What the run's walk found at each file (as `walked` held it), which every read checks.
  ingestion::WalkedStatuses walked_statuses{};

  core::RagPipeline& pipeline() { return axis.pipeline(system); }

  // The store check for missing documents, needless while nothing has written to the store.
  manifest::StoredFn stored() { return store_unchanged ? manifest::StoredFn() : detail::_stored_documents(pipeline()); }
  std::optional<std::string> subtree_of_changes() const {
    return removed ? std::optional(converted_key) : std::nullopt;
  }

  // Any save but a vouched one first drops the record, so that it never outlives the manifest it names.
  void save_manifest(const std::vector<manifest::StagingEntry>& entries) {
    ingestion::forget_ingested_tree(manifest_path);
    manifest::save_staging_ingest_manifest(manifest_path, entries);
  }

  // Records that the manifest now holds every file of the converted subtree, each ingested, so
  // that the next run after a conversion that changes nothing can skip its check.
  void vouch(const manifest::IncrementalPlan& plan) {
    const std::size_t files = plan.total_files;
    const bool whole = removed ? plan.left_out == 0 : files == files_in_source;
    // Sources the index does not list are named on every run until it lists them again.
    if (conversion.empty() || !whole || !skipped.empty() || !duplicates.empty() || !plan.unseen_files.empty()) return;
    const std::string saved = util::file_stamp::status_stamp_of(manifest_path);
    const auto version = detail::_store_version(pipeline());
    if (saved.empty() || !version) return;
    ingestion::save_ingested_tree(manifest_path, {.source_key = converted_key,
                                                  .conversion = conversion,
                                                  .manifest = saved,
                                                  .store_version = *version,
                                                  .files = files});
  }

  // `incremental`: a plan that changes nothing saves no manifest, so none is built for it.
  manifest::IncrementalPlan plan(bool incremental) {
    manifest::IncrementalPlan planned = manifest::plan_staging_ingest(ingest_source, manifest_path,
                                                                      {.doc_id_fn = axis.reading.doc_id,
                                                                       .glob = axis.reading.glob,
                                                                       .path_filter = axis.plan_filter(registered),
                                                                       .stored = stored(),
                                                                       .content_filter = fit,
                                                                       .walked = &walked,
                                                                       .unlisted = &unlisted,
                                                                       .manifest_when_unchanged = !incremental,
                                                                       .unchanged_subtree = subtree_of_changes(),
                                                                       .removed = removed ? &*removed : nullptr,
                                                                       .entries_only = true,
                                                                       .unseen = unseen});
    if (!planned.unseen_files.empty()) report_unseen(planned.unseen_files, ingest_source, settings.project, axis.label());
    unread.unlisted(axis.label(), planned.unlisted_folders, planned.unlisted_files);
    skipped = planned.skipped_files;
    duplicates = planned.duplicates;
    report_duplicates(axis.label(), duplicates);
    // The plan holds what it needs of the walk, and the reads the identity of each file it found;
    // the rest of the run must not carry it.
    walked_statuses.clear();
    for (const auto& entry : walked) {
      if (entry.status) walked_statuses.emplace(entry.relative, *entry.status);
    }
    std::vector<util::fs::WalkEntry>().swap(walked);
    return planned;
  }

  // Whether removing the documents `removing` may go ahead, while the folder holds the files of
  // `current` (the plan's entries).
  bool may_remove(const manifest::IncrementalPlan& current, const std::vector<std::string>& removing) {
    return removal_confirmed({.label = axis.label(),
                              .folder = ingest_source,
                              .setting = std::string(axis.base.source_setting),
                              .files_found = current.total_files,
                              .removing = removing.size(),
                              .every_document = !removing.empty() && detail::_removes_every_document(pipeline(), removing),
                              .files_there = removing.empty() ? 0 : from_files_there(removing, current.next_entries),
                              .yes = args.flag("yes"),
                              .yes_accepted = args.has("yes")});
  }

  // How many of `removing` the last run read from files that are still there (`current`): they
  // give another id, or no document, now.
  std::size_t from_files_there(const std::vector<std::string>& removing,
                               const std::vector<manifest::StagingEntry>& current) const {
    std::unordered_set<std::string_view> there;
    for (const auto& entry : current) there.insert(entry.relative);
    const manifest::RecordedFiles previous = manifest::load_staging_ingest_manifest(manifest_path);
    std::unordered_set<std::string> ids;
    for (const auto& file : previous.files) {
      if (there.contains(file.relative)) ids.insert(file.doc_id.value_or(file.relative));
    }
    return static_cast<std::size_t>(
        std::count_if(removing.begin(), removing.end(), [&ids](const std::string& id) { return ids.contains(id); }));
  }

  // Every document of the folder as a full run reads it (a plan of the whole folder came first);
  // with `leave_kept`, not those of the staged files kept for sources the conversion could not read.
  std::vector<core::Document> read_every_document(const RunnerPtr& runner, const ingestion::SkipFn& skip,
                                                  bool leave_kept = false) {
    // A file whose id an earlier file holds is not read, as the incremental run leaves it out.
    PathFilter filter = without_duplicates(staged_filter, ingest_source, duplicates);
    if (leave_kept) {
      filter = ingestion::both(std::move(filter), [this](const stdfs::path& path) {
        return !unread.kept_by_conversion(ingestion::relative_slash_path(path, ingest_source));
      });
    }
    // Read as the run's walk found each file; a listing of the converter's changes walked none.
    std::vector<core::Document> documents =
        axis.load(ingest_source, runner, filter, skip, removed ? nullptr : &walked_statuses);
    // The plan named the files whose ids cannot be stored; their documents stay out.
    std::erase_if(documents, [](const core::Document& doc) { return !core::is_valid_doc_id(doc.id); });
    return documents;
  }

  int incremental();
  int full(const RunnerPtr& runner);
};

int StagedRun::incremental() {
  manifest::IncrementalPlan next = plan(true);
  detail::_report_missing_from_store(next, axis.title());
  if (next.is_noop()) {
    // Statuses recorded now spare the next run reading the files again.
    if (next.manifest_refreshed) save_manifest(next.next_entries);
    if (unread.empty()) vouch(next);
    logger().info("%s up to date — %d file(s), 0 changed.", axis.title(), next.total_files);
    return unread.empty() ? 0 : unread.nothing_ingested(axis.label());
  }
  std::vector<core::Document> documents;
  for (const auto& path : next.changed_paths) {
    try {
      const std::string relative = ingestion::relative_slash_path(path, ingest_source);
      documents.push_back(
          axis.reading.parse(path, ingest_source, ingestion::walked_identity(walked_statuses, relative)));
    } catch (const std::exception& e) {
      unread.skip(path, e);
    }
  }
  const KeptUnread kept(unread, manifest_path, next.next_entries);
  const std::vector<std::string> stale = kept.others(next.stale_doc_ids());
  // Every document the run would remove, whatever the reason: gone, renamed, or not given again.
  const std::vector<std::string> removing = detail::_not_reingested(stale, documents);
  if (!may_remove(next, removing)) return unconfirmed_status();
  const int pruned = detail::_delete_docs(pipeline(), removing);
  graph.prune(stale);
  logger().info("Incremental %s ingest: %d changed, %d removed (of %d file(s)).", axis.label(), next.changed_paths.size(),
                kept.others(next.deleted_doc_ids).size(), next.total_files);
  const int status = documents.empty() ? 0 : detail::_ingest(pipeline(), documents, axis.label());
  if (status != 0) return status;
  graph.ingest(documents);
  save_manifest(next.next_entries);
  if (unread.empty()) vouch(next);
  logger().info("Manifest updated (%d stale doc(s) pruned).", pruned);
  return documents.empty() && !unread.empty() ? unread.nothing_ingested(axis.label()) : 0;
}

int StagedRun::full(const RunnerPtr& runner) {
  const auto [accepted, orphans] = detail::_check_full_threshold(ingest_source, staged_filter, axis.label(), args.flag("yes"));
  if (accepted == -1) return unconfirmed_status();
  manifest::IncrementalPlan current = plan(false);
  // A model reads every file at a price: asked before it does. A deterministic read comes first,
  // so that what the run removes leaves out the files it cannot read.
  if (runner && !may_remove(current, current.deleted_doc_ids)) return unconfirmed_status();
  // The ingest replaces each document's old chunks in the write of its new ones, so a shortened
  // document keeps none of its surplus chunks. A file that cannot be read or parsed is skipped,
  // as the incremental run skips it, so that it never blocks the rest.
  const std::vector<core::Document> documents = read_every_document(
      runner, [this](const stdfs::path& path, const std::exception& e) { unread.skip(path, e); }, true);
  const KeptUnread kept(unread, manifest_path, current.next_entries);
  const std::vector<std::string> removing = kept.others(current.deleted_doc_ids);
  if (!runner && !may_remove(current, removing)) return unconfirmed_status();
  if (!removing.empty()) {
    const int pruned = detail::_delete_docs(pipeline(), removing);
    graph.prune(removing);
    logger().info("--full: pruned %d stale doc(s).", pruned);
  }
  if (documents.empty() && (!unread.empty() || unread.not_converted() > 0)) {
    save_manifest(current.next_entries);
    return unread.nothing_ingested(axis.label());
  }
  const int status = detail::_ingest(pipeline(), documents, axis.label());
  if (status != 0) return status;
  graph.ingest(documents);
  save_manifest(current.next_entries);
  return 0;
}

// Another project's pinned code folder is no one else's to read, as specs or anything else: a
// folder that is, holds or lies in one is refused before anything is converted or registered.
void refuse_others_code(const config::Settings& settings, const stdfs::path& source, const std::string& label) {
  const auto overlap = ingestion::others_pinned_code(settings, source, settings.project);
  if (!overlap) return;
  throw sources::BindingRefused("Refusing to read " + util::fs::shown_path(source).string() + " as the " + label +
                                " of project " + util::text::py_repr(settings.project) + ": " + *overlap +
                                ". Nothing was ingested or removed. Name a folder of its own that no other project's "
                                "pinned code folder overlaps (tovik-ingest " + label + " --project " +
                                settings.project + " --path <folder>).");
}

int run_staged_axis(const StagedAxis& axis, const Args& args) {
  const auto started = RunSummary::Clock::now();
  // A --path that is no folder is refused before anything is read or written.
  const auto path = args.text("path");
  const std::string missing = axis.label() + " source directory not found: ";
  if (path) require_folder({.path = *path, .from_option = true}, missing);
  require_embedding_model(axis.base);
  config::Settings settings = detail::_settings_for(args);
  const stdfs::path source = path ? stdfs::path(*path) : settings.*axis.base.source_dir;
  const SourceFolder given{
      .path = source, .from_option = path.has_value(), .setting = std::string(axis.base.source_setting)};
  require_folder(given, missing);
  // The folder is opened once, following no link: the folder checked is the folder read, when it
  // is read as it is (no converter staged it).
  const util::fs::OpenFolder opened = open_run_folder(given, missing);
  refuse_others_code(settings, opened.through(), axis.label());
  const StagingOfUnregistered unregistered(settings.persist_dir, settings.project, axis.label());
  // --full converts every file again: a converter mended since gets its chance.
  GuardResult guard = detail::_auto_convert_if_needed(source, axis.label(), settings.project, args.flag("full"),
                                                      util::fs::folder_identity_of(opened.fd()));
  if (!guard.proceed) return 2;
  if (!guard.staged) guard.ingest_source = opened.through();
  PathFilter registered;
  const PathFilter fit = text_files_only(axis.label());
  try {
    registered = detail::_staged_filter(guard.ingest_source, settings.project, axis.label(), guard.staged);
  } catch (const std::exception& e) {
    logger().error("staging tree unreadable at %s: %s", guard.ingest_source, e.what());
    return 2;
  }
  const std::set<std::string> keys =
      guard.staged ? preingest::known_keys(settings.project, axis.label()) : std::set<std::string>();
  if (guard.staged && keys.empty()) {
    // Without registered sources every staged file would look vanished and
    // the run would delete the whole axis.
    logger().error(
        "The staging source index %s names no source — refusing to ingest '%s' from %s. Nothing was deleted; "
        "re-run tovik-convert for this axis's sources (or repair the index), then retry.",
        preingest::index_path(settings.project, axis.label()), axis.label(), guard.ingest_source);
    return 1;
  }

  factory::TovikSystem system = [&] {
    try {
      return factory::build_system(std::make_shared<const config::Settings>(settings),
                                   {.auto_register = true, .claim_id = snapshot::project_id_claim()});
    } catch (...) {
      unregistered.remove_staged(guard);
      throw;
    }
  }();
  const std::string collection = config::axis_collection(settings, axis.base, system.effective_prefix());
  logger().info("Target: project=%s (id=%s) env=%s collection=%s store=%s", settings.project, system.project_id,
                system.environment, collection, stdfs::weakly_canonical(stdfs::absolute(settings.persist_dir)));
  const RunnerPtr runner = axis.builds_runner ? detail::_build_agentic_runner(args, settings) : nullptr;
  const stdfs::path manifest_path = settings.persist_dir / manifest::staging_manifest_name(collection);
  // What the conversions of this run could not read: the run keeps its documents, and says so.
  struct Unconverted {
    stdfs::path folder;
    std::string key;
    preingest::UnreadSources unread;
  };
  std::vector<Unconverted> unconverted;
  // The record holds what converters said, written by a conversion that knew no credential:
  // masked here, where it is read.
  const util::credentials::Mask mask;
  const auto note_unconverted = [&](const stdfs::path& folder, const std::string& key) {
    preingest::UnreadSources unread =
        preingest::load_unread_sources(preingest::unread_sources_path(settings.project, axis.label(), key));
    for (auto& entry : unread) entry.reason = mask.text(entry.reason);
    unconverted.push_back({folder, key, std::move(unread)});
  };
  if (!guard.converted_key.empty()) note_unconverted(source, guard.converted_key);

  // The tree the conversion replaced goes while this run reads (and before it ends).
  std::future<void> clearing;
  if (!guard.converted_key.empty()) {
    const stdfs::path subtree = guard.ingest_source / guard.converted_key;
    clearing = std::async(std::launch::async, [subtree] { preingest::remove_dead_leftovers(subtree); });
  }
  const bool incremental = !args.flag("full") && !runner;
  AxisGraph graph(system, settings, axis.label(), manifest_path);
  // The converter just checked the one registered source's subtree against its record: when that
  // record, the manifest and the store are all as the last run left them, so is the ingest. An
  // owed graph step takes the whole folder, so such a run plans it whole.
  const std::string converted_key = keys == std::set<std::string>{guard.converted_key} ? guard.converted_key : "";
  const std::string conversion =
      converted_key.empty() ? "" : preingest::conversion_stamp(settings.project, axis.label(), converted_key);
  const auto last = incremental && !graph.owed()
                        ? last_run_of(manifest_path, converted_key, conversion, axis.pipeline(system))
                        : std::nullopt;
  if (last && last->store_unchanged && last->tree.conversion == conversion) {
    RunSummary summary(axis.label(), axis.pipeline(system), started);
    UnreadFiles unread(guard.ingest_source);
    for (const auto& [folder, key, record] : unconverted) unread.unconverted(axis.label(), folder, key, record);
    logger().info("%s up to date — %d file(s), 0 changed.", axis.title(), last->tree.files);
    const int status = unread.empty() ? 0 : unread.nothing_ingested(axis.label());
    summary.note_unread(unread.size());
    summary.note_unlisted(unread.folders());
    summary.note_not_converted(unread.not_converted());
    summary.log();
    return status;
  }
  // What the converter changed since the conversion the last run ingested: only those files are read.
  const auto changes =
      last ? usable_changes(axis, guard.ingest_source, settings.project, converted_key, *last, conversion) : std::nullopt;
  // A folder read as it is: no walk of it enters another project's pinned code folder.
  const ingestion::FencedFolders fenced = ingestion::others_pinned_identities(settings, settings.project);
  Listing listing = listing_of(axis, guard, keys, fenced, changes);
  if (guard.staged && !changes) {
    // A source whose staged copy lost files while its folder is still there is staged again:
    // its files are not gone, and their documents stay.
    const nlohmann::json index = preingest::load_index(settings.project, axis.label());
    bool restaged = false;
    for (const auto& key : sources_lacking_files(manifest_path, listing, keys, guard.converted_key)) {
      const auto entry = index.find(key);
      if (entry == index.end() || !entry->is_object()) continue;
      const auto recorded = entry->find("path");
      if (recorded == entry->end() || !recorded->is_string()) continue;
      const stdfs::path folder(recorded->get<std::string>());
      std::error_code ec;
      if (!stdfs::is_directory(folder, ec)) continue;  // a vanished source, named by _staged_filter
      logger().warning("The staged copy of source '%s' lacks files that the last '%s' ingest read, while its folder "
                       "%s is still there — converting it again.",
                       key, axis.label(), folder);
      // Checked as the run's own folder is: the conversion reads the folder opened here or none.
      const util::fs::OpenFolder recorded_folder = open_source_folder(folder, missing);
      refuse_others_code(settings, recorded_folder.through(), axis.label());
      if (!detail::_reconvert_source(folder, key, axis.label(), settings.project, args.flag("full"),
                                     util::fs::folder_identity_of(recorded_folder.fd()))) {
        return 2;
      }
      note_unconverted(folder, key);
      restaged = true;
    }
    if (restaged) listing = listing_of(axis, guard, keys, fenced, changes);
  }

  const PathFilter filter = registered ? ingestion::both(registered, fit) : fit;
  report_skipped(axis, guard.ingest_source, listing.files, filter);
  std::size_t files_in_source = 0;
  if (!conversion.empty() && !changes) {
    files_in_source = static_cast<std::size_t>(std::ranges::count_if(
        listing.files, [&](const util::fs::WalkEntry& e) { return registered(e.path); }));
  }
  StagedRun run{axis,   args,          settings,      guard.ingest_source,     registered, fit, filter, system,
                graph,  manifest_path, std::move(listing.files), std::move(listing.unlisted)};
  for (const auto& [folder, key, record] : unconverted) run.unread.unconverted(axis.label(), folder, key, record);
  run.converted_key = converted_key;
  run.conversion = conversion;
  run.files_in_source = files_in_source;
  run.removed = std::move(listing.removed);
  run.store_unchanged = last && last->store_unchanged;
  if (guard.staged) run.unseen = unseen_sources(guard.ingest_source, keys);
  RunSummary summary(axis.label(), run.pipeline(), started);
  const int status = incremental ? run.incremental() : run.full(runner);
  if (status == 0) {
    graph.settle(!incremental, [&run, &graph] { graph.ingest(run.read_every_document(nullptr, warn_unread)); });
  }
  summary.note_skipped(run.skipped.size());
  summary.note_unread(run.unread.size());
  summary.note_unlisted(run.unread.folders());
  summary.note_not_converted(run.unread.not_converted());
  for (const auto& duplicate : run.duplicates) summary.note_not_stored(duplicate.files.size() - 1);
  summary.log();
  graph.report();
  return status;
}

}  // namespace

std::optional<core::Document> detail::_parse_spec_safe(const stdfs::path& path, const stdfs::path& root) {
  try {
    return ingestion::specs_loader::parse_spec(path, root);
  } catch (const std::exception& e) {
    warn_unread(path, e);
    return std::nullopt;
  }
}

int detail::_cmd_specs(const Args& args) { return run_staged_axis(specs_axis(), args); }
int detail::_cmd_bugs(const Args& args) { return run_staged_axis(bugs_axis(), args); }
int detail::_cmd_devops(const Args& args) { return run_staged_axis(devops_axis(), args); }

int detail::_cmd_all(const Args& args) {
  int status = detail::_cmd_specs(args);
  status |= detail::_cmd_bugs(args);
  status |= detail::_cmd_devops(args);
  return status;
}

}  // namespace tovik::cli
