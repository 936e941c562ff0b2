#include "tovik/ingestion/manifest.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tovik/ingestion/code_loader.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/file_stamp.h"
#include "tovik/util/file_stamp.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::manifest {

namespace stdfs = std::filesystem;

namespace {

util::log::Logger& manifest_logger() { return util::log::get_logger("tovik.ingestion.manifest"); }

// Moves an unreadable manifest out of the way so the next save does not
// silently replace it.
void keep_aside(const stdfs::path& path) {
  try {
    manifest_logger().warning("kept the unreadable manifest as %s", util::state_file::keep_aside(path));
  } catch (const util::fs::FsError&) {
    // left in place: the next save replaces it
  }
}

// The manifest's bytes; nothing (after the warning when it exists) when they cannot be read.
std::optional<std::string> read_manifest(const stdfs::path& path, const char* warning) {
  try {
    return util::state_file::read_bytes(path);
  } catch (const util::fs::FsError& e) {
    if (!e.not_found()) manifest_logger().warning(warning, path);
    return std::nullopt;
  }
}

// The decoded manifest at `path`; empty when it is missing, and also
// after `warning` when it cannot be read or is no JSON (then kept aside).
template <typename Decoded>
Decoded load_decoded(const stdfs::path& path, const char* warning, Decoded (*decode)(std::string_view)) {
  const std::optional<std::string> bytes = read_manifest(path, warning);
  if (!bytes) return Decoded{};
  try {
    return decode(*bytes);
  } catch (const ManifestError&) {
    manifest_logger().warning(warning, path);
    keep_aside(path);
    return Decoded{};
  }
}

constexpr const char* kCodeUnreadable = "code manifest unreadable at %s — treating as empty (full re-ingest)";
constexpr const char* kStagingUnreadable = "staging manifest unreadable at %s — full re-ingest";

bool exists_now(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

// The signature, or nothing when the file is gone (or cannot be examined).
std::optional<std::string> signature_if_present(const stdfs::path& path, bool use_hash) {
  if (use_hash) {
    std::string sig = file_signature(path, true);
    if (sig == "h:?" && !exists_now(path)) return std::nullopt;
    return sig;
  }
  try {
    return file_signature(path, false);
  } catch (const util::fs::FsError&) {
    return std::nullopt;
  }
}

std::vector<std::string> split_components(std::string_view pattern) {
  std::vector<std::string> parts;
  for (const auto part : util::text::split(pattern, "/"))
    if (!part.empty()) parts.emplace_back(part);
  return parts;
}

// Shell-wildcard match of pattern components against path components; "**"
// stands for any number of folders.
bool match_components(const std::vector<std::string>& pattern, std::size_t i, const std::vector<std::string>& parts,
                      std::size_t j) {
  if (i == pattern.size()) return j == parts.size();
  if (pattern[i] == "**") {
    for (std::size_t k = j; k <= parts.size(); ++k)
      if (match_components(pattern, i + 1, parts, k)) return true;
    return false;
  }
  if (j == parts.size() || ::fnmatch(pattern[i].c_str(), parts[j].c_str(), 0) != 0) return false;
  return match_components(pattern, i + 1, parts, j + 1);
}

// A glob matched on the trailing components of a relative path, starting
// from the source folder or any folder below it.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view glob)
      : parts_(split_components(glob)), any_depth_(std::find(parts_.begin(), parts_.end(), "**") != parts_.end()) {}

  // `relative`: "/" between components.
  bool matches(std::string_view relative) const {
    if (parts_.empty()) return false;
    std::vector<std::string> parts;
    if (any_depth_) {
      for (const auto part : util::text::split(relative, "/")) parts.emplace_back(part);
      for (std::size_t start = 0; start < parts.size(); ++start)
        if (match_components(parts_, 0, parts, start)) return true;
      return false;
    }
    // Without "**" only the last parts_.size() components can match: the walk's
    // relative path is plain ("a/b/c"), so they are read from its end.
    std::string_view rest = relative;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (rest.empty()) return false;
      const std::size_t slash = rest.rfind('/');
      parts.emplace_back(rest.substr(slash == std::string_view::npos ? 0 : slash + 1));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    }
    std::reverse(parts.begin(), parts.end());
    return match_components(parts_, 0, parts, 0);
  }

