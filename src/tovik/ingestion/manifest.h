#pragma once
// Incremental-ingest manifests: per source a small JSON file in the persist
// folder recording each file's signature, and the planners that compare a
// source folder with it to find what to ingest again and what went stale.
//
// Code (version 1): relative path -> signature; a code document's id is its
// path. Staging axes (version 2): relative path -> {"doc_id", "sig"}, since
// their documents may carry ids from their front matter.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/ingestion/code_manifest.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/ingestion/staging_manifest.h"

namespace tovik::ingestion::manifest {

// Files of one staging plan that give the same document id. The first in path order keeps the
// id and is ingested; the others are not stored.
struct DuplicateId {
  std::string doc_id;
  std::vector<std::string> files{};  // relative paths in path order; files.front() keeps the id
};

struct IncrementalPlan {
  // Files to read and ingest again (new or changed), as source folder / relative path.
  std::vector<std::filesystem::path> changed_paths{};
  // Their document ids, in the same order.
  std::vector<std::string> changed_doc_ids{};
  // Ids whose documents are gone (file deleted, or its id changed).
  std::vector<std::string> deleted_doc_ids{};
  // The current map, to save once the ingest has succeeded.
  core::Metadata next_manifest = core::empty_map();
  // The same as entries, in its place when the plan was asked for them (StagingPlanOptions).
  std::vector<StagingEntry> next_entries{};
  std::size_t total_files = 0;
  // Relative paths of files left out because the store cannot hold their ids.
  std::vector<std::string> skipped_files{};
  // Files planned again only because the store lacks their documents.
  std::size_t missing_from_store = 0;
  // Manifest entries kept although their files are not among the current ones, because the
  // run cannot see them (StagingPlanOptions::unseen): relative paths, in stored order.
  std::vector<std::string> unseen_files{};
  // Folders below the source that the walk could not list, and the manifest entries below them
  // (relative paths, in stored order), kept as recorded: neither deleted nor dropped, since what
  // such a folder holds now is unknown.
  UnlistedFolders unlisted_folders{};
  std::vector<std::string> unlisted_files{};
  // Ids that more than one current file gives (staging plans only), in path order of their keepers.
  std::vector<DuplicateId> duplicates{};
  // Code plans: every walked file's status as the walk took it, by relative path; a read of a
  // changed file checks it is the file walked (walked_identity).
  WalkedStatuses walked{};
  // Files of the walk that the glob and path filter admit but that are left out all the same
  // (content filter, gone, no regular file, id the store cannot hold).
  std::size_t left_out = 0;
  // The map differs from the saved one although nothing is to be ingested (a
  // file's recorded status changed, not its content): worth saving all the same.
  bool manifest_refreshed = false;
  // next_manifest was not built: the plan changes nothing and was asked not to (StagingPlanOptions).
  bool next_manifest_left_out = false;

