#pragma once
// What the corpus loaders share: reading a source file as text, the lazy
// sequences they hand out, and the selection of files under a source folder.
// Every selection goes through util::fs::walk, so it never leaves its folder
// (links count only when their target lies inside it, folder links are never
// entered) and never enters a version-control folder.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/util/fs.h"

namespace tovik::ingestion {

// A loader's source folder is missing or not a folder. The message is the
// axis name, " source not found: " and the folder as given.
class SourceNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A source file that is not valid UTF-8 where the loader requires it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file whose bytes are not text at all (NUL bytes), whatever its name says.
class BinaryContentError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// Specs, bugs and work items larger than this are left out, as oversized code files are.
inline constexpr std::uintmax_t MAX_TEXT_FILE_BYTES = 1'000'000;

// Why a file cannot be ingested as a text document: "larger than <max> bytes", or "binary
// content" when its first 8000 bytes hold a NUL byte and no UTF-16 byte-order mark leads them;
// nothing when it fits (or cannot be read: the reader reports that).
std::optional<std::string> unfit_text_file(const std::filesystem::path& path,
                                           std::uintmax_t max_bytes = MAX_TEXT_FILE_BYTES);

// Folder names whose content no walk ever selects.
inline const std::vector<std::string> VCS_DIRS = {".git", ".hg", ".svn"};

// Keeps a path (true) or drops it (false).
using PathFilter = std::function<bool(const std::filesystem::path&)>;

// A folder below a source that a walk could not list (no permission, a path too long): what it
// holds now is unknown, which is not the same as gone.
struct UnlistedFolder {
  std::string relative;  // to the source folder, "/" between components
  std::string reason;

  bool operator==(const UnlistedFolder&) const = default;
};
using UnlistedFolders = std::vector<UnlistedFolder>;

// Whether the file `relative` (to the same source folder, "/" between components) lies below one of `folders`.
bool lies_below(const UnlistedFolders& folders, std::string_view relative);

// "a (Permission denied), b/c (Permission denied)": the folders and why, for a log line.
std::string listed_with_reasons(const UnlistedFolders& folders);

// Each file a walk selected with its status as the walk took it, by relative path ("/" between
// components): the identity a read of the file checks (util::fs::FileIdentity), the size and time a
// plan compares.
using WalkedStatuses = std::unordered_map<std::string, struct ::stat>;

// The identity the walk found for the file `relative`; none when it did not walk it.
std::optional<util::fs::FileIdentity> walked_identity(const WalkedStatuses& walked, const std::string& relative);

// The identity a read of the file `relative` checks, found by a walk to read (`walked`) in a run
// that walked the folder before (`first`, its plan's walk, when given): what the first walk found
// there, so that nothing exchanged in after either walk is read. A file the first walk did not
// find matches no file.
std::optional<util::fs::FileIdentity> identity_to_check(const WalkedStatuses& walked, const WalkedStatuses* first,
                                                        const std::string& relative);

struct ReadTextOptions {
  // Read bytes that are not valid UTF-8 as Latin-1 instead of failing.
  bool latin1_fallback = false;
  // The file the walk found there: another one opened in its place is not read (util::fs::FileReplaced).
  std::optional<util::fs::FileIdentity> walked{};
};

// The file as UTF-8 text: a leading byte-order mark dropped (text behind a UTF-16 mark
// decoded), CR LF and lone CR turned into LF. Throws BinaryContentError when it holds a NUL byte,
// util::fs::FsError when it cannot be read and
// DecodeError when it is not valid UTF-8 (unless latin1_fallback).
std::string read_source_text(const std::filesystem::path& path, const ReadTextOptions& options = {});

// The suffix of a file name from its last dot, when that dot is neither the
// first nor the last character ("a.b.py" gives ".py"; ".md", "name." and
// "Makefile" give ""). Case is kept.
std::string file_suffix(std::string_view name);

// Path order that compares component by component, each as bytes; a path that
// is a prefix of another comes first ("a/b.py" before "a-b.py").
bool component_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the store can hold `doc_id` (core::is_valid_doc_id); when it cannot,
// one warning names `file` and says it is skipped. Writes and deletes of every
// axis go by this rule, so a file skipped here is never half-stored.
bool storable_doc_id(std::string_view doc_id, std::string_view file);

// The path relative to `root` in forward-slash form.
std::string relative_slash_path(const std::filesystem::path& path, const std::filesystem::path& root);

// A single-pass, lazy sequence of paths. Nothing happens until the first
// next(): that call runs `collect` (which checks the folder and lists and
// sorts the paths, and may throw), and every call then yields the next listed
// path that `keep` accepts. After a throw the sequence is exhausted.
class PathSequence {
 public:
  using Collect = std::function<std::vector<std::filesystem::path>()>;