 private:
  std::vector<std::string> parts_;
  bool any_depth_;
};

// The members of `object` by key, for lookups that operator[] and find()
// would make linear in the size of a large manifest.
std::unordered_map<std::string_view, const core::Value*> index_members(const core::Metadata& object) {
  std::unordered_map<std::string_view, const core::Value*> index;
  index.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) index.emplace(it.key(), &*it);
  return index;
}

// What the previous map recorded of one file; absent members are null.
struct OldEntry {
  const std::string* sig = nullptr;
  const std::string* doc_id = nullptr;
  const std::string* stat = nullptr;

  OldEntry() = default;
  explicit OldEntry(const RecordedFile& entry)
      : sig(entry.sig ? &*entry.sig : nullptr),
        doc_id(entry.doc_id ? &*entry.doc_id : nullptr),
        stat(entry.stat ? &*entry.stat : nullptr) {}
};

struct StagedFile {
  std::string relative;
  const stdfs::path* path = nullptr;  // the walk's entry; none for one the manifest vouches for
  std::string sig{};
  std::string doc_id{};
  bool changed = false;
  bool shadowed = false;  // another file, earlier in path order, gives the same id
  std::string stat{};  // status_stamp
  OldEntry old{};
};

// Orders indices of staged files by their document id, for lookups by id.
struct ProducerOrder {
  const std::vector<StagedFile>& files;
  bool operator()(std::size_t a, std::string_view id) const { return files[a].doc_id < id; }
  bool operator()(std::string_view id, std::size_t b) const { return id < files[b].doc_id; }
};

}  // namespace

std::vector<std::string> IncrementalPlan::stale_doc_ids() const {
  std::vector<std::string> ids = changed_doc_ids;
  ids.insert(ids.end(), deleted_doc_ids.begin(), deleted_doc_ids.end());
  return ids;
}

std::string file_signature(const stdfs::path& path, bool use_hash) {
  if (use_hash) {
    try {
      return "h:" + util::hash::sha1_hex(util::fs::read_file(path));
    } catch (const util::fs::FsError&) {
      return "h:?";
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw util::fs::FsError("cannot stat " + path.string(), path, std::error_code(errno, std::generic_category()));
  return util::file_stamp::size_and_mtime(st);
}

std::string manifest_name(std::string_view collection) { return layout::code_manifest_name(collection); }

std::string staging_manifest_name(std::string_view collection) { return layout::staged_manifest_name(collection); }

core::Metadata load_manifest(const stdfs::path& path) {
  return load_decoded<CodeManifest>(path, kCodeUnreadable, decode_code_manifest).files;
}

RecordedFiles load_staging_ingest_manifest(const stdfs::path& path) {
  return load_decoded<RecordedFiles>(path, kStagingUnreadable, decode_staging_manifest);
}

void save_manifest(const stdfs::path& path, const core::Metadata& files, const std::string& source) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  util::fs::atomic_write(path, encode_code_manifest(files, source));
}

std::optional<std::string> load_manifest_source(const stdfs::path& path) {
  try {
    return decode_code_manifest(util::state_file::read_bytes(path)).source;
  } catch (const std::exception&) {
    // An unreadable manifest is reported (and kept aside) by load_manifest.
    return std::nullopt;
  }
}

void save_staging_ingest_manifest(const stdfs::path& path, const std::vector<StagingEntry>& entries) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  util::fs::atomic_write(path, encode_staging_manifest(entries));
}

core::Metadata scan_signatures(const stdfs::path& source_dir, bool use_hash, std::vector<std::string>* skipped,
                               UnlistedFolders* unlisted, std::vector<std::string>* unreadable,
                               WalkedStatuses* walked, const FencedFolders& fenced) {
  core::Metadata signatures = core::empty_map();
  const util::fs::ReadByMode may_read;
  WalkedStatuses own;
  WalkedStatuses& statuses = walked ? *walked : own;
  // The status the walk took gives both the size limit and the signature: no name is looked up again.
  for (const auto& path : code_loader::iter_code_candidates(source_dir, {}, unlisted, &statuses, fenced).rest()) {
    std::string rel = relative_slash_path(path, source_dir);
    const auto found = statuses.find(rel);
    if (found == statuses.end()) continue;
    const struct stat& st = found->second;
    if (static_cast<std::uintmax_t>(st.st_size) > code_loader::MAX_FILE_BYTES) continue;
    std::optional<std::string> sig = use_hash ? signature_if_present(path, true) : util::file_stamp::size_and_mtime(st);
    if (!sig) continue;
    if (!storable_doc_id(code_loader::summary_id(rel), rel)) {
      if (skipped) skipped->push_back(std::move(rel));
      continue;
    }
    if (unreadable && !may_read.permits(st)) unreadable->push_back(rel);
    core::append_new_member(signatures, std::move(rel), std::move(*sig));
  }
  return signatures;
}

