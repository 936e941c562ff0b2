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
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::manifest {

namespace stdfs = std::filesystem;

namespace {

util::log::Logger& logger() { return util::log::get_logger("tovik.ingestion.manifest"); }

// Moves an unreadable manifest out of the way so the next save does not
// silently replace it.
void keep_aside(const stdfs::path& path) {
  try {
    logger().warning("kept the unreadable manifest as %s", util::state_file::keep_aside(path));
  } catch (const util::fs::FsError&) {
    // left in place: the next save replaces it
  }
}

// The manifest's bytes; nothing (after the warning when it exists) when they cannot be read.
std::optional<std::string> read_manifest(const stdfs::path& path, const char* warning) {
  try {
    return util::fs::read_file(path);
  } catch (const util::fs::FsError& e) {
    if (!e.not_found()) logger().warning(warning, path);
    return std::nullopt;
  }
}

// The "files" map of manifest bytes already read, as load_manifest describes it.
core::Metadata parse_files(const stdfs::path& path, const std::string& bytes, int version, const char* warning) {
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

core::Metadata load_files(const stdfs::path& path, int version, const char* warning) {
  const std::optional<std::string> bytes = read_manifest(path, warning);
  return bytes ? parse_files(path, *bytes, version, warning) : core::empty_map();
}

constexpr const char* kStagingUnreadable = "staging manifest unreadable at %s — full re-ingest";

using detail::PreviousFile;

// Parser events of a staging manifest in the shape its save writes
// ({"files": {path: {"doc_id", "sig", "stat" strings}}, "version": 2}),
// gathered straight into PreviousFile records without building the
// JSON tree. Anything else stops it, and the caller reads the manifest the
// general way.
class StagingEntriesReader {
 public:
  using J = nlohmann::json;

  // A saved entry takes more bytes than this, so the records seldom move while they are gathered.
  static constexpr std::size_t kEntryBytes = 128;

  explicit StagingEntriesReader(std::size_t text_size) { files_.reserve(text_size / kEntryBytes); }

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(J::number_integer_t v) { return version_value(v == STAGING_MANIFEST_VERSION); }
  bool number_unsigned(J::number_unsigned_t v) { return version_value(v == STAGING_MANIFEST_VERSION); }
  bool number_float(J::number_float_t, const J::string_t&) { return false; }
  bool binary(J::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0 || (depth_ == 1 && top_key_ == "files") || depth_ == 2) {
      if (depth_ == 2) files_.back().is_object = true;
      ++depth_;
      return true;
    }
    return false;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(J::string_t& k) {
    if (depth_ == 1) {
      top_key_ = std::move(k);
      bool& seen = top_key_ == "files" ? seen_files_ : seen_version_;
      if ((top_key_ != "files" && top_key_ != "version") || seen) return false;
      seen = true;
      return true;
    }
    if (depth_ == 2) {
      files_.push_back(PreviousFile{.relative = std::move(k)});
      return true;
    }
    member_ = files_.back().member(k);
    return member_ != nullptr && !member_->has_value();
  }
  bool string(J::string_t& v) {
    if (depth_ != 3) return false;
    *member_ = std::move(v);
    return true;
  }

  // The records, when the whole text was of the expected shape.
  std::optional<std::vector<PreviousFile>> take() {
    if (!seen_files_ || !seen_version_ || !version_matches_) return std::nullopt;
    return std::move(files_);
  }

 private:
  bool version_value(bool matches) {
    if (depth_ != 1 || top_key_ != "version") return false;
    version_matches_ = matches;
    return true;
  }

  int depth_ = 0;
  std::string top_key_;
  bool seen_files_ = false;
  bool seen_version_ = false;
  bool version_matches_ = false;
  std::vector<PreviousFile> files_;
  std::optional<std::string>* member_ = nullptr;
};

// A staging manifest's entries in stored order, and each by its path.
struct PreviousFiles {
  std::vector<PreviousFile> files{};
  std::unordered_map<std::string_view, const PreviousFile*> by_path{};

  // False when a path comes twice (the index then is incomplete).
  bool index() {
    by_path.reserve(files.size());
    for (const auto& file : files) {
      if (!by_path.emplace(file.relative, &file).second) return false;
    }
    return true;
  }
};

// The entries of the staging manifest at `path`, read as load_staging_ingest_manifest reads it.
PreviousFiles load_previous_files(const stdfs::path& path) {
  const std::optional<std::string> bytes = read_manifest(path, kStagingUnreadable);
  if (!bytes) return {};
  if (auto files = detail::read_saved_staging_entries(*bytes)) {
    PreviousFiles previous{.files = std::move(*files)};
    // A path given twice is left to the general reader, which keeps its first place and last value.
    if (previous.index()) return previous;
  }
  if (!bytes->starts_with("\xEF\xBB\xBF")) {
    StagingEntriesReader reader(bytes->size());
    bool read = false;
    try {
      read = nlohmann::json::sax_parse(bytes->begin(), bytes->end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
    }
    if (read) {
      if (auto files = reader.take()) {
        PreviousFiles previous{.files = std::move(*files)};
        // A path given twice is left to the general reader, which keeps its first place and last value.
        if (previous.index()) return previous;
      }
    }
  }
  // Any other text, broken or not, is judged by the general reader.
  const core::Metadata files = parse_files(path, *bytes, STAGING_MANIFEST_VERSION, kStagingUnreadable);
  PreviousFiles previous;
  previous.files.reserve(files.size());
  for (auto it = files.begin(); it != files.end(); ++it) {
    PreviousFile file{.relative = it.key(), .is_object = it->is_object()};
    if (file.is_object) {
      for (auto member = it->begin(); member != it->end(); ++member) {
        if (auto* slot = file.member(member.key()); slot && member->is_string()) *slot = member->get<std::string>();
      }
    }
    previous.files.push_back(std::move(file));
  }
  previous.index();
  return previous;
}

void save_files(const stdfs::path& path, const core::Metadata& files, int version, const std::string& source = "") {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  const core::Metadata version_value = version;
  const core::Metadata source_value = source;
  std::vector<std::pair<std::string_view, const core::Metadata*>> members = {{"files", &files}};
  if (!source.empty()) members.emplace_back("source", &source_value);
  members.emplace_back("version", &version_value);
  util::fs::atomic_write(path, util::json::dumps_object(members, {.indent = 2, .sort_keys = true, .ensure_ascii = true}));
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

// "<size>:<mtime in ns>" of one status.
std::string stat_signature(const struct stat& st) {
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(mtime_ns);
}

// What the previous map recorded of one file; absent members are null.
struct OldEntry {
  const std::string* sig = nullptr;
  const std::string* doc_id = nullptr;
  const std::string* stat = nullptr;

  OldEntry() = default;
  explicit OldEntry(const PreviousFile& entry)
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

// "<size>:<mtime in ns>:<inode>": a file rewritten, or replaced by another, shows another stamp.
std::string status_stamp(const struct stat& st) { return stat_signature(st) + ":" + std::to_string(st.st_ino); }

}  // namespace

std::optional<std::string>* detail::PreviousFile::member(std::string_view name) {
  if (name == "sig") return &sig;
  if (name == "doc_id") return &doc_id;
  if (name == "stat") return &stat;
  return nullptr;
}

std::optional<std::vector<PreviousFile>> detail::read_saved_staging_entries(std::string_view text) {
  // A saved manifest is read on every run of a staging axis and may list a hundred thousand
  // files: its own layout is read directly, several times faster than through a JSON parser.
  std::size_t at = 0;
  const auto take = [&](std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  };
  // The rest of a string whose opening quote was taken: printable ASCII, nothing escaped.
  const auto rest_of_string = [&](std::string_view& out) {
    for (const std::size_t start = at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        out = text.substr(start, at++ - start);
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  };
  std::vector<PreviousFile> files;
  files.reserve(text.size() / 160);
  if (!take("{\n  \"files\": {")) return std::nullopt;
  if (!take("}")) {
    do {
      std::string_view key;
      if (!take("\n    \"") || !rest_of_string(key) || !take(": {")) return std::nullopt;
      PreviousFile file{.relative = std::string(key), .is_object = true};
      if (!take("}")) {
        do {
          std::string_view name, value;
          if (!take("\n      \"") || !rest_of_string(name) || !take(": \"") || !rest_of_string(value)) {
            return std::nullopt;
          }
          std::optional<std::string>* slot = file.member(name);
          if (slot == nullptr || slot->has_value()) return std::nullopt;
          *slot = std::string(value);
        } while (take(","));
        if (!take("\n    }")) return std::nullopt;
      }
      files.push_back(std::move(file));
    } while (take(","));
    if (!take("\n  }")) return std::nullopt;
  }
  if (!take(",\n  \"version\": " + std::to_string(STAGING_MANIFEST_VERSION) + "\n}") || at != text.size()) {
    return std::nullopt;
  }
  return files;
}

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

std::string status_stamp_of(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? status_stamp(st) : std::string();
}

std::string manifest_name(std::string_view collection) { return layout::code_manifest_name(collection); }

std::string staging_manifest_name(std::string_view collection) { return layout::staged_manifest_name(collection); }

core::Metadata load_manifest(const stdfs::path& path) {
  return load_files(path, MANIFEST_VERSION, "code manifest unreadable at %s — treating as empty (full re-ingest)");
}

core::Metadata load_staging_ingest_manifest(const stdfs::path& path) {
  return load_files(path, STAGING_MANIFEST_VERSION, kStagingUnreadable);
}

void save_manifest(const stdfs::path& path, const core::Metadata& files, const std::string& source) {
  save_files(path, files, MANIFEST_VERSION, source);
}

std::optional<std::string> load_manifest_source(const stdfs::path& path) {
  try {
    const core::Metadata data = util::json::loads_ordered(util::fs::read_file(path));
    const auto source = data.is_object() ? data.find("source") : data.end();
    if (source == data.end() || !source->is_string() || source->get<std::string>().empty()) return std::nullopt;
    return source->get<std::string>();
  } catch (const std::exception&) {
    // An unreadable manifest is reported (and kept aside) by load_manifest.
    return std::nullopt;
  }
}

void save_staging_ingest_manifest(const stdfs::path& path, const core::Metadata& entries) {
  save_files(path, entries, STAGING_MANIFEST_VERSION);
}

void save_staging_ingest_manifest(const stdfs::path& path, const std::vector<StagingEntry>& entries) {
  std::vector<const StagingEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const StagingEntry* a, const StagingEntry* b) { return a->relative < b->relative; });
  // A later entry for the same path wins, as it would in a JSON object.
  std::string text = "{\n  \"files\": {";
  text.reserve(entries.size() * 200 + 64);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->relative == sorted[i]->relative) continue;
    const StagingEntry& e = *sorted[i];
    text.append(text.back() == '{' ? "\n    " : ",\n    ");
    util::json::append_string(text, e.relative);
    text.append(": {\n      \"doc_id\": ");
    util::json::append_string(text, e.doc_id);
    text.append(",\n      \"sig\": ");
    util::json::append_string(text, e.sig);
    text.append(",\n      \"stat\": ");
    util::json::append_string(text, e.stat);
    text.append("\n    }");
  }
  text += sorted.empty() ? "}" : "\n  }";
  text += ",\n  \"version\": " + std::to_string(STAGING_MANIFEST_VERSION) + "\n}";
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  util::fs::atomic_write(path, text);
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
  const PreviousFiles previous = manifest_path.empty() ? PreviousFiles() : load_previous_files(manifest_path);
  std::string_view glob = options.glob;
  if (glob.starts_with("**/")) glob.remove_prefix(3);
  const GlobPattern pattern(glob);

  std::vector<util::fs::WalkEntry> own_walk;
  if (!options.walked) own_walk = walk_source(source_dir, "staging");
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
    StagedFile file{.relative = entry.relative, .path = &path, .stat = status_stamp(st)};
    const auto old = previous_index.find(file.relative);
    if (old != previous_index.end()) file.old = OldEntry(*old->second);
    // A file whose status is unchanged since the last save keeps what was read of it then.
    if (file.old.stat && *file.old.stat == file.stat && file.old.sig && !file.old.sig->empty() && file.old.doc_id) {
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
        logger().warning("could not extract doc_id for %s: %s — using relpath", path.filename(), e.what());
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
  for (const auto& old : previous.files) {
    if (!old.is_object) continue;
    const std::optional<std::string>& old_id = old.doc_id;
    const auto now = index_of.find(std::string_view(old.relative));
    if (now != index_of.end()) {
      if (old_id && *old_id != current[now->second].doc_id) gone_ids.push_back(*old_id);
      continue;
    }
    if (old_id) {
      gone_ids.push_back(*old_id);
    } else {
      logger().warning("manifest entry for %s has no doc_id — using relpath", old.relative);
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
    logger().warning("doc_id %r is still produced by %s — keeping it and ingesting that file again", id,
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
  if (options.entries_only) {
    plan.next_entries.reserve(current.size());
  } else {
    next_files.reserve(current.size());
  }
  for (auto& file : current) {
    if (file.changed && !file.shadowed) {
      plan.changed_paths.push_back(file.path ? *file.path : source_dir / file.relative);
      plan.changed_doc_ids.push_back(file.doc_id);
    }
    // Recorded as not ingested: the next run examines the file again instead of taking its id as stored.
    if (file.shadowed) file.sig.clear();
    if (options.entries_only) {
      plan.next_entries.push_back(
          {std::move(file.relative), std::move(file.sig), std::move(file.doc_id), std::move(file.stat)});
      continue;
    }
    core::Metadata entry = core::empty_map();
    entry["sig"] = std::move(file.sig);
    entry["doc_id"] = std::move(file.doc_id);
    entry["stat"] = std::move(file.stat);
    next_files.emplace_back(std::move(file.relative), std::move(entry));
  }
  plan.total_files = current.size();
  return plan;
}

}  // namespace tovik::ingestion::manifest