  explicit PathSequence(Collect collect, PathFilter keep = {});
  std::optional<std::filesystem::path> next();
  // Every remaining path, in order.
  std::vector<std::filesystem::path> rest();

 private:
  Collect collect_;
  PathFilter keep_;
  std::optional<std::vector<std::filesystem::path>> paths_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Documents parsed one at a time from a PathSequence. A parse that gives
// nothing is passed over; an error ends the sequence and reaches the caller
// on the pull that met it.
class LazyDocuments final : public core::DocumentSource {
 public:
  using Parse = std::function<std::optional<core::Document>(const std::filesystem::path&)>;

  LazyDocuments(PathSequence paths, Parse parse) : paths_(std::move(paths)), parse_(std::move(parse)) {}
  std::optional<core::Document> next() override;
  // Every remaining document, in order.
  std::vector<core::Document> rest();

 private:
  PathSequence paths_;
  Parse parse_;
  bool failed_ = false;
};

enum class PathOrder {
  Text,       // whole forward-slash paths compared as bytes
  Components  // component_less
};

struct SelectOptions {
  // Selects an entry by its full path (source folder joined with the
  // relative path); absent selects every file.
  PathFilter selects{};
  // Also offer folders to `selects` (a loader that later fails on a selected
  // folder reports it, as it would any unreadable entry).
  bool include_matching_dirs = false;
  // Folder names to leave out entirely, beside VCS_DIRS.
  std::vector<std::string> skip_dirs{};
  PathOrder order = PathOrder::Text;
  // Asked once per selected path, before anything is yielded.
  PathFilter path_filter{};
  // Given: filled with the folders of the walk that could not be listed (those it would have
  // entered), in path order.
  UnlistedFolders* unlisted = nullptr;
  // Given: filled with the folders a walk of a held folder did not enter because another file
  // system (or another mount of one) is mounted on them, relative, in path order.
  std::vector<std::string>* other_mounts = nullptr;
  // Given: filled with the status of each selected file as the walk took it.
  WalkedStatuses* statuses = nullptr;
  // Folders not entered wherever the walk meets them, by identity (another project's pinned code
  // folders, others_pinned_identities); each one met is named in `unlisted` (FENCED_REASON), so
  // that what lay there before keeps its documents, and in `fenced_met`.
  std::vector<util::fs::FolderIdentity> fenced{};
  std::vector<std::string>* fenced_met = nullptr;
};

// Folders a walk does not enter wherever it meets them (SelectOptions::fenced).
using FencedFolders = std::vector<util::fs::FolderIdentity>;

// Why a walk did not enter a folder of `SelectOptions::fenced`.
inline constexpr std::string_view FENCED_REASON = "another project's pinned code folder, not entered";

// Checks that `source_dir` is a folder (else SourceNotFoundError with
// "<axis> source not found: <source_dir>") and returns every file under it as
// select_files with no options sees them, in the same order: one walk that
// several passes over a large folder can share. `unlisted`, when given, gets the
// folders it could not list, in path order (and the `fenced` folders met, as select_files names
// them). A source folder that cannot be listed itself is util::fs::FsError.
std::vector<util::fs::WalkEntry> walk_source(const std::filesystem::path& source_dir, std::string_view axis,
                                             UnlistedFolders* unlisted = nullptr,
                                             const std::vector<util::fs::FolderIdentity>& fenced = {});

// Checks that `source_dir` is a folder (else SourceNotFoundError with
// "<axis> source not found: <source_dir>") and returns the full paths of the
// selected entries under it, sorted.
std::vector<std::filesystem::path> select_files(const std::filesystem::path& source_dir, std::string_view axis,
                                                const SelectOptions& options);

// The entries whose name ends with `suffix` (case-sensitive, as the
// platform's file names), folders included, in component order.
SelectOptions with_suffix(std::string_view suffix, PathFilter path_filter = {});

// select_files run on the first read of the returned sequence, which then
// yields the selected paths that `keep` accepts, one at a time.
PathSequence select_lazily(const std::filesystem::path& source_dir, std::string_view axis, SelectOptions options,
                           PathFilter keep = {});

}  // namespace tovik::ingestion