core::Metadata with_unlisted_entries(core::Metadata signatures, const core::Metadata& previous,
                                     const UnlistedFolders& unlisted, std::vector<std::string>* kept) {
  if (unlisted.empty()) return signatures;
  const auto current = index_members(signatures);
  std::vector<std::pair<std::string, core::Value>> recorded;
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    if (current.contains(it.key()) || !lies_below(unlisted, it.key())) continue;
    recorded.emplace_back(it.key(), *it);
  }
  for (auto& [relative, signature] : recorded) {
    if (kept) kept->push_back(relative);
    core::append_new_member(signatures, std::move(relative), std::move(signature));
  }
  return signatures;
}

IncrementalPlan plan_code_ingest(const stdfs::path& source_dir, const stdfs::path& manifest_path,
                                 const CodePlanOptions& options) {
  const core::Metadata previous = load_manifest(manifest_path);
  const auto previous_index = index_members(previous);
  IncrementalPlan plan;
  std::vector<std::string> unreadable;
  plan.next_manifest = scan_signatures(source_dir, options.use_hash, &plan.skipped_files, &plan.unlisted_folders,
                                       &unreadable, &plan.walked, options.fenced);
  const std::unordered_set<std::string_view> may_not_read(unreadable.begin(), unreadable.end());
  // Files the walk could not see are not among those it found changed, nor are they gone.
  const std::size_t found = plan.next_manifest.size();
  plan.next_manifest = with_unlisted_entries(std::move(plan.next_manifest), previous, plan.unlisted_folders,
                                             &plan.unlisted_files);
  const auto next_index = index_members(plan.next_manifest);
  std::size_t examined = 0;
  for (auto it = plan.next_manifest.begin(); it != plan.next_manifest.end() && examined < found; ++it, ++examined) {
    const auto old = previous_index.find(it.key());
    // A file that can no longer be read is read again, so that the run says so.
    bool changed = old == previous_index.end() || *old->second != *it || may_not_read.contains(it.key());
    if (!changed && options.stored && !options.stored(it.key())) {
      changed = true;
      ++plan.missing_from_store;
    }
    if (changed) {
      plan.changed_paths.push_back(source_dir / it.key());
      plan.changed_doc_ids.push_back(it.key());
    }
  }
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    if (!next_index.contains(it.key())) plan.deleted_doc_ids.push_back(it.key());
  }
  plan.total_files = plan.next_manifest.size();
  return plan;
}