  bool is_noop() const { return changed_paths.empty() && deleted_doc_ids.empty(); }
  // Ids whose chunks go before the re-insert: changed, then deleted.
  std::vector<std::string> stale_doc_ids() const;
};

// "<size>:<mtime in ns>" from one status call (throws util::fs::FsError when
// it fails), or with `use_hash` "h:" and the SHA-1 of the bytes ("h:?" when
// they cannot be read).
std::string file_signature(const std::filesystem::path& path, bool use_hash = false);

std::string manifest_name(std::string_view collection);          // code_manifest_<collection>.json
std::string staging_manifest_name(std::string_view collection);  // md_manifest_<collection>.json

// The "files" map of a code manifest, members in file order. A missing file
// reads as empty; an unreadable or unparsable one is reported with a warning,
// moved aside to "<path>.unreadable" and reads as empty; another version or
// shape reads as empty.
core::Metadata load_manifest(const std::filesystem::path& path);
// The entries of a staging manifest (staging_manifest.h), read as load_manifest reads.
RecordedFiles load_staging_ingest_manifest(const std::filesystem::path& path);

// Writes the code manifest atomically (parents created): {"files": ...,
// "version": 1} with two-space indentation, sorted keys and ASCII escapes. It
// also names, as "source", the folder its files were read from when `source`
// is given, so that a run of another folder knows it reads a new source.
void save_manifest(const std::filesystem::path& path, const core::Metadata& files, const std::string& source = "");
// The "source" a code manifest names; nothing when it names none or cannot be read.
std::optional<std::string> load_manifest_source(const std::filesystem::path& path);
// Writes the staging manifest atomically (parents created).
void save_staging_ingest_manifest(const std::filesystem::path& path, const std::vector<StagingEntry>& entries);

// Relative path -> signature of every file of the code walk, in walk order.
// A file gone since the walk is left out; so is one whose id or summary id
// the store cannot hold (storable_doc_id), whose relative path is then added
// to `skipped` when given. `unlisted`, when given, gets the folders the walk could not list, and
// `unreadable` the relative paths of files whose mode bits forbid reading them (util::fs::ReadByMode),
// and `walked` every file's status as the walk took it, whose identity a read of the file checks.
// The `fenced` folders are not entered (SelectOptions::fenced; named in `unlisted`).
core::Metadata scan_signatures(const std::filesystem::path& source_dir, bool use_hash = false,
                               std::vector<std::string>* skipped = nullptr, UnlistedFolders* unlisted = nullptr,
                               std::vector<std::string>* unreadable = nullptr, WalkedStatuses* walked = nullptr,
                               const FencedFolders& fenced = {});

// `signatures` (relative path -> signature, as scan_signatures gives them) with the entries of
// `previous` that lie below one of `unlisted` and that `signatures` lacks, as recorded; their
// relative paths are added to `kept` when given.
core::Metadata with_unlisted_entries(core::Metadata signatures, const core::Metadata& previous,
                                     const UnlistedFolders& unlisted, std::vector<std::string>* kept = nullptr);

// Whether the store holds a document id. A planner given one plans again every file whose
// document the store lacks, whatever the manifest says: a manifest never vouches for documents
// that are not there.
using StoredFn = std::function<bool(const std::string&)>;

struct CodePlanOptions {
  bool use_hash = false;
  StoredFn stored{};
  FencedFolders fenced{};  // folders the walk does not enter (scan_signatures)
};

IncrementalPlan plan_code_ingest(const std::filesystem::path& source_dir, const std::filesystem::path& manifest_path,
                                 const CodePlanOptions& options = {});

// The document id the axis loader gives a file: (path, source_dir) -> id.
using DocIdFn = std::function<std::string(const std::filesystem::path&, const std::filesystem::path&)>;

struct StagingPlanOptions {
  DocIdFn doc_id_fn{};             // required
  std::string glob = "**/*.md";    // one leading "**/" is dropped; matched on trailing components
  PathFilter path_filter{};        // keeps a file (true) or leaves it out of the plan
  bool use_hash = true;
  StoredFn stored{};
  // Like path_filter, for tests that read the file: asked only of a file whose
  // status changed since the manifest recorded it, as a file unchanged since
  // then passed it already.
  PathFilter content_filter{};
  // The files of `source_dir` as walk_source listed them, when the caller
  // walked the folder already; the planner walks it itself otherwise.
  const std::vector<util::fs::WalkEntry>* walked = nullptr;
  // With `walked`: the folders that walk could not list.
  const UnlistedFolders* unlisted = nullptr;
  // False: when nothing changed and the recorded statuses still hold, next_manifest is left
  // empty (next_manifest_left_out), for a caller that then saves nothing.
  bool manifest_when_unchanged = true;
  // A folder directly below source_dir whose files, as the manifest lists them, are known
  // unchanged but for those in `walked` (which must then be given) and `removed`: the manifest's
  // entries below it stand without a status call, those of `removed` are gone, and every entry
  // outside it is gone too.
  std::optional<std::string> unchanged_subtree{};
  const std::vector<std::string>* removed = nullptr;  // relative to source_dir
  // The next manifest as next_entries instead of next_manifest.
  bool entries_only = false;
  // Whether an entry of the manifest (by relative path) lies where this run cannot see, so that
  // a file missing from the walk says nothing about whether it is gone (a staged source missing
  // from a source index that was lost): such an entry is neither deleted nor dropped, and the
  // next manifest keeps it as recorded.
  std::function<bool(std::string_view relative)> unseen{};
};

// The plan of a staging axis. `source_dir` must exist (the caller checks); an
// empty `manifest_path` plans as if nothing had been ingested yet.
// Each entry also records the file's status ("stat": size, modification time,
// inode); a file whose status is unchanged keeps its signature and document id
// without being read (unless its mode bits now forbid reading it), so a run over
// unchanged files costs a walk and one status call per file. Only the signature decides whether a file changed, except that a file whose
// id changed is ingested again and its old id deleted; an id that a current
// file still produces is never deleted (its producers are ingested again and
// the duplicate is reported). Of files that give one id, only the first in
// path order is planned; the others are listed in `duplicates` and recorded
// without a signature, so every run examines them again and none of them is
// taken for a stored document. A file whose id the store cannot hold is left
// out (storable_doc_id) and listed in `skipped_files`.
IncrementalPlan plan_staging_ingest(const std::filesystem::path& source_dir,
                                    const std::filesystem::path& manifest_path, const StagingPlanOptions& options);

}  // namespace tovik::ingestion::manifest
