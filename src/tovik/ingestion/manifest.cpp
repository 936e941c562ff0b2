#include "tovik/ingestion/manifest.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tovik/ingestion/code_loader.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::manifest {

namespace stdfs = std::filesystem;

namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.ingestion.manifest"); }

// Moves an unreadable manifest out of the way so the next save does not
// silently replace it.
void keep_aside(const stdfs::path& path) {
  stdfs::path aside = path;
  aside += ".unreadable";
  std::error_code ec;
  stdfs::rename(path, aside, ec);
  if (!ec) logger().warning("kept the unreadable manifest as %s", aside);
}

core::Metadata load_files(const stdfs::path& path, int version, const char* warning) {
  std::string bytes;
  try {
    bytes = util::fs::read_file(path);
  } catch (const util::fs::FsError& e) {
    if (e.not_found()) return core::empty_map();
    logger().warning(warning, path);
    return core::empty_map();
  }
  core::Metadata data;
  try {
    data = util::json::loads_ordered(bytes);
  } catch (const util::json::JsonError&) {
    logger().warning(warning, path);
    keep_aside(path);
    return core::empty_map();
  }
  if (!data.is_object() || !data.contains("version") || !core::values_equal(data["version"], version))
    return core::empty_map();
  const auto files = data.find("files");
  if (files == data.end() || !files->is_object()) return core::empty_map();
  // Moved out, not copied: a large manifest's copy costs as much as its parse.
  return std::move(*files);
}

void save_files(const stdfs::path& path, const core::Metadata& files, int version) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  core::Metadata data = core::empty_map();
  data["files"] = files;
  data["version"] = version;
  util::fs::atomic_write(path, util::json::dumps(data, {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
}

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

// True when the trailing components of `relative` match, starting from the
// source folder or any folder below it.
bool matches_glob(const std::vector<std::string>& pattern, const stdfs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.native());
  for (std::size_t start = 0; start < parts.size(); ++start)
    if (match_components(pattern, 0, parts, start)) return true;
  return false;
}

const std::string* string_member(const core::Value& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The members of `object` by key, for lookups that operator[] and find()
// would make linear in the size of a large manifest.
std::unordered_map<std::string_view, const core::Value*> index_members(const core::Metadata& object) {
  std::unordered_map<std::string_view, const core::Value*> index;
  index.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) index.emplace(it.key(), &*it);
  return index;
}

// "<size>:<mtime in ns>" of one status.
std::string stat_signature(const struct stat& st) {
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(mtime_ns);
}

struct StagedFile {
  std::string relative;
  stdfs::path path;
  std::string sig;
  std::string doc_id;
  bool changed = false;
  std::string stat;  // status_stamp
};

// "<size>:<mtime in ns>:<inode>": a file rewritten, or replaced by another, shows another stamp.
std::string status_stamp(const struct stat& st) { return stat_signature(st) + ":" + std::to_string(st.st_ino); }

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
  return stat_signature(st);
}

std::string manifest_name(std::string_view collection) { return "code_manifest_" + std::string(collection) + ".json"; }

std::string staging_manifest_name(std::string_view collection) {
  return "md_manifest_" + std::string(collection) + ".json";
}

core::Metadata load_manifest(const stdfs::path& path) {
  return load_files(path, MANIFEST_VERSION, "code manifest unreadable at %s — treating as empty (full re-ingest)");
}

core::Metadata load_staging_ingest_manifest(const stdfs::path& path) {
  return load_files(path, STAGING_MANIFEST_VERSION, "staging manifest unreadable at %s — full re-ingest");
}

void save_manifest(const stdfs::path& path, const core::Metadata& files) { save_files(path, files, MANIFEST_VERSION); }

void save_staging_ingest_manifest(const stdfs::path& path, const core::Metadata& entries) {
  save_files(path, entries, STAGING_MANIFEST_VERSION);
}

core::Metadata scan_signatures(const stdfs::path& source_dir, bool use_hash, std::vector<std::string>* skipped) {
  core::Metadata signatures = core::empty_map();
  // One status call a file gives both the size limit and the signature.
  for (const auto& path : code_loader::iter_code_candidates(source_dir).rest()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > code_loader::MAX_FILE_BYTES) continue;
    std::optional<std::string> sig = use_hash ? signature_if_present(path, true) : stat_signature(st);
    if (!sig) continue;
    std::string rel = relative_slash_path(path, source_dir);
    if (!storable_doc_id(code_loader::summary_id(rel), rel)) {
      if (skipped) skipped->push_back(std::move(rel));
      continue;
    }
    core::append_new_member(signatures, std::move(rel), std::move(*sig));
  }
  return signatures;
}