IncrementalPlan plan_staging_ingest(const stdfs::path& source_dir, const stdfs::path& manifest_path,
                                    const StagingPlanOptions& options) {
  const RecordedFiles previous = manifest_path.empty() ? RecordedFiles() : load_staging_ingest_manifest(manifest_path);
  std::string_view glob = options.glob;
  if (glob.starts_with("**/")) glob.remove_prefix(3);
  const GlobPattern pattern(glob);

  std::vector<util::fs::WalkEntry> own_walk;
  UnlistedFolders unlisted;
  if (!options.walked) {
    own_walk = walk_source(source_dir, "staging", &unlisted);
  } else if (options.unlisted) {
    unlisted = *options.unlisted;
  }
  const std::vector<util::fs::WalkEntry>& entries = options.walked ? *options.walked : own_walk;

  const auto& previous_index = previous.by_path;
  std::vector<StagedFile> current;
  std::vector<std::string> skipped;
  // Entries of the unchanged subtree that the manifest cannot vouch for: examined as walked files.
  std::vector<util::fs::WalkEntry> recheck;
  if (options.unchanged_subtree) {
    const std::string prefix = *options.unchanged_subtree + "/";
    std::unordered_set<std::string_view> other;
    for (const auto& entry : entries) other.insert(entry.relative);
    if (options.removed) other.insert(options.removed->begin(), options.removed->end());
    current.reserve(previous.files.size() + entries.size());
    for (const auto& old : previous.files) {
      if (!old.relative.starts_with(prefix) || other.contains(old.relative)) continue;
      if (old.is_object && old.stat && old.sig && !old.sig->empty() && old.doc_id) {
        current.push_back({.relative = old.relative, .sig = *old.sig, .doc_id = *old.doc_id, .stat = *old.stat,
                           .old = OldEntry(old)});
      } else {
        recheck.push_back({.path = source_dir / old.relative, .relative = old.relative});
      }
    }
  }
  current.reserve(current.size() + entries.size() + recheck.size());
  const util::fs::ReadByMode may_read;
  std::size_t left_out = 0;
  std::vector<const util::fs::WalkEntry*> examined;
  examined.reserve(entries.size() + recheck.size());
  for (const auto& entry : entries) examined.push_back(&entry);
  for (const auto& entry : recheck) examined.push_back(&entry);
  for (const util::fs::WalkEntry* listed : examined) {
    const util::fs::WalkEntry& entry = *listed;
    if (!pattern.matches(entry.relative)) continue;
    const stdfs::path& path = entry.path;  // source_dir / relative, already built by the walk
    if (options.path_filter && !options.path_filter(path)) continue;
    ++left_out;  // until it is taken
    struct stat st {};
    if (entry.status) {
      st = *entry.status;
    } else if (::stat(path.c_str(), &st) != 0) {
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    StagedFile file{.relative = entry.relative, .path = &path, .stat = util::file_stamp::status_stamp(st)};
    const auto old = previous_index.find(file.relative);
    if (old != previous_index.end()) file.old = OldEntry(*old->second);
    // A file whose status is unchanged since the last save keeps what was read of it then, unless
    // it can no longer be read: it is examined again, so that the run says so.
    if (file.old.stat && *file.old.stat == file.stat && file.old.sig && !file.old.sig->empty() && file.old.doc_id &&
        may_read.permits(st)) {
      file.sig = *file.old.sig;
      file.doc_id = *file.old.doc_id;
    } else {
      if (options.content_filter && !options.content_filter(path)) continue;
      auto sig = signature_if_present(path, options.use_hash);
      if (!sig) continue;
      file.sig = std::move(*sig);
      try {
        file.doc_id = options.doc_id_fn(path, source_dir);
      } catch (const std::exception& e) {
        manifest_logger().warning("could not extract doc_id for %s: %s — using relpath", path.filename(), e.what());
        file.doc_id = file.relative;
      }
    }
    if (!storable_doc_id(file.doc_id, file.relative)) {
      skipped.push_back(std::move(file.relative));
      continue;
    }
    --left_out;
    current.push_back(std::move(file));
  }

  // Built once `current` no longer grows, so the views into it stay valid.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) index_of.emplace(current[i].relative, i);

  IncrementalPlan plan;
  plan.skipped_files = std::move(skipped);
  plan.left_out = left_out;
  plan.unlisted_folders = std::move(unlisted);
  for (auto& file : current) {
    const OldEntry& old = file.old;
    file.changed = !old.sig || *old.sig != file.sig || (old.doc_id && *old.doc_id != file.doc_id);
    if (!old.stat || *old.stat != file.stat) plan.manifest_refreshed = true;
    if (!file.changed && options.stored && !options.stored(file.doc_id)) {
      file.changed = true;
      ++plan.missing_from_store;
    }
  }

  // Ids of the previous map, in stored order, that no longer name their file's
  // document: the file is gone, or it now gives another id.
  std::vector<std::string> gone_ids;
  std::vector<const RecordedFile*> unseen;
  for (const auto& old : previous.files) {
    if (!old.is_object) continue;
    const std::optional<std::string>& old_id = old.doc_id;
    const auto now = index_of.find(std::string_view(old.relative));
    if (now != index_of.end()) {
      if (old_id && *old_id != current[now->second].doc_id) gone_ids.push_back(*old_id);
      continue;
    }
    if (options.unseen && options.unseen(old.relative)) {
      unseen.push_back(&old);
      plan.unseen_files.push_back(old.relative);
      continue;
    }
    if (lies_below(plan.unlisted_folders, old.relative)) {
      unseen.push_back(&old);
      plan.unlisted_files.push_back(old.relative);
      continue;
    }
    if (old_id) {
      gone_ids.push_back(*old_id);
    } else {
      manifest_logger().warning("manifest entry for %s has no doc_id — using relpath", old.relative);
      gone_ids.push_back(old.relative);
    }
  }
  // The files by id, and of one id in path order: which files give each id.
  std::vector<std::size_t> by_id(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) by_id[i] = i;
  std::sort(by_id.begin(), by_id.end(), [&current](std::size_t a, std::size_t b) {
    return std::tie(current[a].doc_id, current[a].relative) < std::tie(current[b].doc_id, current[b].relative);
  });
  const auto producers_of = [&](std::string_view id) {
    return std::equal_range(by_id.begin(), by_id.end(), id, ProducerOrder{current});
  };
  for (const auto& id : gone_ids) {
    const auto [first, last] = producers_of(id);
    if (first == last) {
      plan.deleted_doc_ids.push_back(id);
      continue;
    }
    std::vector<std::string> names;
    for (auto i = first; i != last; ++i) {
      current[*i].changed = true;
      names.push_back(current[*i].relative);
    }
    manifest_logger().warning("doc_id %r is still produced by %s — keeping it and ingesting that file again", id,
                     util::text::join(names, ", "));
  }
  // One id, several files: the first in path order keeps it; the others are never ingested, so
  // no run writes two documents under one id or lets a later file take an id unnoticed.
  for (auto group = by_id.begin(); group != by_id.end();) {
    const auto [first, last] = producers_of(current[*group].doc_id);
    group = last;
    if (last - first < 2) continue;
    DuplicateId duplicate{.doc_id = current[*first].doc_id};
    for (auto i = first; i != last; ++i) {
      current[*i].shadowed = i != first;
      duplicate.files.push_back(current[*i].relative);
    }
    plan.duplicates.push_back(std::move(duplicate));
  }
  std::sort(plan.duplicates.begin(), plan.duplicates.end(),
            [](const DuplicateId& a, const DuplicateId& b) { return a.files.front() < b.files.front(); });

  const bool unchanged = plan.deleted_doc_ids.empty() && !plan.manifest_refreshed &&
                         std::none_of(current.begin(), current.end(), [](const StagedFile& f) { return f.changed; });
  if (unchanged && !options.manifest_when_unchanged) {
    // A hundred thousand entries built only to be dropped cost more than the rest of the check.
    plan.total_files = current.size();
    plan.next_manifest_left_out = true;
    return plan;
  }
  auto& next_files = plan.next_manifest.get_ref<core::Metadata::object_t&>();
  const auto record = [&](StagingEntry entry) {
    if (options.entries_only) {
      plan.next_entries.push_back(std::move(entry));
      return;
    }
    core::Metadata fields = core::empty_map();
    fields["sig"] = std::move(entry.sig);
    fields["doc_id"] = std::move(entry.doc_id);
    fields["stat"] = std::move(entry.stat);
    next_files.emplace_back(std::move(entry.relative), std::move(fields));
  };
  if (options.entries_only) {
    plan.next_entries.reserve(current.size() + unseen.size());
  } else {
    next_files.reserve(current.size() + unseen.size());
  }
  for (auto& file : current) {
    if (file.changed && !file.shadowed) {
      plan.changed_paths.push_back(file.path ? *file.path : source_dir / file.relative);
      plan.changed_doc_ids.push_back(file.doc_id);
    }
    // Recorded as not ingested: the next run examines the file again instead of taking its id as stored.
    if (file.shadowed) file.sig.clear();
    record({std::move(file.relative), std::move(file.sig), std::move(file.doc_id), std::move(file.stat)});
  }
  // As recorded; an entry without a signature is read again, one without an id stands for its path.
  for (const RecordedFile* old : unseen) {
    record({old->relative, old->sig.value_or(""), old->doc_id.value_or(old->relative), old->stat.value_or("")});
  }
  plan.total_files = current.size();
  return plan;
}

}  // namespace tovik::ingestion::manifest
