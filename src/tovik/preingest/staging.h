#pragma once
// The staging tree: where converted Markdown waits between conversion and
// ingestion. <staging root>/<project>/<axis>/<key>/ holds one source folder's
// files at their source-relative paths with the suffix ".md"; the manifests
// <axis>.<key>.manifest.json (relative path -> SHA-256) lie beside the axis folder.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/config/paths.h"
#include "tovik/preingest/converters/budget.h"
#include "tovik/preingest/report.h"
#include "tovik/preingest/reuse_record.h"
#include "tovik/preingest/staged_changes.h"
#include "tovik/util/folder_identity.h"

namespace tovik::preingest {

// The source folder to convert is missing or is no folder.
class SourceNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run was stopped (ConvertOptions::stop) before it completed; the previous tree stays.
class ConversionInterrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view EXCLUDE_DIRS[] = {
    ".angular", ".git",   ".hg",          ".mypy_cache", ".next",  ".nox",  ".nuxt",    ".pytest_cache", ".ruff_cache",
    ".svn",     ".tox",   ".turbo",       ".tovik",      ".venv",  ".vite", "__pycache__", "bin",        "build",
    "coverage", "dist",   "node_modules", "obj",         "out",    "target", "venv"};
inline constexpr std::string_view EXT_LESS_NAMES[] = {"authors", "changelog", "contributing", "copying",
                                                      "credits", "history",   "license",      "makefile",
                                                      "notice",  "procfile",  "readme"};
inline constexpr std::string_view ADR_PREFIX = "adr-";
inline constexpr std::uintmax_t MAX_FILE_BYTES = 20971520;

// Locations take the staging root as a value, as those of source_index.h do.

// <staging root>/<project>/<axis>; nothing is created.
std::filesystem::path axis_staging_dir(const std::string& project, const std::string& axis, const std::filesystem::path& root = config::staging_root());

// The axis folder, or with `source` that source's subtree; created.
std::filesystem::path default_staging_dir(const std::string& project, const std::string& axis,
                                          const std::optional<std::filesystem::path>& source = std::nullopt,
                                          const std::filesystem::path& root = config::staging_root());

// <staging root>/<project>/<axis>.<key>.manifest.json, or <axis>.manifest.json without a key.
std::filesystem::path staging_manifest_path(const std::string& project, const std::string& axis,
                                            const std::string& key = "", const std::filesystem::path& root = config::staging_root());

// <staging root>/<project>/<axis>.<key>.conversions.tsv: the reuse record of one source (reuse_record.h).
std::filesystem::path reuse_record_path(const std::string& project, const std::string& axis, const std::string& key,
                                        const std::filesystem::path& root = config::staging_root());

// SHA-256 digests of staged files already known (by path relative to the
// subtree, "/" between components), trusted while the file's stamp is unchanged.
struct KnownDigest {
  FileStamp stamp;
  std::string sha256;
};
using KnownDigests = std::unordered_map<std::string, KnownDigest>;

struct ConvertOptions {
  bool clean = false;
  // Files converted at the same time; 0: one per core, fewer when the memory
  // they may take (conversion_memory_capacity) does not allow as many.
  unsigned jobs = 0;
  // Stage ".json" files as they are, under their own names: the bugs axis
  // reads its records from JSON, which Markdown would hide from it.
  bool keep_json = false;
  // What one file's conversion may spend.
  converters::Limits limits = converters::default_limits();
  // Set from outside (a signal), ends the run: running converters are
  // stopped and ConversionInterrupted thrown.
  const std::atomic<bool>* stop = nullptr;
  // With `clean`: the record of results kept beside the tree. A file whose
  // source and staged result are unchanged since the run that wrote it takes
  // that result instead of being converted again; when nothing changed at
  // all, the tree is left as it is.
  std::optional<std::filesystem::path> reuse_record{};
  // With `reuse_record`: every file is converted again, none takes its earlier result (a
  // converter mended since may do better); the record still tells which staged copies a file
  // whose conversion fails now keeps.
  bool convert_every_file = false;
  // Filled with the digest of every staged file, for save_staging_manifest;
  // with `clean`, these are all the files of the tree the run leaves.
  KnownDigests* digests = nullptr;
  // With `clean`: filled with what the run changed in the tree (known only with a usable record).
  StagedChanges* changes = nullptr;
  // With `clean`: a replaced tree stays beside the new one ("<tree>.old-<pid>") for the caller
  // to remove with remove_dead_leftovers once this process has ended.
  bool leave_replaced_tree = false;
  // The source folder as the caller checked it: the folder opened must be this one, or the run is
  // refused (SourceNotFoundError) with nothing changed.
  std::optional<util::fs::FolderIdentity> source_identity{};
  // Called with the source folder as opened (a path through it) before anything of it is read;
  // throws to refuse it, nothing changed (another project's pinned code folder is no one's source).
  std::function<void(const std::filesystem::path&)> refuse_opened{};
  // Folders the walk does not enter wherever it meets them, by identity (another project's pinned
  // code folders): each one met is named as skipped.
  std::vector<util::fs::FolderIdentity> fenced{};
};

// Converts every eligible file below `source_dir` into `staging_dir`, each
// result written as it completes. The source folder is opened once, by its resolved path with no
// link followed, and everything is read beneath the folder opened (a link only to a file within
// it, each file opened checked against what the walk found): never by its name again. Files that would share a staged name keep
// their suffix in it ("a.docx.md" beside "a.md"), so none replaces another.
// With `clean`, the new tree is built beside the old one and swapped into
// place only when complete, so a failed run leaves the previous tree as it
// was, and what a killed run left beside the tree is removed first.
// Throws SourceNotFoundError, ConverterMissingError (convert.h),
// ConversionInterrupted and file-system errors.
StagingReport convert_directory(const std::filesystem::path& source_dir, const std::filesystem::path& staging_dir,
                                const ConvertOptions& options = {});

// Removes what conversions whose process has ended left beside `tree`: "<tree>.building-<pid>"
// (a run that did not finish) and "<tree>.old-<pid>" (a tree a run replaced).
void remove_dead_leftovers(const std::filesystem::path& tree);

// Removes one such leftover (a tree or a temp file), saying so; errors go to `ec`.
void remove_conversion_leftover(const std::filesystem::path& leftover, std::error_code& ec);

// Writes the manifest of every ".md" file below `staging_dir` and returns its
// "files" object. A file in `known` whose stamp is unchanged is not read again.
// A manifest file that already says the same is left untouched.
nlohmann::json save_staging_manifest(const std::filesystem::path& manifest_path,
                                     const std::filesystem::path& staging_dir, const KnownDigests* known = nullptr);

// As above for a tree that holds exactly the files of `staged` as a run of
// convert_directory just left them (ConvertOptions::digests): nothing below
// the tree is listed, examined or read.
void save_staging_manifest(const std::filesystem::path& manifest_path, const KnownDigests& staged);

// The "files" object of a manifest; empty when it is missing, unreadable (a warning) or of another shape.
nlohmann::json load_staging_manifest(const std::filesystem::path& manifest_path);

// The manifest file's text for `files`.
std::string manifest_text(const nlohmann::json& files);

namespace detail {

// Whether a file without suffix may be converted (README, LICENSE, adr-0007, ...).
bool is_ext_less_allowed(const std::filesystem::path& path);

// `relative` with its last suffix replaced by ".md" (or ".md" appended).
std::filesystem::path destination_of(const std::filesystem::path& relative);

// Orders generic relative paths ("/" between components, none empty) component by component,
// each by code points (UTF-8 byte order is code-point order).
bool generic_walk_order_less(std::string_view a, std::string_view b);

// The same order for relative paths as the walks give them (plain, no empty component).
bool walk_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace detail

}  // namespace tovik::preingest