IncrementalPlan plan_code_ingest(const stdfs::path& source_dir, const stdfs::path& manifest_path,
                                 const CodePlanOptions& options) {
  const core::Metadata previous = load_manifest(manifest_path);
  const auto previous_index = index_members(previous);
  IncrementalPlan plan;
  plan.next_manifest = scan_signatures(source_dir, options.use_hash, &plan.skipped_files);
  const auto next_index = index_members(plan.next_manifest);
  for (auto it = plan.next_manifest.begin(); it != plan.next_manifest.end(); ++it) {
    const auto old = previous_index.find(it.key());
    bool changed = old == previous_index.end() || *old->second != *it;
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
  const core::Metadata previous = load_staging_ingest_manifest(manifest_path);
  std::string_view glob = options.glob;
  if (glob.starts_with("**/")) glob.remove_prefix(3);
  const std::vector<std::string> pattern = split_components(glob);

  util::fs::WalkOptions walk_options;
  walk_options.skip_dir = [](const stdfs::path& relative) {
    const std::string name = relative.filename().string();
    return std::find(VCS_DIRS.begin(), VCS_DIRS.end(), name) != VCS_DIRS.end();
  };

  const auto previous_index = index_members(previous);
  std::vector<StagedFile> current;
  std::vector<std::string> skipped;
  std::unordered_map<std::string, std::vector<std::size_t>> producers;
  std::vector<util::fs::WalkEntry> entries = util::fs::walk(source_dir, walk_options);
  current.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!matches_glob(pattern, entry.relative)) continue;
    const stdfs::path& path = entry.path;  // source_dir / relative, already built by the walk
    if (options.path_filter && !options.path_filter(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    StagedFile file{entry.relative.generic_string(), path, "", "", false, status_stamp(st)};
    // A file whose status is unchanged since the last save keeps what was read of it then.
    const auto old = previous_index.find(file.relative);
    const std::string* old_stat = old == previous_index.end() ? nullptr : string_member(*old->second, "stat");
    const std::string* old_sig = old == previous_index.end() ? nullptr : string_member(*old->second, "sig");
    const std::string* old_id = old == previous_index.end() ? nullptr : string_member(*old->second, "doc_id");
    if (old_stat && *old_stat == file.stat && old_sig && !old_sig->empty() && old_id) {
      file.sig = *old_sig;
      file.doc_id = *old_id;
    } else {
      if (options.content_filter && !options.content_filter(path)) continue;
      auto sig = signature_if_present(path, options.use_hash);
      if (!sig) continue;
      file.sig = std::move(*sig);
      try {
        file.doc_id = options.doc_id_fn(path, source_dir);
      } catch (const std::exception& e) {
        logger().warning("could not extract doc_id for %s: %s — using relpath", path.filename(), e.what());
        file.doc_id = file.relative;
      }
    }
    if (!storable_doc_id(file.doc_id, file.relative)) {
      skipped.push_back(std::move(file.relative));
      continue;
    }
    producers[file.doc_id].push_back(current.size());
    current.push_back(std::move(file));
  }
  std::vector<util::fs::WalkEntry>().swap(entries);  // freed before the plan is built beside `current`

  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) index_of.emplace(current[i].relative, i);

  IncrementalPlan plan;
  plan.skipped_files = std::move(skipped);
  for (auto& file : current) {
    const auto old = previous_index.find(file.relative);
    const std::string* old_sig = old == previous_index.end() ? nullptr : string_member(*old->second, "sig");
    const std::string* old_id = old == previous_index.end() ? nullptr : string_member(*old->second, "doc_id");
    file.changed = !old_sig || *old_sig != file.sig || (old_id && *old_id != file.doc_id);
    const std::string* old_stat = old == previous_index.end() ? nullptr : string_member(*old->second, "stat");
    if (!old_stat || *old_stat != file.stat) plan.manifest_refreshed = true;
    if (!file.changed && options.stored && !options.stored(file.doc_id)) {
      file.changed = true;
      ++plan.missing_from_store;
    }
  }

  // Ids of the previous map, in stored order, that no longer name their file's
  // document: the file is gone, or it now gives another id.
  std::vector<std::string> gone_ids;
  for (auto it = previous.begin(); it != previous.end(); ++it) {
    if (!it->is_object()) continue;
    const std::string* old_id = string_member(*it, "doc_id");
    const auto now = index_of.find(std::string_view(it.key()));
    if (now != index_of.end()) {
      if (old_id && *old_id != current[now->second].doc_id) gone_ids.push_back(*old_id);
      continue;
    }
    if (old_id) {
      gone_ids.push_back(*old_id);
    } else {
      logger().warning("manifest entry for %s has no doc_id — using relpath", it.key());
      gone_ids.push_back(it.key());
    }
  }
  for (const auto& id : gone_ids) {
    const auto still = producers.find(id);
    if (still == producers.end()) {
      plan.deleted_doc_ids.push_back(id);
      continue;
    }
    std::vector<std::string> names;
    for (const std::size_t i : still->second) {
      current[i].changed = true;
      names.push_back(current[i].relative);
    }
    logger().warning("doc_id %r is still produced by %s — keeping it and ingesting that file again", id,
                     util::text::join(names, ", "));
  }

  for (const auto& file : current) {
    core::Metadata entry = core::empty_map();
    entry["sig"] = file.sig;
    entry["doc_id"] = file.doc_id;
    entry["stat"] = file.stat;
    core::append_new_member(plan.next_manifest, file.relative, std::move(entry));
    if (file.changed) {
      plan.changed_paths.push_back(file.path);
      plan.changed_doc_ids.push_back(file.doc_id);
    }
  }
  plan.total_files = current.size();
  return plan;
}

}  // namespace tovik::ingestion::manifest
